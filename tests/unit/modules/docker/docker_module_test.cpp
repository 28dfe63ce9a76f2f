/*
 * Tests a worker's Docker module, from its commands and launch bodies to its watchers and log
 * streams, against fake daemons on a Unix socket in a temporary directory. The coroutines under
 * test advance when a test turns the io loop with run_until or run_briefly. Tests about intervals
 * create a manual clock first and step it, so time-outs of many seconds pass at once. The GPU
 * claims and the container snapshot are shared by the whole process, so tests that use them set up
 * or release what they touch.
 */
#include "modules/docker/docker_module.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "engine/engine_runtime.h"
#include "gpu/claims.h"
#include "modules/docker/container_payloads.h"
#include "modules/docker/events_watcher.h"
#include "modules/docker/log_streams.h"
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

// Content-Length is computed from the body, so the client can tell where the reply ends without
// the connection being closed.
std::string http_ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// One piece of an HTTP chunked body: the size in hex, the bytes, each followed by CRLF. The 8
// bytes of "garbage\n" get the size line "8", and 19 bytes would get "13". An empty argument would
// produce the chunk that ends the body.
std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

class DockerModuleTest : public ::testing::Test {
 protected:
  // Makes sure that the socket file exists before connecting. Closing the listener leaves its file
  // behind, so a test without a daemon still gets a client. A test that wants its own daemon
  // creates it first, and the existing file is then left alone.
  docker::Client client() {
    if (!std::filesystem::exists(socket_)) ::close(test::listen_unix(socket_));
    auto c = docker::Client::connect(socket_);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  test::TempDir dir_;
  // Initialized from dir_, so it has to stay declared after it.
  std::filesystem::path socket_ = dir_ / "docker.sock";
  test::TestIo io_;
};

// The module counts as available with a client, or without one when the third argument is true;
// the status text is passed through unchanged in each case.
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
  // The index pins the module's place in the table that build_modules returns.
  EXPECT_EQ(
      modules[4]->status(ctx),
      (ModuleStatus{"docker", false,
                    "docker socket unavailable: /run/docker.sock: No such file or directory"}));
}

// Runs one command to its end on the test's io loop and returns its result, so that the tests can
// treat the asynchronous handler as a plain call.
HandlerResult run_command(test::TestIo& io, DockerModule& module, std::string command,
                          std::string_view payload, ContextPtr ctx = test::module_context()) {
  auto [task, out] =
      start(io.get_executor(), module.handle(std::move(command), boost::json::parse(payload), ctx));
  EXPECT_TRUE(run_until(io, [&] { return out->done; }));
  // A handler that left no value is turned into an error, so that the caller's comparison fails
  // with a readable text.
  return out->value.value_or(std::unexpected(ModuleError::failed("did not finish")));
}

// Folds both outcomes into one string. The "success: " prefix keeps a reply from being mistaken
// for an error text in the comparisons.
std::string error_text(const HandlerResult& r) {
  return r ? "success: " + boost::json::serialize(*r) : r.error().to_string();
}

