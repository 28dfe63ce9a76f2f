// The old generation's hand-over against a real child process as the replacement and a real record
// in a private runtime directory: the drain and commit, a replacement killed in each phase, an
// operator abort, the replacement stopped when the hand-over is abandoned under it, and the
// finaliser of an aborted hand-over.
#include "handover/old_side.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "handover/environment.h"
#include "handover/process_identity.h"
#include "handover/store.h"
#include "handover/update_marker.h"
#include "support/module_context.h"
#include "support/test_support.h"

extern char** environ;

namespace zorv::handover {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOldBuild = "old worker build";
constexpr std::string_view kNewBuild = "new worker build";

std::shared_ptr<ReplacementChild> spawn_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  auto child = std::make_shared<ReplacementChild>();
  child->pid = static_cast<std::uint32_t>(pid);
  child->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return child;
}

bool pid_exists(std::uint32_t pid) { return stdfs::exists("/proc/" + std::to_string(pid)); }

// The relay gate as the old side sees it.
struct FakeGate {
  std::atomic<std::uint64_t> streams{0};
  std::atomic<bool> accepting{true};
  RelayGateHooks hooks() {
    return {.stop_accepting = [this] { accepting = false; },
            .resume_accepting = [this] { accepting = true; },
            .active_count = [this] { return streams.load(); }};
  }
};

class OldSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_handover_flags_for_test();
    runtime_ = root_ / "run";
    stdfs::create_directories(runtime_);
    executable_ = root_.write("bin/gpu-zorvane-worker", std::string(kNewBuild));
    root_.write("bin/gpu-zorvane-worker.bak", std::string(kOldBuild));
    marker_ = root_ / "state" / "workerd-update.json";
    ASSERT_TRUE(write_update_marker(
        marker_,
        UpdateMarker{.state = UpdateMarkerState::kFresh,
                     .version = "next",
                     .backup = UpdateBackup{.size = kOldBuild.size(),
                                            .sha256 = crypto::hex(crypto::sha256(kOldBuild))}}));
    auto self = current_process_identity();
    ASSERT_TRUE(self);
    record_ = HandoverRecord{.generation = std::string(32, 'a'),
                             .token = std::string(64, 'b'),
                             .expected_artifact_sha256 = std::string(64, 'c'),
                             .old_pid = self->pid,
                             .old_start_ticks = self->start_ticks,
                             .gateway_port = 8302,
                             .old_gateway_port = 8300,
                             .created_at_ms = 1,
                             .expires_at_ms = 600001,
                             .state = HandoverState::kPrepared};
    set_state(HandoverState::kClaimed);
    root_.write("run/worker-handover.claim", "1\n");
    set_handover_in_progress(true);

    options_.gate = gate_.hooks();
    options_.exit = [this](int status) { exit_status_ = status; };
    options_.notify_main_pid = [this](std::uint32_t pid) -> HandoverResult<void> {
      notified_pid_ = pid;
      ++notify_calls_;
      if (barrier_fails_) {
        return std::unexpected(HandoverError::Systemd{"systemd did not acknowledge the barrier"});
      }
      return {};
    };
    options_.record_poll_step = 10ms;
    options_.replacement_stop_grace = 500ms;
  }

  void TearDown() override {
    if (watch_ && !watch_->exit()) {
      watch_->signal(SIGKILL);
      rt_.block_on(watch_->exited());
    }
    reset_handover_flags_for_test();
  }

  // As the replacement writes it: under the state lock.
  void set_state(HandoverState state) {
    auto lock = HandoverStateLock::acquire(record_path());
    ASSERT_TRUE(lock);
    auto stored = parse_handover_record(record_path());
    if (stored) record_ = *stored;
    record_.state = state;
    ASSERT_TRUE(write_handover_record(record_path(), record_));
  }

  void start_replacement(std::vector<std::string> argv = {"/bin/sleep", "600"}) {
    auto child = spawn_child(std::move(argv));
    watch_ = ReplacementWatch::start(rt_.executor(), child);
    context_ = OldGenerationContext{.record_path = record_path(),
                                    .generation = record_.generation,
                                    .token = record_.token,
                                    .claim_path = handover_claim_path(runtime_),
                                    .executable = executable_,
                                    .marker_path = marker_,
                                    .replacement_pid = child->pid,
                                    .replacement = child};
  }

  void run_old_side() { rt_.block_on(run_handover_old_side(context_, watch_, options_)); }

  // After `delay`, on another thread.
  std::jthread later(std::chrono::milliseconds delay, std::function<void()> fn) {
    return std::jthread([delay, fn = std::move(fn)] {
      std::this_thread::sleep_for(delay);
      fn();
    });
  }

  stdfs::path record_path() const { return handover_record_path(runtime_); }

  // The hand-over is gone and the old generation serves again on its own binary.
  void expect_rolled_back(std::string_view reason) {
    EXPECT_EQ(test::read_file(executable_), kOldBuild);
    const auto marker = load_update_marker(marker_);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, UpdateMarkerState::kRolledBack);
    EXPECT_EQ(marker->rollback_reason.value_or(""), reason);
    EXPECT_FALSE(handover_in_progress());
    EXPECT_FALSE(handover_link_released());
    EXPECT_TRUE(gate_.accepting);
    EXPECT_EQ(exit_status_, -1);
  }

  test::TempDir root_;
  stdfs::path runtime_;
  stdfs::path executable_;
  stdfs::path marker_;
  HandoverRecord record_;
  FakeGate gate_;
  OldSideOptions options_;
  std::atomic<int> exit_status_{-1};
  std::atomic<std::uint32_t> notified_pid_{0};
  std::atomic<int> notify_calls_{0};
  std::atomic<bool> barrier_fails_{false};
  OldGenerationContext context_;
  std::shared_ptr<ReplacementWatch> watch_;
  async::Runtime rt_{2};
};

