// The docker module's watchers against the real daemon of the test services: container events of
// the worker's own containers with the bookkeeping they clear, the subscription again after the
// daemon closed the stream, and the GPU claim reconciliation.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "engine/engine_metrics.h"
#include "engine/engine_runtime.h"
#include "engine/workload_registry.h"
#include "gpu/claims.h"
#include "modules/docker/events_watcher.h"
#include "modules/docker/recovery_watcher.h"
#include "support/docker_api_proxy.h"
#include "support/module_context.h"
#include "support/test_support.h"

namespace zorv::docker_module {
namespace {

namespace bj = boost::json;

using test::docker_cli;

class DockerWatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = test::fake_engine_image();
    ASSERT_FALSE(image_.empty());
  }
  void TearDown() override {
    for (const auto& name : names_) test::run_process({test::kDockerCli, "rm", "-f", name});
  }

  std::string name(std::string_view prefix) {
    names_.push_back(fmt::format("{}zorv-itest-{}", prefix, suffix_));
    return names_.back();
  }

  docker::Client client(const std::filesystem::path& socket) {
    auto c = docker::Client::connect(socket);
    EXPECT_TRUE(c.has_value()) << "start the test services: scripts/test-services start";
    return *c;
  }

  std::string suffix_ = test::docker_test_suffix();
  std::string image_;
  std::vector<std::string> names_;
  test::TempDir dir_;
  async::Runtime runtime_{2};
};

// The "<event> <name>" messages of this test's containers (the daemon is shared: other tests'
// containers are left out), as they are queued.
class Messages {
 public:
  Messages(std::shared_ptr<ModuleContext> ctx, std::string suffix)
      : ctx_(std::move(ctx)), suffix_(std::move(suffix)) {}

  bool wait_for(const std::string& wanted) {
    for (int i = 0; i < 3000; ++i) {
      take();
      if (std::ranges::find(seen_, wanted) != seen_.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no message " << wanted << "; got "
                  << fmt::format("{}", fmt::join(seen_, ", "));
    return false;
  }
  const std::vector<std::string>& seen() {
    take();
    return seen_;
  }
  const bj::object& payload_of(const std::string& wanted) {
    take();
    return payloads_.at(std::ranges::find(seen_, wanted) - seen_.begin());
  }

 private:
  void take() {
    while (auto m = ctx_->events->try_receive()) {
      EXPECT_EQ(m->type, "worker:container_event");
      const auto& p = m->payload.as_object();
      const std::string name(p.at("containerName").as_string());
      if (!name.ends_with(suffix_)) continue;
      seen_.push_back(std::string(p.at("event").as_string()) + " " +
                      name.substr(0, name.size() - suffix_.size()));
      payloads_.push_back(p);
    }
  }
  std::shared_ptr<ModuleContext> ctx_;
  std::string suffix_;
  std::vector<std::string> seen_;
  std::vector<bj::object> payloads_;
};

TEST_F(DockerWatchersTest, EventsOfTheWorkersOwnContainers) {
  test::DockerApiProxy proxy(dir_ / "proxy.sock");
  auto ctx = test::module_context("node-itest");
  auto watcher = async::spawn(
      runtime_.executor(),
      container_events_watcher(client(proxy.socket()), ctx, std::chrono::milliseconds(500)),
      "events");
  ASSERT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 1; }));
  Messages messages(ctx, suffix_);

  // A managed engine, as a worker would know it once launched.
  const std::string engine = name("infer-");
  const std::string id = docker_cli({"run", "-d", "--name", engine, image_});
  ASSERT_TRUE(messages.wait_for("started infer-zorv-itest-"));
  replace_workloads({{18080, {id, "172.17.0.9"}}, {18081, {"other", "172.17.0.10"}}});
  engine_metrics_targets_insert(id, {id, "172.17.0.9", {0}, 18080, 1});
  gpu::GpuClaimRegistry::instance().claim_gpus(id, {0}, false);
  const auto digest = snapshot_managed_containers().digest;

  docker_cli({"kill", engine});
  ASSERT_TRUE(messages.wait_for("died infer-zorv-itest-"));
  EXPECT_EQ(bj::serialize(messages.payload_of("died infer-zorv-itest-")),
            fmt::format(R"({{"nodeId":"node-itest","event":"died","containerId":"{}",)"
                        R"("containerName":"{}"}})",
                        id, engine));
  // Cleared before the message was sent.
  EXPECT_EQ(workloads_snapshot(), (WorkloadMap{{18081, {"other", "172.17.0.10"}}}));
  EXPECT_FALSE(engine_metrics_targets_snapshot().contains(id));
  EXPECT_TRUE(gpu::GpuClaimRegistry::instance().claim(id)->released_at.has_value());
  // The snapshot still lists the stopped engine; it goes with the container.
  auto listed = [&] {
    const auto containers = snapshot_managed_containers().containers;
    return std::ranges::find(containers, id, &ManagedContainer::first) != containers.end();
  };
  EXPECT_TRUE(listed());
  docker_cli({"rm", engine});
  EXPECT_TRUE(proxy.wait_for([&] { return !listed(); }));
  EXPECT_NE(snapshot_managed_containers().digest, digest);

  // An application container: its messages only. Any other name: nothing.
  const std::string app = name("zorv-app-");
  docker_cli({"run", "-d", "--name", app, image_});
  const std::string plain = name("plain-");
  docker_cli({"run", "-d", "--name", plain, image_});
  docker_cli({"kill", plain});
  docker_cli({"kill", app});
  ASSERT_TRUE(messages.wait_for("died zorv-app-zorv-itest-"));
  for (const auto& m : messages.seen()) EXPECT_FALSE(m.find("plain-") != std::string::npos) << m;

  // The daemon closes the stream (as when it restarts): subscribed again after the pause.
  proxy.drop();
  ASSERT_TRUE(proxy.wait_for([&] {
    std::size_t subscriptions = 0;
    for (const auto& r : proxy.requests()) subscriptions += r == "GET /events";
    return subscriptions == 2 && proxy.open_connections() == 1;
  }));
  const std::string again = name("recipe-");
  docker_cli({"run", "-d", "--name", again, image_});
  EXPECT_TRUE(messages.wait_for("started recipe-zorv-itest-"));

  watcher.abort();
  runtime_.block_on(watcher.join());
  EXPECT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 0; }));
  replace_workloads({});
}

