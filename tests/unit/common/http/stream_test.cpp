// Streamed bodies that trickle: read_some hands on what has arrived, and a zero read time-out
// waits as long as the body takes. Kept connections: which answers leave a connection for the next
// request, and what happens when the server closed one. A connect cut short leaves no socket.
#include "common/http/stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/time/time.h"
#include "support/scripted_http_server.h"

namespace zorv::http {
namespace {

// Answers one request with `first`, then, once released, with `rest`, and closes.
class TricklingServer {
 public:
  TricklingServer(std::string first, std::string rest) {
    fd_ = ::zorv::test::listen_on_loopback(1, port_);
    thread_ = std::thread([this, first = std::move(first), rest = std::move(rest)] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
      (void)::send(conn, first.data(), first.size(), MSG_NOSIGNAL);
      released_.get_future().wait();
      (void)::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  ~TricklingServer() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  void release() {
    if (!done_.exchange(true)) released_.set_value();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<void> released_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Reads with read_some until the body ends; the pieces as they came.
boost::asio::awaitable<std::vector<std::string>> pieces_of(StreamClient& client, std::string url,
                                                           std::function<void()> after_first) {
  auto opening = client.get(std::move(url), {});
  auto opened = co_await std::move(opening);
  std::vector<std::string> out;
  if (!opened) {
    out.push_back("error: " + opened.error().text);
    co_return out;
  }
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto reading = opened->body->read_some(buffer);
    auto n = co_await std::move(reading);
    if (!n) {
      out.push_back("error: " + n.error().text);
      co_return out;
    }
    if (*n == 0) co_return out;
    out.emplace_back(reinterpret_cast<const char*>(buffer.data()), *n);
    if (out.size() == 1) after_first();
  }
}

TEST(BodyStreamTest, ReadSomeHandsOnWhatArrived) {
  struct Case {
    const char* name;
    std::string first, rest;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "defghi",
       {"abc", "defghi"}},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "6\r\ndefghi\r\n0\r\n\r\n",
       {"abc", "defghi"}},
      {"until the connection ends",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
       "defghi",
       {"abc", "defghi"}},
  };
  async::Runtime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingServer server(c.first, c.rest);
    StreamClient client(StreamClientOptions{});
    // The second part is sent only once the first was read: a reader that waited for a full
    // buffer would wait forever.
    auto pieces =
        runtime.block_on(pieces_of(client, server.url(), [&server] { server.release(); }));
    EXPECT_EQ(pieces, c.pieces);
  }
}

// A body sent as many small chunks (a container's log, a line a chunk) is handed on as it came
// off the socket, not a chunk per read; the part of a chunk that came is handed on too.
TEST(BodyStreamTest, ManySmallChunksComeInFewReads) {
  async::Runtime runtime(1);
  TricklingServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             repeated("2\r\nab\r\n", 2000) + "5\r\nab",
                         "cde\r\n0\r\n\r\n");
  StreamClient client(StreamClientOptions{});
  const auto pieces =
      runtime.block_on(pieces_of(client, server.url(), [&server] { server.release(); }));
  ASSERT_FALSE(pieces.empty());
  std::string whole;
  for (const auto& p : pieces) whole += p;
  EXPECT_EQ(whole, repeated("ab", 2001) + "cde");
  EXPECT_LE(pieces.size(), 4u);
}

TEST(BodyStreamTest, AZeroReadTimeOutWaitsAsLongAsTheBodyTakes) {
  time::ManualClock clock;
  TricklingServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", "def");
  StreamClient client(StreamClientOptions{.read_timeout = time::Clock::duration::zero()});
  async::Runtime runtime(1);
  std::atomic<bool> first{false};
  auto reading = boost::asio::co_spawn(runtime.executor(),
                                       pieces_of(client, server.url(), [&first] { first = true; }),
                                       boost::asio::use_future);
  while (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  server.release();
  EXPECT_EQ(reading.get(), (std::vector<std::string>{"abc", "def"}));
}

}  // namespace
}  // namespace zorv::http