// Authorised with no open stream: draining, committing, the main pid to the replacement and exit 0
// in one pass; the gate stays closed.
TEST_F(OldSideTest, ADrainWithoutStreamsCommitsAndExits) {
  start_replacement();
  set_state(HandoverState::kReplacementReady);
  auto authorizing = later(100ms, [this] { set_state(HandoverState::kDrainAuthorized); });
  run_old_side();
  EXPECT_EQ(exit_status_, 0);
  EXPECT_EQ(notified_pid_, context_.replacement_pid);
  EXPECT_FALSE(gate_.accepting);
  auto record = parse_handover_record(record_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, HandoverState::kCommitting);
  EXPECT_EQ(record->active_streams, 0u);
  EXPECT_EQ(load_update_marker(marker_)->state, UpdateMarkerState::kFresh);
}

// Open streams at authorisation: the record follows the count down before the commit; while the
// main-pid barrier fails, each failure is counted in the record.
TEST_F(OldSideTest, TheRecordFollowsTheStreamsDownAndCountsBarrierFailures) {
  start_replacement();
  gate_.streams = 3;
  barrier_fails_ = true;
  set_state(HandoverState::kDrainAuthorized);
  std::vector<std::uint64_t> seen;
  std::atomic<std::uint64_t> last_seen{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> stop{false};
  std::jthread observer([&] {
    while (!stop) {
      auto record = parse_handover_record(record_path());
      if (record && record->state == HandoverState::kDraining &&
          (seen.empty() || seen.back() != record->active_streams)) {
        seen.push_back(record->active_streams);
        last_seen = record->active_streams;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::jthread streams([&] {
    while (gate_.streams > 0) {
      // A stream ends once the record shows the count (a durable write can take a while on a
      // loaded machine), or after a bound.
      for (auto until = std::chrono::steady_clock::now() + 10s;
           last_seen != gate_.streams && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(50ms);
      --gate_.streams;
    }
    while (notify_calls_ < 2) std::this_thread::sleep_for(10ms);
    barrier_fails_ = false;
  });
  run_old_side();
  stop = true;
  observer.join();
  // The last draining write (0) is replaced by committing at once: the observer may miss it.
  if (!seen.empty() && seen.back() == 0) seen.pop_back();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(exit_status_, 0);
  EXPECT_GE(notify_calls_, 3);
  auto record = parse_handover_record(record_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, HandoverState::kCommitting);
  EXPECT_EQ(record->systemd_barrier_failures, static_cast<std::uint64_t>(notify_calls_ - 1));
}

// kill -9 of the replacement in each phase: the gate reopens, the backup is back, the marker
// names the phase and the status, the record and the claim are gone, the session comes back.
TEST_F(OldSideTest, AReplacementKilledInEachPhaseAbandonsTheHandover) {
  struct Case {
    const char* name;
    HandoverState state;
    std::uint64_t streams;
    bool barrier_fails;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"waiting for authorisation", HandoverState::kReplacementReady, 0, false,
       "replacement worker exited before proxy quorum: signal: 9 (SIGKILL)"},
      {"draining", HandoverState::kDrainAuthorized, 2, false,
       "replacement worker exited during inference drain: signal: 9 (SIGKILL)"},
      {"passing the main pid", HandoverState::kDrainAuthorized, 0, true,
       "replacement worker exited before systemd handoff: signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start_replacement();
    gate_.streams = c.streams;
    barrier_fails_ = c.barrier_fails;
    set_state(c.state);
    const auto pid = context_.replacement_pid;
    {
      auto killing = later(300ms, [pid] { ::kill(static_cast<pid_t>(pid), SIGKILL); });
      run_old_side();
    }
    expect_rolled_back(c.reason);
    EXPECT_FALSE(stdfs::exists(record_path()));
    EXPECT_FALSE(stdfs::exists(handover_claim_path(runtime_)));
    EXPECT_FALSE(pid_exists(pid)) << "the replacement was left a zombie";
    root_.write("bin/gpu-zorvane-worker", std::string(kNewBuild));
    root_.write("bin/gpu-zorvane-worker.bak", std::string(kOldBuild));
  }
}

// An operator abort while streams drain: the old generation resumes; the replacement lives on
// (it leaves by itself once the abort is finalised) and is reaped when it exits.
TEST_F(OldSideTest, AnAbortDuringTheDrainResumesTheOldGeneration) {
  start_replacement();
  gate_.streams = 1;
  set_state(HandoverState::kDrainAuthorized);
  auto aborting = later(300ms, [this] { set_state(HandoverState::kAbortRequested); });
  run_old_side();
  expect_rolled_back("worker handover was aborted by the operator");
  auto record = parse_handover_record(record_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, HandoverState::kOldResumed);
  EXPECT_TRUE(pid_exists(context_.replacement_pid));
  EXPECT_FALSE(watch_->exit());

  ::kill(static_cast<pid_t>(context_.replacement_pid), SIGTERM);
  EXPECT_EQ(rt_.block_on(watch_->exited()), ReplacementExit("signal: 15 (SIGTERM)"));
  EXPECT_FALSE(pid_exists(context_.replacement_pid));
}

// An abort already stored when the drain is authorised, and an authorisation wait that runs out
// of time and starts again.
TEST_F(OldSideTest, TheDrainAuthorisationWaitRearmsAndSeesAnAbort) {
  options_.record_wait_timeout = 100ms;
  start_replacement();
  auto aborting = later(400ms, [this] { set_state(HandoverState::kAbortRequested); });
  run_old_side();
  expect_rolled_back("worker handover was aborted by the operator");
  EXPECT_EQ(parse_handover_record(record_path())->state, HandoverState::kOldResumed);
}

// A hand-over abandoned for a record failure while the replacement still runs: the replacement is
// stopped (SIGTERM, SIGKILL once the grace has passed) and reaped before the old generation's
// session comes back, so no second session runs under this node's identity.
TEST_F(OldSideTest, AnAbandonedHandoverStopsALiveReplacementFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string exit;
  };
  const std::vector<Case> cases = {
      {"leaves on SIGTERM", {"/bin/sleep", "600"}, "signal: 15 (SIGTERM)"},
      {"ignores SIGTERM", {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"},
       "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start_replacement(c.argv);
    std::this_thread::sleep_for(100ms);  // the shell has set its trap
    std::atomic<bool> alive_when_session_came_back{false};
    auto replacing = later(100ms, [this] {
      auto lock = HandoverStateLock::acquire(record_path());
      auto other = record_;
      other.generation = std::string(32, 'd');
      ASSERT_TRUE(write_handover_record(record_path(), other));
    });
    std::jthread session_watch([&] {
      while (handover_in_progress()) std::this_thread::sleep_for(1ms);
      alive_when_session_came_back = !watch_->exit().has_value();
    });
    run_old_side();
    session_watch.join();
    EXPECT_FALSE(alive_when_session_came_back);
    ASSERT_TRUE(watch_->exit());
    EXPECT_EQ(*watch_->exit(), ReplacementExit(c.exit));
    EXPECT_FALSE(pid_exists(context_.replacement_pid));
    expect_rolled_back("handover record was replaced by another generation");
    std::error_code ignored;
    stdfs::remove(record_path(), ignored);
    root_.write("bin/gpu-zorvane-worker", std::string(kNewBuild));
    root_.write("bin/gpu-zorvane-worker.bak", std::string(kOldBuild));
  }
}

// The finaliser: it waits for the replacement to be gone, moves the record to aborted, deletes it
// and reports the abort; a replacement that outlives the wait leaves the record for a repeat.
TEST_F(OldSideTest, TheFinaliserWaitsForTheReplacementThenCleansAndReports) {
  start_replacement();
  set_state(HandoverState::kAbortFinalized);
  auto ctx = test::module_context("node-7");
  FinalizeHandoverInput input{.ctx = ctx,
                              .generation = record_.generation,
                              .runtime_dir = runtime_,
                              .replacement_pid = context_.replacement_pid,
                              .replacement_start_ticks = watch_->start_ticks(),
                              .systemd_barrier_failures = 4,
                              .exit_timeout = 200ms,
                              .poll_step = 20ms};
  auto timed_out = rt_.block_on(finalize_handover_task(input));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is<HandoverError::Timeout>()) << timed_out.error().to_string();
  EXPECT_EQ(parse_handover_record(record_path())->state, HandoverState::kAbortFinalized);
  EXPECT_FALSE(ctx->events->try_receive());

  auto stopping = later(100ms, [this] { watch_->signal(SIGTERM); });
  input.exit_timeout = 5s;
  auto finalized = rt_.block_on(finalize_handover_task(input));
  ASSERT_TRUE(finalized) << finalized.error().to_string();
  EXPECT_FALSE(stdfs::exists(record_path()));
  auto message = ctx->events->try_receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, "worker:handover_complete");
  EXPECT_EQ(boost::json::serialize(message->payload),
            R"({"nodeId":"node-7","generation":")" + record_.generation +
                R"(","aborted":true,"systemdBarrierFailures":4})");

  // A repeat once the record is gone succeeds and reports again.
  ASSERT_TRUE(rt_.block_on(finalize_handover_task(input)));
  EXPECT_TRUE(ctx->events->try_receive());

  // Another generation's record is not cleaned.
  record_.generation = std::string(32, 'e');
  record_.state = HandoverState::kAbortFinalized;
  ASSERT_TRUE(write_handover_record(record_path(), record_));
  auto refused = rt_.block_on(finalize_handover_task(input));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "refusing to clean a handover record from another generation");
}

}  // namespace
}  // namespace zorv::handover
