// Against the real Docker daemon of the test services: the client's calls, and the stock-taking a
// session does with them (managed-container snapshot, engine-metrics targets, images event).
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "common/async/runtime.h"
#include "common/crypto/fnv1a.h"
#include "common/json/json.h"
#include "docker/client.h"
#include "docker/network.h"
#include "docker/probe.h"
#include "engine/engine_metrics.h"
#include "engine/engine_runtime.h"
#include "engine/engine_stock.h"
#include "engine/images_event.h"
#include "engine/workload_census.h"
#include "support/test_support.h"

namespace zorv::docker {
namespace {

using test::run_process;
using test::TempDir;

const std::string kDocker = "/usr/bin/docker";

std::string docker_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kDocker};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << "docker " << fmt::format("{}", fmt::join(args, " ")) << ": "
                                 << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One image and three containers of this test process, removed again at the end:
//  - a running managed engine with engine-metrics labels (vllm v0.8.5) and a published port,
//  - a created but never started managed container,
//  - a running container with an unmanaged name and labels of another engine (sglang).
class DockerDaemonTest : public ::testing::Test {
 protected:
  // Set up lazily from the first test rather than in SetUpTestSuite: a failure there would count
  // as skipped tests, and a missing daemon must fail them.
  void SetUp() override {
    if (!attempted_) {
      attempted_ = true;
      set_up_suite();
    }
    ASSERT_FALSE(plain_id_.empty())
        << "the Docker fixture could not be set up; start the test services with "
           "scripts/test-services start";
  }

  static void set_up_suite() {
    auto client = Client::connect(local_socket_path());
    if (!client) {
      GTEST_FAIL() << "the Docker daemon of the test services is not there ("
                   << client.error().message << "); start it with scripts/test-services start";
    }
    suffix_ = fmt::format("{}-{:08x}", ::getpid(), std::random_device{}());
    image_ = "zorv-itest/busybox:" + suffix_;
    managed_ = "infer-zorv-itest-" + suffix_;
    stopped_ = "recipe-zorv-itest-" + suffix_;
    plain_ = "zorv-itest-plain-" + suffix_;

    // The image: a root file system holding only a static busybox, imported offline.
    TempDir dir;
    std::filesystem::create_directories(dir / "rootfs" / "bin");
    std::filesystem::copy_file("/bin/busybox", dir / "rootfs" / "bin" / "busybox");
    auto tar = run_process(
        {"/bin/tar", "-C", (dir / "rootfs").string(), "-cf", (dir / "rootfs.tar").string(), "."});
    ASSERT_EQ(tar.exit_code, 0) << tar.err;
    image_id_ = docker_cli({"import", (dir / "rootfs.tar").string(), image_});

    managed_id_ = docker_cli({"run", "-d", "--name", managed_, "-p", "127.0.0.1::8000", "--label",
                              "com.gpu-zorvane.engine-metrics.engine=vllm", "--label",
                              "com.gpu-zorvane.engine-metrics.image=vllm/vllm-openai:v0.8.5",
                              "--label", "com.gpu-zorvane.engine-metrics.port=18001", "--label",
                              "com.gpu-zorvane.engine-metrics.gpu-ids=0,1", image_, "/bin/busybox",
                              "sleep", "3600"});
    stopped_id_ = docker_cli({"create", "--name", stopped_, image_, "/bin/busybox", "true"});
    plain_id_ = docker_cli(
        {"run", "-d", "--name", plain_, "--label", "com.gpu-zorvane.engine-metrics.engine=SGLang",
         "--label", "com.gpu-zorvane.engine-metrics.image=lmsysorg/sglang:v0.5.17-cu129", "--label",
         "com.gpu-zorvane.engine-metrics.port=18002", "--label",
         "com.gpu-zorvane.engine-metrics.gpu-ids=3", image_, "/bin/busybox", "sleep", "3600"});
  }

