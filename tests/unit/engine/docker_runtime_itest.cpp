// The Docker engine runtime against the real daemon of the test services, with the fake engine
// image: what the container looks like, the engine host, GPUs, each way a launch fails, and
// launches aborted at their waits. Faults the daemon cannot be made to show (an OOM kill, a start
// refused for another reason, a daemon that stalls) come through the Docker-API proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "engine/docker_runtime.h"
#include "engine/engine_metrics.h"
#include "engine/engine_stock.h"
#include "gpu/claims.h"
#include "support/docker_api_proxy.h"
#include "support/module_context.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace zorv {
namespace {

namespace bj = boost::json;

using test::docker_cli;
using test::docker_container_exists;

// Quick passes: these tests show what a launch does, not how often it probes.
constexpr DockerRuntimeTiming kQuickHealth{std::chrono::milliseconds(200), std::chrono::seconds(5)};

// Tests record the containers and networks they make in names_ and networks_, and TearDown removes
// whatever is listed, also after a failed assertion. A launch goes through spec(), then launch(),
// which blocks the test thread until the launch has a result.
class DockerRuntimeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test launches with an empty image
  // name.
  void SetUp() override {
    image_ = test::fake_engine_image();
    ASSERT_FALSE(image_.empty());
  }
  // Containers go first, because Docker refuses to remove a network that still has a running
  // container attached. The results are ignored: several tests expect their container to be gone
  // already.
  void TearDown() override {
    for (const auto& name : names_) test::run_process({test::kDockerCli, "rm", "-f", name});
    for (const auto& net : networks_) test::run_process({test::kDockerCli, "network", "rm", net});
  }

  // A launch of the fake engine under a name of this test, on a free port.
  EngineLaunchSpec spec(std::string_view what) {
    // The name is recorded before anything is launched, so a launch that fails half way is cleaned
    // up too. The size is read before the push: the first spec of a test gets "plain0", a second
    // one "...1", so two specs with the same word don't collide. The "infer-" prefix makes the
    // container count as a managed engine.
    names_.push_back(fmt::format("infer-zorv-itest-{}{}-{}", what, names_.size(), suffix_));
    EngineLaunchSpec s;
    s.name = names_.back();
    s.engine = "vllm";
    s.engine_image = "vllm/vllm-openai:v0.8.5";
    s.image = image_;
    s.host_port = test::free_port();
    // The container publishes this port number under the same number on the host, so the engine
    // inside has to listen on it. A test that changes host_port must set this variable again.
    s.env = {fmt::format("ENGINE_PORT={}", s.host_port)};
    s.bind = dir_.path().string() + ":/models";
    s.health_path = "/health";
    s.health_timeout = std::chrono::seconds(60);
    return s;
  }

  // Connects to the local daemon by default; the proxy tests pass the proxy's socket instead, so
  // that just the runtime under test sees the altered answers.
  docker::Client client(const std::filesystem::path& socket = docker::local_socket_path()) {
    auto c = docker::Client::connect(socket);
    EXPECT_TRUE(c.has_value()) << "start the test services: scripts/test-services start";
    return *c;
  }

  // The runtime is a local that outlives the launch, since block_on returns when the coroutine has
  // finished. The spec is moved in, so callers copy the name and port they need beforehand.
  LaunchResult launch(EngineLaunchSpec s, DockerRuntimeTiming timing = kQuickHealth,
                      std::optional<docker::Client> through = std::nullopt) {
    DockerEngineRuntime runtime(through ? *through : client(), timing);
    EXPECT_EQ(runtime.name(), "docker");
    return runtime_.block_on(runtime.launch(std::move(s), test::module_context()));
  }

  // The docker command prints an array with one element per name asked for. Reading this raw JSON
  // keeps the checks independent of the client's own parsing.
  static bj::value inspect(const std::string& name) {
    return bj::parse(docker_cli({"inspect", name})).as_array().at(0);
  }

