/*
 * Exercises the health endpoint at two levels: the body and full HTTP answer built from
 * process-wide state, and a server task answering over real loopback sockets. The fixture runs
 * that server under a manual clock, so read bounds and retry waits elapse when a test moves time,
 * while socket progress is awaited in real time. The server reports back through the listening
 * callback, the shared open-connection counter and the captured log lines, and tests wait on these
 * before going on. Since the health and handover state is global, it is reset around the tests.
 */
#include "link/health.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "handover/environment.h"
#include "support/log_capture.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";

// The health setters take no server object, so whatever one test or table case sets stays visible
// to the next until this runs.
void reset_health_state() {
  health_set_awaiting_enrollment(false);
  // Leaving enrollment does not drop a recorded mismatch, so it has to be cleared separately.
  health_clear_protocol_mismatch();
  handover::clear_handover_flags();
}

// Waits (in real time, at most 10 s) until `done` holds; spins without sleeping.
::testing::AssertionResult eventually(const std::function<bool()>& done) {
  // This limit is real time and the loop never moves the manual clock, so a condition that needs a
  // timer to fire has to go through advance_until instead.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return ::testing::AssertionFailure() << "condition not reached within 10 s";
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

// The descriptor that opendir itself holds is counted too. It appears in each result alike, so
// comparing two counts stays valid.
std::size_t open_fd_count() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

using test::connect_to;
using test::read_all;

// Sends the request in one call and collects the reply. A failed connect comes back as a marker
// text, which makes the caller's comparison fail with a readable message.
std::string ask(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  // An empty request sends nothing, leaving the server with a silent client.
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  return read_all(fd);
}

// Content-Length is computed from the body, so a three-digit body length needs no change here. The
// 36-byte worker body gives "Content-Length: 36".
std::string answer_with(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A listener that holds a loopback port.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  // With 0 the kernel picks a free port; a given number is used to check that this very port can
  // be bound. Failure leaves fd at -1 and port at 0, so callers check fd first.
  explicit PortHolder(std::uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed although earlier connections on that port may linger in TIME_WAIT. On
    // Linux a socket still listening there makes it fail all the same, which is what the tests
    // rely on.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(want);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // Reads back the bound address, because with port 0 the number is known only after the bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Can be called more than once, as fd becomes -1 after the first close and the destructor calls
  // it again. The port number is kept, so a test can still compare against it afterwards.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { release(); }
};

TEST(HealthBodyTest, BodyFollowsTheStateInItsOrder) {
  reset_health_state();
  // Each case starts from the reset state and applies its setters in the order written. That order
  // matters: setting a mismatch and then entering enrollment clears it, while entering enrollment
  // first leaves the mismatch showing.
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"worker", [] {}, kWorkerBody},
      {"awaiting, count 1",
       [] {
         health_set_awaiting_enrollment(true);
         health_set_controller_count(1);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment"})"},
      {"awaiting, count 3",
       [] {
         health_set_awaiting_enrollment(true);
         health_set_controller_count(3);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"},
      {"explicit token",
       [] {
         // The count of 5 must not show up in the body, because the explicit token detail takes
         // its place. The setter also brings in the enrollment mode without a separate call.
         health_set_controller_count(5);
         health_set_explicit_token_required();
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"},
      {"mismatch wins over any mode",
       [] {
         health_set_awaiting_enrollment(true);
         health_set_controller_count(3);
         health_set_protocol_mismatch("abc", "def");
       },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"abc","received_revision":"def"})"},
      {"leaving enrollment keeps the mismatch",
       [] {
         health_set_protocol_mismatch("abc", "def");
         health_set_awaiting_enrollment(false);
       },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"abc","received_revision":"def"})"},
      {"awaiting enrollment clears the mismatch",
       [] {
         health_set_protocol_mismatch("abc", "def");
         health_set_awaiting_enrollment(true);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment"})"},
      {"revisions are escaped",
       [] { health_set_protocol_mismatch("a\"b", "c\\d\n"); },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"a\"b","received_revision":"c\\d\n"})"},
  };
  for (const auto& c : cases) {
    reset_health_state();
    c.set();
    EXPECT_EQ(health_body(), c.body) << c.name;
    EXPECT_EQ(health_answer(), answer_with(c.body)) << c.name;
  }
  reset_health_state();
  // Spelled out in full so that one answer is checked without answer_with, whose own mistakes
  // would otherwise go unnoticed if the code shared them.
  EXPECT_EQ(health_answer(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
            "Connection: close\r\n\r\n{\"status\":\"healthy\",\"mode\":\"worker\"}");
}

TEST(HealthBodyTest, ClearingTheEnrollmentStateResetsTheCount) {
  reset_health_state();
  health_set_awaiting_enrollment(true);
  health_set_controller_count(4);
  health_set_awaiting_enrollment(false);
  // Had the 4 survived, entering enrollment again would report ambiguous controllers straight
  // away. With the count at 0 the body carries no detail.
  EXPECT_EQ(health_state().controller_count.load(), 0u);
  health_set_awaiting_enrollment(true);
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"awaiting_enrollment"})");
  reset_health_state();
}

// A running server on a loopback port under a manual clock.
class HealthServerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_health_state(); }
  void TearDown() override {
    // Stops the server before the state is reset and the members its callback writes to are
    // destroyed.
    task_.abort();
    reset_health_state();
  }

  HealthServerOptions options() {
    HealthServerOptions o;
    o.open_connections = open_;
    o.on_listening = [this](const boost::asio::ip::tcp::endpoint& ep) {
      // The port is stored before the counter goes up, so a test that has seen the counter rise
      // reads the matching port.
      port_.store(ep.port());
      ++listening_;
    };
    return o;
  }

  void start(std::uint16_t port = 0, HealthServerOptions o = {}) {
    // Options without a listening callback are replaced as a whole, so a test that wants to change
    // one field has to start from options(), or its change is lost.
    if (!o.on_listening) o = options();
    task_ = async::spawn(rt_.executor(), health_server("127.0.0.1", port, std::move(o)), "health");
  }
  ::testing::AssertionResult listening(int times = 1) {
    // The counter adds up successful binds over the whole test, so a server that gave up its port
    // and took it again reaches 2.
    return eventually([&] { return listening_.load() >= times; });
  }

  // Moves the manual clock in 50 ms steps until `done` holds, giving the runtime a few
  // milliseconds of real time before each step; returns the manual time that passed.
  time::Clock::duration advance_until(const std::function<bool()>& done,
                                      time::Clock::duration limit) {
    time::Clock::duration passed{};
    for (;;) {
      // Long enough for a loaded machine to run what the last step released.
      const auto spin_until = std::chrono::steady_clock::now() + 30ms;
      while (std::chrono::steady_clock::now() < spin_until) {
        if (done()) return passed;
        std::this_thread::yield();
      }
      // Reaching the limit is not reported as a failure: the caller gets the elapsed time, here at
      // least the limit, and has to check the condition or the time itself.
      if (passed >= limit) return passed;
      clock_.advance(50ms);
      passed += 50ms;
    }
  }
  // Does not block. It is true for waiting data and also for a connection closed by the peer, so
  // reading is what tells an answer from a bare close.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Declared before the runtime, so it is constructed first and destroyed after it.
  time::ManualClock clock_;
  async::Runtime rt_{4};
  async::TaskHandle task_;
  // Shared with the server through the options, so the counter lives as long as either side holds
  // it.
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> listening_{0};
  test::LogCapture logs_;
};