TEST_F(DockerModuleTest, TwelveCommandsAndWhatEachChecksFirst) {
  DockerModule module("docker ping failed: refused", std::nullopt, false,
                      parse_forward_allowed_hosts("169.254.169.254"));
  // Compared as a list, so the order of the commands is fixed along with their names.
  const std::vector<std::string_view> names(module.commands().begin(), module.commands().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "cmd:docker_launch", "cmd:docker_start", "cmd:docker_restart",
                       "cmd:docker_stop", "cmd:docker_remove", "cmd:docker_inspect",
                       "cmd:docker_logs", "cmd:docker_wait_exit", "cmd:log_stream_start",
                       "cmd:log_stream_stop", "cmd:health_check", "cmd:http_forward"}));
  // Payload first, then the client; log_stream_start asks for the client first. None of these
  // gets as far as a connection.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"cmd:docker_launch", R"({"image": "x"})", "bad payload: missing field `name`"},
      {"cmd:docker_launch", R"(["x", "n"])", "capability unavailable: docker"},
      {"cmd:docker_start", R"({"containerId": 7})",
       "bad payload: invalid type: integer `7`, expected a string"},
      {"cmd:docker_stop", R"({"containerId": "c", "force": null})",
       "capability unavailable: docker"},
      {"cmd:docker_logs", R"({"containerId": "c", "tail": 0})", "capability unavailable: docker"},
      {"cmd:docker_wait_exit", R"({"containerId": "c"})", "bad payload: missing field `timeoutMs`"},
      {"cmd:log_stream_start", "{}", "capability unavailable: docker"},
      {"cmd:log_stream_stop", R"({"streamId": "s"})", "success: {\"stopped\":false}"},
      {"cmd:health_check", R"({"port": 9, "path": "@169.254.169.254/x", "timeoutMs": 0})",
       "bad payload: path must be empty or begin with \"/\""},
      {"cmd:http_forward", R"({"url": "http://169.254.169.254/", "method": "GET"})",
       "bad payload: http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"cmd:http_forward", R"({"url": "http://[fe80::1]/", "method": "GET"})",
       "bad payload: http_forward: link-local address fe80::1 is never an allowed target"},
      {"cmd:http_forward", R"({"url": "http://127.0.0.1:9/", "method": "GE T"})",
       "bad payload: method: invalid HTTP method"},
      {"cmd:http_forward",
       R"({"url": "http://127.0.0.1:9/", "method": "GET", "headers": {"x y": "1"}})",
       "bad payload: header name x y: invalid HTTP header name"},
      {"cmd:http_forward",
       R"({"url": "http://127.0.0.1:9/", "method": "GET", "headers": {"x": "1\r\nHost: evil"}})",
       "bad payload: header value x: invalid HTTP header value"},
      {"cmd:pull_inventory", "{}",
       "capability unavailable: docker owns no command cmd:pull_inventory"},
  };
  // Among the accepted payloads are an array in place of named fields and a null "force": both get
  // past the payload check and stop at the missing client. Stopping an unknown stream is no error;
  // it answers false.
  for (const auto& [command, payload, expected] : cases) {
    EXPECT_EQ(error_text(run_command(io_, module, command, payload)), expected)
        << command << " " << payload;
  }
}

// Compares the request body as text, so the order of the fields and the absence of unused ones are
// checked too.
TEST_F(DockerModuleTest, LaunchConfiguration) {
  // The double space and the tab in the command show that a run of blanks separates arguments once
  // and yields no empty argument.
  LaunchPayload p{.image = "img",
                  .name = "n",
                  .gpu_ids = std::vector<std::uint32_t>{0, 3},
                  .ports = std::map<std::string, std::uint16_t>{{"8000/tcp", 18000}},
                  .env = std::map<std::string, std::string>{{"A", "1"}},
                  .command = "serve  --port\t8000",
                  .network_mode = "bridge"};
  EXPECT_EQ(docker_launch_body(p, "10.0.0.5", std::string("backend")),
            R"({"Image":"img","Cmd":["serve","--port","8000"],"Env":["A=1"],)"
            R"("ExposedPorts":{"8000/tcp":{}},"HostConfig":{"PortBindings":{"8000/tcp":)"
            R"([{"HostIp":"10.0.0.5","HostPort":"18000"}]},"DeviceRequests":[{"Driver":"",)"
            R"("Count":0,"DeviceIDs":["0","3"],"Capabilities":[["gpu"]],"Options":{}}],)"
            R"("NetworkMode":"backend"}})");
  // The host's network: no ports, no GPU requests, no backend network.
  p.network_mode = "host";
  EXPECT_EQ(docker_launch_body(p, "10.0.0.5", std::string("backend")),
            R"({"Image":"img","Cmd":["serve","--port","8000"],"Env":["A=1"],)"
            R"("HostConfig":{"NetworkMode":"host"}})");
  // An empty value and an absent one differ: the blank command still writes an empty Cmd and the
  // empty port map an empty ExposedPorts, while the unset env leaves no field at all.
  LaunchPayload bare{.image = "img", .name = "n", .command = " \t "};
  bare.ports = std::map<std::string, std::uint16_t>{};
  EXPECT_EQ(docker_launch_body(bare, "127.0.0.1", std::nullopt),
            R"({"Image":"img","Cmd":[],"ExposedPorts":{},"HostConfig":{}})");
}