  std::string suffix_ = test::docker_test_suffix();
  std::string image_;
  std::vector<std::string> names_;
  std::vector<std::string> networks_;
  // Mounted into the containers as /models, and also the home of the proxy's socket.
  test::TempDir dir_;
  // Declared last, so it is destroyed first, while the other members still exist.
  async::Runtime runtime_{2};
};

// Reads back from the daemon what a launch without GPUs and with default settings produced, then
// calls the engine at the address the launch returned.
TEST_F(DockerRuntimeTest, TheEngineContainerAsLaunched) {
  EngineLaunchSpec s = spec("plain");
  const auto port = s.host_port;
  const std::string name = s.name;
  auto launched = launch(std::move(s));
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();

  const bj::value c = inspect(name);
  EXPECT_EQ(c.at("Id").as_string(), launched->workload_id);
  const auto& config = c.at("Config").as_object();
  // The whole object is compared, so one label too many fails as well, including one inherited
  // from the image. The image label carries engine_image, not the name of the image that was
  // really run. Doubled braces are fmt's escape for a single one.
  EXPECT_EQ(config.at("Labels"),
            bj::parse(fmt::format(R"({{"com.gpu-zorvane.engine-metrics.engine":"vllm",
                "com.gpu-zorvane.engine-metrics.image":"vllm/vllm-openai:v0.8.5",
                "com.gpu-zorvane.engine-metrics.gpu-ids":"",
                "com.gpu-zorvane.engine-metrics.port":"{}"}})",
                                  port)));
  // "NONE" switches off a health check defined by the image; the launch does its own probing over
  // HTTP.
  EXPECT_EQ(config.at("Healthcheck"), bj::parse(R"({"Test":["NONE"]})"));
  // No command, no entry point: the image's own.
  EXPECT_EQ(config.at("Cmd"), bj::parse(R"(["/bin/sh","/serve"])"));
  EXPECT_TRUE(config.at("Entrypoint").is_null());
  const auto& host = c.at("HostConfig").as_object();
  // JSON objects compare without regard to member order, so it doesn't matter in which order the
  // daemon returns the two options.
  EXPECT_EQ(host.at("LogConfig"),
            bj::parse(R"({"Type":"json-file","Config":{"max-file":"3","max-size":"10m"}})"));
  EXPECT_EQ(host.at("IpcMode").as_string(), "host");
  EXPECT_EQ(host.at("PortBindings"),
            bj::parse(fmt::format(R"({{"{}/tcp":[{{"HostIp":"127.0.0.1","HostPort":"{}"}}]}})",
                                  port, port)));
  EXPECT_EQ(host.at("Binds"), bj::parse(fmt::format(R"(["{}:/models"])", dir_.path().string())));
  // Without GPU ids no device request is sent at all, and at the end of this test there is no
  // claim either.
  EXPECT_TRUE(host.at("DeviceRequests").is_null());
  // Both names stand for Docker's default network, and either may be reported when the request
  // named none.
  const auto mode = host.at("NetworkMode").as_string();
  EXPECT_TRUE(mode == "bridge" || mode == "default") << mode;
  // Reached at its address on the default network; the engine answers there.
  EXPECT_EQ(launched->engine_host,
            c.at("NetworkSettings").at("Networks").at("bridge").at("IPAddress").as_string());
  // With -q curl ignores the user's configuration file, -sS hides progress but keeps errors for
  // the failure message, and -m 10 bounds the wait to ten seconds.
  auto models =
      test::run_process({"/usr/bin/curl", "-q", "-sS", "-m", "10",
                         fmt::format("http://{}:{}/v1/models", launched->engine_host, port)});
  EXPECT_NE(models.out.find("fake-model"), std::string::npos) << models.err;
  EXPECT_FALSE(gpu::GpuClaimRegistry::instance().claim(launched->workload_id).has_value());
}

