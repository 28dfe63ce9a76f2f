/*
 * Drives the Docker client over real Unix sockets against small in-process servers and checks both
 * ends of the exchange: the result the caller gets and the bytes the server read. A typical test
 * binds a server with canned answers to the fixture's socket path, makes a client, runs the
 * client's coroutines to completion on the fixture's runtime and then compares results and
 * recorded requests. The server has to come before the client, because connecting fails while the
 * socket file is missing. Tests that run several servers in turn share that one path and remove
 * the file in between. Error texts are compared word for word, including method, target and socket
 * path, so rewording a message in the client means changing it here too.
 */
#include "docker/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/time/time.h"
#include "docker/network.h"
#include "docker/probe.h"
#include "support/test_support.h"
#include "unit/docker/scripted_server.h"

namespace zorv::docker {
namespace {

using test::ScopedEnv;
using test::ScriptedServer;
using test::TempDir;

class DockerClientTest : public ::testing::Test {
 protected:
  // Declared before socket_, whose initializer reads it; members are initialized in declaration
  // order.
  TempDir dir_;
  std::filesystem::path socket_ = dir_ / "docker.sock";
  async::Runtime runtime_{1};

  // Needs a socket file at socket_ already. The check is an EXPECT because gtest's ASSERT macros
  // return without a value and so do not compile in a function that returns a Client.
  Client client(ClientOptions options = {}) {
    auto c = Client::connect(socket_, options);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }
};

TEST_F(DockerClientTest, ChunkedAnswerArrivingInPieces) {
  // The pieces break at awkward places: inside the word "chunked" of a header, between a chunk's
  // data and its line break, and inside the name. The first chunk is 0x1b = 27 bytes and ends
  // after "/in, the second is 0xa = 10 bytes and starts with fer-a, so the name is whole only if
  // the parser joins chunk data before decoding the JSON.
  ScriptedServer server(
      socket_, {{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chu",
                 "nked\r\n\r\n1b\r\n[{\"Id\":\"4f1c\",\"Names\":[\"/in", "\r\n",
                 "a\r\nfer-a\"]}]\n\r\n", "0\r\n\r\n"}});
  auto c = client();
  auto list = runtime_.block_on(c.list_containers({.all = true}));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].names, std::vector<std::string>{"/infer-a"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /containers/json?all=true HTTP/1.1\r\n"));
}

TEST_F(DockerClientTest, RequestTargets) {
  const std::string empty_list = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";
  // Answers are consumed in the order of the calls below, so a call added in the middle needs its
  // answer at the same position. The Content-Length values count the body exactly: {"Id":"x"} is
  // 10 bytes and the DriverStatus object 65.
  ScriptedServer server(socket_,
                        {{empty_list},
                         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"Id\":\"x\"}"},
                         {empty_list},
                         {"HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n"
                          R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})"}});
  auto c = client();
  ASSERT_TRUE(runtime_.block_on(c.list_containers({.status = "running"})).has_value());
  ASSERT_TRUE(runtime_.block_on(c.inspect_container("a b/c")).has_value());
  ASSERT_TRUE(runtime_.block_on(c.list_images()).has_value());
  auto info = runtime_.block_on(c.info());
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(
      info->driver_status,
      (std::vector<std::vector<std::string>>{{"driver-type", "io.containerd.snapshotter.v1"}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The Host value is a fixed word, since a Unix socket has no host name to send. Leaving out the
  // Connection header keeps the HTTP/1.1 default of a persistent connection, which the reuse tests
  // further down depend on.
  EXPECT_NE(requests[0].find("\r\nHost: docker\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("\r\nConnection:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  // Decoded, the filter is {"status":["running"]}: a JSON object mapping a key to a list,
  // percent-encoded as one query value. Without .all no all parameter is sent.
  EXPECT_TRUE(requests[0].starts_with(
      "GET /containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D HTTP/1.1\r\n"))
      << requests[0];
  // The slash inside the identifier becomes %2F, so it stays one path segment and cannot select
  // another endpoint.
  EXPECT_TRUE(requests[1].starts_with("GET /containers/a%20b%2Fc/json HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[2].starts_with("GET /images/json HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[3].starts_with("GET /info HTTP/1.1\r\n"));
}

TEST_F(DockerClientTest, BodiesAreSentAsJson) {
  ScriptedServer server(socket_, {{"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"},
                                  {"HTTP/1.1 204 No Content\r\n\r\n"}});
  auto c = client();
  auto created =
      runtime_.block_on(c.send({"POST", "/containers/create?name=infer-a", R"({"Image":"x"})"}));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->status, 201u);
  auto started = runtime_.block_on(c.send({"POST", "/containers/x/start", std::nullopt}));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->status, 204u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body {"Image":"x"} is 13 bytes. The start call passes no body at all and still has to
  // announce a length of 0, so the daemon does not wait for one.
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nContent-Length: 13\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\r\nContent-Length: 0\r\n"), std::string::npos) << requests[1];
}

// Closing a listening Unix socket leaves its file behind, so connect() still finds a socket and
// succeeds. A request that got as far as dialling would fail with a connection error; kInvalid
// therefore shows that the check runs first.
TEST_F(DockerClientTest, RefusesWhatWouldBreakTheRequestLine) {
  ::close(test::listen_unix(socket_));  // refused before any connection is tried
  auto c = client();
  // In order: a space in the target, a line break that would add a header, a target without its
  // leading slash, an empty target, a lower-case method, a method carrying a target of its own,
  // and raw bytes outside ASCII. Callers have to encode such text with path_segment before it goes
  // into a target.
  for (const Request& bad :
       {Request{"GET", "/a b", std::nullopt}, Request{"GET", "/a\r\nX-Injected: 1", std::nullopt},
        Request{"GET", "containers/json", std::nullopt}, Request{"GET", "", std::nullopt},
        Request{"get", "/x", std::nullopt}, Request{"GET /y", "/x", std::nullopt},
        Request{"GET", "/\xc3\xa9", std::nullopt}}) {
    auto sent = runtime_.block_on(c.send(bad));
    ASSERT_FALSE(sent.has_value()) << bad.target;
    EXPECT_EQ(sent.error().kind, Error::Kind::kInvalid);
  }
}

using test::KeepAliveServer;

// The explicit length tells the client where the answer ends without the connection closing, which
// is what makes keeping the connection possible.
constexpr const char* kPong = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";

TEST_F(DockerClientTest, CallsOneAfterAnotherShareOneConnection) {
  KeepAliveServer server(socket_, kPong);
  auto c = client();
  const Client copy = c;  // copies share what their original keeps
  // Calls 0, 2 and 4 go through the original and 1 and 3 through the copy, so one accepted
  // connection for five requests proves that the pool is shared and not copied.
  for (int i = 0; i < 5; ++i) {
    auto pong = runtime_.block_on((i % 2 == 0 ? c : copy).ping());
    ASSERT_TRUE(pong.has_value()) << pong.error().message;
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests(), 5);
  // Another client keeps its own.
  auto other = client();
  ASSERT_TRUE(runtime_.block_on(other.ping()).has_value());
  EXPECT_EQ(server.accepted(), 2);
}

// However the daemon ends a kept connection, the next call does not fail for it: a connection
// closed while kept, or closed on the request without an answer, is replaced once by a new one.
// An answer cut short is an error: the daemon may have acted on the request.
TEST_F(DockerClientTest, ConnectionsTheDaemonEndsAreReplaced) {
  // Totals after three pings. With kCloseUnanswered the first ping is request 1; the second is
  // sent on the kept connection (2), gets no answer and is repeated on a new one (3); the third
  // does the same (4 and 5), giving 3 connections and 5 requests. With kCutAnswer the second ping
  // is request 2 and fails without a repeat, and the third opens connection 2 with request 3.
  struct Case {
    KeepAliveServer::Ending ending;
    bool second_succeeds;
    int accepted_after_three;
    int requests_after_three;
  };
  using Ending = KeepAliveServer::Ending;
  for (const Case& t :
       {Case{Ending::kCloseWhenIdle, true, 3, 3}, Case{Ending::kCloseUnanswered, true, 3, 5},
        Case{Ending::kCutAnswer, false, 2, 3}}) {
    SCOPED_TRACE(static_cast<int>(t.ending));
    // Binding to a path that exists fails, so the previous pass's socket file has to go first. On
    // the first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(socket_);
    KeepAliveServer server(socket_, kPong, t.ending);
    auto c = client();
    ASSERT_TRUE(runtime_.block_on(c.ping()).has_value());
    // Closed while kept: given the server's close the time to land, the check before reuse sees it.
    if (t.ending == Ending::kCloseWhenIdle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This is the call that meets the ended connection. Only the cut answer may surface here, and
    // as kProtocol, because repeating a request the daemon has begun to answer could carry it out
    // twice.
    auto second = runtime_.block_on(c.ping());
    EXPECT_EQ(second.has_value(), t.second_succeeds);
    if (!second) {
      EXPECT_EQ(second.error().kind, Error::Kind::kProtocol) << second.error().message;
    }
    // Succeeds in all three cases: a failed call must not leave its broken connection behind for
    // the next one.
    auto third = runtime_.block_on(c.ping());
    ASSERT_TRUE(third.has_value()) << third.error().message;
    EXPECT_EQ(server.accepted(), t.accepted_after_three);
    EXPECT_EQ(server.requests(), t.requests_after_three);
  }
}

TEST_F(DockerClientTest, CallsAtOnceEachGetAConnection) {
  KeepAliveServer server(socket_, kPong, KeepAliveServer::Ending::kNever,
                         std::chrono::milliseconds(100));
  auto c = client();
  // Starts four pings before waiting for any of them, so they overlap and none can borrow a
  // connection another is using. Waiting inside the first loop would run them one by one and a
  // single connection would do.
  auto round = [&] {
    std::vector<std::future<Result<void>>> pending;
    for (int i = 0; i < 4; ++i) {
      pending.push_back(
          boost::asio::co_spawn(runtime_.executor(), c.ping(), boost::asio::use_future));
    }
    for (auto& p : pending) {
      // Blocks the test thread until that ping is done; an exception thrown in the coroutine is
      // rethrown here.
      auto pong = p.get();
      EXPECT_TRUE(pong.has_value()) << pong.error().message;
    }
  };
  round();
  EXPECT_EQ(server.accepted(), 4);
  EXPECT_EQ(server.most_open_at_once(), 4);
  round();  // the four kept ones carry the next four
  EXPECT_EQ(server.accepted(), 4);
  EXPECT_EQ(server.requests(), 8);
}

TEST(PathSegmentTest, EncodesEverythingButUnreserved) {
  // Letters, digits and - . _ ~ pass unchanged.
  EXPECT_EQ(path_segment("infer-a_1.2~x"), "infer-a_1.2~x");
  // The percent sign is encoded as well, so text that is already encoded gets encoded a second
  // time: pass raw names only.
  EXPECT_EQ(path_segment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  // Encoding goes byte by byte, so one two-byte UTF-8 character gives two escapes, and control
  // bytes such as the line break are covered too.
  EXPECT_EQ(path_segment("\xc3\xa9\r\n"), "%C3%A9%0D%0A");
}

TEST_F(DockerClientTest, ErrorStatusCarriesTheDaemonsMessage) {
  // Two shapes of error body: a JSON object, from which the message field is taken, and plain
  // text, which is used as it is without its trailing line break.
  ScriptedServer server(
      socket_, {{"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                 "Content-Length: 38\r\n\r\n{\"message\":\"No such container: 4f1c\"}\n"},
                {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops\n"}});
  auto c = client();
  auto inspected = runtime_.block_on(c.inspect_container("4f1c"));
  ASSERT_FALSE(inspected.has_value());
  EXPECT_EQ(inspected.error().kind, Error::Kind::kStatus);
  EXPECT_EQ(inspected.error().status, 404u);
  EXPECT_EQ(inspected.error().message, "Docker API error 404 for GET /containers/4f1c/json on " +
                                           socket_.string() + ": No such container: 4f1c");
  auto pong = runtime_.block_on(c.ping());
  ASSERT_FALSE(pong.has_value());
  EXPECT_EQ(pong.error().message,
            "Docker API error 500 for GET /_ping on " + socket_.string() + ": oops");
}

TEST_F(DockerClientTest, AnswersThatAreNotWhatTheCallExpects) {
  // Three ways to fail after a 200 status: valid JSON of the wrong shape, a body over the cap, and
  // a body that stops after 3 of its 10 announced bytes.
  ScriptedServer server(
      socket_, {{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n"},
                {"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", std::string(3000, ' ')},
                {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
  // Both the announced 4000 bytes and the 3000 actually sent exceed this cap. With a cap above
  // 4000 the second answer would be a cut-off body instead and end as kProtocol.
  auto c = client(ClientOptions{.response_cap = 2048});
  auto list = runtime_.block_on(c.list_images());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind, Error::Kind::kDecode);
  EXPECT_EQ(list.error().message, "unexpected Docker API answer to GET /images/json on " +
                                      socket_.string() + ": expected an array");

  auto big = runtime_.block_on(c.list_images());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, Error::Kind::kTooLarge);
  EXPECT_EQ(big.error().message, "Docker API response to GET /images/json on " + socket_.string() +
                                     " exceeds 2048 bytes");

  auto cut = runtime_.block_on(c.list_images());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, Error::Kind::kProtocol);
  EXPECT_EQ(cut.error().message, "Docker API request GET /images/json on " + socket_.string() +
                                     ": reading the response body: connection closed before the "
                                     "response was complete");
}

TEST_F(DockerClientTest, SilentDaemonTimesOut) {
  time::ManualClock clock;
  // Listening but never accepting: the connect and the request go through, no answer comes.
  int fd = test::listen_unix(socket_);
  auto c = client();
  auto pending = boost::asio::co_spawn(
      runtime_.executor(), c.send({"GET", "/_ping", std::nullopt}, std::chrono::seconds(5)),
      boost::asio::use_future);
  // Each pass waits up to 1 ms of real time and moves the manual clock by 100 ms, so the 5 s limit
  // is used up after about 50 passes. The clock is advanced in steps and not once, because the
  // coroutine may set its deadline only after the first steps. The bound of 10000 passes stops a
  // client that never times out from looping forever.
  for (int i = 0;
       i < 10000 && pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;
       ++i) {
    clock.advance(std::chrono::milliseconds(100));
  }
  // Checked before get(), which would block without limit if the call were still pending.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto answer = pending.get();
  ::close(fd);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Error::Kind::kTimeout);
  EXPECT_EQ(answer.error().message,
            "Docker API request GET /_ping on " + socket_.string() + " timed out after 5000 ms");
}

TEST_F(DockerClientTest, DaemonAbsent) {
  // No socket at all: connecting fails at once and names the path.
  auto missing = Client::connect(socket_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::kUnavailable);
  EXPECT_EQ(missing.error().message, socket_.string() + ": No such file or directory");

  // With false the status reports why the socket cannot be used. With true the status is the same
  // compatibility text whether or not a client was obtained, so only available() tells the two
  // apart.
  auto probe = runtime_.block_on(probe_docker(false, socket_));
  EXPECT_FALSE(probe.available());
  EXPECT_EQ(probe.status,
            "docker socket unavailable: " + socket_.string() + ": No such file or directory");
  probe = runtime_.block_on(probe_docker(true, socket_));
  EXPECT_FALSE(probe.available());
  EXPECT_EQ(probe.status, "process runtime compatibility commands available");

  // A socket file left behind by a stopped daemon: connecting is refused at the ping.
  ::close(test::listen_unix(socket_));
  // The file is a socket, so connecting to the path passes and the failure shows only when the
  // ping dials. That is why this text starts with "docker ping failed" and not "docker socket
  // unavailable".
  probe = runtime_.block_on(probe_docker(false, socket_));
  EXPECT_FALSE(probe.available());
  EXPECT_EQ(probe.status, "docker ping failed: Docker API request GET /_ping on " +
                              socket_.string() + ": cannot connect to " + socket_.string() +
                              ": Connection refused");

  // Something that is not a socket.
  auto plain = dir_.write("plain", "x");
  EXPECT_EQ(Client::connect(plain).error().message, plain.string() + ": not a socket");
}

TEST_F(DockerClientTest, ProbeKeepsAClientThatAnswers) {
  // One answer for each probe, since each probe sends a ping of its own.
  ScriptedServer server(socket_, {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"},
                                  {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"}});
  auto probe = runtime_.block_on(probe_docker(false, socket_));
  EXPECT_TRUE(probe.available());
  EXPECT_EQ(probe.status, "docker socket reachable");
  probe = runtime_.block_on(probe_docker(true, socket_));
  EXPECT_TRUE(probe.available());
  EXPECT_EQ(probe.status, "process runtime compatibility commands available");
}

TEST(LocalSocketPathTest, DockerHost) {
  for (auto [value, path] :
       std::initializer_list<std::pair<std::optional<std::string>, const char*>>{
           {std::nullopt, "/var/run/docker.sock"},
           {"unix:///run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
           {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
           {"/run/docker.sock", "/var/run/docker.sock"}}) {
    ScopedEnv e("DOCKER_HOST", value);
    EXPECT_EQ(local_socket_path(), path);
  }
  // docker_connect() takes its path from DOCKER_HOST, and its error is the finished text, not an
  // Error with a kind.
  ScopedEnv e("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  auto client = docker_connect();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(),
            "docker socket unavailable: /nonexistent/docker.sock: No such file or directory");
}

TEST_F(DockerClientTest, ContainerCallsTargetsAndBodies) {
  static constexpr const char* kConflict =
      R"({"message":"removal of container 4f1c already in progress"})";
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  // Eight answers for the eight calls below, in the same order. The third is the 304 for starting
  // a container that already runs; the last is the 409 for the second removal.
  ScriptedServer server(
      socket_,
      {{"HTTP/1.1 201 Created\r\nContent-Length: 29\r\n\r\n{\"Id\":\"4f1c\",\"Warnings\":[]}\n\n"},
       {no_content},
       {"HTTP/1.1 304 Not Modified\r\n\r\n"},
       {no_content},
       {no_content},
       {no_content},
       {no_content},
       {fmt::format("HTTP/1.1 409 Conflict\r\nContent-Length: {}\r\n\r\n{}",
                    std::string_view(kConflict).size(), kConflict)}});
  auto c = client();
  const std::string body = R"({"Image":"engine:v1","Env":[]})";
  // The name goes into the query string, so its space has to be encoded there, while the body is
  // passed through as given and its length is checked below.
  auto created = runtime_.block_on(c.create_container("infer-a b", body));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(*created, "4f1c");
  ASSERT_TRUE(runtime_.block_on(c.start_container("4f1c")).has_value());
  // A container that runs already is no error (304).
  ASSERT_TRUE(runtime_.block_on(c.start_container("4f1c")).has_value());
  ASSERT_TRUE(runtime_.block_on(c.stop_container("4f1c")).has_value());
  ASSERT_TRUE(runtime_.block_on(c.stop_container("4f1c", 30)).has_value());
  ASSERT_TRUE(runtime_.block_on(c.kill_container("4f1c")).has_value());
  ASSERT_TRUE(runtime_.block_on(c.remove_container("4f1c", {.force = true})).has_value());
  auto conflict = runtime_.block_on(c.remove_container("4f1c"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().status, 409u);
  // detail holds just the daemon's own text, while message adds the status, method, target and
  // socket in front of it.
  EXPECT_EQ(conflict.error().detail, "removal of container 4f1c already in progress");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_TRUE(requests[0].starts_with("POST /containers/create?name=infer-a%20b HTTP/1.1\r\n"))
      << requests[0];
  EXPECT_NE(requests[0].find(fmt::format("\r\nContent-Length: {}\r\n", body.size())),
            std::string::npos);
  EXPECT_TRUE(requests[1].starts_with("POST /containers/4f1c/start HTTP/1.1\r\n"));
  // Without a timeout the t parameter is left out entirely, which leaves the grace period to the
  // daemon; with 30 it is sent as t=30.
  EXPECT_TRUE(requests[3].starts_with("POST /containers/4f1c/stop HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[4].starts_with("POST /containers/4f1c/stop?t=30 HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[5].starts_with("POST /containers/4f1c/kill HTTP/1.1\r\n"));
  // The removal flags are written out even when false, so the request does not depend on the
  // daemon's defaults.
  EXPECT_TRUE(requests[6].starts_with(
      "DELETE /containers/4f1c?v=false&force=true&link=false HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[7].starts_with(
      "DELETE /containers/4f1c?v=false&force=false&link=false HTTP/1.1\r\n"));
}

// Only 2xx is success, and 304 where the Engine documents it; a redirect is never followed (the
// daemon redirects a path it cleaned, which names another object), and its error names the target.
TEST_F(DockerClientTest, StatusesOutsideSuccessAreErrors) {
  using Call = std::function<Result<void>(async::Runtime&, const Client&)>;
  // Drops the value of a successful result and keeps the error, so that logs(), which yields a
  // stream, fits the common Call signature.
  const auto done = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Call remove_network = [&](async::Runtime& r, const Client& c) {
    // The namespace has to be spelled out: the lambda's own variable has the same name and hides
    // the free function inside its initializer.
    return r.block_on(docker::remove_network(c, "zorv-app-x"));
  };
  const Call start = [&](async::Runtime& r, const Client& c) {
    return r.block_on(c.start_container("4f1c"));
  };
  const Call stop = [&](async::Runtime& r, const Client& c) {
    return r.block_on(c.stop_container("4f1c", 0));
  };
  const Call restart = [&](async::Runtime& r, const Client& c) {
    return r.block_on(c.restart_container("4f1c", 0));
  };
  const Call remove_image = [&](async::Runtime& r, const Client& c) {
    return r.block_on(c.remove_image("engine:v1"));
  };
  const Call logs = [&](async::Runtime& r, const Client& c) {
    return done(r.block_on(c.logs("4f1c", {})));
  };
  const std::string sock = socket_.string();
  // The Location names a different network, so a client that followed it with the same DELETE
  // would remove the wrong object.
  const std::string moved =
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /networks/victim-net\r\nContent-Length: "
      "0\r\n\r\n";
  // Each row pairs a raw answer with a call. An interim 100 is skipped and the 204 after it
  // decides, whereas 101 is final and an error. 304 is success for start and stop but an error for
  // restart and network removal. The other 3xx rows, 300 included, count as redirects even without
  // a Location; 304 does not, and its text says "(empty body)".
  const struct {
    std::string answer;
    Call call;
    std::string want;  // "ok" or the error text
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", remove_network, "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", remove_image, "ok"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", remove_network, "ok"},
      {moved, remove_network,
       "Docker API error 301 for DELETE /networks/zorv-app-x on " + sock +
           ": redirected to /networks/victim-net (not followed)"},
      {"HTTP/1.1 302 Found\r\nLocation: /images/other\r\nContent-Length: 0\r\n\r\n", remove_image,
       "Docker API error 302 for DELETE /images/engine%3Av1 on " + sock +
           ": redirected to /images/other (not followed)"},
      {"HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\n\r\n", stop,
       "Docker API error 307 for POST /containers/4f1c/stop?t=0 on " + sock +
           ": redirected to (no Location) (not followed)"},
      {moved, logs,
       "Docker API error 301 for GET /containers/4f1c/logs?stdout=true&stderr=true&follow=false&"
       "timestamps=false&tail=all on " +
           sock + ": redirected to /networks/victim-net (not followed)"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", remove_network,
       "Docker API error 101 for DELETE /networks/zorv-app-x on " + sock + ": (empty body)"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", start, "ok"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", stop, "ok"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", restart,
       "Docker API error 304 for POST /containers/4f1c/restart?t=0 on " + sock + ": (empty body)"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", remove_network,
       "Docker API error 304 for DELETE /networks/zorv-app-x on " + sock + ": (empty body)"},
      {"HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\n\r\n", remove_image,
       "Docker API error 300 for DELETE /images/engine%3Av1 on " + sock +
           ": redirected to (no Location) (not followed)"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(socket_, {{c.answer}});
    // The temporary client lives until the end of this statement, which is long enough because the
    // call blocks until its coroutine is done.
    auto result = c.call(runtime_, client());
    EXPECT_EQ(result ? "ok" : result.error().message, c.want) << c.answer;
    if (!result) {
      EXPECT_EQ(result.error().kind, Error::Kind::kStatus);
    }
    // Frees the name for the next server; removing the file does not close the socket that is
    // still bound to it.
    std::filesystem::remove(socket_);
  }
}

// Builds one frame of Docker's multiplexed log format: an 8-byte header with the stream number in
// byte 0 and a big-endian payload length in bytes 4 to 7, then the payload. Only the lowest length
// byte is written, so a payload may have at most 255 bytes.
std::string frame(std::uint8_t stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  out[7] = static_cast<char>(payload.size());
  return out + std::string(payload);
}

// Wraps bytes as one HTTP chunk with its size in hex: 15 bytes become "f", a line break, the bytes
// and another line break. The input must not be empty, since a chunk of size 0 ends the body.
std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

// Every piece of a stream until its end, or the error that ended it.
template <class Stream, class T>
std::expected<std::vector<T>, Error> drain(async::Runtime& runtime, Stream& stream) {
  std::vector<T> out;
  for (;;) {
    // next() has three outcomes: an error in the outer result, an empty optional at the end of the
    // stream, or a piece. On an error the pieces collected so far are dropped.
    auto item = runtime.block_on(stream.next());
    if (!item) return std::unexpected(item.error());
    if (!*item) return out;
    out.push_back(std::move(**item));
  }
}

// A followed log sends each frame as a chunk of its own; however the socket cuts the chunks, every
// line arrives once and in order.
TEST_F(DockerClientTest, ManyOneLineChunksSurviveAnyCutOfTheSocketReads) {
  std::string body;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string line = fmt::format("line {}\n", i);
    body += chunk(frame(1, line));
    expected += line;
  }
  body += "0\r\n\r\n";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::vector<std::vector<std::string>> answers;
  // The body is 6785 bytes long: 10 chunks of 20 bytes, 90 of 22, 200 of 23 and 5 bytes for the
  // end. The cuts therefore give one piece, 6785 single bytes, 970 pieces of up to 7 bytes, and
  // two pieces of 4096 and 2689 bytes. Size lines, frame headers and payloads all get split
  // somewhere.
  for (const std::size_t cut : {body.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    std::vector<std::string> pieces{head};
    for (std::size_t at = 0; at < body.size(); at += cut) pieces.push_back(body.substr(at, cut));
    answers.push_back(std::move(pieces));
  }
  ScriptedServer server(socket_, answers);
  auto c = client();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto stream = runtime_.block_on(c.logs("4f1c", {.tail = 1, .follow = true}));
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    auto chunks = drain<LogStream, LogChunk>(runtime_, *stream);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
    std::string text;
    // Only the joined text is compared, because where one piece ends and the next begins may
    // depend on how the bytes arrived.
    for (const auto& piece : *chunks) text += piece.bytes;
    EXPECT_EQ(text, expected) << "connection " << i;
  }
}

TEST_F(DockerClientTest, LogsArriveAsFramePiecesInOrder) {
  // The frames take 17, 13 and 12 bytes. The cuts at 12 and 27 below put "line" in the first
  // chunk, " one" with the whole second header and "wa" in the second, and "rn" with the third
  // frame in the last. Chunk borders and frame borders never coincide before the end.
  const std::string frames = frame(1, "line one\n") + frame(2, "warn\n") + frame(1, "two\n");
  ScriptedServer server(
      socket_, {{"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n",
                 chunk(frames.substr(0, 12)), chunk(frames.substr(12, 15)),
                 chunk(frames.substr(27)), "0\r\n\r\n"},
                {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nraw text\n"},
                {"HTTP/1.1 404 Not Found\r\nContent-Length: 37\r\n\r\n{\"message\":\"No such "
                 "container: gone\"}"}});
  auto c = client();
  auto stream = runtime_.block_on(c.logs("4f1c", {.tail = 200}));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  auto chunks = drain<LogStream, LogChunk>(runtime_, *stream);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
  std::vector<std::pair<std::uint8_t, std::string>> joined;
  for (const auto& piece : *chunks) {
    // Puts a frame that came in several pieces back together. Two neighbouring frames of the same
    // stream would merge as well, so the test alternates between streams 1 and 2.
    if (!joined.empty() && joined.back().first == piece.stream) {
      joined.back().second += piece.bytes;
    } else {
      joined.emplace_back(piece.stream, piece.bytes);
    }
  }
  EXPECT_EQ(joined, (std::vector<std::pair<std::uint8_t, std::string>>{
                        {1, "line one\n"}, {2, "warn\n"}, {1, "two\n"}}));

  // A terminal's log has no frame headers. With .tty set, the bytes are handed on as they are
  // under stream 1; otherwise the first 8 bytes of "raw text" would be read as a header.
  auto tty = runtime_.block_on(c.logs("4f1c", {.follow = true, .tty = true}));
  ASSERT_TRUE(tty.has_value());
  auto raw = drain<LogStream, LogChunk>(runtime_, *tty);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (std::vector<LogChunk>{{1, "raw text\n"}}));

  // An error status is reported when the stream is opened, so no stream exists that could be read.
  auto gone = runtime_.block_on(c.logs("gone", {}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().status, 404u);
  EXPECT_EQ(gone.error().detail, "No such container: gone");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(
      requests[0].starts_with("GET /containers/4f1c/logs?stdout=true&stderr=true&"
                              "follow=false&timestamps=false&tail=200 HTTP/1.1\r\n"))
      << requests[0];
  EXPECT_TRUE(
      requests[1].starts_with("GET /containers/4f1c/logs?stdout=true&stderr=true&"
                              "follow=true&timestamps=false&tail=all HTTP/1.1\r\n"))
      << requests[1];
}

// A daemon socket an engine container was given can answer with chunk framing that never ends:
// a call and a stream fail naming the socket and what came too long, instead of keeping it all.
TEST_F(DockerClientTest, ChunkFramingWithoutEndFailsTheCallAndTheStream) {
  // The head is complete and valid, so the failure can come only from the framing after it.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1 MiB without a line break, far above both limits, so the line it continues never ends.
  const std::string endless(1 << 20, 'a');
  struct Case {
    std::string name;
    std::string framing;
    std::string error;
  };
  // The first framing opens a chunk-size line whose extension never ends. The second sends the
  // final zero-size chunk and then a trailer field that never ends. Neither counts as body data,
  // so a cap on the body alone would not stop them.
  const Case cases[] = {
      {"extensions", "1;", "chunk extensions exceed 4096 bytes"},
      {"trailer", "0\r\nX-Trailer: ", "trailer exceeds 8192 bytes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(socket_);
    // The same answer twice: one for the buffered call and one for the log stream.
    ScriptedServer server(socket_, {{head, k.framing, endless}, {head, k.framing, endless}});
    auto c = client();
    auto list = runtime_.block_on(c.list_containers({.all = true}));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, "Docker API request GET /containers/json?all=true on " +
                                        socket_.string() +
                                        ": reading the response body: " + k.error);

    // Opening succeeds because it needs only the head; the limit is hit while the stream is read.
    auto stream = runtime_.block_on(c.logs("4f1c", {.follow = true, .tty = true}));
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    auto chunks = drain<LogStream, LogChunk>(runtime_, *stream);
    ASSERT_FALSE(chunks.has_value());
    EXPECT_EQ(chunks.error().message,
              "Docker API request GET /containers/4f1c/logs?stdout=true&"
              "stderr=true&follow=true&timestamps=false&tail=all on " +
                  socket_.string() + ": reading the response body: " + k.error);
  }
}

TEST_F(DockerClientTest, EventStreamItemsAndItsEnd) {
  // The first event is split inside the key "name", and the second chunk holds the rest of it plus
  // a whole line that is valid JSON but an array. Items therefore have to be cut at line breaks,
  // not at chunk borders.
  ScriptedServer server(
      socket_,
      {{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
        chunk(R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"na)"),
        chunk("me\":\"infer-a\"}}}\n[1,2]\n"), chunk("{\"Action\":\"die\"}"), "0\r\n\r\n"}});
  auto c = client();
  auto stream = runtime_.block_on(c.events({{"type", {"container"}}}));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  auto first = runtime_.block_on(stream->next());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->action, "start");
  EXPECT_EQ((*first)->actor->attributes->at("name"), "infer-a");
  // A line that is not an event is an error item; the stream goes on after it.
  auto second = runtime_.block_on(stream->next());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Error::Kind::kDecode);
  // The last line needs no line break; then the stream is over for good.
  auto third = runtime_.block_on(stream->next());
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ((*third)->action, "die");
  // Asked twice, because reading past the end has to report the end again, not an error or a
  // repeated item.
  for (int i = 0; i < 2; ++i) {
    auto end = runtime_.block_on(stream->next());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with(
      "GET /events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D HTTP/1.1\r\n"))
      << server.requests()[0];
}

// Answers one request with a streamed head and a first piece, then holds the connection until the
// client closes it.
class HoldingServer {
 public:
  HoldingServer(const std::filesystem::path& path, std::string answer)
      : fd_(test::listen_unix(path)), thread_([this, answer = std::move(answer)] {
          // Waits for one client; the connection after that is not accepted. A negative result is
          // what the destructor's shutdown causes when no client ever came.
          int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) return;
          std::string head;
          char c;
          while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
          (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
          answered_ = true;
          char buf[256];
          // Blocks while the client keeps the connection open. A read of 0 or less means the other
          // side is gone, and that is the moment closed_ records.
          while (::read(conn, buf, sizeof buf) > 0) {
          }
          closed_ = true;
          ::close(conn);
        }) {}
  // The shutdown wakes a thread still waiting in accept4, but not one reading from an accepted
  // connection, so the client has to have closed its end or the join waits for it. The listening
  // descriptor is closed only after the join, so the thread never uses a closed number.
  ~HoldingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool answered() const { return answered_; }
  bool closed() const { return closed_; }

 private:
  int fd_;
  // Atomic because the server thread sets these flags while the test thread polls them.
  std::atomic<bool> answered_{false};
  std::atomic<bool> closed_{false};
  // Has to stay the last member: the thread starts while the object is being constructed and uses
  // fd_ and both flags at once.
  std::thread thread_;
};

TEST_F(DockerClientTest, AnAbortedStreamClosesItsConnection) {
  const std::string streamed =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{\"Action\":\"start\"}\n");
  // Both kinds of stream get the same bytes. The log reader treats the JSON line as raw terminal
  // output, so each reader should see exactly one piece.
  for (const bool events : {true, false}) {
    HoldingServer server(socket_, streamed);
    auto c = client();
    // Awaitables built in statements of their own (GCC 12, see DESIGN).
    auto got = std::make_shared<std::atomic<int>>(0);
    // Captures nothing and takes everything as parameters: parameters are copied into the
    // coroutine's frame, while captures would stay in the lambda object and could be gone when the
    // coroutine resumes. The shared counter stays valid for both sides in the same way.
    auto read_forever = [](Client c, bool events,
                           std::shared_ptr<std::atomic<int>> got) -> boost::asio::awaitable<void> {
      if (events) {
        EventFilters filters{{"type", {"container"}}};
        auto opening = c.events(std::move(filters));
        auto stream = co_await std::move(opening);
        if (!stream) co_return;
        // Has no exit of its own, so only the abort below ends it. That keeps the test about
        // cancelling a read in progress, not about a reader that returns by itself.
        for (;;) {
          auto reading = stream->next();
          auto item = co_await std::move(reading);
          // Counts real pieces only; an error or the end of the stream leaves the counter alone.
          if (item && *item) ++*got;
        }
      }
      // .tty is needed because the server's chunk carries no log frame header.
      LogsOptions options{.follow = true, .tty = true};
      auto opening = c.logs("4f1c", options);
      auto stream = co_await std::move(opening);
      if (!stream) co_return;
      for (;;) {
        auto reading = stream->next();
        auto item = co_await std::move(reading);
        if (item && *item) ++*got;
      }
    };
    auto task = async::spawn(runtime_.executor(), read_forever(c, events, got), "reader");
    // What the server sent reaches the reader while the stream stays open (a trickle is handed on
    // as it comes, not once a buffer is full); the server holds the connection.
    for (int i = 0; i < 5000 && *got == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached after about 5 s at the latest, so a piece held back in a buffer shows up as a count
    // of 0 and not as a hang.
    EXPECT_EQ(*got, 1) << (events ? "events" : "logs");
    EXPECT_FALSE(server.closed());
    // The client c is still alive here, so the closing seen below has to come from the aborted
    // stream and not from the client's destruction. A connection with an unfinished answer must
    // not go back among the kept ones, as the next call would read the rest of this stream.
    task.abort();
    runtime_.block_on(task.join());
    // The join only covers the client's side; the server thread notices the closed connection a
    // little later, hence the second wait of up to about 5 s.
    for (int i = 0; i < 5000 && !server.closed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(server.closed()) << (events ? "events" : "logs");
    std::filesystem::remove(socket_);
  }
}

}  // namespace
}  // namespace zorv::docker