// The claim takes only indices a claim can hold; a wrapped one would mark another GPU as busy.
TEST_F(DockerModuleTest, LaunchClaimsOnlyIndicesAClaimCanHold) {
  // A launch makes two requests, so two replies are scripted: the creation, which returns the id,
  // and the start, which has no body.
  test::ScriptedServer daemon(
      socket_, {{"HTTP/1.1 201 Created\r\nContent-Length: 15\r\n\r\n{\"Id\":\"c-wide\"}"},
                {"HTTP/1.1 204 No Content\r\n\r\n"}});
  DockerModule module("docker socket reachable", client(), false);
  // The outer indices do not fit a signed 32-bit claim: 2147483648 is one above its largest value,
  // and 4294967295 would wrap to -1. The launch still succeeds, and only index 1 is claimed.
  auto launched = run_command(io_, module, "cmd:docker_launch",
                              R"({"image":"x","name":"infer-wide",)"
                              R"("gpuIds":[2147483648,1,4294967295]})");
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  EXPECT_EQ(*launched, "c-wide");
  auto claim = gpu::GpuClaimRegistry::instance().claim("c-wide");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->gpu_indices, std::vector<std::int32_t>{1});
  // The registry outlives this test, so the claim is taken back here; left in place, it would
  // still be there for later tests in the same process.
  gpu::GpuClaimRegistry::instance().release_gpu_claim("c-wide");
}

TEST_F(DockerModuleTest, InspectReplyAndLogCap) {
  // An inspection without any state still gives a full state object with neutral values; only
  // healthStatus is left out when it is unknown.
  docker::ContainerInspect inspect;
  EXPECT_EQ(boost::json::serialize(docker_inspect_reply(inspect)),
            R"({"state":{"running":false,"exitCode":0,"oomKilled":false,"status":""}})");
  inspect.has_state = true;
  inspect.running = false;
  inspect.exit_code = 137;
  inspect.oom_killed = true;
  inspect.status = "exited";
  inspect.health_status = "unhealthy";
  EXPECT_EQ(boost::json::serialize(docker_inspect_reply(inspect)),
            R"({"state":{"running":false,"exitCode":137,"oomKilled":true,"status":"exited",)"
            R"("healthStatus":"unhealthy"}})");

  const std::string mib(1024 * 1024, 'x');
  std::string out;
  bool truncated = false;
  // The cap is 2 MiB, or 2,097,152 bytes, and two appends of 1 MiB reach it exactly. The flag is
  // carried by the caller from one append to the next.
  append_capped_log(out, mib, truncated);
  append_capped_log(out, mib, truncated);
  EXPECT_EQ(out.size(), 2u * 1024 * 1024);  // exactly the cap: whole, no trailer
  EXPECT_FALSE(truncated);
  append_capped_log(out, "y", truncated);
  EXPECT_TRUE(truncated);
  const std::string trailer = "\n[GPU Zorvane: log output truncated at 2 MiB]\n";
  EXPECT_EQ(trailer.size(), 46u);
  EXPECT_EQ(out.size(), 2u * 1024 * 1024 + 46);
  // The trailer follows an "x", so the excess "y" was dropped and not stored: the final size is
  // 2,097,152 + 46 = 2,097,198 bytes.
  EXPECT_TRUE(out.ends_with("x" + trailer));
  // Once the flag is set, further input is discarded and the trailer is not written a second time.
  append_capped_log(out, "z", truncated);
  EXPECT_EQ(out.size(), 2u * 1024 * 1024 + 46);
}

