// Streamed bodies that trickle: read_some hands on what has arrived, and a zero read time-out
// waits as long as the body takes.
#include "common/http/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "common/async/runtime.h"
#include "common/time/time.h"

namespace zorv::http {
namespace {

// Answers one request with `first`, then, once released, with `rest`, and closes.
class TricklingServer {
 public:
  TricklingServer(std::string first, std::string rest) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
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