// Both settings come from the environment, so they have to be in place before the launch. The
// container must then be published on all host interfaces and joined to the named network.
TEST_F(DockerRuntimeTest, BindAddressAndBackendNetwork) {
  const std::string network = "zorv-itest-net-" + suffix_;
  docker_cli({"network", "create", network});
  // Recorded for TearDown, which removes it after the container that joined it.
  networks_.push_back(network);
  test::ScopedEnv bind("ZORV_ENGINE_BIND_IP", "0.0.0.0");
  test::ScopedEnv backend("BACKEND_DOCKER_NETWORK", network);
  EngineLaunchSpec s = spec("net");
  const auto port = s.host_port;
  const std::string name = s.name;
  auto launched = launch(std::move(s));
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  const bj::value c = inspect(name);
  EXPECT_EQ(c.at("HostConfig").at("NetworkMode").as_string(), network);
  EXPECT_EQ(
      c.at("HostConfig").at("PortBindings").at(fmt::format("{}/tcp", port)).at(0).at("HostIp"),
      "0.0.0.0");
  // On a network of its own the container's address is listed under that network's name, not under
  // "bridge" as in the default case.
  EXPECT_EQ(launched->engine_host,
            c.at("NetworkSettings").at("Networks").at(network).at("IPAddress").as_string());
}

TEST_F(DockerRuntimeTest, GpusAreADeviceRequestAndAClaimUnderTheContainerId) {
  EngineLaunchSpec s = spec("gpu");
  s.gpu_ids = {0, 1};
  const std::string name = s.name;
  auto launched = launch(std::move(s));
  // A daemon without a GPU driver is a fault of the test setup, so it is told apart first and
  // reported with what to do. Other errors fall through to the plain failure below.
  if (!launched) {
    const std::string error = launched.error().to_string();
    ASSERT_EQ(error.find("could not select device driver"), std::string::npos)
        << "the test services' dockerd offers no GPU device driver: it was started without the "
           "stub nvidia-container-runtime-hook on its PATH. Stop it and start it again with "
           "scripts/test-services start. "
        << error;
    FAIL() << error;
  }
  const bj::value c = inspect(name);
  // The GPUs are chosen by index, as strings in DeviceIDs, so Count stays 0. Ids {0, 1} give
  // "0","1" here and the single string "0,1" in the label.
  EXPECT_EQ(c.at("HostConfig").at("DeviceRequests"),
            bj::parse(R"([{"Driver":"","Count":0,"DeviceIDs":["0","1"],
                           "Capabilities":[["gpu"]],"Options":{}}])"));
  EXPECT_EQ(c.at("Config").at("Labels").at("com.gpu-zorvane.engine-metrics.gpu-ids"), "0,1");
  // The claim is looked up by the container id, which is what a launch returns as workload_id.
  // After a successful launch it must still be held, hence no release time.
  auto claim = gpu::GpuClaimRegistry::instance().claim(launched->workload_id);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->gpu_indices, (std::vector<std::int32_t>{0, 1}));
  EXPECT_FALSE(claim->explicit_release);
  EXPECT_FALSE(claim->released_at.has_value());
}

TEST_F(DockerRuntimeTest, AnEngineThatExitsReportsItsLogTailAndIsRemoved) {
  EngineLaunchSpec s = spec("exits");
  // These arguments replace the image's command, so the container prints one line and ends with
  // code 3 before it could become healthy. Both show up in the error: "(code 3)" and "boom",
  // without the newline that echo adds.
  s.args = {"sh", "-c", "echo boom; exit 3"};
  const std::string name = s.name;
  auto launched = launch(std::move(s));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), (EngineLaunchError{EngineLaunchError::Failed{
                                  "engine exited (code 3)\n--- engine logs (tail) ---\nboom"}}));
  EXPECT_FALSE(docker_container_exists(name));
}