// Past its time-out a command is abandoned where it waits: its connection to the daemon is closed.
TEST_F(DockerModuleTest, TimeOutClosesTheDaemonConnection) {
  // Created before the command starts, so that the command's deadline is measured on this clock.
  time::ManualClock clock;
  const int daemon = test::listen_unix(socket_);  // takes the connection, never answers
  DockerModule module("docker socket reachable", client(), false);
  auto [task, out] =
      start(io_.get_executor(),
            module.handle("cmd:docker_inspect", boost::json::parse(R"({"containerId": "../x/y"})"),
                          test::module_context()));
  // Lets the handler connect, send its request and settle into the wait for an answer.
  run_briefly(io_);
  // The kernel completes a connection in the listening socket's backlog, which is why the client
  // could connect and write before this accept.
  const int conn = ::accept4(daemon, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  // 14 seconds and then one more bracket the limit of 15,000 ms: not done just before it, done
  // when it is reached.
  clock.advance(std::chrono::seconds(14));
  run_briefly(io_);
  EXPECT_FALSE(out->done);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  ASSERT_TRUE(out->value.has_value());
  EXPECT_EQ(error_text(*out->value), "docker_inspect exceeded worker timeout of 15000ms");
  // The request as sent (the id one encoded path segment), then the end of the connection.
  std::string seen;
  char buf[4096];
  // Data sent before the close is still delivered, so the loop collects the request first and then
  // sees the end as a read of 0. The poll turns a connection left open into a failure after ten
  // seconds instead of a hang.
  for (;;) {
    pollfd pfd{conn, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the connection stayed open";
    const auto n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The slashes of "../x/y" must arrive as %2F. Left as they are, the id would split into several
  // path segments and address something outside /containers/.
  EXPECT_TRUE(seen.starts_with("GET /containers/..%2Fx%2Fy/json HTTP/1.1\r\n")) << seen;
  ::close(conn);
  ::close(daemon);
}

TEST_F(DockerModuleTest, WatchersOfTheSession) {
  auto ctx = test::module_context();
  // Without a client: the recovery watcher alone; it ends once the daemon answers.
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir_ / "absent.sock").string());
  // The module is a temporary that is gone at the end of this statement, while its tasks live on
  // in the returned handles.
  auto alone = DockerModule("docker socket unavailable: x", std::nullopt, false)
                   .background_tasks(ctx, io_.get_executor());
  EXPECT_EQ(alone.size(), 1u);
  for (auto& t : alone) t.abort();
  auto both = DockerModule("docker socket reachable", client(), false)
                  .background_tasks(ctx, io_.get_executor());
  EXPECT_EQ(both.size(), 2u);
  for (auto& t : both) t.abort();
  // An abort takes effect only when the loop runs, so the test turns it until both tasks report
  // their end.
  EXPECT_TRUE(run_until(io_, [&] { return both[0].finished() && both[1].finished(); }));
}

// Starts with no daemon at all, then lets one appear between two ticks, and expects one probe, one
// log line and one signal.
TEST_F(DockerModuleTest, WithoutAClientTheWatcherReconnectsOnceTheDaemonAnswers) {
  time::ManualClock clock;
  test::LogCapture logs;
  // The watcher is given no client, so this variable is what leads it to the test's socket.
  test::ScopedEnv host("DOCKER_HOST", "unix://" + socket_.string());
  auto reconnect = std::make_shared<async::Notify>();
  auto [task, out] = start(io_.get_executor(), docker_recovery_watcher(std::nullopt, reconnect,
                                                                       std::chrono::seconds(60)));
  run_briefly(io_);  // the first tick, at once: no daemon
  EXPECT_FALSE(out->done);
  // 59 seconds and then one more show that the second probe comes at the full interval of 60 and
  // not earlier.
  clock.advance(std::chrono::seconds(59));
  run_briefly(io_);
  EXPECT_FALSE(out->done);

  test::ScriptedServer daemon(socket_, {{http_ok("OK")}});
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_FALSE(out->error);
  // The watcher ends at the first good answer; one request means that it did not probe again.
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
  // The connection succeeds in the backlog, so the probe gets as far as waiting for an answer,
  // unlike with a missing socket, where connecting itself fails.
  const int silent = test::listen_unix(socket_);  // accepts nothing, answers nothing
  auto reconnect = std::make_shared<async::Notify>();
  auto [task, out] = start(io_.get_executor(), docker_recovery_watcher(std::nullopt, reconnect,
                                                                       std::chrono::seconds(60)));
  run_briefly(io_);
  clock.advance(std::chrono::seconds(2));
  run_briefly(io_);
  EXPECT_FALSE(out->done);  // given up on this tick; waits for the next
  // A waiter that stays pending proves that the silent daemon did not raise the reconnect signal.
  auto [waiter, woken] = start(io_.get_executor(), reconnect->notified());
  run_briefly(io_);
  EXPECT_FALSE(woken->done);
  // Neither task would end by itself here, so both are aborted and run to their end before the
  // clock and the signal go out of scope.
  task.abort();
  waiter.abort();
  EXPECT_TRUE(run_until(io_, [&] { return out->done && woken->done; }));
  ::close(silent);
}

TEST_F(DockerModuleTest, RecoveryRoundsPublishTheSnapshotAfterTheFirst) {
  // "plain" carries neither of the managed name prefixes and must not appear in the snapshot,
  // whereas the exited "recipe-a" must. The listing has c2 before c1 on purpose, since the
  // snapshot is expected with c1 first.
  const std::string listing =
      R"([{"Id":"c2","Names":["/infer-b"],"State":"running"},{"Id":"c1","Names":["/recipe-a"],"State":"exited"},
          {"Id":"c3","Names":["/plain"],"State":"running"}])";
  // Round one lists and reconciles (c2 runs without a claim: inspected); round two publishes too;
  // round three's listing fails: an empty snapshot.
  const std::string inspected = R"({"Id":"c2","HostConfig":{"DeviceRequests":null}})";
  // The replies are used up in order, two each for the first two rounds and one for the third,
  // which makes the five requests counted at the end.
  test::ScriptedServer daemon(
      socket_, {{http_ok(listing)},
                {http_ok(inspected)},
                {http_ok(listing)},
                {http_ok(inspected)},
                {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}});
  auto c = client();
  // A known old entry makes the difference visible between a round that publishes nothing and one
  // that publishes a new list.
  publish_container_snapshot({{"old", "infer-old"}});
  // Runs one round to its end, so each check below sees the finished result of exactly that round.
  auto run = [&](bool first) {
    auto [task, out] = start(io_.get_executor(), docker_recovery_round(c, first));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
  };
  run(true);
  // The first round lists the containers but leaves the published snapshot as it was.
  EXPECT_EQ(snapshot_managed_containers().containers,
            (std::vector<ManagedContainer>{{"old", "infer-old"}}));
  run(false);
  // Names lose the leading slash that the daemon puts before them.
  EXPECT_EQ(snapshot_managed_containers().containers,
            (std::vector<ManagedContainer>{{"c1", "recipe-a"}, {"c2", "infer-b"}}));
  run(false);
  EXPECT_TRUE(snapshot_managed_containers().containers.empty());
  EXPECT_EQ(daemon.requests().size(), 5u);
}

