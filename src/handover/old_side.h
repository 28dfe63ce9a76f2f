// The old generation's side of a hand-over, once the replacement runs: wait until the controller
// authorises the drain, close the relay gate, wait for the open streams to end, commit, pass the
// systemd main pid to the replacement and end the process. An operator abort before the commit
// resumes the old generation; a replacement that dies, or any other failure, abandons the
// hand-over and puts the old binary back. Also the finaliser of an aborted hand-over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/watch.h"
#include "core/module.h"
#include "handover/error.h"
#include "handover/record.h"
#include "handover/store.h"

namespace zorv::handover {

inline constexpr std::chrono::seconds kHandoverRecordWaitTimeout{300};
inline constexpr std::chrono::milliseconds kHandoverRecordPollStep{250};
inline constexpr std::chrono::milliseconds kDrainPollStep{100};
inline constexpr std::chrono::seconds kBarrierRetryPause{1};
inline constexpr std::chrono::seconds kReplacementStopGrace{10};
inline constexpr std::chrono::seconds kAbortedReplacementExitTimeout{300};

inline constexpr std::string_view kHandoverCompleteMessage = "worker:handover_complete";

// How the replacement ended ("exit status: 1", "signal: 9 (SIGKILL)"), or why it cannot be
// waited for.
using ReplacementExit = std::expected<std::string, std::string>;

// The one waiter of a replacement child for its whole life: it reaps the child when it exits (a
// zombie would keep its start ticks in /proc and pass for a live process) and keeps the outcome
// for every phase that races against it.
class ReplacementWatch {
 public:
  // Starts the reaper task on `ex`; it runs until the child has exited, whatever becomes of the
  // hand-over.
  static std::shared_ptr<ReplacementWatch> start(boost::asio::any_io_executor ex,
                                                 std::shared_ptr<ReplacementChild> child);

  // Completes once the child has exited (at once when it has).
  boost::asio::awaitable<ReplacementExit> exited();
  std::optional<ReplacementExit> exit() const;
  std::uint32_t pid() const { return child_->pid; }
  // Sends `signal` to the child unless it has been reaped (through its pidfd when there is one).
  void signal(int signal) const;

  // The start ticks read when the watch began (0 when they could not be read).
  std::uint64_t start_ticks() const { return start_ticks_; }
  const std::shared_ptr<ReplacementChild>& child() const { return child_; }
  // Called once by the reaper.
  void publish(ReplacementExit exit) { exit_.set(std::move(exit)); }

  explicit ReplacementWatch(std::shared_ptr<ReplacementChild> child);

 private:
  std::shared_ptr<ReplacementChild> child_;
  std::uint64_t start_ticks_ = 0;
  async::Watch<std::optional<ReplacementExit>> exit_{std::nullopt};
};

// The relay stream gate of the data gateway, which lies above this library.
struct RelayGateHooks {
  std::function<void()> stop_accepting;
  std::function<void()> resume_accepting;
  std::function<std::uint64_t()> active_count;
};

struct OldSideOptions {
  RelayGateHooks gate;
  // Ends the process after the main-pid transfer; async::exit_process by default.
  std::function<void(int)> exit;
  // notify_systemd_main_pid by default; runs on the blocking pool.
  std::function<HandoverResult<void>(std::uint32_t)> notify_main_pid;
  std::chrono::milliseconds record_wait_timeout = kHandoverRecordWaitTimeout;
  std::chrono::milliseconds record_poll_step = kHandoverRecordPollStep;
  std::chrono::milliseconds replacement_stop_grace = kReplacementStopGrace;
};

// What a bounded record wait waits for: the record must stay in `waiting` until it reaches
// `success` within `timeout`.
struct BoundedRecordWait {
  std::filesystem::path record_path;
  std::string generation;
  std::vector<HandoverState> waiting;
  HandoverState success = HandoverState::kDrainAuthorized;
  std::string operation;
  std::string remediation;
  std::chrono::milliseconds timeout = kHandoverRecordWaitTimeout;
  std::chrono::milliseconds poll_step = kHandoverRecordPollStep;
};

// The two waits of the old generation.
BoundedRecordWait drain_authorization_wait(const OldGenerationContext& context,
                                           const OldSideOptions& options);
BoundedRecordWait abort_watcher_wait(const OldGenerationContext& context,
                                     const OldSideOptions& options);

// Polls the record until it reaches the success state (success), leaves the waiting states
// (State, or OperatorAborted for an abort seen while waiting for the drain) or the time runs out
// (Timeout).
boost::asio::awaitable<HandoverResult<void>> bounded_record_wait(BoundedRecordWait wait);

// The orchestration; spawned once per hand-over. Its outcome is the process's exit, a resumed
// old generation or an abandoned hand-over.
boost::asio::awaitable<void> run_handover_old_side(OldGenerationContext context,
                                                   std::shared_ptr<ReplacementWatch> replacement,
                                                   OldSideOptions options);

// OperatorAborted resumes the old generation; any other error abandons the hand-over.
boost::asio::awaitable<void> settle_handover_failure(const OldGenerationContext& context,
                                                     std::shared_ptr<ReplacementWatch> replacement,
                                                     const OldSideOptions& options,
                                                     HandoverError error);
// Puts the backup back, records the rollback, stops a replacement that still runs (SIGTERM, then
// SIGKILL after the grace) and waits for it, then removes the record and the claim and gives the
// old generation its session back.
boost::asio::awaitable<void> abandon_failed_handover(const OldGenerationContext& context,
                                                     std::shared_ptr<ReplacementWatch> replacement,
                                                     const OldSideOptions& options,
                                                     std::string reason);
// Puts the backup back, records the rollback and moves the record to old_resumed; the session
// comes back once that write succeeded.
boost::asio::awaitable<void> resume_old_generation_after_abort(const OldGenerationContext& context);

// Queues worker:handover_complete {nodeId, generation, aborted (only when true),
// systemdBarrierFailures} without waiting.
void send_handover_complete(const ModuleContext& ctx, std::string node_id, std::string generation,
                            bool aborted, std::uint64_t systemd_barrier_failures);

struct FinalizeHandoverInput {
  ContextPtr ctx;
  std::string generation;
  std::filesystem::path runtime_dir;
  std::optional<std::uint32_t> replacement_pid;
  std::optional<std::uint64_t> replacement_start_ticks;
  std::uint64_t systemd_barrier_failures = 0;
  std::chrono::milliseconds exit_timeout = kAbortedReplacementExitTimeout;
  std::chrono::milliseconds poll_step = kHandoverRecordPollStep;
};

// The finaliser of an aborted hand-over: waits for the replacement to be gone, moves the record
// to aborted and deletes it, then reports worker:handover_complete with aborted true. Its result
// is for tests; the task logs a failure itself.
boost::asio::awaitable<HandoverResult<void>> finalize_handover_task(FinalizeHandoverInput input);

}  // namespace zorv::handover