TEST_F(HealthServerTest, AnswersEveryStateByteExactOverTheSocket) {
  start();
  ASSERT_TRUE(listening());
  // The server was started with port 0, so the real number comes from the callback.
  const std::uint16_t port = port_.load();
  ASSERT_NE(port, 0);
  EXPECT_EQ(logs_.count("health endpoint listening"), 1u);

  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(ask(port, get), answer_with(kWorkerBody));
  health_set_awaiting_enrollment(true);
  EXPECT_EQ(ask(port, get), answer_with(R"({"status":"healthy","mode":"awaiting_enrollment"})"));
  health_set_controller_count(3);
  EXPECT_EQ(ask(port, get),
            answer_with(
                R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"));
  health_set_explicit_token_required();
  EXPECT_EQ(ask(port, get),
            answer_with(
                R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"));
  health_set_protocol_mismatch("abc", "def");
  EXPECT_EQ(ask(port, get),
            answer_with(
                R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"abc","received_revision":"def"})"));
  // While the mismatch stands it hides the mode, so both it and the enrollment state have to go
  // before the worker body returns.
  health_clear_protocol_mismatch();
  health_set_awaiting_enrollment(false);
  EXPECT_EQ(ask(port, get), answer_with(kWorkerBody));
}

TEST_F(HealthServerTest, AnyRequestGetsTheSameAnswer) {
  start();
  ASSERT_TRUE(listening());
  const std::uint16_t port = port_.load();
  // The clock is never advanced in this test, so no answer here can come from the read bound
  // running out. Some entries are not valid HTTP, and the last has no line end at all.
  const std::vector<std::string> requests = {
      "POST /enroll HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "DELETE /x/y?z=1#f HTTP/1.0\r\n\r\n",
      "\x01\x02garbage\xff\r\n",
      std::string(5000, 'A'),  // more than one read takes
  };
  for (const auto& r : requests) {
    EXPECT_EQ(ask(port, r), answer_with(kWorkerBody)) << r.substr(0, 20);
  }

  // A client that closes its side at once.
  int fd = connect_to(port);
  // Shutting down just the sending side gives the server an end of input while the client can
  // still receive the answer.
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), answer_with(kWorkerBody));
}

TEST_F(HealthServerTest, SilentConnectionIsAnsweredOnceTheReadBoundRunsOut) {
  start();
  ASSERT_TRUE(listening());
  int fd = connect_to(port_.load());
  ASSERT_GE(fd, 0);
  // The clock must not move before the server has taken the connection, or time would pass that
  // its read bound never saw and the measured value would come out too long.
  ASSERT_TRUE(eventually([&] { return open_->load() == 1; }));
  const auto passed = advance_until([&] { return readable(fd); }, 10s);
  // Time moves in 50 ms steps, so the two limits accept an answer after 39 to 50 steps.
  EXPECT_GE(passed, 1950ms) << "answered before the bound";
  EXPECT_LE(passed, 2500ms);
  EXPECT_EQ(read_all(fd), answer_with(kWorkerBody));
  EXPECT_TRUE(eventually([&] { return open_->load() == 0; }));
}

// Silent clients beyond the cap push the longest-waiting ones out (closed unanswered) instead of
// queueing behind them: the newest cap's worth is answered after the read bound, the server never
// holds more than a cap of served plus a cap of closing connections, and descriptors come back.
TEST_F(HealthServerTest, SilentClientsBeyondTheCapCloseTheOldestAndFdsComeBack) {
  constexpr std::size_t kClients = 1000;
  constexpr std::size_t kCap = 256;
  auto o = options();
  o.max_connections = kCap;
  start(0, std::move(o));
  ASSERT_TRUE(listening());
  const std::uint16_t port = port_.load();
  // Taken once the server listens, so its own listener and the runtime's descriptors belong to the
  // baseline.
  const std::size_t baseline = open_fd_count();

  std::vector<int> clients;
  std::size_t max_open = 0;
  for (std::size_t i = 0; i < kClients; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    clients.push_back(fd);
    // Samples the counter while clients pour in, to catch the peak when evicted connections are
    // still closing beside the served ones.
    max_open = std::max(max_open, open_->load());
  }
  // The count settles at exactly 256 once the evicted connections have finished closing.
  ASSERT_TRUE(eventually([&] { return open_->load() == kCap; })) << open_->load();

  // Every client but the newest cap's worth was closed without a byte, oldest first.
  std::size_t closed = 0;
  // Covers clients 0 to 743, which is 1000 minus the cap of 256.
  for (std::size_t i = 0; i + kCap < kClients; ++i) {
    ASSERT_TRUE(eventually([&] { return readable(clients[i]); })) << "client " << i;
    EXPECT_EQ(read_all(clients[i]), "") << "client " << i;
    ++closed;
  }
  EXPECT_EQ(closed, kClients - kCap);
  for (std::size_t i = kClients - kCap; i < kClients; ++i) {
    // The clock has not moved yet, so an answer at this point could not be due to the bound.
    EXPECT_FALSE(readable(clients[i])) << "client " << i << " answered before the bound";
  }
  for (std::size_t i = kClients - kCap; i < kClients; ++i) {
    const auto passed = advance_until([&] { return readable(clients[i]); }, 10s);
    // The first wait moves the clock past the bound for the remaining clients as well, so later
    // waits may return close to zero and have no lower limit.
    if (i == kClients - kCap) {
      EXPECT_GE(passed, 1950ms) << "answered before the bound";
    }
    EXPECT_EQ(read_all(clients[i]), answer_with(kWorkerBody)) << "client " << i;
  }
  EXPECT_LE(max_open, 2 * kCap);
  ASSERT_TRUE(eventually([&] { return open_->load() == 0; }));
  // Both ends of each connection live in this process, so the count returns to the baseline only
  // when client and server sockets are closed.
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= baseline; }))
      << open_fd_count() << " descriptors open, " << baseline << " before";

  // Still serving afterwards.
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), answer_with(kWorkerBody));
}