  static void TearDownTestSuite() {
    if (suffix_.empty()) return;
    run_process({kDocker, "rm", "-f", managed_, stopped_, plain_});
    run_process({kDocker, "rmi", "-f", image_});
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return runtime_.block_on(std::move(a));
  }

  Client client() {
    auto c = Client::connect(local_socket_path());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  async::Runtime runtime_{2};
  static inline bool attempted_ = false;
  static inline std::string suffix_, image_, image_id_, managed_, stopped_, plain_;
  static inline std::string managed_id_, stopped_id_, plain_id_;
};

TEST_F(DockerDaemonTest, PingAndProbe) {
  auto c = client();
  auto pong = run(c.ping());
  EXPECT_TRUE(pong.has_value()) << pong.error().message;
  auto probe = run(probe_docker(false));
  EXPECT_TRUE(probe.available());
  EXPECT_EQ(probe.status, "docker socket reachable");
}

TEST_F(DockerDaemonTest, ListsContainersRunningOrAll) {
  auto c = client();
  auto find = [](const std::vector<ContainerSummary>& list, const std::string& id) {
    auto it = std::ranges::find(list, id, &ContainerSummary::id);
    return it == list.end() ? nullptr : &*it;
  };
  auto all = run(c.list_containers({.all = true}));
  ASSERT_TRUE(all.has_value()) << all.error().message;
  const ContainerSummary* managed = find(*all, managed_id_);
  ASSERT_NE(managed, nullptr);
  EXPECT_EQ(managed->names, std::vector<std::string>{"/" + managed_});
  EXPECT_EQ(managed->image, image_);
  EXPECT_EQ(managed->state, "running");
  EXPECT_EQ(managed->labels.at("com.gpu-zorvane.engine-metrics.gpu-ids"), "0,1");
  ASSERT_EQ(managed->ports.size(), 1u);
  EXPECT_EQ(managed->ports[0].ip, "127.0.0.1");
  EXPECT_EQ(managed->ports[0].private_port, 8000);
  EXPECT_TRUE(managed->ports[0].public_port.has_value());
  EXPECT_EQ(managed->ports[0].type, "tcp");
  ASSERT_NE(find(*all, stopped_id_), nullptr);
  EXPECT_EQ(find(*all, stopped_id_)->state, "created");

  auto running = run(c.list_containers());
  ASSERT_TRUE(running.has_value());
  EXPECT_NE(find(*running, managed_id_), nullptr);
  EXPECT_NE(find(*running, plain_id_), nullptr);
  EXPECT_EQ(find(*running, stopped_id_), nullptr);

  auto filtered = run(c.list_containers({.all = true, .status = "created"}));
  ASSERT_TRUE(filtered.has_value());
  EXPECT_NE(find(*filtered, stopped_id_), nullptr);
  EXPECT_EQ(find(*filtered, managed_id_), nullptr);
}

TEST_F(DockerDaemonTest, InspectsAContainer) {
  auto c = client();
  auto inspected = run(c.inspect_container(managed_));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message;
  EXPECT_EQ(inspected->id, managed_id_);
  EXPECT_EQ(inspected->name, "/" + managed_);
  EXPECT_EQ(inspected->config_image, image_);
  EXPECT_EQ(inspected->image, image_id_);
  EXPECT_TRUE(inspected->running);
  EXPECT_EQ(inspected->status, "running");
  EXPECT_EQ(inspected->labels.at("com.gpu-zorvane.engine-metrics.engine"), "vllm");
  ASSERT_TRUE(inspected->ports.contains("8000/tcp"));
  ASSERT_FALSE(inspected->ports.at("8000/tcp").empty());
  EXPECT_EQ(inspected->ports.at("8000/tcp")[0].host_ip, "127.0.0.1");
  EXPECT_FALSE(inspected->ports.at("8000/tcp")[0].host_port.empty());
  EXPECT_FALSE(inspected->network_ip_addresses.empty());

  // The daemon sends this answer chunked: the decoder's chunked path against the real thing.
  Request raw{"GET", "/containers/" + managed_id_ + "/json", std::nullopt};
  auto response = run(c.send(std::move(raw)));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(http::find_header(response->headers, "Transfer-Encoding"), "chunked");

  auto missing = run(c.inspect_container("zorv-itest-no-such-container-" + suffix_));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404u);
  EXPECT_EQ(missing.error().message,
            fmt::format("Docker API error 404 for GET /containers/zorv-itest-no-such-container-{}/"
                        "json on {}: No such container: zorv-itest-no-such-container-{}",
                        suffix_, local_socket_path().string(), suffix_));
}

// The container lifecycle and both log forms against the daemon: a framed log split by stream, a
// TTY's raw log, a followed log that ends when its container stops, stop with and without a grace
// period, kill, and removal.
TEST_F(DockerDaemonTest, ContainerLifecycleAndLogs) {
  auto c = client();
  const std::string framed = "zorv-itest-framed-" + suffix_;
  const std::string tty = "zorv-itest-tty-" + suffix_;
  struct Cleanup {
    std::vector<std::string> names;
    ~Cleanup() {
      for (const auto& n : names) run_process({kDocker, "rm", "-f", n});
    }
  } cleanup{{framed, tty}};
  // One line on each stream, then a mark; PID 1 ignores SIGTERM, so only a kill ends it.
  // stdout and stderr reach the daemon through separate pipes, so lines written back to back may
  // be logged in either order; the pause makes "ready" the last line for the tail below.
  const std::string script =
      "echo out; echo err >&2; /bin/busybox sleep 0.5; echo ready; exec /bin/busybox sleep 300";
  auto framed_id = run(c.create_container(
      framed,
      fmt::format(R"({{"Image":"{}","Cmd":["/bin/busybox","sh","-c","{}"]}})", image_, script)));
  ASSERT_TRUE(framed_id.has_value()) << framed_id.error().message;
  ASSERT_TRUE(run(c.start_container(*framed_id)).has_value());
  EXPECT_TRUE(run(c.start_container(*framed_id)).has_value()) << "already running is no error";

  // Followed until the mark: pieces of frames, each with its stream.
  auto chunks = run([](Client c, std::string id) -> boost::asio::awaitable<std::vector<LogChunk>> {
    std::vector<LogChunk> out;
    auto opening = c.logs(id, LogsOptions{.follow = true});
    auto opened = co_await std::move(opening);
    if (!opened) co_return out;
    std::string seen;
    // Two pipes: stderr's line may come after the mark.
    while (seen.find("ready\n") == std::string::npos || seen.find("err\n") == std::string::npos) {
      auto reading = opened->next();
      auto chunk = co_await std::move(reading);
      if (!chunk || !*chunk) break;
      seen += (*chunk)->bytes;
      out.push_back(std::move(**chunk));
    }
    co_return out;  // dropping the stream closes the followed connection
  }(c, *framed_id));
  std::string out, err;
  for (const auto& chunk : chunks) (chunk.stream == 2 ? err : out) += chunk.bytes;
  EXPECT_EQ(out, "out\nready\n");
  EXPECT_EQ(err, "err\n");
  // The last line of stdout, not followed: the stream ends by itself.
  auto tail = run([](Client c, std::string id) -> boost::asio::awaitable<std::string> {
    std::string text;
    auto opening = c.logs(id, LogsOptions{.stderr_stream = false, .tail = 1});
    auto opened = co_await std::move(opening);
    if (!opened) co_return "cannot open";
    for (;;) {
      auto reading = opened->next();
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return "error: " + chunk.error().message;
      if (!*chunk) co_return text;
      text += (*chunk)->bytes;
    }
  }(c, *framed_id));
  EXPECT_EQ(tail, "ready\n");

  // No grace period: killed at once.
  ASSERT_TRUE(run(c.stop_container(*framed_id, 0u)).has_value());
  auto stopped = run(c.inspect_container(*framed_id));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stopped->exit_code, 137);
  EXPECT_FALSE(stopped->oom_killed);
  EXPECT_TRUE(run(c.stop_container(*framed_id)).has_value()) << "a stopped container stops again";
  ASSERT_TRUE(run(c.remove_container(*framed_id, {.volumes = true})).has_value());
  EXPECT_EQ(run(c.inspect_container(*framed_id)).error().status, 404u);