namespace zorv::http {
namespace {

int listening_socket(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The status and body of one exchange ("error: …" when it failed); `read_body` false drops the
// body unread.
boost::asio::awaitable<std::string> exchange(const StreamClient& client, std::string url,
                                             std::string method, bool read_body = true) {
  std::string body = method == "POST" ? "payload" : "";
  Request request{std::move(method), "", {}, std::move(body)};
  auto sending = client.send(std::move(url), std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return "error: " + answer.error().text;
  std::string out = std::to_string(answer->status) + " ";
  if (!read_body) co_return out;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto reading = answer->body->read_some(buffer);
    auto n = co_await std::move(reading);
    if (!n) co_return out + "error: " + n.error().text;
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

StreamClientOptions keeping() { return StreamClientOptions{.reuse_connections = true}; }

TEST(KeptConnectionTest, ABodyReadToItsEndLeavesTheConnectionForTheNextRequest) {
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    bool read_body;
    std::string seen;  // what each of the two exchanges gives
    std::size_t connections;
  };
  const Case cases[] = {
      {"declared length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "200 abc",
       1},
      {"chunked", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true, "200 abcde", 1},
      {"no body", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", true, "204 ", 1},
      // The length a HEAD answer declares is not waited for.
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "200 ", 1},
      {"server says close", "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", true, "200 abc", 2},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "200 abc", 2},
      {"body left unread", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, "200 ",
       2},
  };
  async::Runtime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer server([&c](const std::string&, int) { return c.reply; });
    StreamClient client(keeping());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(runtime.block_on(exchange(client, server.url(), c.method, c.read_body)), c.seen);
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(client.idle_connection_count(), c.connections == 1 ? 1u : 0u);
  }

  // Without reuse every request has a connection of its own.
  test::ScriptedHttpServer server(
      [](const std::string&, int) { return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"; });
  StreamClient client(StreamClientOptions{});
  for (int i = 0; i < 2; ++i) runtime.block_on(exchange(client, server.url(), "GET"));
  EXPECT_EQ(server.connections(), 2u);
}

TEST(KeptConnectionTest, AConnectionTheServerClosedIsNotUsedAgain) {
  async::Runtime runtime(1);
  // Closed while idle: the next request, whatever its method, goes on a new connection.
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    test::ScriptedHttpServer server(
        [](const std::string&, int) { return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"; },
        /*close_after=*/true);
    StreamClient client(keeping());
    EXPECT_EQ(runtime.block_on(exchange(client, server.url(), method)), "200 a");
    for (int i = 0; i < 10000 && server.closed() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runtime.block_on(exchange(client, server.url(), method)), "200 a");
    EXPECT_EQ(server.connections(), 2u);
  }

  // Closed as the request arrived, nothing answered: a GET goes again on a new connection; a
  // POST may have been acted on, so its failure is reported.
  const auto second_unanswered = [](const std::string& head, int nth) -> std::string {
    if (nth == 1) return "";
    return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + head.substr(0, 1);
  };
  {
    test::ScriptedHttpServer server(second_unanswered);
    StreamClient client(keeping());
    EXPECT_EQ(runtime.block_on(exchange(client, server.url(), "GET")), "200 G");
    EXPECT_EQ(runtime.block_on(exchange(client, server.url(), "GET")), "200 G");
    EXPECT_EQ(server.connections(), 2u);
  }
  {
    test::ScriptedHttpServer server(second_unanswered);
    StreamClient client(keeping());
    EXPECT_EQ(runtime.block_on(exchange(client, server.url(), "POST")), "200 P");
    const auto failed = runtime.block_on(exchange(client, server.url(), "POST"));
    EXPECT_TRUE(failed.starts_with("error: POST " + server.url() + ": reading the response head"))
        << failed;
    EXPECT_EQ(server.connections(), 1u);
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to it stays
// in progress until the caller gives up.
class FullListener {
 public:
  FullListener() {
    fd_ = listening_socket(0, port_);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Whether a connect to it is in progress (a socket in SYN-SENT towards its port).
  bool connecting() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    const std::string remote = fmt::format("0100007F:{:04X}", port_);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state;
      fields >> slot >> local >> peer >> state;
      if (peer == remote && state == "02") return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// A connect that is cut short, by the client's time-out or by its task being aborted (the relay
// has no time-out: only the caller leaving ends its connect), closes its socket; the sanitizers
// would report a completion that reached a freed coroutine frame.
TEST(StreamConnectTest, AConnectCutShortLeavesNoSocket) {
  async::Runtime runtime(2);
  FullListener listener;
  {
    // Warms up what the first request creates once (resolver threads, the blocking pool).
    StreamClient warm(StreamClientOptions{.connect_timeout = std::chrono::milliseconds(100)});
    (void)runtime.block_on(exchange(warm, listener.url(), "GET"));
  }
  const std::size_t before = open_descriptors();

  StreamClient timed(StreamClientOptions{.connect_timeout = std::chrono::milliseconds(100)});
  EXPECT_EQ(runtime.block_on(exchange(timed, listener.url(), "GET")),
            "error: GET " + listener.url() + ": timed out after 100ms");
  EXPECT_EQ(open_descriptors(), before);

  StreamClient unbounded(StreamClientOptions{.connect_timeout = time::Clock::duration::zero(),
                                             .reuse_connections = true});
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<std::string>("aborted");
  auto body = [](const StreamClient& client, std::string url, std::shared_ptr<std::string> outcome,
                 std::shared_ptr<std::atomic<bool>> ended) -> boost::asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> ended;
      ~Mark() { *ended = true; }
    } mark{ended};
    // The abort either throws out of the await or ends the connect with operation_aborted.
    *outcome = co_await exchange(client, std::move(url), "POST");
  };
  auto task = async::spawn(runtime.executor(), body(unbounded, listener.url(), outcome, ended));
  for (int i = 0; i < 10000 && !listener.connecting(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(listener.connecting());
  task.abort();
  for (int i = 0; i < 10000 && !*ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(*outcome == "aborted" ||
              outcome->starts_with("error: POST " + listener.url() + ": cannot connect"))
      << *outcome;
  EXPECT_FALSE(listener.connecting());
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(unbounded.idle_connection_count(), 0u);
}

}  // namespace
}  // namespace zorv::http
