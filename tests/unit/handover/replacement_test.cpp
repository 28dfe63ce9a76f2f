/*
 * These tests drive the new process's side of a worker hand-over: claiming the record that the old
 * generation prepared, then waiting for the node lock. A helper process stands in for the old
 * generation, holding the lock and writing the record, while the test process itself acts as the
 * replacement. Data passes between the two through files under a temporary root: the lock file,
 * the record and the claim file. A claim needs the lock to be held elsewhere, and the startup
 * coroutine finishes the hand-over once that holder is gone. The hand-over flags are shared by the
 * whole process, so the fixture resets them around each test.
 */
#include "handover/replacement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "core/build_info.h"
#include "handover/store.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

namespace stdfs = std::filesystem;

const std::string kReplacementGeneration(32, '1');
const std::string kReplacementToken(64, '2');
constexpr std::uint16_t kReplacementPort = 8302;

class ReplacementStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_handover_flags_for_test(); }
  void TearDown() override { reset_handover_flags_for_test(); }

  stdfs::path lock_path() const { return root_.path() / "run/lock/gpu-zorvane-worker.lock"; }
  stdfs::path runtime() const { return root_.path() / "run/gpu-zorvane"; }

  // The old generation: holds the node lock and has prepared a record for this process's binary.
  std::unique_ptr<test::PeerProcess> old_generation(std::string digest) {
    // The constructor starts the peer, and its first line has the form "ready <pid>"; substr(6)
    // skips the six characters of "ready " to reach the pid. Reading that line here means the peer
    // has reported ready before a test tries to claim.
    auto peer = std::make_unique<test::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", test::support_script("handover_peer.py"), "node-lock",
        lock_path().string(), "--record", runtime().string(), "--generation",
        kReplacementGeneration, "--token", kReplacementToken, "--gateway-port",
        std::to_string(kReplacementPort), "--digest", digest});
    const std::string ready = peer->read_line();
    EXPECT_TRUE(ready.starts_with("ready ")) << ready;
    old_pid_ = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
    return peer;
  }

  // old_pid_ stays 0 until old_generation() has run, so a test that wants a matching record must
  // start the peer before it calls this.
  HandoverEnvironment environment() const {
    return {kReplacementGeneration, kReplacementToken, kReplacementPort, old_pid_};
  }

  test::TempDir root_;
  std::uint32_t old_pid_ = 0;
};

// No peer runs here, so acquire_node_lock() succeeds, and that success is itself the reason for
// the refusal: a replacement must find the lock taken.
TEST_F(ReplacementStartupTest, ClaimNeedsAnotherLiveLockHolder) {
  auto claimed =
      claim_handover(lock_path(), environment(), acquire_node_lock(lock_path()), runtime());
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().to_string(),
            fmt::format("cannot acquire the gpu-zorvane-worker node lock at {}: handover "
                        "replacement started without a live lock holder",
                        lock_path().string()));
  EXPECT_EQ(claimed.error().exit_code(), 1);
  // The lock taken by the attempt went with it.
  EXPECT_TRUE(acquire_node_lock(lock_path()));

  // Any other failure of the attempt stands as it is.
  auto other = claim_handover(
      lock_path(), environment(),
      std::unexpected(StartupError::NodeLockUnavailable{lock_path(), fs::Error::invalid_data("x")}),
      runtime());
  EXPECT_EQ(other.error().to_string(),
            fmt::format("cannot acquire the gpu-zorvane-worker node lock at {}: x",
                        lock_path().string()));
}