  // A TTY: one raw stream; followed, it ends when the container is killed.
  auto tty_id = run(c.create_container(
      tty, fmt::format(R"({{"Image":"{}","Tty":true,"Cmd":["/bin/busybox","sh","-c","{}"]}})",
                       image_, "echo hello; exec /bin/busybox sleep 300")));
  ASSERT_TRUE(tty_id.has_value()) << tty_id.error().message;
  ASSERT_TRUE(run(c.start_container(*tty_id)).has_value());
  auto inspected = run(c.inspect_container(*tty_id));
  ASSERT_TRUE(inspected.has_value());
  EXPECT_TRUE(inspected->tty);
  auto raw = run([](Client c, std::string id) -> boost::asio::awaitable<std::string> {
    std::string text;
    auto opening = c.logs(id, LogsOptions{.follow = true, .tty = true});
    auto opened = co_await std::move(opening);
    if (!opened) co_return "cannot open";
    bool killed = false;
    for (;;) {
      auto reading = opened->next();
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return "error: " + chunk.error().message;
      if (!*chunk) co_return text;  // the container stopped
      EXPECT_EQ((*chunk)->stream, 1);
      text += (*chunk)->bytes;
      if (!killed && text.find("hello") != std::string::npos) {
        killed = true;
        auto killing = c.kill_container(id);
        auto kill = co_await std::move(killing);
        EXPECT_TRUE(kill.has_value());
      }
    }
  }(c, *tty_id));
  EXPECT_EQ(raw, "hello\r\n");
  auto killed = run(c.inspect_container(*tty_id));
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->running);
  EXPECT_EQ(killed->exit_code, 137);
  // Running again: removal needs force.
  ASSERT_TRUE(run(c.start_container(*tty_id)).has_value());
  auto refused = run(c.remove_container(*tty_id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 409u);
  EXPECT_TRUE(run(c.remove_container(*tty_id, {.force = true})).has_value());
}

