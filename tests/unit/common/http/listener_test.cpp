#include "common/http/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "../async/async_test_util.h"
#include "common/async/notify.h"
#include "common/http/server.h"
#include "common/log/log.h"
#include "support/test_io.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

// A client socket of the test's io_context that records what it reads until the server closes.
// What the pending read writes lives as long as the read: a test may end with it still pending.
struct Reader {
  struct Result {
    std::string received;
    boost::system::error_code error;
    bool done = false;
  };
  explicit Reader(asio::io_context& io) : socket(io) {}
  void read_to_end() {
    asio::async_read(socket, asio::dynamic_buffer(result->received),
                     [result = result](boost::system::error_code ec, std::size_t) {
                       result->error = ec;
                       result->done = true;
                     });
  }
  bool done() const { return result->done; }
  const std::string& received() const { return result->received; }
  boost::system::error_code error() const { return result->error; }
  tcp::socket socket;
  std::shared_ptr<Result> result = std::make_shared<Result>();
};

// HTTP over the listener; "/slow" is answered only once `release` is notified.
struct DrainFixture {
  ::zorv::test::TestIo io;
  async::Notify release;
  std::optional<Listener> listener;
  tcp::endpoint endpoint;

  DrainFixture() {
    tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint = acceptor.local_endpoint();
    Handler handler = [this](Request request) -> asio::awaitable<Response> {
      if (request.target == "/slow") {
        auto released = release.notified();
        co_await std::move(released);
      }
      co_return Response{200, "", {}, "done"};
    };
    ConnectionHandler serve = [handler](tcp::socket socket,
                                        std::shared_ptr<ConnectionActivity> activity) {
      ServerOptions options;
      options.activity = std::move(activity);
      return serve_connection(std::move(socket), std::move(options), handler);
    };
    ListenerOptions options;
    options.name = "test";
    listener.emplace(std::move(acceptor), std::move(options), std::move(serve));
  }
};

