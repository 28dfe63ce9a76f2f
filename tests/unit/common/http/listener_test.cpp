#include "common/http/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// A client socket of the test's io_context that records what it reads until the server closes;
// what arrived so far is in received() at any time. What the pending read writes lives as long as
// the read: a test may end with it still pending.
struct Reader {
  struct Result {
    std::string received;
    std::array<char, 4096> buffer;
    boost::system::error_code error;
    bool done = false;
  };
  explicit Reader(asio::io_context& io) : socket(io) {}
  void read_to_end() { read_more(socket, result); }
  static void read_more(tcp::socket& socket, std::shared_ptr<Result> result) {
    socket.async_read_some(asio::buffer(result->buffer),
                           [&socket, result](boost::system::error_code ec, std::size_t n) {
                             result->received.append(result->buffer.data(), n);
                             if (ec) {
                               result->error = ec;
                               result->done = true;
                               return;
                             }
                             read_more(socket, result);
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

// A listener of kCloseUnprovenFirst serving HTTP: "authorization: ok" is the credential, "/slow"
// is answered only once `release` is notified. Clients connect from loopback addresses of their
// own (127.0.0.x), as distinct hosts would.
struct UnprovenListenerFixture {
  ::zorv::test::TestIo io;
  async::Notify release;
  int slow_requests = 0;  // begun, answered or not
  std::vector<std::string> turned_away;
  std::optional<Listener> listener;
  tcp::endpoint endpoint;
  async::TaskHandle runner;

  explicit UnprovenListenerFixture(std::size_t max) {
    tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::any(), 0));
    endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), acceptor.local_endpoint().port());
    Handler handler = [this](Request request) -> asio::awaitable<Response> {
      if (request.target == "/slow") {
        ++slow_requests;
        auto released = release.notified();
        co_await std::move(released);
      }
      co_return Response{200, "", {}, "done"};
    };
    ConnectionHandler serve = [handler](tcp::socket socket,
                                        std::shared_ptr<ConnectionActivity> activity) {
      ServerOptions options;
      options.activity = std::move(activity);
      // "x-peer" names the peer the credential was issued to.
      options.shows_credential = [](const Request& head) -> std::optional<std::string> {
        if (find_header(head.headers, "authorization") != "ok") return std::nullopt;
        return std::string(find_header(head.headers, "x-peer").value_or(""));
      };
      return serve_connection(std::move(socket), std::move(options), handler);
    };
    ListenerOptions options;
    options.name = "test";
    options.max_connections = max;
    options.at_capacity = AtCapacity::kCloseUnprovenFirst;
    options.on_turned_away = [this](const asio::ip::address& source) {
      turned_away.push_back(source.to_string());
    };
    listener.emplace(std::move(acceptor), std::move(options), std::move(serve));
    runner = async::spawn(io.get_executor(), listener->run(), "listener");
  }
  ~UnprovenListenerFixture() {
    runner.abort();
    run_until(io, [&] { return runner.finished(); });
  }

  // A client from `source` that reads until the server closes; `request` is sent at once.
  std::unique_ptr<Reader> connect(const char* source, const std::string& request = "") {
    auto reader = std::make_unique<Reader>(io);
    reader->socket.open(tcp::v4());
    reader->socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    reader->socket.connect(endpoint);
    if (!request.empty()) asio::write(reader->socket, asio::buffer(request));
    reader->read_to_end();
    return reader;
  }
  bool open_is(std::size_t n) {
    return run_until(io, [&] { return listener->open_connections() == n; });
  }
};

const std::string kSlowWithCredential = "GET /slow HTTP/1.1\r\nauthorization: ok\r\n\r\n";
const std::string kSlowWithout = "GET /slow HTTP/1.1\r\n\r\n";