// Ten thousand idle connections do not keep a real probe waiting: with the clock standing still no
// read bound runs out, so only making room at the cap can let the probe in and answer it.
TEST_F(HealthServerTest, ProbeIsAnsweredPromptlyWhileTenThousandIdleConnectionsAreOpen) {
  constexpr std::size_t kIdle = 10'000;
  start();
  ASSERT_TRUE(listening());
  const std::uint16_t port = port_.load();
  std::vector<int> idle;
  idle.reserve(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) {
    int fd = connect_to(port);
    // The client ends alone need 10,000 descriptors, with the server's ends on top, so a low
    // process limit shows up here.
    ASSERT_GE(fd, 0) << "connection " << i << " (descriptor limit?)";
    idle.push_back(fd);
  }
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), answer_with(kWorkerBody));
  // start() used the default options, so the cap is read from a default-constructed set rather
  // than repeated as a number.
  EXPECT_LE(open_->load(), 2 * HealthServerOptions{}.max_connections);
  for (int fd : idle) ::close(fd);
}

TEST_F(HealthServerTest, PortTakenAtANormalStartDisablesTheEndpointForGood) {
  PortHolder holder;
  ASSERT_GE(holder.fd, 0);
  start(holder.port);
  ASSERT_TRUE(eventually([&] { return task_.finished(); }));
  // Gives a retry timer, if one existed, ample time to fire before the log and the listening count
  // are checked.
  clock_.advance(5s);
  EXPECT_EQ(logs_.count("health port unavailable, endpoint disabled"), 1u);
  EXPECT_EQ(logs_.count("health port unavailable during handover, retrying"), 0u);
  EXPECT_EQ(listening_.load(), 0);
}

