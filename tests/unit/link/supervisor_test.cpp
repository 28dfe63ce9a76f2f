/*
 * Drives the controller connection supervisor through scripted sessions on a manual clock and
 * checks when it connects again, to which address, and when it stops instead. A test fills a
 * script, adjusts the hooks, starts the supervisor on an io_context, then alternates between
 * turning the loop until a condition holds and advancing the clock. The supervisor calls back into
 * the script, which records the attempt and hands out the next result. The hooks point at objects
 * local to the test, so a passing test ends the task and waits for it before returning. Bound
 * port, health state, hand-over flags and relay gate outlive a single test and have to be put
 * back.
 */
#include "link/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "common/async/notify.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "gateway/ports.h"
#include "gateway/relay_gate.h"
#include "handover/environment.h"
#include "handover/store.h"
#include "link/health.h"
#include "unit/common/async/async_test_util.h"
#include "support/test_io.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

// Starts on a whole second so that the jitter of the first wait is 0.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// One connection attempt, with the moment kept twice: `at` compares instants under the manual
// clock, while `unix_ms` supplies the milliseconds within the second from which the expected
// jitter is computed.
struct Attempt {
  time::Clock::time_point at;
  std::uint64_t unix_ms;
  std::string url;
};

// Stands in for the session: records each attempt and answers from a script; once the script is
// used up, the "session" runs until it is aborted.
struct ScriptedSessions {
  // Results are consumed from the front, one per attempt, so a script of N entries leads to N
  // finished sessions and an attempt N+1 that stays open.
  std::deque<SessionResult> script;
  std::vector<Attempt> attempts;
  // Nothing in these tests notifies it, so a session waiting here ends only when the supervisor's
  // task is aborted.
  async::Notify never;
  int companion_starts = 0;
  // Loads of the identity, and those made on the thread that runs the io_context.
  std::atomic<int> identity_loads = 0;
  // Atomic, as the loads run on blocking-pool threads while the test thread reads the counts.
  std::atomic<int> loads_on_runtime = 0;
  // Taken when the object is built, which is on the test thread; that same thread later turns the
  // io_context, so a load seen on it counts as a load on the runtime.
  std::thread::id runtime_thread = std::this_thread::get_id();

  // Builds a default set of hooks that a test may then override one by one. The lambdas keep
  // `this`, so the object has to stay in place and outlive the supervisor; the identity is
  // captured by value and each load returns a copy of it.
  SupervisorHooks hooks(WorkerIdentity identity) {
    SupervisorHooks h;
    h.run_session = [this](SessionParams p) { return run(std::move(p)); };
    h.load_identity = [this, identity]() -> std::expected<WorkerIdentity, StartupError> {
      if (std::this_thread::get_id() == runtime_thread) ++loads_on_runtime;
      ++identity_loads;
      return identity;
    };
    // By default the process is not a replacement, so the supervisor goes to its first session
    // without waiting for a gateway port.
    h.replacement_pending = [] { return false; };
    h.start_companions = [this](async::TaskScope&) { ++companion_starts; };
    // No LAN: the recovery paths' searches find nothing unless a test says otherwise.
    h.directed_discovery = [](std::vector<std::string>, std::string,
                              std::uint16_t) -> asio::awaitable<std::optional<DiscoveredController>> {
      co_return std::nullopt;
    };
    h.discover = [](const WorkerConfig&) -> asio::awaitable<std::optional<std::string>> {
      co_return std::nullopt;
    };
    return h;
  }

  // Records the attempt before producing a result, so a test that waits for `attempts` to grow
  // also notices a session that never ends.
  asio::awaitable<SessionResult> run(SessionParams p) {
    attempts.push_back({time::Clock::now(), time::unix_ms(), p.url});
    if (script.empty()) {
      co_await never.notified();
      co_return SessionEnd{SessionEnd::Disconnected{}};
    }
    // Moved out before the pop, because pop_front destroys the element.
    auto r = std::move(script.front());
    script.pop_front();
    co_return r;
  }
};

// Fills in only the worker id and the stored address. An empty url leaves the configured addresses
// as the sole source, which the rotation test relies on.
WorkerIdentity identity_for(std::string url) {
  WorkerIdentity id;
  id.meta.worker_id = "w1";
  id.meta.controller_url = std::move(url);
  return id;
}

// An ordinary failure to connect: it gets the doubling back-off and starts no recovery of the
// identity.
StartupError connect_error() { return StartupError::WebSocket{"connection refused"}; }

class SupervisorTest : public ::testing::Test {
 protected:
  // The bound port survives from one test to the next. Setting it to 0 makes the readiness tests
  // begin with an unbound gateway, even after a test that has set 8300.
  SupervisorTest() : clock_(kStart) { gateway::set_bound_data_port(0); }