TEST(ListenerTest, DrainClosesWaitingConnectionsAndLetsTheRequestUnderWayFinish) {
  DrainFixture f;
  auto [runner, ran] = start(f.io.get_executor(), f.listener->run());

  Reader idle(f.io);
  idle.socket.connect(f.endpoint);
  Reader busy(f.io);
  busy.socket.connect(f.endpoint);
  // Keep-alive: without the drain the connection would stay open after this answer.
  asio::write(busy.socket, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  idle.read_to_end();
  busy.read_to_end();
  ASSERT_TRUE(run_until(f.io, [&] { return f.listener->open_connections() == 2; }));
  run_briefly(f.io);

  runner.abort();
  ASSERT_TRUE(run_until(f.io, [&] { return ran->done; }));
  auto [drainer, drained] = start(f.io.get_executor(), f.listener->drain());
  ASSERT_TRUE(run_until(f.io, [&] { return idle.done(); }));
  EXPECT_EQ(idle.received(), "");
  EXPECT_EQ(idle.error(), asio::error::eof);
  // The port is closed at once; the request under way holds the drain.
  tcp::socket late(f.io.context());
  boost::system::error_code refused;
  late.connect(f.endpoint, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  run_briefly(f.io);
  EXPECT_FALSE(drained->done);
  EXPECT_FALSE(busy.done());
  EXPECT_EQ(f.listener->open_connections(), 1u);

  f.release.notify_one();
  ASSERT_TRUE(run_until(f.io, [&] { return drained->done && busy.done(); }));
  EXPECT_FALSE(drained->error);
  EXPECT_TRUE(busy.received().starts_with("HTTP/1.1 200 OK\r\n")) << busy.received();
  EXPECT_NE(busy.received().find("Connection: close\r\n"), std::string::npos) << busy.received();
  EXPECT_TRUE(busy.received().ends_with("done"));
  EXPECT_EQ(busy.error(), asio::error::eof);
  EXPECT_EQ(f.listener->open_connections(), 0u);
}

// At the cap, kCloseOldestIdle makes room by closing the connection that waited longest, never
// one with a request under way; kWait leaves the newcomer in the backlog.
TEST(ListenerTest, AtTheCapTheOldestWaitingConnectionMakesRoom) {
  ::zorv::test::TestIo io;
  async::Notify release;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  Handler handler = [&release](Request) -> asio::awaitable<Response> {
    auto released = release.notified();
    co_await std::move(released);
    co_return Response{200, "", {}, "done"};
  };
  ConnectionHandler serve = [handler](tcp::socket socket,
                                      std::shared_ptr<ConnectionActivity> activity) {
    ServerOptions options;
    options.activity = std::move(activity);
    return serve_connection(std::move(socket), std::move(options), handler);
  };
  ListenerOptions options;
  options.name = "test";
  options.max_connections = 2;
  options.at_capacity = AtCapacity::kCloseOldestIdle;
  Listener listener(std::move(acceptor), std::move(options), std::move(serve));
  auto [runner, ran] = start(io.get_executor(), listener.run());

  Reader busy(io);  // oldest, but with a request under way
  busy.socket.connect(endpoint);
  asio::write(busy.socket, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  busy.read_to_end();
  ASSERT_TRUE(run_until(io, [&] { return listener.open_connections() == 1; }));
  run_briefly(io);
  Reader waiting(io);
  waiting.socket.connect(endpoint);
  waiting.read_to_end();
  ASSERT_TRUE(run_until(io, [&] { return listener.open_connections() == 2; }));

  Reader newcomer(io);
  newcomer.socket.connect(endpoint);
  asio::write(newcomer.socket, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  newcomer.read_to_end();
  ASSERT_TRUE(run_until(io, [&] { return waiting.done(); }));
  EXPECT_EQ(waiting.received(), "");
  run_briefly(io);
  EXPECT_FALSE(busy.done()) << "a request under way was cut off";
  EXPECT_EQ(listener.open_connections(), 2u);

  runner.abort();
  ASSERT_TRUE(run_until(io, [&] { return ran->done; }));
}

// A streak of accept errors is logged once, and its end once; the loop keeps accepting. A bound
// socket that is not listening yet fails every accept (EINVAL) until listen() is called on it.
TEST(ListenerTest, AcceptErrorsAreLoggedOncePerStreak) {
  ::zorv::test::TestIo io;
  std::vector<std::string> lines;
  log::set_observer([&](const log::Record& r) {
    if (r.target == "test::listener") lines.emplace_back(r.message);
  });
  tcp::acceptor acceptor(io.context());
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  const int same_socket = ::dup(acceptor.native_handle());
  ListenerOptions options;
  options.name = "test";
  options.log_target = "test::listener";
  options.initial_backoff = std::chrono::milliseconds(1);
  options.max_backoff = std::chrono::milliseconds(2);
  bool served = false;
  ConnectionHandler serve = [&served](tcp::socket,
                                      std::shared_ptr<ConnectionActivity>) -> asio::awaitable<void> {
    served = true;
    co_return;
  };
  Listener listener(std::move(acceptor), std::move(options), std::move(serve));
  auto [runner, ran] = start(io.get_executor(), listener.run());
  // Several failed accepts, a few milliseconds apart.
  for (int i = 0; i < 20; ++i) io.run_for(std::chrono::milliseconds(2));
  ASSERT_EQ(::listen(same_socket, 16), 0);
  ::close(same_socket);
  tcp::socket client(io.context());
  client.connect(endpoint);
  ASSERT_TRUE(run_until(io, [&] { return served; }));
  log::set_observer(nullptr);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "accept failed, backing off"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "accepting again"), 1);
  runner.abort();
  ASSERT_TRUE(run_until(io, [&] { return ran->done; }));
}

}  // namespace
}  // namespace zorv::http