// At the cap the slot comes from the address that holds the most connections without a
// credential, its oldest first: a flood from one address cannot push out another's connection,
// even one older than all of the flood's.
TEST(ListenerTest, AtTheCapTheAddressHoldingMostWithoutCredentialGivesWay) {
  UnprovenListenerFixture f(4);
  auto other = f.connect("127.0.0.3");
  ASSERT_TRUE(f.open_is(1));
  std::vector<std::unique_ptr<Reader>> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(f.connect("127.0.0.2"));
    ASSERT_TRUE(f.open_is(i + 2u));
  }
  auto newcomer = f.connect("127.0.0.4", "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(run_until(f.io, [&] { return flood[0]->done(); }));
  EXPECT_EQ(flood[0]->received(), "");
  ASSERT_TRUE(run_until(f.io, [&] { return newcomer->received().ends_with("done"); }));
  auto second = f.connect("127.0.0.4");
  ASSERT_TRUE(run_until(f.io, [&] { return flood[1]->done(); }));
  run_briefly(f.io);
  EXPECT_FALSE(other->done()) << "the oldest connection, but its address holds one";
  EXPECT_FALSE(flood[2]->done());
  EXPECT_EQ(f.turned_away, (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
  EXPECT_EQ(f.listener->open_connections(), 4u);
}

// A request without a credential is cut off to make room; one with a credential never is: when
// every connection is busy with one, the newcomer is refused before a byte is read. Idle between
// requests, a connection that has shown a credential makes room once none without is left.
TEST(ListenerTest, AtTheCapRequestsWithCredentialsAreKeptAndOthersMakeRoom) {
  UnprovenListenerFixture f(2);
  auto proven = f.connect("127.0.0.2", kSlowWithCredential);
  auto unproven = f.connect("127.0.0.2", kSlowWithout);
  ASSERT_TRUE(run_until(f.io, [&] { return f.slow_requests == 2; }));

  auto newcomer = f.connect("127.0.0.3", kSlowWithCredential);
  ASSERT_TRUE(run_until(f.io, [&] { return unproven->done(); }));
  EXPECT_EQ(unproven->received(), "") << "cut off mid-request, unanswered";
  ASSERT_TRUE(run_until(f.io, [&] { return f.slow_requests == 3; }));

  auto refused = f.connect("127.0.0.4");
  ASSERT_TRUE(run_until(f.io, [&] { return refused->done(); }));
  EXPECT_EQ(refused->received(), "");
  EXPECT_EQ(f.turned_away, (std::vector<std::string>{"127.0.0.2", "127.0.0.4"}));

  f.release.notify_waiters();
  ASSERT_TRUE(run_until(f.io, [&] {
    return proven->received().ends_with("done") && newcomer->received().ends_with("done");
  }));
  // Asked again, `proven` has waited less since its last answer than `newcomer` has.
  asio::write(proven->socket,
              asio::buffer(std::string("GET / HTTP/1.1\r\nauthorization: ok\r\n\r\n")));
  ASSERT_TRUE(run_until(f.io, [&] {
    const auto& got = proven->received();
    return got.find("done") != got.rfind("done");
  }));
  auto last = f.connect("127.0.0.5");
  ASSERT_TRUE(run_until(f.io, [&] { return newcomer->done(); }));
  EXPECT_TRUE(newcomer->received().ends_with("done")) << "closed only after its answer";
  run_briefly(f.io);
  EXPECT_FALSE(proven->done());
  EXPECT_FALSE(last->done());
  EXPECT_EQ(f.turned_away.back(), "127.0.0.3");
}

// The connection closed to make room may take its time to end (here until `unwound`): its slot
// is the newcomer's at once, and the newcomer is served meanwhile.
TEST(ListenerTest, ANewcomerIsServedWhileTheConnectionItReplacesStillEnds) {
  ::zorv::test::TestIo io;
  async::Notify never;
  async::Notify unwound;
  int started = 0;
  bool newcomer_served = false;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  ConnectionHandler serve = [&](tcp::socket socket,
                                std::shared_ptr<ConnectionActivity>) -> asio::awaitable<void> {
    if (started++ > 0) {
      newcomer_served = true;
      co_return;
    }
    try {
      auto waiting = never.notified();
      co_await std::move(waiting);
    } catch (const boost::system::system_error&) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    auto slow = unwound.notified();
    co_await std::move(slow);
    socket.close();
  };
  ListenerOptions options;
  options.name = "test";
  options.max_connections = 1;
  options.at_capacity = AtCapacity::kCloseUnprovenFirst;
  Listener listener(std::move(acceptor), std::move(options), std::move(serve));
  auto [runner, ran] = start(io.get_executor(), listener.run());

  tcp::socket first(io.context());
  first.connect(endpoint);
  ASSERT_TRUE(run_until(io, [&] { return started == 1; }));
  tcp::socket second(io.context());
  second.connect(endpoint);
  ASSERT_TRUE(run_until(io, [&] { return newcomer_served; }));
  EXPECT_EQ(listener.open_connections(), 1u) << "the one closed still ending";
  unwound.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return listener.open_connections() == 0; }));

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
  ConnectionHandler serve =
      [&served](tcp::socket, std::shared_ptr<ConnectionActivity>) -> asio::awaitable<void> {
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