  // Runs until `n` attempts have been made, advancing the manual clock by exactly `gap` first:
  // one millisecond short of it nothing may happen.
  void expect_next_after(time::Clock::duration gap) {
    // Counted before the clock moves, so that an attempt made during the early part of the gap is
    // seen as coming too soon.
    const auto before = sessions_.attempts.size();
    if (gap > 1ms) {
      // For a gap of 30 s the clock goes to 29.999 s, the loop gets a chance to run, and the count
      // must be unchanged; the last millisecond then has to release the attempt. A wait that is
      // too short fails the first check, one that is too long fails the second.
      clock_.advance(gap - 1ms);
      run_briefly(io_);
      ASSERT_EQ(sessions_.attempts.size(), before) << "attempt came before its wait ended";
      clock_.advance(1ms);
    } else {
      clock_.advance(gap);
    }
    // A failed ASSERT here returns from this helper only, not from the test that called it.
    // Callers therefore look at HasFatalFailure() before they index into the attempts.
    ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() > before; }));
  }

  ::zorv::test::TestIo io_;
  time::ManualClock clock_;
  ScriptedSessions sessions_;
};

// Pins the first wait of each kind of ending, without a running supervisor.
TEST(Backoff, OutcomeTable) {
  EXPECT_EQ(backoff_for_outcome(SessionEnd::Disconnected{}), 1s);
  EXPECT_EQ(backoff_for_outcome(SessionEnd::RegistrationRejected{}), 30s);
  EXPECT_EQ(backoff_for_outcome(SessionEnd::CertificateRefused{"x"}), 30s);
  EXPECT_EQ(backoff_for_outcome(SessionEnd::LeaderRedirect{"wss://c:1/ws/worker"}), 250ms);
  EXPECT_EQ(backoff_for_outcome(SessionEnd::ProtocolMismatch{"a", "b"}), 900s);
}

// take() returns the current wait and then prepares the next one: twice the current wait plus the
// milliseconds within the second of the time passed in, at most 30 s.
TEST(Backoff, DoublesWithJitterAndCaps) {
  Backoff b;
  // The time ends in 999 ms, so the next wait is 2 * 1000 + 999 = 2999 ms. The second take falls
  // on a whole second, adds nothing and leaves 5998 ms.
  EXPECT_EQ(b.take(kStart + 999), 1s);
  EXPECT_EQ(b.current(), 2999ms);
  EXPECT_EQ(b.take(kStart), 2999ms);
  EXPECT_EQ(b.current(), 5998ms);
  // set() may go above the cap, which applies only when the following wait is worked out: 900 s is
  // returned in full, and its double is cut to 30 s.
  b.set(900s);
  EXPECT_EQ(b.take(kStart + 1), 900s);
  EXPECT_EQ(b.current(), 30s);  // a protocol mismatch is waited once
  EXPECT_EQ(b.take(kStart + 500), 30s);
  EXPECT_EQ(b.current(), 30s);
}

// The order of precedence is a pending redirect, then the configured list, then the address stored
// with the identity. With none of them the result is empty.
TEST(ChooseUrl, RedirectThenConfiguredThenIdentity) {
  WorkerConfig config;
  IdentityMeta meta;
  meta.controller_url = "wss://stored:7000/ws/worker";
  // Passed as an lvalue because the call empties it; that is how a redirect is kept from being
  // followed a second time.
  std::optional<std::string> redirect = "wss://leader:9/ws/worker";
  EXPECT_EQ(choose_controller_url(redirect, config, meta, 0), "wss://leader:9/ws/worker");
  EXPECT_FALSE(redirect);  // used once
  EXPECT_EQ(choose_controller_url(redirect, config, meta, 0), "wss://stored:7000/ws/worker");
  // Configured entries are brought into one form: https becomes wss, a missing port becomes 8443
  // and the /ws/worker path is added.
  config.controller_urls = {"https://a:1", "b"};
  EXPECT_EQ(choose_controller_url(redirect, config, meta, 0), "wss://a:1/ws/worker");
  // The attempt index wraps around the list: 3 with two entries selects entry 1, which is "b".
  EXPECT_EQ(choose_controller_url(redirect, config, meta, 3), "wss://b:8443/ws/worker");
  meta.controller_url.clear();
  config.controller_urls.clear();
  EXPECT_FALSE(choose_controller_url(redirect, config, meta, 0));
}

