/*
 * Brings a replacement worker from start-up to ownership of the node lock in two stages.
 * claim_handover turns a refused lock attempt into a claimed hand-over record and a lock without a
 * descriptor; handover_replacement_startup then waits for the real lock, tells systemd and
 * completes the record, in that order. The first stage reports failures to its caller as
 * StartupError, while the second only logs them, and exits the process just when the lock attempt
 * fails for a reason other than being held.
 */
#include "handover/replacement.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "core/build_info.h"
#include "handover/store.h"
#include "handover/systemd.h"

namespace zorv::handover {
namespace {

constexpr std::string_view kReplacementTarget = "gpu_zorvane_worker";

// Presents a failed claim as a node-lock error. The error code comes from the hand-over error's
// source; without a source, or with one that has no code set, it is invalid_argument, and the full
// text is kept either way.
StartupError lock_unavailable(const std::filesystem::path& lock_path, const HandoverError& error) {
  std::error_code code = std::make_error_code(std::errc::invalid_argument);
  if (const auto* source = error.source(); source != nullptr && source->code) code = source->code;
  return StartupError::NodeLockUnavailable{lock_path, fs::Error{code, error.to_string()}};
}

}  // namespace

std::expected<NodeLock, StartupError> claim_handover(const std::filesystem::path& lock_path,
                                                     const HandoverEnvironment& environment,
                                                     std::expected<NodeLock, StartupError> attempt,
                                                     const std::filesystem::path& runtime_dir) {
  if (attempt) {
    // Nobody held the lock: there is no old generation to take over from. The lock goes with the
    // attempt.
    return std::unexpected(StartupError::NodeLockUnavailable{
        lock_path,
        fs::Error::invalid_data("handover replacement started without a live lock holder")});
  }
  // Only a held lock points to a live old generation; other errors go back unchanged and the
  // record stays unclaimed.
  if (!attempt.error().is<StartupError::NodeLockHeld>()) {
    return std::unexpected(std::move(attempt.error()));
  }
  auto info = build_info();
  if (!info) return std::unexpected(StartupError::Io{std::move(info.error())});
  const auto now = static_cast<std::int64_t>(time::unix_ms());
  if (auto claimed = claim_handover_record(runtime_dir, environment, info->artifact_sha256, now);
      !claimed) {
    return std::unexpected(lock_unavailable(lock_path, claimed.error()));
  }
  return NodeLock::empty(lock_path);
}

boost::asio::awaitable<void> handover_replacement_startup(std::filesystem::path lock_path,
                                                          NodeLock lock,
                                                          ReplacementStartupHooks hooks) {
  if (!hooks.exit) hooks.exit = [](int code) { async::exit_process(code); };
  for (;;) {
    // Opening and locking a file: off the runtime threads.
    auto attempting = async::blocking([lock_path] { return acquire_node_lock(lock_path); });
    auto attempt = co_await std::move(attempting);
    if (attempt) {
      lock.adopt(*attempt);
      break;
    }
    // The expected case while the old generation winds down, retried without a limit. A lock freed
    // 250 ms after the first try is taken on the fourth, at about 300 ms.
    if (attempt.error().is<StartupError::NodeLockHeld>()) {
      co_await time::sleep_for(kNodeLockPollInterval);
      continue;
    }
    log::error(kReplacementTarget,
               "replacement could not acquire the node lock after old generation exit",
               {{"error", attempt.error().to_string()}});
    // An injected hook may return, so the coroutine must end itself here, before systemd or the
    // record is touched.
    hooks.exit(kNodeLockLostExitCode);
    co_return;
  }

  // Waits up to 5 s for systemd's acknowledgement.
  auto notifying = async::blocking(
      [] { return notify_systemd_main_pid(static_cast<std::uint32_t>(::getpid())); });
  // Not fatal: the lock is already held, so the record is still completed.
  if (auto notified = co_await std::move(notifying); !notified) {
    log::error(kReplacementTarget,
               "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", notified.error().to_string()}});
  }
  auto completing =
      async::blocking([] { return load_replacement_handover(HandoverState::kComplete); });
  if (auto completed = co_await std::move(completing); !completed) {
    log::error(kReplacementTarget,
               "replacement owns the node lock but could not complete its handover record",
               {{"error", completed.error().to_string()}});
    // The process keeps running with the lock, but the hand-over is not marked completed.
    co_return;
  }
  set_handover_completed();
}

}  // namespace zorv::handover