TEST_F(DockerDaemonTest, CensusReadsTheRunningManagedContainersConfigurations) {
  auto census = run(engine_container_census(client()));
  ASSERT_TRUE(census.has_value()) << census.error();
  // The running managed container's image and command; the created one and the plain one are not
  // running managed engines.
  EXPECT_NE(std::ranges::find(*census, image_), census->end());
  EXPECT_NE(std::ranges::find(*census, "3600"), census->end());
  EXPECT_EQ(std::ranges::find(*census, "true"), census->end());
  EXPECT_EQ(census_failure_refusal("x"), "workload census unavailable, nothing deleted: x");
  EXPECT_TRUE(runtime_workload_census().empty());
}

TEST_F(DockerDaemonTest, SnapshotFindsTheManagedContainers) {
  auto managed = run(list_managed_containers(client()));
  auto ours = [&](const ManagedContainer& m) { return m.second.ends_with(suffix_); };
  std::vector<ManagedContainer> mine;
  std::ranges::copy_if(managed, std::back_inserter(mine), ours);
  std::ranges::sort(mine);
  std::vector<ManagedContainer> expected = {{managed_id_, managed_}, {stopped_id_, stopped_}};
  std::ranges::sort(expected);
  EXPECT_EQ(mine, expected);

  publish_container_snapshot(mine);
  auto snapshot = snapshot_managed_containers();
  std::ranges::sort(expected, {}, &ManagedContainer::first);
  EXPECT_EQ(snapshot.containers, expected);
  EXPECT_EQ(snapshot.digest,
            crypto::fnv1a64_hex(expected[0].first + "/" + expected[0].second + "\n" +
                                expected[1].first + "/" + expected[1].second));
}