// A run of connection errors from a fresh supervisor: 1 s, then twice the last wait plus the
// jitter of the moment, up to 30 s.
TEST_F(SupervisorTest, ConnectionErrorsBackOffDoublingWithJitterUpToThirtySeconds) {
  // Ten failures give ten waits to measure. The eleventh attempt finds the script empty and stays
  // open, so the supervisor is idle when it is aborted.
  for (int i = 0; i < 10; ++i) sessions_.script.push_back(std::unexpected(connect_error()));
  auto [task, out] = start(
      io_.get_executor(),
      controller_connection_supervisor(
          WorkerConfig{}, nullptr, sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"))));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 1; }));
  // The expected wait is tracked beside the supervisor's own, starting from the same 1 s.
  time::Clock::duration expected = 1s;
  std::vector<time::Clock::duration> waits;
  for (int i = 1; i <= 10; ++i) {
    expect_next_after(expected);
    if (HasFatalFailure()) return;
    waits.push_back(expected);
    // The next wait is fixed when attempt i-1 fails, so the jitter comes from that attempt's time
    // and not from the one just reached.
    const auto jitter = std::chrono::milliseconds(sessions_.attempts[i - 1].unix_ms % 1000);
    expected = std::min<time::Clock::duration>(2 * expected + jitter, 30s);
  }
  EXPECT_EQ(waits[0], 1s);
  // The bounds leave room for the largest jitter at each step: 2 * 1000 + 999 = 2999 ms, then 2 *
  // 2999 + 999 = 6997 ms, then 2 * 6997 + 999 = 14993 ms. The fifth wait is at least 16 s, so
  // doubling it passes 30 s and the cap holds from then on.
  EXPECT_GE(waits[1], 2s);
  EXPECT_LT(waits[1], 3s);
  EXPECT_GE(waits[2], 4s);
  EXPECT_LT(waits[2], 7s);
  EXPECT_GE(waits[3], 8s);
  EXPECT_LT(waits[3], 15s);
  EXPECT_GE(waits[4], 16s);
  EXPECT_EQ(waits[6], 30s);
  EXPECT_EQ(waits[9], 30s);
  for (const auto& a : sessions_.attempts) EXPECT_EQ(a.url, "wss://127.0.0.1:1/ws/worker");
  EXPECT_EQ(sessions_.companion_starts, 1) << "companions start once per process, not per session";
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
}

// Each outcome's first wait, and a redirect followed once before the rotation resumes.
TEST_F(SupervisorTest, OutcomesChooseWaitAndAddress) {
  WorkerConfig config;
  config.controller_urls = {"wss://a:1", "https://b:2"};
  // Each entry ends one attempt, and the note beside it gives the address and the wait that
  // follow. The seventh attempt has no entry and stays open.
  sessions_.script = {
      SessionEnd{SessionEnd::Disconnected{}},                         // -> b after 1 s
      SessionEnd{SessionEnd::RegistrationRejected{}},                 // -> a after 30 s
      SessionEnd{SessionEnd::LeaderRedirect{"wss://c:3/ws/worker"}},  // -> c after 250 ms
      std::unexpected(connect_error()),                               // c fails: back-off kept
      SessionEnd{SessionEnd::ProtocolMismatch{"rev-c", "rev-w"}},     // -> a after 900 s
      SessionEnd{SessionEnd::CertificateRefused{"revoked"}},          // -> b after 30 s
  };
  auto [task, out] =
      start(io_.get_executor(),
            controller_connection_supervisor(config, nullptr, sessions_.hooks(identity_for(""))));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 1; }));
  expect_next_after(1s);
  expect_next_after(30s);
  expect_next_after(250ms);
  // After the redirect the back-off is the doubled 30 s: capped.
  expect_next_after(30s);
  {
    // Read after the mismatch has ended the fifth session and before its 900 s wait is moved past.
    // The guard sits in a block of its own so that the lock is released before the loop runs the
    // supervisor again.
    auto guard = health_state_lock();
    ASSERT_TRUE(guard.record);
    EXPECT_EQ(guard.record->expected_revision, "rev-c");
    EXPECT_EQ(guard.record->received_revision, "rev-w");
  }
  expect_next_after(900s);
  expect_next_after(30s);
  if (HasFatalFailure()) return;
  std::vector<std::string> urls;
  for (const auto& a : sessions_.attempts) urls.push_back(a.url);
  // The list alternates a, b, a, then goes to c for the redirect and carries on with b: the
  // redirected attempt does not use up a turn of the rotation.
  EXPECT_EQ(urls, (std::vector<std::string>{"wss://a:1/ws/worker", "wss://b:2/ws/worker",
                                            "wss://a:1/ws/worker", "wss://c:3/ws/worker",
                                            "wss://b:2/ws/worker", "wss://a:1/ws/worker",
                                            "wss://b:2/ws/worker"}));
  // The mismatch record is not part of the fixture, so it would still be there for tests that run
  // later.
  health_clear_protocol_mismatch();
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
}

