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
#include "support/test_support.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";

void reset_health_state() {
  health_set_awaiting_enrollment(false);
  health_clear_protocol_mismatch();
  handover::clear_handover_flags();
}

// Waits (in real time, at most 10 s) until `done` holds; spins without sleeping.
::testing::AssertionResult eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return ::testing::AssertionFailure() << "condition not reached within 10 s";
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a hang shows as a failure, not a stuck run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes; closes fd.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string ask(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  return read_all(fd);
}

std::string answer_with(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A listener that holds a loopback port.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  explicit PortHolder(std::uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { release(); }
};

class LogCapture {
 public:
  LogCapture() {
    log::set_observer([this](const log::Record& r) {
      if (r.target != "gpu_zorvane_worker::health") return;
      std::lock_guard lock(mutex_);
      messages_.emplace_back(r.message);
    });
  }
  ~LogCapture() { log::set_observer(nullptr); }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(HealthBodyTest, BodyFollowsTheStateInItsOrder) {
  reset_health_state();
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
  EXPECT_EQ(health_answer(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
            "Connection: close\r\n\r\n{\"status\":\"healthy\",\"mode\":\"worker\"}");
}

TEST(HealthBodyTest, ClearingTheEnrollmentStateResetsTheCount) {
  reset_health_state();
  health_set_awaiting_enrollment(true);
  health_set_controller_count(4);
  health_set_awaiting_enrollment(false);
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
    task_.abort();
    reset_health_state();
  }

  HealthServerOptions options() {
    HealthServerOptions o;
    o.open_connections = open_;
    o.on_listening = [this](const boost::asio::ip::tcp::endpoint& ep) {
      port_.store(ep.port());
      ++listening_;
    };
    return o;
  }

  void start(std::uint16_t port = 0, HealthServerOptions o = {}) {
    if (!o.on_listening) o = options();
    task_ = async::spawn(rt_.executor(), health_server("127.0.0.1", port, std::move(o)), "health");
  }
  ::testing::AssertionResult listening(int times = 1) {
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
      if (passed >= limit) return passed;
      clock_.advance(50ms);
      passed += 50ms;
    }
  }
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  time::ManualClock clock_;
  async::Runtime rt_{4};
  async::TaskHandle task_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> listening_{0};
  LogCapture logs_;
};

TEST_F(HealthServerTest, AnswersEveryStateByteExactOverTheSocket) {
  start();
  ASSERT_TRUE(listening());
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
  health_clear_protocol_mismatch();
  health_set_awaiting_enrollment(false);
  EXPECT_EQ(ask(port, get), answer_with(kWorkerBody));
}

TEST_F(HealthServerTest, AnyRequestGetsTheSameAnswer) {
  start();
  ASSERT_TRUE(listening());
  const std::uint16_t port = port_.load();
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
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), answer_with(kWorkerBody));
}

TEST_F(HealthServerTest, SilentConnectionIsAnsweredOnceTheReadBoundRunsOut) {
  start();
  ASSERT_TRUE(listening());
  int fd = connect_to(port_.load());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return open_->load() == 1; }));
  const auto passed = advance_until([&] { return readable(fd); }, 10s);
  EXPECT_GE(passed, 1950ms) << "answered before the bound";
  EXPECT_LE(passed, 2500ms);
  EXPECT_EQ(read_all(fd), answer_with(kWorkerBody));
  EXPECT_TRUE(eventually([&] { return open_->load() == 0; }));
}