TEST_F(DockerRuntimeTest, AnEngineThatStaysUnhealthyTimesOutAndIsRemoved) {
  EngineLaunchSpec s = spec("unhealthy");
  s.health_path = "/cgi-bin/unhealthy";
  // Short enough for a test, yet longer than one 5 s pass, so the timeout strikes after probing
  // has begun. The message names this limit, 6s.
  s.health_timeout = std::chrono::seconds(6);
  const auto port = s.host_port;
  const std::string name = s.name;
  auto launched = launch(std::move(s), DockerRuntimeTiming{});  // the 5 s passes of production
  ASSERT_FALSE(launched.has_value());
  const auto* failed = std::get_if<EngineLaunchError::Failed>(&launched.error().v);
  ASSERT_NE(failed, nullptr) << launched.error().to_string();
  // "engine health check on http://<its address>:<port>/cgi-bin/unhealthy timed out after 6s";
  // the engine wrote nothing, so no log section.
  EXPECT_TRUE(failed->message.starts_with("engine health check on http://")) << failed->message;
  // The engine's address isn't known beforehand, so the message is checked at its start and its
  // end. The end check also rules out a log section after it.
  EXPECT_TRUE(
      failed->message.ends_with(fmt::format(":{}/cgi-bin/unhealthy timed out after 6s", port)))
      << failed->message;
  EXPECT_FALSE(docker_container_exists(name));
}

// The real container is created and started, but its inspection is patched on the way back to say
// that it was OOM-killed.
TEST_F(DockerRuntimeTest, AnOomKilledEngineThroughTheProxy) {
  test::DockerApiProxy proxy(dir_ / "proxy.sock");
  bj::object spec_json;
  spec_json["method"] = "GET";
  spec_json["path"] = "/containers/[^/]+/json";
  // 137 is 128 + 9, the usual code of a process ended by SIGKILL. The OOM flag has to win over it:
  // the expected error is "engine OOM-killed", not "engine exited (code 137)".
  spec_json["patch"] = bj::parse(R"({"State":{"Running":false,"Status":"exited",
                                             "OOMKilled":true,"ExitCode":137}})");
  proxy.override(spec_json);
  EngineLaunchSpec s = spec("oom");
  const std::string name = s.name;
  auto launched = launch(std::move(s), kQuickHealth, client(proxy.socket()));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), (EngineLaunchError{EngineLaunchError::Failed{"engine OOM-killed"}}));
  // Asked of the daemon directly, not through the proxy, so this shows the container's real state.
  EXPECT_FALSE(docker_container_exists(name));
}

TEST_F(DockerRuntimeTest, ATakenHostPortIsAPortConflict) {
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. The socket stays open until the launch has returned, so the daemon can't bind that port
  // on the loopback address.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  EngineLaunchSpec s = spec("conflict");
  s.host_port = ntohs(addr.sin_port);
  // The spec was built for another port, so the engine's variable has to follow the change.
  s.env = {fmt::format("ENGINE_PORT={}", s.host_port)};
  const std::string name = s.name;
  auto launched = launch(std::move(s));
  ::close(held);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), (EngineLaunchError{EngineLaunchError::PortConflict{}}));
  // The port is bound at the start, when the container already exists, so the launch has to remove
  // it again.
  EXPECT_FALSE(docker_container_exists(name));
}

TEST_F(DockerRuntimeTest, RefusedCreateAndStart) {
  // The name is taken: the daemon refuses the creation.
  EngineLaunchSpec first = spec("taken");
  // Creating without starting is enough to occupy the name. It came from spec(), so TearDown
  // removes this container as well.
  docker_cli({"create", "--name", first.name, image_});
  auto refused = launch(first);
  ASSERT_FALSE(refused.has_value());
  const auto* create = std::get_if<EngineLaunchError::Categorized>(&refused.error().v);
  ASSERT_NE(create, nullptr) << refused.error().to_string();
  // The tag tells the two refusals apart: kDocker for a refused creation, kEngineLaunch for the
  // refused start further down.
  EXPECT_EQ(create->tag, ErrorReportTag::kDocker);
  EXPECT_TRUE(
      create->message.starts_with("create_container: Docker API error 409 for POST "
                                  "/containers/create?name="))
      << create->message;

  // A start the daemon refuses for another reason: removed, and reported with the engine tag.
  test::DockerApiProxy proxy(dir_ / "proxy.sock");
  bj::object refuse;
  refuse["method"] = "POST";
  refuse["path"] = "/containers/[^/]+/start";
  refuse["respond"] = bj::parse(R"({"status":500,"body":{"message":"OCI runtime create failed"}})");
  proxy.override(refuse);
  EngineLaunchSpec s = spec("refused");
  const std::string name = s.name;
  auto started = launch(std::move(s), kQuickHealth, client(proxy.socket()));
  ASSERT_FALSE(started.has_value());
  const auto* start = std::get_if<EngineLaunchError::Categorized>(&started.error().v);
  ASSERT_NE(start, nullptr) << started.error().to_string();
  EXPECT_EQ(start->tag, ErrorReportTag::kEngineLaunch);
  // The container id sits in the middle of the request path and isn't known here, so just the two
  // ends of the message are compared. The last part is the "message" member of the answer's body.
  EXPECT_TRUE(start->message.starts_with("start_container: Docker API error 500 for POST "))
      << start->message;
  EXPECT_TRUE(start->message.ends_with(": OCI runtime create failed")) << start->message;
  EXPECT_FALSE(docker_container_exists(name));
}