// Follows the watcher through a stream that ends, the pause after it and a second subscription,
// while refreshes of the container list use connections of their own in between.
TEST_F(DockerModuleTest, EventsWatcherReportsAndResubscribesAfterTheStreamEnds) {
  time::ManualClock clock;
  test::LogCapture logs;
  // Chunked, because the length of an event stream is not known when its head is sent.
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
  // Empties the queue without waiting and returns the running total, so that run_until can call it
  // again and again as its condition.
  auto take = [&] {
    while (auto m = ctx->events->try_receive()) {
      events.push_back(std::string(m->payload.at("event").as_string()) + " " +
                       std::string(m->payload.at("containerName").as_string()));
    }
    return events.size();
  };
  // Three lines arrived but two events come out: the line that is not JSON is skipped, and the
  // stream is read on after it.
  ASSERT_TRUE(run_until(io_, [&] { return take() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"started infer-a", "died zorv-app-b"}));
  // The log line shows that the watcher has noticed the end. Moving the clock before that would
  // let the five seconds pass before the pause has begun.
  ASSERT_TRUE(run_until(io_, [&] {
    return logs.count("docker events stream ended — resubscribing in 5s",
                      "gpu_zorvane_worker::modules::docker") == 1;
  }));
  run_briefly(io_);
  // The subscription and one listing. The death of the application container is reported but
  // causes no listing of its own.
  EXPECT_EQ(daemon.requests().size(), 2u);  // no new subscription before the pause is over
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(run_until(io_, [&] { return take() == 3; }));
  EXPECT_EQ(events.back(), "died infer-a");
  // The listing after the second subscription was empty, so c1 has left the snapshot.
  EXPECT_TRUE(snapshot_managed_containers().containers.empty());
  // The watcher resubscribes for as long as it lives, so only an abort ends it.
  task.abort();
  EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
}