// The identity is loaded once at the start and again before each session. Loads one and two
// therefore lead to the first attempt, and the third, after the 1 s wait, fails.
TEST_F(SupervisorTest, IdentityLostEndsTheSupervisorWithTheStoreError) {
  int loads = 0;
  auto hooks = sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"));
  hooks.load_identity = [&loads]() -> std::expected<WorkerIdentity, StartupError> {
    if (++loads <= 2) return identity_for("wss://127.0.0.1:1/ws/worker");
    return std::unexpected(StartupError::IdentityStore{"identity.json: gone"});
  };
  sessions_.script.push_back(SessionEnd{SessionEnd::Disconnected{}});
  auto [task, out] =
      start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 1; }));
  clock_.advance(1s);
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  // A value here means that the supervisor returned an error by itself; an aborted task is told
  // apart by aborted().
  ASSERT_TRUE(out->value);
  EXPECT_TRUE(out->value->is<StartupError::IdentityStore>());
  EXPECT_EQ(sessions_.attempts.size(), 1u);
}

// Only the kind carried from the verifier makes a dead pin: the same words in another TLS error's
// text keep the ordinary back-off.
TEST_F(SupervisorTest, DeadPinIsTheTlsCauseNotItsText) {
  // The first error has the wording but not the cause and must wait 1 s. The second has the cause
  // but other wording and must wait 30 s; taken for an ordinary failure it would retry after about
  // 2 s, and the check one millisecond before 30 s would catch that.
  sessions_.script = {
      std::unexpected(StartupError(StartupError::Tls{"relay: SPKI pin not found in server chain"})),
      std::unexpected(StartupError(StartupError::Tls{"handshake with 127.0.0.1:1 failed",
                                                     StartupError::Tls::Cause::kPinNotFound})),
      std::unexpected(connect_error()),
  };
  auto [task, out] = start(
      io_.get_executor(),
      controller_connection_supervisor(
          WorkerConfig{}, nullptr, sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"))));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 1; }));
  expect_next_after(1s);
  expect_next_after(30s);
  if (HasFatalFailure()) return;
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
}

// The identity store is files: every load runs on the blocking pool, never on the thread that
// runs the io_context (a FIFO there would stall the runtime and the stop signal with it).
TEST_F(SupervisorTest, IdentityIsLoadedOffTheRuntime) {
  sessions_.script = {SessionEnd{SessionEnd::Disconnected{}}};
  auto [task, out] = start(
      io_.get_executor(),
      controller_connection_supervisor(
          WorkerConfig{}, nullptr, sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"))));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 1; }));
  expect_next_after(1s);
  if (HasFatalFailure()) return;
  // One load at the start plus one for each of the two attempts. The exact count also shows that
  // the hook was used at all, without which the zero on the next line would prove nothing.
  EXPECT_EQ(sessions_.identity_loads, 3);
  EXPECT_EQ(sessions_.loads_on_runtime, 0);
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
}

// The replacement waits for its data gateway's port: a bind while it waits wakes it at once.
TEST_F(SupervisorTest, ReplacementWaitsForTheGatewayPortUnderTheDeadline) {
  auto hooks = sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"));
  hooks.replacement_pending = [] { return true; };
  int marked = 0;
  // Counts the calls, so the test can tell that readiness is reported once and not while the port
  // is still missing.
  hooks.mark_replacement_ready = [&marked]() -> std::expected<void, StartupError> {
    ++marked;
    return {};
  };
  auto [task, out] =
      start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
  // The first load comes before the readiness wait, so this is the sign that the supervisor has
  // started. The brief run after it lets the supervisor reach the wait before the clock moves;
  // otherwise its deadline could be counted from the later time.
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.identity_loads == 1; }));
  run_briefly(io_);
  // One second short of the 30 s deadline: the supervisor must be neither marked ready nor given
  // up, and no session may have been opened.
  clock_.advance(29s);
  run_briefly(io_);
  EXPECT_EQ(marked, 0);
  EXPECT_TRUE(sessions_.attempts.empty());
  gateway::set_bound_data_port(8300);  // no clock movement needed: the port's own signal wakes it
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 1; }));
  EXPECT_EQ(marked, 1);
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
}