TEST_F(HealthServerTest, ThousandSilentClientsAreAllAnsweredWithinTheCapAndFdsComeBack) {
  constexpr std::size_t kClients = 1000;
  constexpr std::size_t kCap = 256;
  auto o = options();
  o.max_connections = kCap;
  start(0, std::move(o));
  ASSERT_TRUE(listening());
  const std::uint16_t port = port_.load();
  const std::size_t baseline = open_fd_count();

  std::vector<int> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    clients.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return open_->load() == kCap; }));

  // Each round of the bound answers the cap's worth of silent clients and lets the next ones in:
  // four rounds serve everybody. A round starts once the server has filled its slots again; a
  // connection counted open whose read timer is not armed yet when the clock moves waits for the
  // next round, so a slow machine may need one or two more.
  std::vector<bool> answered(kClients, false);
  std::size_t done = 0;
  std::size_t max_open = 0;
  std::size_t rounds = 0;
  std::vector<pollfd> polls;
  while (done < kClients && rounds < 8) {
    const std::size_t expected = std::min(kCap, kClients - done);
    ASSERT_TRUE(eventually([&] { return open_->load() == expected; })) << "round " << rounds;
    max_open = std::max(max_open, open_->load());
    clock_.advance(2s);
    ++rounds;
    std::size_t answered_now = 0;
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while (answered_now < expected && std::chrono::steady_clock::now() < give_up) {
      polls.clear();
      for (std::size_t i = 0; i < kClients; ++i) {
        if (!answered[i]) polls.push_back({clients[i], POLLIN, 0});
      }
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (const auto& p : polls) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        const auto i = static_cast<std::size_t>(
            std::find(clients.begin(), clients.end(), p.fd) - clients.begin());
        EXPECT_EQ(read_all(p.fd), answer_with(kWorkerBody)) << "client " << i;
        answered[i] = true;
        ++answered_now;
        ++done;
      }
      max_open = std::max(max_open, open_->load());
    }
  }
  EXPECT_EQ(done, kClients);
  EXPECT_LE(max_open, kCap);
  EXPECT_GE(rounds, 4u) << "more than the cap's worth of clients answered in one round";
  EXPECT_LE(rounds, 6u) << "one round of the 2 s bound per cap's worth of clients";
  ASSERT_TRUE(eventually([&] { return open_->load() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= baseline; }))
      << open_fd_count() << " descriptors open, " << baseline << " before";

  // Still serving afterwards.
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), answer_with(kWorkerBody));
}

TEST_F(HealthServerTest, PortTakenAtANormalStartDisablesTheEndpointForGood) {
  PortHolder holder;
  ASSERT_GE(holder.fd, 0);
  start(holder.port);
  ASSERT_TRUE(eventually([&] { return task_.finished(); }));
  clock_.advance(5s);
  EXPECT_EQ(logs_.count("health port unavailable, endpoint disabled"), 1u);
  EXPECT_EQ(logs_.count("health port unavailable during handover, retrying"), 0u);
  EXPECT_EQ(listening_.load(), 0);
}

TEST_F(HealthServerTest, ReplacementRetriesEverySecondUntilThePortIsFree) {
  test::ScopedEnv g("ZORV_HANDOVER_GENERATION", "gen-2");
  test::ScopedEnv t("ZORV_HANDOVER_TOKEN", "tok");
  test::ScopedEnv p("ZORV_HANDOVER_GATEWAY_PORT", "9100");
  test::ScopedEnv o("ZORV_HANDOVER_OLD_PID", "4242");
  PortHolder holder;
  ASSERT_GE(holder.fd, 0);
  start(holder.port);
  const char* retrying = "health port unavailable during handover, retrying";
  ASSERT_TRUE(eventually([&] { return logs_.count(retrying) == 1; }));
  for (std::size_t n = 2; n <= 3; ++n) {
    const auto passed = advance_until([&] { return logs_.count(retrying) == n; }, 5s);
    EXPECT_GE(passed, 950ms);
    EXPECT_LE(passed, 1500ms);
  }

  holder.release();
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

  handover::set_handover_link_released(true);
  ASSERT_TRUE(eventually(
      [&] { return logs_.count("health endpoint yielded to handover replacement") == 1; }));
  // The replacement can take the port now; it holds it while this generation waits.
  PortHolder replacement(port);
  ASSERT_GE(replacement.fd, 0) << "port still held after the yield";

  // Aborted: this generation resumes and keeps trying while the port is still taken.
  handover::clear_handover_flags();
  const char* retrying = "health port unavailable during handover, retrying";
  ASSERT_TRUE(eventually([&] { return logs_.count(retrying) == 1; }));
  const auto passed = advance_until([&] { return logs_.count(retrying) == 2; }, 5s);
  EXPECT_GE(passed, 950ms);
  EXPECT_LE(passed, 1500ms);

  replacement.release();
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
  ASSERT_TRUE(eventually([&] { return task_.finished(); }));
  PortHolder again(port);
  EXPECT_GE(again.fd, 0);
}

}  // namespace
}  // namespace zorv
