#include "docker/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/runtime.h"
#include "common/time/time.h"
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
  TempDir dir_;
  std::filesystem::path socket_ = dir_ / "docker.sock";
  async::Runtime runtime_{1};

  Client client(ClientOptions options = {}) {
    auto c = Client::connect(socket_, options);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }
};

TEST_F(DockerClientTest, ChunkedAnswerArrivingInPieces) {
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
  EXPECT_NE(requests[0].find("\r\nHost: docker\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nConnection: close\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(requests[0].starts_with(
      "GET /containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D HTTP/1.1\r\n"))
      << requests[0];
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
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nContent-Length: 13\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\r\nContent-Length: 0\r\n"), std::string::npos) << requests[1];
}

TEST_F(DockerClientTest, RefusesWhatWouldBreakTheRequestLine) {
  ::close(test::listen_unix(socket_));  // refused before any connection is tried
  auto c = client();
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

TEST(PathSegmentTest, EncodesEverythingButUnreserved) {
  EXPECT_EQ(path_segment("infer-a_1.2~x"), "infer-a_1.2~x");
  EXPECT_EQ(path_segment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(path_segment("\xc3\xa9\r\n"), "%C3%A9%0D%0A");
}

TEST_F(DockerClientTest, ErrorStatusCarriesTheDaemonsMessage) {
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
  ScriptedServer server(
      socket_, {{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n"},
                {"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", std::string(3000, ' ')},
                {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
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
  for (int i = 0;
       i < 10000 && pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;
       ++i) {
    clock.advance(std::chrono::milliseconds(100));
  }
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

  auto probe = runtime_.block_on(probe_docker(false, socket_));
  EXPECT_FALSE(probe.available());
  EXPECT_EQ(probe.status,
            "docker socket unavailable: " + socket_.string() + ": No such file or directory");
  probe = runtime_.block_on(probe_docker(true, socket_));
  EXPECT_FALSE(probe.available());
  EXPECT_EQ(probe.status, "process runtime compatibility commands available");

  // A socket file left behind by a stopped daemon: connecting is refused at the ping.
  ::close(test::listen_unix(socket_));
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
  ScopedEnv e("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  auto client = docker_connect();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(),
            "docker socket unavailable: /nonexistent/docker.sock: No such file or directory");
}

}  // namespace
}  // namespace zorv::docker