// A launch aborted at a wait stops there: what it created stays, its claim too.
TEST_F(DockerRuntimeTest, AnAbortedLaunchUndoesNothing) {
  test::DockerApiProxy proxy(dir_ / "proxy.sock");
  struct Case {
    std::string method, path;  // the request the proxy holds; empty: none (the health wait)
    // Whether the container exists at the moment of the abort, and so must still exist afterwards.
    bool created;
  };
  // The cases follow the order of a launch: held at the creation, so nothing exists; held at the
  // start, so the container exists but doesn't run; not held, so it runs and is being probed.
  for (const Case& c : {Case{"POST", "/containers/create", false},
                        Case{"POST", "/containers/[^/]+/start", true}, Case{"", "", true}}) {
    SCOPED_TRACE(c.path.empty() ? "health wait" : c.path);
    // Drops the previous case's stall, which would otherwise hold this launch at the wrong
    // request.
    proxy.clear();
    if (!c.path.empty()) {
      bj::object stall;
      stall["method"] = c.method;
      stall["path"] = c.path;
      stall["stall"] = true;
      proxy.override(stall);
    }
    EngineLaunchSpec s = spec("aborted");
    // A GPU where the launch stops before the start (one that starts needs the GPU driver).
    if (!c.method.empty()) s.gpu_ids = {7};
    s.health_path = "/cgi-bin/unhealthy";  // never healthy: the launch waits
    const std::string name = s.name;
    auto runtime = std::make_shared<DockerEngineRuntime>(client(proxy.socket()), kQuickHealth);
    // The coroutine gets all it needs as parameters, which its frame keeps alive. The shared
    // pointer holds the runtime for as long as the launch runs on the executor.
    auto body = [](std::shared_ptr<DockerEngineRuntime> r,
                   EngineLaunchSpec s) -> boost::asio::awaitable<void> {
      auto launching = r->launch(std::move(s), test::module_context());
      (void)co_await std::move(launching);
    };
    // Taken before the spawn, so requests of the earlier cases aren't mistaken for those of this
    // launch.
    const std::size_t before = proxy.requests().size();
    auto task = async::spawn(runtime_.executor(), body(runtime, std::move(s)), "launch");
    // Held at the stalled request, or in the health loop (its second inspection).
    ASSERT_TRUE(proxy.wait_for([&] {
      const auto seen = proxy.requests();
      // Starts at zero on each call of the predicate, because the requests are walked again from
      // `before`.
      std::size_t inspections = 0;
      for (std::size_t i = before; i < seen.size(); ++i) {
        const auto& r = seen[i];
        if (c.method == "POST" && c.created && r.starts_with("POST /containers/") &&
            r.ends_with("/start")) {
          return true;
        }
        if (c.method == "POST" && !c.created && r.starts_with("POST /containers/create"))
          return true;
        if (c.method.empty() && r.starts_with("GET /containers/") && r.ends_with("/json")) {
          ++inspections;
        }
      }
      return inspections >= 2;
    }));
    // The abort is a request; the join waits until the task has really ended, so the checks below
    // can't race with it.
    task.abort();
    runtime_.block_on(task.join());
    EXPECT_EQ(docker_container_exists(name), c.created);
    if (c.created && !c.method.empty()) {
      // The aborted launch returned no id, so it is looked up by name. A claim under it shows that
      // the GPUs are claimed before the start is answered.
      const std::string id = docker_cli({"inspect", "-f", "{{.Id}}", name});
      auto claim = gpu::GpuClaimRegistry::instance().claim(id);
      ASSERT_TRUE(claim.has_value());
      EXPECT_FALSE(claim->released_at.has_value());
    }
    // The stalled connection was closed with the aborted launch.
    EXPECT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 0; }));
  }
}