TEST_F(SupervisorTest, ReplacementWithoutBoundGatewayFailsAfterThirtySeconds) {
  auto hooks = sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"));
  hooks.replacement_pending = [] { return true; };
  auto [task, out] =
      start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.identity_loads == 1; }));
  run_briefly(io_);
  // Exactly the deadline, with the port still 0. The supervisor ends with a configuration error
  // and has never contacted the controller.
  clock_.advance(30s);
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  ASSERT_TRUE(out->value);
  EXPECT_EQ(out->value->to_string(),
            StartupError(StartupError::Config{
                             "replacement data gateway did not bind before the readiness deadline"})
                .to_string());
  EXPECT_TRUE(sessions_.attempts.empty());
}

// What the recovery paths were asked, and what they answer.
struct RecoveryScript {
  // An empty entry stands for a step started by a refused certificate, where no pin is known to be
  // dead.
  std::vector<std::optional<std::string>> local_calls;  // the dead pin of each local step
  // False sends the supervisor on from the local step to the search on the LAN.
  bool local_result = false;
  std::optional<DiscoveredController> found;
  // Holds the pin of the controller that was passed to each LAN enrollment; its size is the number
  // of enrollments tried.
  std::vector<std::string> lan_enrolled_pins;
  std::optional<StartupError> lan_error;  // none: LAN re-enrollment succeeds

  // Must be called after ScriptedSessions::hooks(), since it replaces the directed_discovery set
  // there. The lambdas keep `this`, so the script has to outlive the supervisor; they read the
  // answers at call time.
  void install(SupervisorHooks& h) {
    h.local_reenroll = [this](WorkerConfig, std::string,
                              std::optional<std::string> dead_pin) -> asio::awaitable<bool> {
      local_calls.push_back(dead_pin);
      co_return local_result;
    };
    h.directed_discovery = [this](std::vector<std::string>, std::string, std::uint16_t)
        -> asio::awaitable<std::optional<DiscoveredController>> { co_return found; };
    h.lan_enroll = [this](DiscoveredController c, std::string, EnrollMetadata)
        -> asio::awaitable<std::expected<void, StartupError>> {
      lan_enrolled_pins.push_back(c.spki_pin);
      if (lan_error) co_return std::expected<void, StartupError>(std::unexpect, *lan_error);
      co_return std::expected<void, StartupError>();
    };
  }
};

StartupError dead_pin_error() {
  return StartupError::Tls{"SPKI pin not found in server chain",
                           StartupError::Tls::Cause::kPinNotFound};
}

// The pin matters to the recovery tests: it is what the supervisor reports as dead and what a
// discovered controller's pin is compared with.
WorkerIdentity identity_with_pin(std::string pin) {
  auto id = identity_for("wss://127.0.0.1:1/ws/worker");
  id.meta.spki_pin = std::move(pin);
  return id;
}

TEST_F(SupervisorTest, ReenrolledAfterARefusalOrADeadPinReconnectsAtOnce) {
  RecoveryScript recovery;
  recovery.local_result = true;
  auto hooks = sessions_.hooks(identity_with_pin("old-pin"));
  recovery.install(hooks);
  // Two different endings that both lead to local re-enrollment; the third attempt then stays
  // open.
  sessions_.script = {SessionEnd{SessionEnd::CertificateRefused{"revoked"}},
                      std::unexpected(dead_pin_error())};
  auto [task, out] =
      start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 3; }));
  // The manual clock is not advanced in this test, so a back-off of whatever length would keep the
  // third attempt from being made.
  EXPECT_EQ(sessions_.attempts[2].at, sessions_.attempts[0].at);  // no wait at all
  // The refusal passes no pin, while the TLS failure passes the one stored in the identity.
  EXPECT_EQ(recovery.local_calls,
            (std::vector<std::optional<std::string>>{std::nullopt, std::string("old-pin")}));
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
}

