// The registry module against the real Docker daemon: the switch with the daemon as it is (no
// containerd image store) and behind the Docker-API proxy reporting a containerd snapshotter, and
// engine-image pulls from a docker-registry of the test's own on loopback.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/async/runtime.h"
#include "gateway/registry_v2.h"
#include "modules/registry/registry_module.h"
#include "support/docker_api_proxy.h"
#include "support/module_context.h"
#include "support/peer_process.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace zorv::registry {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const stdfs::path kRegistryModuleContainerd = "/run/docker/containerd/containerd.sock";
// Each test sends commands to one module and checks three things: the reply, the LAN registry
// switch in gateway, and the events queued on ctx_. The switch is not part of the module, so it
// outlives the fixture and has to be put back.
class RegistryModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = docker::Client::connect_local();
    // A failed assertion here skips the test body, but TearDown still runs and switches the
    // registry off.
    ASSERT_TRUE(client.has_value() && stdfs::exists(kRegistryModuleContainerd))
        << "dockerd and its containerd are needed; start the test services with "
           "scripts/test-services start";
    gateway::set_lan_registry_enabled(false);
  }
  void TearDown() override {
    gateway::set_lan_registry_enabled(false);
    // The exit code is ignored: an image may be listed here before it was ever pulled back.
    for (const auto& name : images_)
      test::run_process({test::kDockerCli, "image", "rm", "-f", name});
  }

  // Blocks until the handler has finished, so a test can look at the switch and the event queue
  // right after the call.
  HandlerResult command(std::string_view name, std::string_view payload) {
    return runtime_.block_on(module_.handle(std::string(name), bj::parse(payload), ctx_));
  }
  // An unexpected success yields an empty string, so the caller's comparison fails as well instead
  // of reading an error that is not there.
  std::string failure(std::string_view name, std::string_view payload) {
    auto result = command(name, payload);
    EXPECT_FALSE(result.has_value()) << name << " " << payload;
    return result ? std::string() : result.error().to_string();
  }
  // Empties the queue as it reads, so each call reports just the events since the previous one.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (auto m = ctx_->events->try_receive()) out.push_back(m->type);
    return out;
  }

  async::Runtime runtime_{2};
  RegistryModule module_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context();
  test::TempDir dir_;
  std::vector<std::string> images_;
};

TEST_F(RegistryModuleTest, SwitchOffAndRefusedSwitchOn) {
  // The member is missing, a string, null, or the payload is no object at all: only a real boolean
  // is accepted, and all four get the same answer.
  for (const auto* payload : {"{}", R"({"enabled":"true"})", R"({"enabled":null})", "[true]"}) {
    EXPECT_EQ(failure("cmd:registry_config", payload), "bad payload: enabled is required")
        << payload;
  }

  // The daemon of the test services keeps its images in its own store.
  gateway::set_lan_registry_enabled(true);
  // The switch was turned on directly above, so a refusal that also cleared it would show up in
  // the check that follows.
  EXPECT_EQ(failure("cmd:registry_config", R"({"enabled":true})"),
            "Docker is not using the containerd image store");
  EXPECT_TRUE(gateway::lan_registry_enabled());  // a failed enable changes nothing
  {
    // Nothing listens on this path. An unreachable daemon is answered like one with the wrong
    // image store, and the variable is restored at the end of the block.
    test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir_ / "none.sock").string());
    EXPECT_EQ(failure("cmd:registry_config", R"({"enabled":true})"),
              "Docker is not using the containerd image store");
  }
  EXPECT_EQ(module_.status(*ctx_).detail, kRegistryEnabledDetail);

  {
    // Off needs no Docker at all.
    test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir_ / "none.sock").string());
    auto off = command("cmd:registry_config", R"({"enabled":false})");
    ASSERT_TRUE(off.has_value()) << off.error().to_string();
    // Comparing the serialized text also fixes the order of the members, not just their values.
    EXPECT_EQ(bj::serialize(*off),
              R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
  }
  EXPECT_FALSE(gateway::lan_registry_enabled());
  EXPECT_EQ(module_.status(*ctx_),
            (ModuleStatus{"registry", true, std::string(kRegistryDisabledDetail)}));
  // Neither the refusals nor switching off may announce an image change.
  EXPECT_TRUE(event_types().empty());
  EXPECT_EQ(failure("cmd:probe_model_transfer", "{}"),
            "capability unavailable: registry owns no command cmd:probe_model_transfer");
}