TEST_F(HealthServerTest, ReplacementRetriesEverySecondUntilThePortIsFree) {
  // These variables make the start count as a handover, where a taken port leads to retries
  // instead of disabling the endpoint. They have to be set before start().
  test::ScopedEnv g("ZORV_HANDOVER_GENERATION", "gen-2");
  test::ScopedEnv t("ZORV_HANDOVER_TOKEN", "tok");
  test::ScopedEnv p("ZORV_HANDOVER_GATEWAY_PORT", "9100");
  test::ScopedEnv o("ZORV_HANDOVER_OLD_PID", "4242");
  PortHolder holder;
  ASSERT_GE(holder.fd, 0);
  start(holder.port);
  const char* retrying = "health port unavailable during handover, retrying";
  ASSERT_TRUE(eventually([&] { return logs_.count(retrying) == 1; }));
  // The first attempt logs without any clock movement; the second and third lines must each follow
  // after 950 to 1500 ms of manual time, or 19 to 30 steps.
  for (std::size_t n = 2; n <= 3; ++n) {
    const auto passed = advance_until([&] { return logs_.count(retrying) == n; }, 5s);
    EXPECT_GE(passed, 950ms);
    EXPECT_LE(passed, 1500ms);
  }

  holder.release();
  // The elapsed time is ignored because the next attempt may be due anywhere within the second;
  // the assertion below catches a wait that ran out.
  advance_until([&] { return listening_.load() == 1; }, 5s);
  ASSERT_EQ(listening_.load(), 1);
  EXPECT_EQ(port_.load(), holder.port);
  EXPECT_EQ(ask(holder.port, "GET /\r\n\r\n"), answer_with(kWorkerBody));
  EXPECT_EQ(logs_.count("health port unavailable, endpoint disabled"), 0u);
}