TEST_F(ReplacementStartupTest, ClaimThenTakeOverOnceTheOldGenerationExits) {
  // The record authorises one binary by its digest, so the peer is given the digest of the program
  // that is running this test.
  auto info = build_info();
  ASSERT_TRUE(info);
  auto peer = old_generation(info->artifact_sha256);
  test::ScopedEnv runtime_dir("ZORV_RUNTIME_DIR", runtime().string());
  test::ScopedEnv generation("ZORV_HANDOVER_GENERATION", kReplacementGeneration);
  test::ScopedEnv token("ZORV_HANDOVER_TOKEN", kReplacementToken);
  test::ScopedEnv port("ZORV_HANDOVER_GATEWAY_PORT", std::to_string(kReplacementPort));
  test::ScopedEnv pid("ZORV_HANDOVER_OLD_PID", std::to_string(old_pid_));
  // Both variables are removed so that a test run started by systemd does not look like a service
  // start or notify the real manager.
  test::ScopedEnv socket("NOTIFY_SOCKET", std::nullopt);
  test::ScopedEnv invocation("INVOCATION_ID", std::nullopt);

  auto claimed =
      claim_handover(lock_path(), environment(), acquire_node_lock(lock_path()), runtime());
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  // A successful claim returns a lock object that is not yet held; the startup coroutine below
  // fills in this same object.
  EXPECT_FALSE(claimed->held());
  auto record = parse_handover_record(handover_record_path(runtime()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, HandoverState::kClaimed);
  EXPECT_EQ(record->replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(test::read_file(handover_claim_path(runtime())), fmt::format("{}\n", ::getpid()));
  EXPECT_EQ(active_handover_generation(), kReplacementGeneration);

  async::Runtime rt(2);
  std::atomic<int> exit_code{-1};
  auto startup =
      async::spawn(rt.executor(),
                   handover_replacement_startup(lock_path(), *claimed,
                                                {.exit = [&](int code) { exit_code = code; }}),
                   "replacement");
  // The old generation still holds the lock: the record stays claimed.
  EXPECT_FALSE(handover_completed());
  // Closing its input makes the peer exit, which frees the lock that the startup is waiting for.
  peer->close_stdin();
  EXPECT_EQ(peer->wait(), 0);
  rt.block_on(startup.join());

  // Still the initial -1: the exit hook was not called on the way to a completed hand-over.
  EXPECT_EQ(exit_code, -1);
  EXPECT_TRUE(claimed->held());
  EXPECT_TRUE(handover_completed());
  EXPECT_FALSE(active_handover_generation());
  record = parse_handover_record(handover_record_path(runtime()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, HandoverState::kComplete);
  // Completing the record also clears its token and expiry, so the finished record no longer
  // carries the secret that authorised the claim.
  EXPECT_EQ(record->token, "");
  EXPECT_EQ(record->expires_at_ms, 0);
  EXPECT_FALSE(stdfs::exists(handover_claim_path(runtime())));
  // The node lock is now this process's: it names this pid.
  EXPECT_EQ(test::read_file(lock_path()), fmt::format("{}\n", ::getpid()));
}

TEST_F(ReplacementStartupTest, ClaimRefusalsCarryTheHandoverText) {
  auto peer = old_generation(std::string(64, 'f'));  // another binary's digest
  auto refused =
      claim_handover(lock_path(), environment(), acquire_node_lock(lock_path()), runtime());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("cannot acquire the gpu-zorvane-worker node lock at {}: handover "
                        "authorization does not match the live lock holder and replacement",
                        lock_path().string()));
  EXPECT_EQ(refused.error().exit_code(), 1);
  // The refusal comes before a claim file is left behind.
  EXPECT_FALSE(stdfs::exists(handover_claim_path(runtime())));
}

TEST_F(ReplacementStartupTest, AnUnusableNodeLockEndsTheProcessWith70) {
  // A directory cannot be opened for writing as a file, so the lock attempt fails for a reason
  // other than another holder, and waiting would not help.
  stdfs::create_directories(lock_path());  // a directory where the lock file belongs
  test::LogCapture logs;
  async::Runtime rt(2);
  std::atomic<int> exit_code{-1};
  auto lock = NodeLock::empty(lock_path());
  rt.block_on(handover_replacement_startup(lock_path(), lock,
                                           {.exit = [&](int code) { exit_code = code; }}));
  // The hook only stores the code and returns, so the coroutine runs to its end and the state
  // after the failure can be checked.
  EXPECT_EQ(exit_code, 70);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(logs.count("replacement could not acquire the node lock after old generation exit",
                       "gpu_zorvane_worker"),
            1u);
  EXPECT_FALSE(handover_completed());
}

}  // namespace
}  // namespace zorv::handover