TEST_F(RegistryModuleTest, SwitchOnWhenDockerReportsTheContainerdStore) {
  test::DockerApiProxy proxy(dir_ / "docker.sock");
  // Rewrites just the DriverStatus member of GET /info, which is how the module is led to believe
  // that the containerd store is in use.
  proxy.override(bj::object{
      {"method", "GET"},
      {"path", "/info"},
      {"patch",
       bj::object{{"DriverStatus",
                   bj::array{bj::array{"driver-type", "io.containerd.snapshotter.v1"}}}}}});
  // module_ already exists at this point, so DOCKER_HOST has to be read while the command is
  // handled. Declared after the proxy, the variable is restored before the proxy goes away.
  test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + proxy.socket().string());
  auto on = command("cmd:registry_config", R"({"enabled":true})");
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  EXPECT_EQ(bj::serialize(*on),
            R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})");
  EXPECT_TRUE(gateway::lan_registry_enabled());
  EXPECT_EQ(module_.status(*ctx_).detail, kRegistryEnabledDetail);
  // The images event is queued before the reply.
  EXPECT_EQ(event_types(), std::vector<std::string>{"worker:images_event"});
}

TEST_F(RegistryModuleTest, StageEngineImageFromARegistryWithoutAuthentication) {
  // Blanks alone count as no image, just like a member of the wrong type.
  EXPECT_EQ(failure("cmd:stage_engine_image", R"({"image":"  "})"),
            "bad payload: image is required");
  EXPECT_EQ(failure("cmd:stage_engine_image", R"({"image":7})"), "bad payload: image is required");
  const std::string unreachable = fmt::format("127.0.0.1:{}/zorv-itest/none:1", test::free_port());
  // Only the prefix is compared, because the rest of the message comes from the failed connection.
  EXPECT_TRUE(failure("cmd:stage_engine_image", fmt::format(R"({{"image":"{}"}})", unreachable))
                  .starts_with("pull " + unreachable + ": "));
  EXPECT_TRUE(event_types().empty());

  const std::uint16_t port = test::free_port();
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the registry process reads it. Doubled braces are fmt's escape for single ones.
  std::ofstream(dir_ / "config.yml") << fmt::format(
      "version: 0.1\nlog: {{ level: warn }}\n"
      "storage: {{ filesystem: {{ rootdirectory: {}/data }} }}\n"
      "http: {{ addr: \"127.0.0.1:{}\", secret: zorv-registry-itest }}\n",
      dir_.path().string(), port);
  test::PeerProcess registry({"/usr/bin/docker-registry", "serve", (dir_ / "config.yml").string()});
  // Waits up to 100 x 100 ms = 10 s for the port, since a push before the registry listens would
  // fail.
  for (int i = 0; i < 100 && !test::loopback_accepts(port); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test::loopback_accepts(port)) << "the test's docker-registry did not start";

  const std::string engine = test::fake_engine_image();
  ASSERT_FALSE(engine.empty());
  const std::string remote =
      fmt::format("127.0.0.1:{}/zorv-itest/engine:{}", port, test::docker_test_suffix());
  test::docker_cli({"tag", engine, remote});
  // Recorded before the push, so that TearDown removes the name even if a later step fails.
  images_.push_back(remote);
  test::docker_cli({"push", remote});
  // Dropping the local name is what gives the inspect below its meaning: the name can exist again
  // only if the command pulled it.
  test::docker_cli({"image", "rm", remote});

  auto pulled = command("cmd:stage_engine_image", fmt::format(R"({{"image":"{}"}})", remote));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().to_string();
  EXPECT_EQ(bj::serialize(*pulled), R"({"ok":true})");
  EXPECT_EQ(test::run_process({test::kDockerCli, "image", "inspect", remote}).exit_code, 0);
  EXPECT_EQ(event_types(), std::vector<std::string>{"worker:images_event"});
}

}  // namespace
}  // namespace zorv::registry
