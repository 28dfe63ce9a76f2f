#include "modules/docker/docker_module.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/engine_runtime.h"
#include "modules/docker/events_watcher.h"
#include "modules/docker/recovery_watcher.h"
#include "modules/registry.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"
#include "unit/docker/scripted_server.h"

namespace zorv::docker_module {
namespace {

using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

std::string http_ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

class DockerModuleTest : public ::testing::Test {
 protected:
  docker::Client client() {
    if (!std::filesystem::exists(socket_)) ::close(test::listen_unix(socket_));
    auto c = docker::Client::connect(socket_);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  test::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "docker.sock";
  test::TestIo io_;
};

TEST_F(DockerModuleTest, StatusFollowsTheSessionsDockerState) {
  const ModuleContext ctx;
  EXPECT_EQ(DockerModule("docker socket reachable", client(), false).status(ctx),
            (ModuleStatus{"docker", true, "docker socket reachable"}));
  EXPECT_EQ(DockerModule("docker ping failed: refused", std::nullopt, false).status(ctx),
            (ModuleStatus{"docker", false, "docker ping failed: refused"}));
  EXPECT_EQ(DockerModule("process runtime compatibility commands available", std::nullopt, true)
                .status(ctx),
            (ModuleStatus{"docker", true, "process runtime compatibility commands available"}));
  // What the session hands over reaches the module of the table.
  const auto modules = modules::build_modules(
      {.docker_status = "docker socket unavailable: /run/docker.sock: No such file or directory"});
  EXPECT_EQ(
      modules[4]->status(ctx),
      (ModuleStatus{"docker", false,
                    "docker socket unavailable: /run/docker.sock: No such file or directory"}));
}

TEST_F(DockerModuleTest, TwelveCommandsNotImplementedYet) {
  DockerModule module("docker socket reachable", client(), false);
  const std::vector<std::string_view> names(module.commands().begin(), module.commands().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "cmd:docker_launch", "cmd:docker_start", "cmd:docker_restart",
                       "cmd:docker_stop", "cmd:docker_remove", "cmd:docker_inspect",
                       "cmd:docker_logs", "cmd:docker_wait_exit", "cmd:log_stream_start",
                       "cmd:log_stream_stop", "cmd:health_check", "cmd:http_forward"}));
  const ContextPtr ctx = test::module_context();
  auto run = [&](std::string command) {
    auto [task, out] =
        start(io_.get_executor(), module.handle(std::move(command), boost::json::object(), ctx));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    return out->value.value_or(std::unexpected(ModuleError::failed("did not finish")));
  };
  for (auto name : names) {
    EXPECT_EQ(run(std::string(name)).error().to_string(), "not implemented: " + std::string(name));
  }
  EXPECT_EQ(run("cmd:pull_inventory").error().to_string(),
            "capability unavailable: docker owns no command cmd:pull_inventory");
}

TEST_F(DockerModuleTest, WatchersOfTheSession) {
  auto ctx = test::module_context();
  // Without a client: the recovery watcher alone; it ends once the daemon answers.
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir_ / "absent.sock").string());
  auto alone = DockerModule("docker socket unavailable: x", std::nullopt, false)
                   .background_tasks(ctx, io_.get_executor());
  EXPECT_EQ(alone.size(), 1u);
  for (auto& t : alone) t.abort();
  auto both = DockerModule("docker socket reachable", client(), false)
                  .background_tasks(ctx, io_.get_executor());
  EXPECT_EQ(both.size(), 2u);
  for (auto& t : both) t.abort();
  EXPECT_TRUE(run_until(io_, [&] { return both[0].finished() && both[1].finished(); }));
}

TEST_F(DockerModuleTest, WithoutAClientTheWatcherReconnectsOnceTheDaemonAnswers) {
  time::ManualClock clock;
  test::LogCapture logs;
  test::ScopedEnv host("DOCKER_HOST", "unix://" + socket_.string());
  auto reconnect = std::make_shared<async::Notify>();
  auto [task, out] = start(io_.get_executor(), docker_recovery_watcher(std::nullopt, reconnect,
                                                                       std::chrono::seconds(60)));
  run_briefly(io_);  // the first tick, at once: no daemon
  EXPECT_FALSE(out->done);
  clock.advance(std::chrono::seconds(59));
  run_briefly(io_);
  EXPECT_FALSE(out->done);

  test::ScriptedServer daemon(socket_, {{http_ok("OK")}});
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_FALSE(out->error);
  EXPECT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(logs.count("docker recovered — reconnecting to refresh worker capabilities",
                       "gpu_zorvane_worker::modules::docker"),
            1u);
  // The signal was raised once: a session waiting on it now ends.
  auto [waiter, woken] = start(io_.get_executor(), reconnect->notified());
  EXPECT_TRUE(run_until(io_, [&] { return woken->done; }));
}