// Local re-enrollment answers false here, so the outcome depends on what the LAN search finds.
// Only a controller that shows a different pin and has enrollment open is enrolled with; otherwise
// the supervisor keeps its 30 s wait.
TEST_F(SupervisorTest, DeadPinFallsBackToLanReenrollment) {
  const DiscoveredController rotated{.host = "127.0.0.1", .spki_pin = "new-pin", .mtls_port = 1,
                                     .enrollment_mode = EnrollmentMode::kApproval};
  struct Case {
    const char* name;
    std::optional<DiscoveredController> found;
    std::optional<StartupError> lan_error;
    // The exact number of LAN enrollments expected, so that one made with an unsuitable controller
    // is noticed too.
    std::size_t lan_calls;
    std::optional<time::Clock::duration> next;  // none: parked
  };
  auto closed = rotated;
  closed.enrollment_mode = EnrollmentMode::kDisabled;
  auto still_dead = rotated;
  still_dead.spki_pin = "old-pin";
  // An HTTP 500 from enrollment is treated as passing and retried after 30 s. A refusal to enroll
  // without a token would not change by repetition, so that case is parked until an operator acts.
  const Case cases[] = {
      {"nobody answers", std::nullopt, std::nullopt, 0, 30s},
      {"same dead pin", still_dead, std::nullopt, 0, 30s},
      {"enrollment closed", closed, std::nullopt, 0, 30s},
      {"re-enrolled", rotated, std::nullopt, 1, 0s},
      {"not ready", rotated, StartupError(StartupError::EnrollHttp{500, "x"}), 1, 30s},
      {"tokenless refusal", rotated, StartupError(StartupError::TokenlessRefused{"no"}), 1,
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Fresh per case, so counts start from zero. The clock is shared and keeps moving forward,
    // which does no harm because only gaps are measured.
    ScriptedSessions sessions;
    RecoveryScript recovery;
    recovery.found = k.found;
    recovery.lan_error = k.lan_error;
    auto hooks = sessions.hooks(identity_with_pin("old-pin"));
    recovery.install(hooks);
    sessions.script = {std::unexpected(dead_pin_error())};
    auto [task, out] =
        start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
    ASSERT_TRUE(run_until(io_, [&] { return sessions.attempts.size() == 1; }));
    // The recovery takes blocking-pool hops before it enrolls: waited for, not a fixed window.
    if (k.lan_calls > 0) {
      ASSERT_TRUE(
          run_until(io_, [&] { return recovery.lan_enrolled_pins.size() >= k.lan_calls; }));
    }
    // The wait above stops at the expected count; this extra run gives a surplus enrollment the
    // chance to show before the exact comparison.
    run_briefly(io_);
    EXPECT_EQ(recovery.lan_enrolled_pins.size(), k.lan_calls);
    if (!k.next) {
      EXPECT_EQ(static_cast<HealthMode>(health_state().mode.load()),
                HealthMode::kExplicitTokenRequired);
      // Four times the 30 s cap, so an ordinary back-off would have led to another attempt by now.
      clock_.advance(120s);
      run_briefly(io_);
      EXPECT_EQ(sessions.attempts.size(), 1u);  // parked: no attempt ever again
      EXPECT_FALSE(out->done);
    } else {
      // For a gap of 0 s the clock stays where it is, which proves that the reconnect after a
      // successful enrollment does not wait on a timer.
      if (*k.next > 0s) {
        clock_.advance(*k.next - 1ms);
        run_briefly(io_);
        EXPECT_EQ(sessions.attempts.size(), 1u);
        clock_.advance(1ms);
      }
      ASSERT_TRUE(run_until(io_, [&] { return sessions.attempts.size() == 2; }));
    }
    task.abort();
    ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
    // The parked case leaves the shared health state waiting for enrollment; reset here so that
    // the next case does not inherit it.
    health_set_awaiting_enrollment(false);
  }
}

// When no automatic recovery helps, the operator is told where the identity is and the enroll
// command for this controller, by the worker's own commands only.
TEST_F(SupervisorTest, UnrecoveredIdentityNamesTheOperatorsSteps) {
  test::TempDir identity;
  // Points the worker at a known folder, so the identity_dir field of the log line can be compared
  // exactly.
  test::ScopedEnv identity_env("ZORV_IDENTITY_DIR", identity.path().string());
  const std::pair<const char*, SessionResult> cases[] = {
      {"certificate refused", SessionEnd{SessionEnd::CertificateRefused{"revoked"}}},
      {"dead pin, nobody answers", std::unexpected(dead_pin_error())},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    ScriptedSessions sessions;
    RecoveryScript recovery;
    auto hooks = sessions.hooks(identity_with_pin("old-pin"));
    recovery.install(hooks);
    sessions.script = {end};
    // Created before the supervisor starts, so that its first error is not missed, and anew for
    // each case, so that the second cannot pass on the first one's line. The argument names the
    // field that later appears as `line.field`.
    test::LogCapture logs("command");
    auto [task, out] =
        start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
    // Collects the errors afresh at each call, because the captured lines grow while the loop
    // runs.
    auto errors = [&] {
      std::vector<test::LoggedLine> found;
      for (auto& line : logs.lines()) {
        if (line.level == log::Level::kError) found.push_back(std::move(line));
      }
      return found;
    };
    ASSERT_TRUE(run_until(io_, [&] { return !errors().empty(); }));
    // Copied, since the vector returned by errors() is gone at the end of the statement.
    const auto line = errors().front();
    // The command carries the controller's address without the /ws/worker path, and the token goes
    // in through stdin instead of standing among the arguments.
    EXPECT_EQ(line.field,
              R"(echo "$TOKEN" | gpu-zorvane-worker enroll --controller wss://127.0.0.1:1 )"
              "--token-stdin");
    EXPECT_EQ(line.fields.at("identity_dir"), identity.path().string());
    EXPECT_NE(line.message.find("move the identity folder aside"), std::string::npos)
        << line.message;
    EXPECT_EQ(line.message.find("dev.sh"), std::string::npos) << line.message;
    task.abort();
    ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
    health_set_awaiting_enrollment(false);
  }
}

// The stop signal drops the supervisor wherever it waits; every wait ends at once.
TEST_F(SupervisorTest, AbortEndsEveryWait) {
  // The four places to be waiting in: for the gateway port, in an open session, in a back-off
  // after a failure, and in the short pause before following a redirect.
  enum class Where { kReadiness, kSession, kBackoff, kRedirect };
  for (Where where : {Where::kReadiness, Where::kSession, Where::kBackoff, Where::kRedirect}) {
    SCOPED_TRACE(static_cast<int>(where));
    ScriptedSessions sessions;
    auto hooks = sessions.hooks(identity_for("wss://127.0.0.1:1/ws/worker"));
    if (where == Where::kReadiness) hooks.replacement_pending = [] { return true; };
    if (where == Where::kBackoff) sessions.script.push_back(std::unexpected(connect_error()));
    if (where == Where::kRedirect) {
      sessions.script.push_back(SessionEnd{SessionEnd::LeaderRedirect{"wss://c:1/ws/worker"}});
    }
    auto [task, out] =
        start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
    if (where == Where::kReadiness) {
      // In the readiness case no session is opened, so the first identity load is the only event
      // to wait for.
      ASSERT_TRUE(run_until(io_, [&] { return sessions.identity_loads == 1; }));
    } else {
      ASSERT_TRUE(run_until(io_, [&] { return sessions.attempts.size() == 1; }));
    }
    run_briefly(io_);
    EXPECT_EQ(sessions.attempts.size(), where == Where::kReadiness ? 0u : 1u);
    // The clock has not moved since the start, so none of the timed waits can have run out; only
    // the abort can end the task.
    task.abort();
    ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
    EXPECT_TRUE(out->aborted());
    // Checked again after the end: waking from a wait through an abort must not lead on to one
    // more attempt.
    EXPECT_EQ(sessions.attempts.size(), where == Where::kReadiness ? 0u : 1u);
  }
}

// The old generation of a hand-over: once the controller has closed its session it opens no other
// until the hand-over is over, whatever else notifies the hand-over's waiters meanwhile.
TEST_F(SupervisorTest, TheOldGenerationReconnectsOnlyOnceTheHandoverIsOver) {
  // Set before the supervisor starts, so that the end of the first session is handled as part of a
  // hand-over and not as an ordinary disconnect.
  handover::set_handover_in_progress(true);
  sessions_.script.push_back(SessionEnd{SessionEnd::Disconnected{}});
  auto [task, out] = start(
      io_.get_executor(),
      controller_connection_supervisor(
          WorkerConfig{}, nullptr, sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"))));
  ASSERT_TRUE(run_until(io_, [&] { return handover::handover_link_released(); }));
  // Far beyond the 1 s wait that normally follows a disconnect, so a timer alone must not bring
  // the link back.
  clock_.advance(60s);
  run_briefly(io_);
  // Wakes the waiters without clearing the flags. The supervisor has to look at the flags again
  // and go back to waiting, not take the wake-up itself as permission.
  handover::notify_handover_waiters();
  clock_.advance(60s);
  run_briefly(io_);
  EXPECT_EQ(sessions_.attempts.size(), 1u) << "the old generation took the link back";

  // Resumed (an abort) or abandoned: the flags clear and it connects again at once.
  handover::clear_handover_flags();
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 2; }));
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  handover::reset_handover_flags_for_test();
}