// One frame of a multiplexed log: stream, three zero bytes, the length (big-endian), the bytes.
std::string log_frame(std::uint8_t stream, std::string_view bytes) {
  // The braces build a string of these four bytes; with parentheses the arguments would mean
  // something else.
  std::string out{static_cast<char>(stream), 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // The highest byte goes first: a length of 25,600 is 0x6400 and is written as 00 00 64 00.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out + std::string(bytes);
}

// Drains the queue in sending order and checks the type of each message on the way, so a caller
// sees only payloads.
std::vector<boost::json::object> take_log_chunks(const ModuleContext& ctx) {
  std::vector<boost::json::object> out;
  while (auto m = ctx.events->try_receive()) {
    EXPECT_EQ(m->type, "worker:log_chunk");
    out.push_back(m->payload.as_object());
  }
  return out;
}

// Sends eight frames of 25 KiB in one burst and checks how they are regrouped. If whole frames are
// gathered, three make 75 KiB and pass the 64 KiB mark, so the 200 KiB go out as 75, 75 and 50.
TEST_F(DockerModuleTest, LogStreamSendsFullChunksOfABurstThenTheEnd) {
  time::ManualClock clock;  // standing still: only the size decides
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
      "Connection: close\r\n\r\n";
  std::string expected;
  std::vector<std::string> pieces = {head};
  for (int i = 0; i < 8; ++i) {
    // Each frame has its own letter, so a lost, repeated or swapped one shows in the joined text.
    const std::string bytes(25 * 1024, static_cast<char>('a' + i));
    // The frames alternate between streams 1 and 2; the result must keep their order of arrival
    // across both.
    pieces.push_back(log_frame(i % 2 == 0 ? 1 : 2, bytes));
    expected += bytes;
  }
  test::ScriptedServer daemon(socket_, {pieces});
  auto ctx = test::module_context("node-3");
  auto table = std::make_shared<LogStreamTable>();
  ASSERT_TRUE(table->start(io_.get_executor(), client(), "c1", "s1", 0, ctx).has_value());
  // The stream's entry leaves the table when its task ends, so an empty table means that every
  // chunk has been queued.
  ASSERT_TRUE(run_until(io_, [&] { return table->size() == 0; }));
  const auto chunks = take_log_chunks(*ctx);
  ASSERT_GE(chunks.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].at("nodeId"), "node-3");
    EXPECT_EQ(chunks[i].at("streamId"), "s1");
    // The numbering starts at 0 and has no gaps, so a receiver can notice a missing chunk.
    EXPECT_EQ(chunks[i].at("seq").to_number<std::uint64_t>(), i);
    joined += std::string(chunks[i].at("data").as_string());
    const bool last = i + 1 == chunks.size();
    EXPECT_EQ(chunks[i].contains("eof"), last);
    // Before the end, a chunk goes out once 64 KiB have gathered, not before.
    if (!last) {
      EXPECT_GE(chunks[i].at("data").as_string().size(), 65536u);
    }
  }
  // The frame headers must be gone from the data: only the payload bytes are compared.
  EXPECT_EQ(joined, expected);
  EXPECT_FALSE(chunks.back().contains("error"));
  EXPECT_EQ(daemon.requests().size(), 1u);
  EXPECT_TRUE(daemon.requests()[0].starts_with(
      "GET /containers/c1/logs?stdout=true&stderr=true&follow=true&timestamps=false&tail=0 "));
}

TEST_F(DockerModuleTest, LogStreamRefusedByTheDaemonEndsWithOneErrorChunk) {
  test::ScriptedServer daemon(socket_, {{"HTTP/1.1 404 Not Found\r\nContent-Length: 38\r\n\r\n"
                                         R"({"message":"No such container: nope"})"}});
  auto ctx = test::module_context();
  auto table = std::make_shared<LogStreamTable>();
  // Starting succeeds although the daemon will refuse, because the answer comes later; the refusal
  // can then reach the receiver only through the stream itself.
  ASSERT_TRUE(table->start(io_.get_executor(), client(), "nope", "s1", 5, ctx).has_value());
  ASSERT_TRUE(run_until(io_, [&] { return table->size() == 0; }));
  const auto chunks = take_log_chunks(*ctx);
  ASSERT_EQ(chunks.size(), 1u);
  // The single chunk is both the first and the last: number 0, no data, the end mark and the
  // daemon's message.
  EXPECT_EQ(chunks[0].at("seq"), 0);
  EXPECT_EQ(chunks[0].at("data"), "");
  EXPECT_EQ(chunks[0].at("eof"), true);
  EXPECT_NE(std::string(chunks[0].at("error").as_string()).find("No such container: nope"),
            std::string::npos);
}