TEST_F(DockerModuleTest, ADaemonSilentForTwoSecondsCountsAsDown) {
  time::ManualClock clock;
  test::ScopedEnv host("DOCKER_HOST", "unix://" + socket_.string());
  const int silent = test::listen_unix(socket_);  // accepts nothing, answers nothing
  auto reconnect = std::make_shared<async::Notify>();
  auto [task, out] = start(io_.get_executor(), docker_recovery_watcher(std::nullopt, reconnect,
                                                                       std::chrono::seconds(60)));
  run_briefly(io_);
  clock.advance(std::chrono::seconds(2));
  run_briefly(io_);
  EXPECT_FALSE(out->done);  // given up on this tick; waits for the next
  auto [waiter, woken] = start(io_.get_executor(), reconnect->notified());
  run_briefly(io_);
  EXPECT_FALSE(woken->done);
  task.abort();
  waiter.abort();
  EXPECT_TRUE(run_until(io_, [&] { return out->done && woken->done; }));
  ::close(silent);
}

TEST_F(DockerModuleTest, RecoveryRoundsPublishTheSnapshotAfterTheFirst) {
  const std::string listing =
      R"([{"Id":"c2","Names":["/infer-b"],"State":"running"},{"Id":"c1","Names":["/recipe-a"],"State":"exited"},
          {"Id":"c3","Names":["/plain"],"State":"running"}])";
  // Round one lists and reconciles (c2 runs without a claim: inspected); round two publishes too;
  // round three's listing fails: an empty snapshot.
  const std::string inspected = R"({"Id":"c2","HostConfig":{"DeviceRequests":null}})";
  test::ScriptedServer daemon(
      socket_, {{http_ok(listing)},
                {http_ok(inspected)},
                {http_ok(listing)},
                {http_ok(inspected)},
                {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}});
  auto c = client();
  publish_container_snapshot({{"old", "infer-old"}});
  auto run = [&](bool first) {
    auto [task, out] = start(io_.get_executor(), docker_recovery_round(c, first));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
  };
  run(true);
  EXPECT_EQ(snapshot_managed_containers().containers,
            (std::vector<ManagedContainer>{{"old", "infer-old"}}));
  run(false);
  EXPECT_EQ(snapshot_managed_containers().containers,
            (std::vector<ManagedContainer>{{"c1", "recipe-a"}, {"c2", "infer-b"}}));
  run(false);
  EXPECT_TRUE(snapshot_managed_containers().containers.empty());
  EXPECT_EQ(daemon.requests().size(), 5u);
}

TEST_F(DockerModuleTest, EventsWatcherReportsAndResubscribesAfterTheStreamEnds) {
  time::ManualClock clock;
  test::LogCapture logs;
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  test::ScriptedServer daemon(
      socket_,
      {// The first subscription: a managed engine starts (its refresh lists the containers), a
       // line that is no event, an application container dies; then the daemon ends the stream.
       {stream_head,
        chunk(R"({"Action":"start","Actor":{"ID":"c1","Attributes":{"name":"infer-a"}}})"
              "\n"),
        chunk("garbage\n"),
        chunk(R"({"Action":"die","Actor":{"ID":"c2","Attributes":{"name":"zorv-app-b"}}})"
              "\n"),
        "0\r\n\r\n"},
       {http_ok(R"([{"Id":"c1","Names":["/infer-a"],"State":"running"}])")},
       // The second subscription, five seconds later.
       {stream_head, chunk(R"({"Action":"die","Actor":{"ID":"c1","Attributes":{"name":"infer-a"}}})"
                           "\n")},
       {http_ok("[]")}});
  auto ctx = test::module_context("node-7");
  auto [task, out] =
      start(io_.get_executor(), container_events_watcher(client(), ctx, std::chrono::seconds(5)));
  std::vector<std::string> events;
  auto take = [&] {
    while (auto m = ctx->events->try_receive()) {
      events.push_back(std::string(m->payload.at("event").as_string()) + " " +
                       std::string(m->payload.at("containerName").as_string()));
    }
    return events.size();
  };
  ASSERT_TRUE(run_until(io_, [&] { return take() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"started infer-a", "died zorv-app-b"}));
  ASSERT_TRUE(run_until(io_, [&] {
    return logs.count("docker events stream ended — resubscribing in 5s",
                      "gpu_zorvane_worker::modules::docker") == 1;
  }));
  run_briefly(io_);
  EXPECT_EQ(daemon.requests().size(), 2u);  // no new subscription before the pause is over
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(run_until(io_, [&] { return take() == 3; }));
  EXPECT_EQ(events.back(), "died infer-a");
  EXPECT_TRUE(snapshot_managed_containers().containers.empty());
  task.abort();
  EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
}

}  // namespace
}  // namespace zorv::docker_module