TEST_F(DockerWatchersTest, ClaimReconciliation) {
  test::DockerApiProxy proxy(dir_ / "proxy.sock");
  auto& claims = gpu::GpuClaimRegistry::instance();

  // Created, never started: it keeps its claim while the engine would load.
  const std::string created = docker_cli({"create", "--name", name("recipe-"), image_});
  claims.claim_gpus(created, {2}, false);
  // Removed: its claim is released at the next round.
  const std::string removed = docker_cli({"create", "--name", name("bench-infer-"), image_});
  claims.claim_gpus(removed, {3}, false);
  docker_cli({"rm", removed});
  // Running without a claim (a worker restarted beside it): claimed again from its device
  // requests, which the proxy shows (the container itself asks for no GPU).
  const std::string reclaimed = docker_cli({"run", "-d", "--name", name("infer-"), image_});
  const std::string by_uuid = docker_cli({"run", "-d", "--name", name("engine-test-"), image_});
  auto devices = [&](const std::string& id, const char* ids) {
    bj::object patch;
    patch["method"] = "GET";
    patch["path"] = "/containers/" + id + "/json";
    patch["patch"] = bj::parse(fmt::format(
        R"({{"HostConfig":{{"DeviceRequests":[{{"Driver":"","Count":0,"DeviceIDs":{},
            "Capabilities":[["gpu"]],"Options":{{}}}}]}}}})",
        ids));
    proxy.override(patch);
  };
  devices(reclaimed, R"(["0","1"])");
  devices(by_uuid, R"(["GPU-8f2a3b4c-0000-1111-2222-333344445555"])");

  runtime_.block_on(docker_recovery_round(client(proxy.socket()), false));
  EXPECT_FALSE(claims.claim(created)->released_at.has_value());
  EXPECT_TRUE(claims.claim(removed)->released_at.has_value());
  auto claim = claims.claim(reclaimed);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->gpu_indices, (std::vector<std::int32_t>{0, 1}));
  EXPECT_FALSE(claim->explicit_release);
  EXPECT_FALSE(claims.claim(by_uuid).has_value());
  // Both managed ones are in the published snapshot.
  const auto snapshot = snapshot_managed_containers().containers;
  EXPECT_NE(std::ranges::find(snapshot, created, &ManagedContainer::first), snapshot.end());
  EXPECT_NE(std::ranges::find(snapshot, reclaimed, &ManagedContainer::first), snapshot.end());
}

}  // namespace
}  // namespace zorv::docker_module