// Takes stock of one running engine and one container that was created but never started, then
// applies it and checks the workloads and the metrics targets that result.
TEST_F(DockerRuntimeTest, StockOfTheRunningEngines) {
  EngineLaunchSpec s = spec("stock");
  const auto port = s.host_port;
  auto launched = launch(std::move(s));
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  // The "recipe-" prefix makes this container a managed one too, although it never runs.
  names_.push_back("recipe-zorv-itest-created-" + suffix_);
  const std::string created = docker_cli({"create", "--name", names_.back(), image_});

  auto stock = runtime_.block_on(take_engine_stock(client()));
  ASSERT_TRUE(stock.listed);
  auto listed = [&](const std::string& id) {
    return std::ranges::find(stock.managed, id, &ManagedContainer::first) != stock.managed.end();
  };
  EXPECT_TRUE(listed(launched->workload_id));
  EXPECT_TRUE(listed(created));  // not running: in the snapshot, nothing else
  auto inspected =
      std::ranges::find(stock.running, launched->workload_id, &docker::ContainerInspect::id);
  ASSERT_NE(inspected, stock.running.end());
  EXPECT_EQ(std::ranges::find(stock.running, created, &docker::ContainerInspect::id),
            stock.running.end());

  apply_engine_stock(stock, false);
  // Workloads are keyed by host port, metrics targets by container id. The target's last field, 1,
  // is the metrics profile of vllm v0.8.5, taken from the container's labels.
  EXPECT_EQ(workloads_snapshot().at(port),
            (Workload{launched->workload_id, launched->engine_host}));
  EXPECT_EQ(engine_metrics_targets_snapshot().at(launched->workload_id),
            (EngineMetricsTarget{launched->workload_id, launched->engine_host, {}, port, 1}));
  // Both tables are shared by the whole process, so they are emptied for the tests that follow.
  replace_workloads({});
  engine_metrics_replace_targets({});
}

TEST_F(DockerRuntimeTest, StreamsThroughTheProxyCloseWithTheirTask) {
  EngineLaunchSpec s = spec("streams");
  // Launched over the direct socket, so the proxy counts no connection but that of the stream.
  auto launched = launch(std::move(s));
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  test::DockerApiProxy proxy(dir_ / "proxy.sock");
  for (const bool events : {true, false}) {
    auto follow = [](docker::Client c, std::string id,
                     bool events) -> boost::asio::awaitable<void> {
      if (events) {
        docker::EventFilters filters{{"type", {"container"}}};
        auto opening = c.events(std::move(filters));
        auto stream = co_await std::move(opening);
        // Reads on without looking at what arrives; the task is meant to end by the abort, not by
        // the stream. If opening fails, the loop is skipped.
        while (stream) {
          auto reading = stream->next();
          (void)co_await std::move(reading);
        }
        co_return;
      }
      docker::LogsOptions options{.follow = true};
      auto opening = c.logs(id, options);
      auto stream = co_await std::move(opening);
      while (stream) {
        auto reading = stream->next();
        (void)co_await std::move(reading);
      }
    };
    auto task =
        async::spawn(runtime_.executor(),
                     follow(client(proxy.socket()), launched->workload_id, events), "follow");
    // The previous round ended with zero connections, so this one belongs to the stream just
    // opened. Aborting earlier could miss the open stream.
    ASSERT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 1; }));
    task.abort();
    runtime_.block_on(task.join());
    EXPECT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 0; }))
        << (events ? "events" : "logs");
  }
}

}  // namespace
}  // namespace zorv