// A daemon that answers every log request with the head of a followed log and then stays silent
// until the test writes to it.
class SilentLogDaemon {
 public:
  explicit SilentLogDaemon(const std::filesystem::path& path)
      : fd_(test::listen_unix(path)), thread_([this] { serve(); }) {
    ::listen(fd_, 64);  // room for every stream's connection at once
  }
  ~SilentLogDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes the blocked accept, which fails and lets the thread return. The
    // listening socket is closed only after the join, so the thread never uses a closed
    // descriptor, and the connections can then be closed without the lock.
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }

  // Writes `bytes` to every connection answered so far.
  void send_all(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    // MSG_NOSIGNAL matters because some streams may already be closed: without it, writing to one
    // would raise SIGPIPE and kill the test process.
    for (int c : conns_) (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Ends every answered log the way the daemon does once the container stops: the body's last
  // chunk, then the connection's end.
  void end_all() {
    // send_all takes the mutex itself, so it has to run before the lock below; std::mutex cannot
    // be locked twice by one thread.
    send_all("0\r\n\r\n");
    const std::lock_guard lock(mutex_);
    // Only the sending side is shut, so closed() can still read from the connection and see when
    // the worker closes its end.
    for (int c : conns_) ::shutdown(c, SHUT_WR);
  }

  // Connections the worker has closed.
  int closed() {
    const std::lock_guard lock(mutex_);
    int n = 0;
    for (int c : conns_) {
      char byte;
      // A peek returns 0 only at the peer's end. An open, quiet connection gives -1 at once
      // because of MSG_DONTWAIT, and peeking removes nothing, so the count can be repeated.
      if (::recv(c, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  }

 private:
  // Runs on the daemon's own thread and takes one connection at a time. The request head is read
  // byte by byte up to its blank line, so nothing after it is consumed.
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
      const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      {
        const std::lock_guard lock(mutex_);
        conns_.push_back(conn);
      }
      // Counted only after the connection is stored: a test that sees the number n can rely on
      // send_all and end_all reaching n connections.
      ++answered_;
    }
  }

 public:
  // Atomic because the test thread polls it while the daemon's thread counts.
  std::atomic<int> answered_{0};

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<int> conns_;
  // Declared last, so the socket, the mutex, the list and the counter all exist before the thread
  // starts to use them.
  std::thread thread_;
};

// A quiet stream flushes what it has every interval, ends once the session's queue is closed, and
// a stop sends nothing more; at most 32 run at once; an entry is removed by its own task only.
TEST_F(DockerModuleTest, LogStreamTicksStopsAndEndsWithItsSession) {
  // The clock stands still while the table is filled and rearranged, so no flush interval runs out
  // in between.
  time::ManualClock clock;
  SilentLogDaemon daemon(socket_);
  auto ctx = test::module_context();
  auto table = std::make_shared<LogStreamTable>();
  for (std::size_t i = 0; i < kMaxLogStreams; ++i) {
    ASSERT_TRUE(
        table->start(io_.get_executor(), client(), "c", fmt::format("s{}", i), 1, ctx).has_value());
  }
  // Ids s0 to s31 fill the table, so this new id is the 33rd stream and is refused at once.
  const auto refused = table->start(io_.get_executor(), client(), "c", "s32", 1, ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "too many log streams");
  // The count stays at 32, so the refused start opened no connection.
  ASSERT_TRUE(run_until(io_, [&] { return daemon.answered_ == 32; }));
  run_briefly(io_);
  EXPECT_TRUE(table->stop("s2"));
  // The loop has not run since the first stop, yet the second one already finds nothing to stop.
  EXPECT_FALSE(table->stop("s2"));
  // The same id again: the table names the newer task and the older one is stopped; the older
  // one's end leaves the newer entry in place.
  ASSERT_TRUE(table->start(io_.get_executor(), client(), "c", "s1", 1, ctx).has_value());
  ASSERT_TRUE(run_until(io_, [&] { return daemon.answered_ == 33; }));
  // The stopped and the replaced stream have closed their daemon connections.
  ASSERT_TRUE(run_until(io_, [&] { return daemon.closed() == 2; }));
  run_briefly(io_);
  // 32 streams less the stopped s2; the restart of s1 replaced an entry and left the number
  // unchanged.
  EXPECT_EQ(table->size(), 31u);
  // The place that s2 gave up now takes the id that was refused before.
  ASSERT_TRUE(table->start(io_.get_executor(), client(), "c", "s32", 1, ctx).has_value());
  ASSERT_TRUE(run_until(io_, [&] { return daemon.answered_ == 34; }));
  run_briefly(io_);
  EXPECT_EQ(table->size(), 32u);
  // A full table still takes a restart under a running id: it replaces, it does not add.
  ASSERT_TRUE(table->start(io_.get_executor(), client(), "c", "s5", 1, ctx).has_value());
  ASSERT_TRUE(run_until(io_, [&] { return daemon.answered_ == 35; }));
  // The replaced s5 has closed its connection, the third after s2 and the older s1.
  ASSERT_TRUE(run_until(io_, [&] { return daemon.closed() == 3; }));
  run_briefly(io_);
  EXPECT_EQ(table->size(), 32u);
  clock.advance(std::chrono::milliseconds(500));
  run_briefly(io_);
  EXPECT_TRUE(take_log_chunks(*ctx).empty());  // nothing came: nothing sent
  ctx->events->close();
  // Closing the queue wakes no stream by itself here; the streams notice it when their next
  // interval runs out, so the clock has to move once more.
  clock.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(run_until(io_, [&] { return table->size() == 0; }));
  // Every connection ever opened is closed again: the first 32, then one each for s1, s32 and s5.
  ASSERT_TRUE(run_until(io_, [&] { return daemon.closed() == 35; }));
}

// The log's end arrives in the same moment as the flush interval runs out: the stream still ends
// with everything it read. The reactor hands on the socket's readiness before the due timer, so the
// reader queues the end just before the wait for it times out.
TEST_F(DockerModuleTest, LogStreamEndArrivingAsTheIntervalRunsOutEndsTheStream) {
  time::ManualClock clock;
  SilentLogDaemon daemon(socket_);
  auto ctx = test::module_context();
  auto table = std::make_shared<LogStreamTable>();
  // Several streams go through the same narrow moment at once, which gives the ordering more than
  // one chance to go wrong.
  constexpr int kStreams = 4;
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(
        table->start(io_.get_executor(), client(), "c", fmt::format("s{}", i), 1, ctx).has_value());
  }
  ASSERT_TRUE(run_until(io_, [&] { return daemon.answered_ == kStreams; }));
  run_briefly(io_);
  // The 11 bytes of text become 19 with the frame header, far below the size that would send them
  // before the interval ends.
  daemon.send_all(chunk(log_frame(1, "last words\n")));
  run_briefly(io_);  // read and held for the interval
  // The loop must not be turned between this step and the clock's advance: the end of the log and
  // the expired interval have to be waiting together when run_until starts.
  daemon.end_all();
  clock.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(run_until(io_, [&] { return table->size() == 0; }));
  // All four streams share one queue and may interleave, so the chunks are sorted by stream id
  // before they are judged.
  std::map<std::string, std::vector<boost::json::object>> streams;
  for (auto& c : take_log_chunks(*ctx))
    streams[std::string(c.at("streamId").as_string())].push_back(c);
  ASSERT_EQ(streams.size(), std::size_t{kStreams});
  for (const auto& [id, chunks] : streams) {
    std::string joined;
    for (const auto& c : chunks) joined += std::string(c.at("data").as_string());
    // The text is joined first because its split is left open: it may travel in a chunk of its own
    // or together with the end.
    EXPECT_EQ(joined, "last words\n") << id;
    EXPECT_EQ(chunks.back().at("eof"), true) << id;
    // The stream must report a normal end, not a failure, although its wait ran out at the same
    // moment.
    EXPECT_FALSE(chunks.back().contains("error")) << id;
  }
}

}  // namespace
}  // namespace zorv::docker_module