// A replacement whose hand-over was aborted leaves the controller after the session: it waits for
// the old generation to finalise the abort (a pass that runs out of time is logged and started
// again), then closes its relay and exits 0 once its last stream has ended.
class ReplacementAbortTest : public SupervisorTest {
 protected:
  // Requested before the supervisor starts, so the end of its first session leads into the abort
  // path. The destructor takes the request back and reopens the relay, which the first of these
  // tests leaves closed.
  ReplacementAbortTest() { handover::set_replacement_abort_requested(); }
  ~ReplacementAbortTest() override {
    handover::reset_handover_flags_for_test();
    gateway::relay_resume_accepting_streams();
  }

  // Rewrites the whole record with only the state changed, under the folder that ZORV_RUNTIME_DIR
  // names. In this way a test plays the part of the old generation, which moves the state on.
  void write_state(handover::HandoverState state) {
    record_.state = state;
    ASSERT_TRUE(handover::write_handover_record(handover::handover_record_path(root_.path()),
                                                record_));
  }

  // Declared before the variables that use its path: members are built in this order and destroyed
  // in reverse, so the environment is restored before the folder goes.
  test::TempDir root_;
  test::ScopedEnv runtime_{"ZORV_RUNTIME_DIR", root_.path().string()};
  test::ScopedEnv generation_{"ZORV_HANDOVER_GENERATION", std::string(32, 'a')};
  test::ScopedEnv token_{"ZORV_HANDOVER_TOKEN", std::string(64, 'b')};
  test::ScopedEnv port_{"ZORV_HANDOVER_GATEWAY_PORT", "8302"};
  test::ScopedEnv old_pid_{"ZORV_HANDOVER_OLD_PID", "1"};
  test::ScopedEnv no_systemd_{"NOTIFY_SOCKET", std::nullopt};
  // Generation, token, old pid and gateway port repeat the values set in the environment above, so
  // the record and the environment describe the same hand-over. Change them together.
  handover::HandoverRecord record_{.generation = std::string(32, 'a'),
                                   .token = std::string(64, 'b'),
                                   .old_pid = 1,
                                   .old_start_ticks = 1,
                                   .gateway_port = 8302,
                                   .old_gateway_port = 8300};
};