TEST_F(HealthServerTest, YieldsThePortToAReplacementAndRetakesItWhenTheHandoverAborts) {
  start();
  ASSERT_TRUE(listening());
  const std::uint16_t port = port_.load();

  // A hand-over in progress alone changes nothing.
  handover::set_handover_in_progress(true);
  EXPECT_EQ(ask(port, "GET /\r\n\r\n"), answer_with(kWorkerBody));

  // This second flag is what makes the server give up its port; the progress flag was already set
  // above while it went on answering.
  handover::set_handover_link_released(true);
  ASSERT_TRUE(eventually(
      [&] { return logs_.count("health endpoint yielded to handover replacement") == 1; }));
  // The replacement can take the port now; it holds it while this generation waits.
  PortHolder replacement(port);
  ASSERT_GE(replacement.fd, 0) << "port still held after the yield";

  // Aborted: this generation resumes and keeps trying while the port is still taken.
  handover::clear_handover_flags();
  const char* retrying = "health port unavailable during handover, retrying";
  // The clock has not moved since the flags were cleared, so the first attempt has to come at
  // once. No handover variables are set here, yet a taken port leads to retries, unlike at a
  // normal start.
  ASSERT_TRUE(eventually([&] { return logs_.count(retrying) == 1; }));
  const auto passed = advance_until([&] { return logs_.count(retrying) == 2; }, 5s);
  EXPECT_GE(passed, 950ms);
  EXPECT_LE(passed, 1500ms);

  replacement.release();
  // The callback runs again for the second bind, so the counter goes from 1 to 2.
  advance_until([&] { return listening_.load() == 2; }, 5s);
  ASSERT_EQ(listening_.load(), 2);
  EXPECT_EQ(port_.load(), port);
  EXPECT_EQ(ask(port, "GET /\r\n\r\n"), answer_with(kWorkerBody));
}

TEST_F(HealthServerTest, AbortEndsTheServerAndFreesThePort) {
  start();
  ASSERT_TRUE(listening());
  const std::uint16_t port = port_.load();
  task_.abort();
  // Waiting for the task to finish keeps the bind below from racing the server's shutdown.
  ASSERT_TRUE(eventually([&] { return task_.finished(); }));
  PortHolder again(port);
  EXPECT_GE(again.fd, 0);
}

}  // namespace
}  // namespace zorv