TEST_F(DockerDaemonTest, EngineStockOfTheRunningManagedContainers) {
  engine_metrics_replace_targets({{"stale", {"stale", "h", {}, 1, 0}}});
  gpu::EngineMetricsSample stale_sample;
  stale_sample.workload_id = "stale";
  engine_metrics_replace_samples({{"stale", stale_sample}});

  auto stock = run(take_engine_stock(client()));
  ASSERT_TRUE(stock.listed);
  apply_engine_stock(stock, false);
  auto targets = engine_metrics_targets_snapshot();
  EXPECT_FALSE(targets.contains("stale"));
  EXPECT_TRUE(engine_metrics_samples_snapshot().empty());
  EXPECT_FALSE(targets.contains(stopped_id_));  // not running
  EXPECT_FALSE(targets.contains(plain_id_));    // labelled, but not a managed engine

  // Keyed by container id, as its launch and its events know it.
  auto inspected = run(client().inspect_container(managed_));
  ASSERT_TRUE(inspected.has_value());
  ASSERT_TRUE(targets.contains(managed_id_));
  EXPECT_EQ(targets.at(managed_id_),
            (EngineMetricsTarget{
                managed_id_, inspected->network_ip_addresses.at("bridge"), {0, 1}, 18001, 1}));
  const auto published = std::stoi(inspected->ports.at("8000/tcp").at(0).host_port);
  EXPECT_EQ(workloads_snapshot().at(static_cast<std::uint16_t>(published)),
            (Workload{managed_id_, inspected->network_ip_addresses.at("bridge")}));
  engine_metrics_replace_targets({});
  replace_workloads({});
}

TEST_F(DockerDaemonTest, ImagesEventListsTheImportedImage) {
  auto channel = make_outbound_queue();
  run(send_images_event(channel.sender, "wk-itest", client()));
  auto message = channel.receiver.try_receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, "worker:images_event");
  const auto& payload = message->payload.as_object();
  EXPECT_EQ(payload.at("nodeId").as_string(), "wk-itest");
  const boost::json::object* ours = nullptr;
  for (const auto& entry : payload.at("images").as_array()) {
    if (entry.as_object().at("ref").as_string() == image_) ours = &entry.as_object();
  }
  ASSERT_NE(ours, nullptr) << json::to_compact(message->payload);
  EXPECT_EQ(ours->at("imageId").as_string(), image_id_);
  EXPECT_GT(ours->at("sizeBytes").to_number<std::uint64_t>(), 0u);
  EXPECT_FALSE(ours->contains("manifestDigest"));  // imported images have no registry digest
}

TEST_F(DockerDaemonTest, NetworkLifecycle) {
  auto c = client();
  const std::string name = "zorv-itest-net-" + suffix_;
  auto created =
      run(create_network(c, fmt::format(R"({{"Name":{},"Driver":""}})", json::quote(name))));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  auto inspected = run(inspect_network(c, name));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message;
  EXPECT_EQ(inspected->id, *created);
  EXPECT_EQ(inspected->name, name);
  auto removed = run(remove_network(c, name));
  EXPECT_TRUE(removed.has_value()) << removed.error().message;
  auto gone = run(inspect_network(c, name));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().status, 404u);
  auto again = run(remove_network(c, name));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Error::Kind::kStatus);
  // The default bridge has a gateway in its address configuration.
  auto bridge = run(inspect_network(c, "bridge"));
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
  EXPECT_TRUE(
      std::ranges::any_of(bridge->ipam_gateways, [](const auto& g) { return g.has_value(); }));
}

TEST(ImagesEventTest, NoEventWithoutADaemon) {
  auto channel = make_outbound_queue();
  test::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/zorv-itest/docker.sock");
  async::Runtime runtime(1);
  runtime.block_on(send_images_event(channel.sender, "wk-itest"));
  EXPECT_FALSE(channel.receiver.try_receive().has_value());
}

}  // namespace
}  // namespace zorv::docker