TEST_F(ReplacementAbortTest, WaitsForTheFinalizationThenExitsOnceNoStreamIsOpen) {
  write_state(handover::HandoverState::kAbortRequested);
  // Stands for one open stream. It is held until relay_gate_leave() below and is what keeps the
  // supervisor from exiting.
  ASSERT_TRUE(gateway::relay_gate_enter());
  auto hooks = sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"));
  sessions_.script.push_back(SessionEnd{SessionEnd::Disconnected{}});
  std::atomic<int> exit_status{-1};
  // Records the status instead of ending the process; -1 means that no exit has been asked for.
  hooks.exit = [&](int status) { exit_status = status; };
  ::zorv::test::LogCapture logs;
  auto [task, out] =
      start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
  ASSERT_TRUE(run_until(io_, [&] { return sessions_.attempts.size() == 1; }));
  write_state(handover::HandoverState::kOldResumed);
  // One pass of 120 s runs out: logged, and the wait starts again.
  constexpr std::string_view kNotFinalized =
      "replacement abort is not finalized; keeping its gateway active";
  // 480 steps of 250 ms make the 120 s of one pass, and the 481st allows for a step at the edge.
  // Small steps let the supervisor's polling run in between, and the loop stops at the first log
  // line, so exactly one is expected.
  for (int i = 0; i < 481 && logs.count(kNotFinalized) == 0; ++i) {
    clock_.advance(250ms);
    run_briefly(io_);
  }
  EXPECT_EQ(logs.count(kNotFinalized), 1u);
  write_state(handover::HandoverState::kAbortFinalized);
  // Two seconds in short steps, time for the supervisor to read the finalised state and close the
  // relay.
  for (int i = 0; i < 8; ++i) {
    clock_.advance(250ms);
    run_briefly(io_);
  }
  // Refusing a new stream shows that the relay is closed, while the stream entered earlier still
  // counts and holds back the exit.
  EXPECT_FALSE(gateway::relay_gate_enter()) << "the relay still admits streams";
  EXPECT_EQ(exit_status, -1) << "it left with a stream open";
  gateway::relay_gate_leave();
  // No clock movement is needed here: once the last stream has left, the exit follows with status
  // 0, and no further session has been opened.
  ASSERT_TRUE(run_until(io_, [&] { return exit_status == 0; }));
  EXPECT_EQ(sessions_.attempts.size(), 1u);
  task.abort();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
}

TEST_F(ReplacementAbortTest, AStateThatCannotBeFinalizedEndsTheSupervisor) {
  // Draining is not a state from which an abort can be finalised, so waiting would be pointless.
  // The supervisor returns an error at once, with no advance of the clock.
  write_state(handover::HandoverState::kDraining);
  auto hooks = sessions_.hooks(identity_for("wss://127.0.0.1:1/ws/worker"));
  sessions_.script.push_back(SessionEnd{SessionEnd::Disconnected{}});
  auto [task, out] =
      start(io_.get_executor(), controller_connection_supervisor(WorkerConfig{}, nullptr, hooks));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  ASSERT_TRUE(out->value);
  // The full text is compared, so both the outer message and the cause inside it, which names the
  // state, have to reach the caller.
  EXPECT_EQ(out->value->to_string(),
            "config: replacement cannot finish the handover abort: handover state draining cannot "
            "wait "
            "for abort finalization");
}

}  // namespace
}  // namespace zorv
