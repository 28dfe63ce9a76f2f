/*
 * Runs the old generation's part of a worker hand-over, from waiting for permission to drain until
 * systemd's main pid has been passed on. Control moves through three phases, and in each one the
 * replacement's exit is raced against the phase's own work. The record on disk carries the
 * requests and the progress, while a ReplacementWatch shares the child's exit between its reaper
 * and whoever waits for it. Failures either resume the old generation after an operator abort or
 * abandon the hand-over, which also stops the replacement. A separate task finalizes an abort once
 * the replacement process is gone.
 */
#include "handover/old_side.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstring>
#include <variant>

#include "common/async/child.h"
#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "core/event_queue.h"
#include "handover/environment.h"
#include "handover/process_identity.h"
#include "handover/systemd.h"
#include "handover/update_marker.h"

namespace zorv::handover {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::string_view kOldSideTarget = "gpu_zorvane_worker::handover";
constexpr std::chrono::milliseconds kReaperPollStep{100};

// Expects the si_code and si_status of a finished child. CLD_EXITED with 1 gives "exit status: 1";
// a kill by signal 9 gives "signal: 9 (SIGKILL)". A number without an abbreviation is shown alone.
std::string wait_status_text(int code, int status) {
  if (code == CLD_EXITED) return fmt::format("exit status: {}", status);
  const char* abbrev = ::sigabbrev_np(status);
  std::string out =
      abbrev ? fmt::format("signal: {} (SIG{})", status, abbrev) : fmt::format("signal: {}", status);
  if (code == CLD_DUMPED) out += " (core dumped)";
  return out;
}

// Reaps the child if it has exited: its status text, none while it runs, or the wait's error.
std::optional<ReplacementExit> try_reap(const ReplacementChild& child) {
  // Must start zeroed: with WNOHANG, waitid also returns 0 when the child is still running, and
  // only an si_pid of 0 tells that case apart.
  siginfo_t info{};
  int rc = 0;
  do {
    rc = child.pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info,
                                WEXITED | WNOHANG)
                     : ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ReplacementExit(std::unexpect, std::strerror(errno));
  if (info.si_pid == 0) return std::nullopt;
  return wait_status_text(info.si_code, info.si_status);
}

// Waits for the child's pidfd to become readable (it has exited), else polls; then reaps it.
asio::awaitable<void> reap_replacement(std::shared_ptr<ReplacementWatch> watch) {
  const auto& child = *watch->child();
  if (child.pidfd) {
    // The stream descriptor closes what it owns when it is destroyed, so it gets a duplicate; the
    // child's own pidfd stays open for the reap and for later signals.
    const int dup = ::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, dup);
      auto waiting = readable.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      // A cancelled wait ends the reaper without publishing an exit. After any other result the
      // loop below tries to reap, and polls if the child is still there.
      if (ec == asio::error::operation_aborted) co_return;
    }
  }
  for (;;) {
    // The child has exited (or cannot be watched by its pidfd): a reap never blocks here.
    if (auto exit = try_reap(child)) {
      // The only trace of how it ended once it is reaped, whatever phase noticed it.
      std::string status = "cannot wait: ";
      if (exit->has_value()) {
        status = **exit;
      } else {
        status += exit->error();
      }
      log::info(kOldSideTarget, "replacement worker exited",
                {{"pid", static_cast<std::int64_t>(child.pid)}, {"status", status}});
      watch->publish(std::move(*exit));
      // The loop must end here, because a reaped child cannot be waited for a second time.
      co_return;
    }
    co_await time::sleep_for(kReaperPollStep);
  }
}

// A record wait's outcome as a racer (std::expected<void, HandoverError> itself trips libstdc++
// 12's constraint recursion inside the race's tuple).
struct Waited {
  HandoverResult<void> result;
};

asio::awaitable<Waited> waited(asio::awaitable<HandoverResult<void>> op) {
  // Not `Waited{co_await ...}`: GCC 12 frees the result's members inside that aggregate twice.
  auto result = co_await std::move(op);
  co_return Waited{std::move(result)};
}

// A wait on the record that may block on the state lock or the disk.
template <class F>
auto off_runtime(F fn) {
  // The callables passed in hold their data by value, so they do not depend on references into the
  // coroutine that started them.
  return async::blocking(std::move(fn));
}

// Races `a` against `b` (both on this task's strand); the loser is cancelled and waited for.
template <class A, class B>
asio::awaitable<std::variant<A, B>> race(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one cancels the other child as soon as one finishes, yet the group completes only
  // when both have ended. Nothing started by a losing racer is therefore still running when this
  // returns.
  auto group = asio::experimental::make_parallel_group(async::co_spawn_child(ex, std::move(a)),
                                                       async::co_spawn_child(ex, std::move(b)));
  auto racing = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, a_error, a_value, b_error, b_value] = co_await std::move(racing);
  // order[0] is the index of the racer that finished first. Only its value or exception is passed
  // on; whatever the loser produced is dropped, so callers must be able to find a lost result
  // again.
  if (order[0] == 0) {
    if (a_error) std::rethrow_exception(a_error);
    co_return std::variant<A, B>(std::in_place_index<0>, std::move(a_value));
  }
  if (b_error) std::rethrow_exception(b_error);
  co_return std::variant<A, B>(std::in_place_index<1>, std::move(b_value));
}

// Returns a value only because a race needs one for its variant, which cannot hold void; the value
// itself has no meaning.
asio::awaitable<bool> paused(std::chrono::milliseconds d) {
  co_await time::sleep_for(d);
  co_return true;
}

HandoverResult<void> fail_state(std::string text) {
  return std::unexpected(HandoverError::State{std::move(text)});
}

// Under the state lock: +1 barrier failure for this old generation's record.
HandoverResult<void> record_barrier_failure(const OldGenerationContext& context) {
  // The lock is held until the function returns, so the read, the increment and the write form one
  // step for everyone else who takes it.
  auto lock = HandoverStateLock::acquire(context.record_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = parse_handover_record(context.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // The generation and the pid must both match, so that a record belonging to another hand-over or
  // another old process is never counted up.
  if (record->generation != context.generation ||
      record->old_pid != static_cast<std::uint32_t>(::getpid())) {
    return fail_state("cannot record a barrier failure for another handover");
  }
  // The counter stays at its maximum instead of wrapping to 0, which would read as no failures.
  if (record->systemd_barrier_failures != UINT64_MAX) ++record->systemd_barrier_failures;
  return write_handover_record(context.record_path, *record);
}

// SIGTERM, then SIGKILL after the grace; returns once the reaper has collected the child.
asio::awaitable<void> stop_live_replacement(std::shared_ptr<ReplacementWatch> replacement,
                                            std::chrono::milliseconds grace) {
  if (replacement->exit()) co_return;
  // The start ticks tell this child from a later process with the same pid. An exit already
  // published, or a pid that now belongs to something else, means there is nothing to stop.
  const auto ticks = replacement->start_ticks();
  auto matching = off_runtime([pid = replacement->pid(), ticks] {
    // Unreaped, the child keeps its pid: without its start ticks it still counts as alive.
    return ticks == 0 || process_identity_matches(pid, ticks);
  });
  if (!co_await std::move(matching)) co_return;
  log::warn(kOldSideTarget, "stopping the replacement worker of the abandoned handover",
            {{"pid", static_cast<std::int64_t>(replacement->pid())}});
  replacement->signal(SIGTERM);
  auto waiting = async::with_timeout(replacement->exited(), grace);
  // A true result means the exit arrived within the grace. Otherwise SIGKILL follows, which a
  // process cannot catch or ignore, and the last wait has no limit of its own.
  if (co_await std::move(waiting)) co_return;
  log::warn(kOldSideTarget, "replacement worker ignored SIGTERM; killing it",
            {{"pid", static_cast<std::int64_t>(replacement->pid())}});
  replacement->signal(SIGKILL);
  co_await replacement->exited();
}

// The gate's callbacks are optional; an unset one is skipped.
void reopen_gate(const OldSideOptions& options) {
  if (options.gate.resume_accepting) options.gate.resume_accepting();
}

std::uint64_t active_streams(const OldSideOptions& options) {
  // Without a counter the gate counts as empty, so the drain moves on to committing in its first
  // pass.
  return options.gate.active_count ? options.gate.active_count() : 0;
}

asio::awaitable<HandoverResult<void>> transition_off_runtime(const OldGenerationContext& context,
                                                             HandoverState next,
                                                             std::uint64_t count) {
  auto moving = off_runtime(
      [context, next, count] { return transition_handover_if_owned(context, next, count); });
  co_return co_await std::move(moving);
}

// What a phase reports when the replacement's exit ends it, or when watching it failed.
std::string replacement_exit_reason(const ReplacementExit& exit, std::string_view exited,
                                    std::string_view unwatched) {
  // With an exit of "exit status: 1" the phase's first prefix gives "replacement worker exited
  // before proxy quorum: exit status: 1"; the second prefix goes before the error text of a failed
  // wait.
  return exit ? std::string(exited) + *exit : std::string(unwatched) + exit.error();
}

// kPhase2 and kPhase3 let the next phase start. kDone means the failure or abort has already been
// dealt with, so the caller only returns.
enum class Outcome { kPhase2, kPhase3, kDone };

// Phase 1: until the controller authorises the drain, without limit.
asio::awaitable<Outcome> wait_for_drain_authorization(const OldGenerationContext& context,
                                                      std::shared_ptr<ReplacementWatch> replacement,
                                                      const OldSideOptions& options) {
  for (;;) {
    // Each pass builds a new wait with a full timeout. A timeout is therefore only a periodic
    // warning in this phase, while the exit of the replacement is noticed at once.
    auto racing = race(replacement->exited(),
                       waited(bounded_record_wait(drain_authorization_wait(context, options))));
    auto first = co_await std::move(racing);
    if (first.index() == 0) {
      const auto& exit = std::get<0>(first);
      std::string text = replacement_exit_reason(
          exit, "replacement worker exited before proxy quorum: ",
          "cannot wait for replacement worker: ");
      HandoverError error = HandoverError::State{std::move(text)};
      // The gate has not been closed yet in this phase, so unlike the later phases there is
      // nothing to reopen before settling.
      co_await settle_handover_failure(context, replacement, options, std::move(error));
      co_return Outcome::kDone;
    }
    auto& authorized = std::get<1>(first).result;
    if (authorized) co_return Outcome::kPhase2;
    if (authorized.error().is<HandoverError::Timeout>()) {
      log::warn(kOldSideTarget, "proxy quorum is still pending; keeping both worker gateways active",
                {{"error", authorized.error().to_string()}, {"generation", context.generation}});
      continue;
    }
    co_await settle_handover_failure(context, replacement, options, std::move(authorized.error()));
    co_return Outcome::kDone;
  }
}

// The abort watcher's latest result; nothing while it waits.
using WatcherSlot = async::Watch<std::optional<Waited>>;

// The result goes through the slot instead of the task's return value, so the drain loop can wait
// for it beside its other events and a rearmed watcher can reuse the same slot.
async::TaskHandle arm_abort_watcher(asio::any_io_executor ex, BoundedRecordWait wait,
                                    std::shared_ptr<WatcherSlot> slot) {
  auto watching = [](BoundedRecordWait wait,
                     std::shared_ptr<WatcherSlot> slot) -> asio::awaitable<void> {
    auto watched = co_await bounded_record_wait(std::move(wait));
    slot->set(Waited{std::move(watched)});
  };
  return async::spawn(std::move(ex), watching(std::move(wait), std::move(slot)),
                      "handover-abort-watcher");
}

// Aborts the watcher task when the drain loop is left.
struct WatcherGuard {
  // Holds the watcher armed last. A rearm replaces the handle only after the earlier watcher has
  // put its result in the slot.
  async::TaskHandle task;
  ~WatcherGuard() { task.abort(); }
};

// Phase 2: the gate closed, until the streams have ended.
asio::awaitable<Outcome> drain_streams(const OldGenerationContext& context,
                                       std::shared_ptr<ReplacementWatch> replacement,
                                       const OldSideOptions& options) {
  // The gate closes before the first count is taken, so new streams do not keep the drain from
  // reaching zero. Every way out that keeps the old generation must open it again.
  if (options.gate.stop_accepting) options.gate.stop_accepting();
  // The count last put in the record. The loop rewrites the record only when the live count
  // differs: going from 3 to 2 causes one write, and staying at 2 causes none.
  std::uint64_t written = active_streams(options);
  if (auto moved = co_await transition_off_runtime(context, HandoverState::kDraining, written);
      !moved) {
    reopen_gate(options);
    co_await settle_handover_failure(context, replacement, options, std::move(moved.error()));
    co_return Outcome::kDone;
  }

  const auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<WatcherSlot>(std::nullopt);
  // Taken before the watcher starts, so even a result it delivers immediately counts as a change.
  std::uint64_t seen = slot->version();
  WatcherGuard watcher{arm_abort_watcher(ex, abort_watcher_wait(context, options), slot)};
  for (;;) {
    const std::uint64_t count = active_streams(options);
    if (count != written) {
      if (auto moved = co_await transition_off_runtime(context, HandoverState::kDraining, count);
          !moved) {
        reopen_gate(options);
        co_await settle_handover_failure(context, replacement, options, std::move(moved.error()));
        co_return Outcome::kDone;
      }
      written = count;
    }
    if (count == 0) {
      // The state moves to committing before the main pid is touched. From then on the record
      // waits answer that the hand-over can no longer be aborted. Leaving the function also aborts
      // the watcher through its guard.
      if (auto moved = co_await transition_off_runtime(context, HandoverState::kCommitting, 0);
          !moved) {
        reopen_gate(options);
        co_await settle_handover_failure(context, replacement, options, std::move(moved.error()));
        co_return Outcome::kDone;
      }
      co_return Outcome::kPhase3;
    }

    // Three things can end this wait: the replacement's exit, a result from the watcher, or the
    // pause after which the streams are counted again. The version in seen advances only when a
    // result is taken, so one that arrives while the pause wins is found in the next pass.
    auto racing = race(replacement->exited(), race(slot->changed(seen), paused(kDrainPollStep)));
    auto first = co_await std::move(racing);
    if (first.index() == 0) {
      // The gate opens before the abandonment starts, because that may take as long as the
      // replacement's stop grace and the old gateway can serve meanwhile.
      reopen_gate(options);
      const auto& exit = std::get<0>(first);
      // Built before the co_await: GCC 12 destroys a conditional's temporaries in a co_await
      // argument twice.
      std::string reason = replacement_exit_reason(
          exit, "replacement worker exited during inference drain: ",
          "cannot monitor replacement worker during inference drain: ");
      co_await abandon_failed_handover(context, replacement, options, std::move(reason));
      co_return Outcome::kDone;
    }
    auto& inner = std::get<1>(first);
    if (inner.index() == 1) continue;  // the pause elapsed
    seen = slot->version();
    auto watched = std::move(std::get<0>(inner)->result);
    // Success of this wait means that an abort request was found in the record, so the good result
    // is the one that ends the drain and resumes the old generation.
    if (watched) {
      reopen_gate(options);
      co_await resume_old_generation_after_abort(context);
      co_return Outcome::kDone;
    }
    if (watched.error().is<HandoverError::Timeout>()) {
      log::warn(kOldSideTarget, "old gateway is still draining; rearming the bounded abort watcher",
                {{"error", watched.error().to_string()}, {"generation", context.generation}});
      // The timeout ended only that one watcher, not the drain. The new one starts with a full
      // timeout and reports through the same slot.
      watcher.task = arm_abort_watcher(ex, abort_watcher_wait(context, options), slot);
      continue;
    }
    reopen_gate(options);
    co_await settle_handover_failure(context, replacement, options, std::move(watched.error()));
    co_return Outcome::kDone;
  }
}

// Phase 3: the main pid to the replacement, retried every second while it lives.
asio::awaitable<void> transfer_main_pid(const OldGenerationContext& context,
                                        std::shared_ptr<ReplacementWatch> replacement,
                                        const OldSideOptions& options) {
  // The gate stays closed through the retries and opens again only if the replacement exits. The
  // number of attempts has no limit.
  for (;;) {
    // A callback in the options takes the place of the systemd call.
    auto notifying = off_runtime([notify = options.notify_main_pid, pid = replacement->pid()] {
      return notify ? notify(pid) : notify_systemd_main_pid(pid);
    });
    auto notified = co_await std::move(notifying);
    if (notified) {
      log::info(kOldSideTarget, "systemd main pid passed to the replacement; exiting",
                {{"generation", context.generation},
                 {"replacement_pid", static_cast<std::int64_t>(replacement->pid())}});
      // A callback for the exit may return, so the coroutine ends right after it and does not go
      // on to count a failure.
      if (options.exit) {
        options.exit(0);
        co_return;
      }
      async::exit_process(0);
    }
    // The result is dropped on purpose: a record that cannot be updated must not stop the next
    // attempt.
    auto counting = off_runtime([context] { return record_barrier_failure(context); });
    (void)co_await std::move(counting);
    log::error(kOldSideTarget, "could not transfer systemd MainPID; keeping both generations alive",
               {{"error", notified.error().to_string()},
                {"replacement_pid", static_cast<std::int64_t>(replacement->pid())}});

    auto racing = race(replacement->exited(), paused(kBarrierRetryPause));
    auto first = co_await std::move(racing);
    if (first.index() == 0) {
      reopen_gate(options);
      const auto& exit = std::get<0>(first);
      std::string reason = replacement_exit_reason(
          exit, "replacement worker exited before systemd handoff: ",
          "cannot monitor replacement worker before systemd handoff: ");
      co_await abandon_failed_handover(context, replacement, options, std::move(reason));
      co_return;
    }
  }
}

}  // namespace

// The start ticks are read through child_, so child_ must be declared before start_ticks_ in the
// class. Ticks that cannot be read become 0, which stop_live_replacement treats as unknown.
ReplacementWatch::ReplacementWatch(std::shared_ptr<ReplacementChild> child)
    : child_(std::move(child)),
      start_ticks_(start_ticks_of_pid(child_->pid).value_or(0)) {}

std::shared_ptr<ReplacementWatch> ReplacementWatch::start(asio::any_io_executor ex,
                                                          std::shared_ptr<ReplacementChild> child) {
  auto watch = std::make_shared<ReplacementWatch>(std::move(child));
  // The reaper holds its own reference to the watch, so the child is still reaped when the caller
  // lets go of the returned pointer.
  async::spawn(async::unstranded(std::move(ex)), reap_replacement(watch), "replacement-reaper");
  return watch;
}

asio::awaitable<ReplacementExit> ReplacementWatch::exited() {
  for (;;) {
    // The version is read before the value. An exit published between the two reads then differs
    // from this version and ends the wait below instead of being missed.
    const auto version = exit_.version();
    if (auto exit = exit_.get()) co_return std::move(*exit);
    co_await exit_.changed(version);
  }
}

std::optional<ReplacementExit> ReplacementWatch::exit() const { return exit_.get(); }

void ReplacementWatch::signal(int signal) const {
  // Once the child is reaped its pid may belong to another process, so a known exit suppresses the
  // signal. The pidfd is preferred because it refers to the process itself and not to a number
  // that can be reused.
  if (exit()) return;
  if (child_->pidfd) {
    (void)::syscall(SYS_pidfd_send_signal, child_->pidfd.get(), signal, nullptr, 0);
  } else {
    (void)::kill(static_cast<pid_t>(child_->pid), signal);
  }
}

// The three waiting states are those in which the drain is not yet authorised. Any state outside
// them and the success state ends the wait with an error.
BoundedRecordWait drain_authorization_wait(const OldGenerationContext& context,
                                           const OldSideOptions& options) {
  return BoundedRecordWait{
      .record_path = context.record_path,
      .generation = context.generation,
      .waiting = {HandoverState::kPrepared, HandoverState::kClaimed,
                  HandoverState::kReplacementReady},
      .success = HandoverState::kDrainAuthorized,
      .operation = "controller authorization to drain the old gateway",
      .remediation = "keep both gateways active, inspect proxy quorum, then retry or abort from "
                     "the controller",
      .timeout = options.record_wait_timeout,
      .poll_step = options.record_poll_step};
}

// The waiting states cover phase 2, including the draining state that the loop itself keeps
// writing, so its own progress updates do not end the watch.
BoundedRecordWait abort_watcher_wait(const OldGenerationContext& context,
                                     const OldSideOptions& options) {
  return BoundedRecordWait{
      .record_path = context.record_path,
      .generation = context.generation,
      .waiting = {HandoverState::kDrainAuthorized, HandoverState::kDraining},
      .success = HandoverState::kAbortRequested,
      .operation = "an operator abort request while the old gateway drains",
      .remediation =
          "inspect active inference streams and retry or finalize the handover from the controller",
      .timeout = options.record_wait_timeout,
      .poll_step = options.record_poll_step};
}

asio::awaitable<HandoverResult<void>> bounded_record_wait(BoundedRecordWait wait) {
  const auto deadline = time::Clock::now() + wait.timeout;
  for (;;) {
    // The record is read before the deadline is looked at, so a state reached just in time still
    // counts, and even a timeout of zero gets one read.
    auto reading = read_handover_record(wait.record_path);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Checked before the state, because the state of another generation's record says nothing
    // about this hand-over.
    if (record->generation != wait.generation) {
      co_return fail_state("handover record was replaced by another generation");
    }
    const auto state = record->state;
    if (std::find(wait.waiting.begin(), wait.waiting.end(), state) != wait.waiting.end()) {
      const auto now = time::Clock::now();
      if (now >= deadline) {
        co_return std::unexpected(HandoverError::Timeout{
            .operation = wait.operation,
            .generation = wait.generation,
            .timeout = wait.timeout,
            .last_state = state,
            .remediation = wait.remediation});
      }
      // A step below 1 ms is raised to it, so a zero step does not spin. The sleep is also cut to
      // the time left: with a 100 ms step and 40 ms to go it sleeps 40 ms, then reads once more
      // before timing out.
      const auto step = std::max<time::Clock::duration>(wait.poll_step, std::chrono::milliseconds(1));
      co_await time::sleep_for(std::min<time::Clock::duration>(step, deadline - now));
      continue;
    }
    if (state == wait.success) co_return HandoverResult<void>{};
    const auto name = std::string(handover_state_name(state));
    // The success state tells the two kinds of wait apart. An abort request is an error for the
    // drain authorization, with its own type so that settle_handover_failure can resume instead of
    // abandon, while for the watcher it is the success handled above.
    if (wait.success == HandoverState::kDrainAuthorized) {
      if (state == HandoverState::kAbortRequested) {
        co_return std::unexpected(HandoverError::OperatorAborted{});
      }
      co_return fail_state("handover state " + name + " cannot wait for drain authorization");
    }
    if (state == HandoverState::kCommitting || state == HandoverState::kComplete) {
      co_return fail_state("worker handover can no longer be aborted");
    }
    co_return fail_state("handover state " + name + " cannot wait for an abort request");
  }
}

// The arguments are taken by value and live in this coroutine's frame. The phases get references
// to them, which stay valid because each phase is awaited before this function ends.
asio::awaitable<void> run_handover_old_side(OldGenerationContext context,
                                            std::shared_ptr<ReplacementWatch> replacement,
                                            OldSideOptions options) {
  auto authorizing = wait_for_drain_authorization(context, replacement, options);
  if (co_await std::move(authorizing) != Outcome::kPhase2) co_return;
  auto draining = drain_streams(context, replacement, options);
  if (co_await std::move(draining) != Outcome::kPhase3) co_return;
  auto transferring = transfer_main_pid(context, replacement, options);
  co_await std::move(transferring);
}

asio::awaitable<void> settle_handover_failure(const OldGenerationContext& context,
                                              std::shared_ptr<ReplacementWatch> replacement,
                                              const OldSideOptions& options, HandoverError error) {
  // An operator abort leaves the replacement process and the record in place. Every other error
  // takes the path that stops the replacement and removes the record.
  if (error.is<HandoverError::OperatorAborted>()) {
    co_await resume_old_generation_after_abort(context);
    co_return;
  }
  co_await abandon_failed_handover(context, std::move(replacement), options, error.to_string());
}

asio::awaitable<void> abandon_failed_handover(const OldGenerationContext& context,
                                              std::shared_ptr<ReplacementWatch> replacement,
                                              const OldSideOptions& options, std::string reason) {
  log::error(kOldSideTarget, "replacement failed; abandoning worker handover", {{"reason", reason}});
  // The backup is restored and the marker written before the replacement is stopped, and the
  // record goes last. A failed restore or removal is logged and does not hold up the steps after
  // it.
  auto restoring = off_runtime([executable = context.executable, marker = context.marker_path,
                                reason] {
    if (auto restored = restore_update_backup(executable, marker); !restored) {
      log::error(kOldSideTarget, "cannot restore worker backup after failed handover",
                 {{"error", restored.error()}});
    }
    persist_rollback_marker(marker, reason);
  });
  co_await std::move(restoring);
  // A replacement left running would keep a second controller session and gateway under this
  // node's identity once the old generation's session is back.
  if (replacement) co_await stop_live_replacement(replacement, options.replacement_stop_grace);
  auto removing = off_runtime([context] { return remove_aborted_handover_record(context); });
  if (auto removed = co_await std::move(removing); !removed) {
    log::error(kOldSideTarget, "cannot remove the abandoned handover record",
               {{"error", removed.error().to_string()}});
  }
}

asio::awaitable<void> resume_old_generation_after_abort(const OldGenerationContext& context) {
  auto resuming = off_runtime([context]() -> HandoverResult<void> {
    const std::string reason = HandoverError(HandoverError::OperatorAborted{}).to_string();
    if (auto restored = restore_update_backup(context.executable, context.marker_path);
        !restored) {
      log::error(kOldSideTarget, "cannot restore worker backup after handover abort",
                 {{"error", restored.error()}});
    }
    persist_rollback_marker(context.marker_path, reason);
    // Only this transition decides whether the resumption succeeded. A failed restore is just
    // logged, and the rollback marker is written either way.
    return transition_handover_if_owned(context, HandoverState::kOldResumed, 0);
  });
  auto resumed = co_await std::move(resuming);
  if (!resumed) {
    log::error(kOldSideTarget, "cannot resume old worker generation after handover abort",
               {{"error", resumed.error().to_string()}});
    co_return;
  }
  log::info(kOldSideTarget, "worker handover aborted; old generation resumes",
            {{"generation", context.generation}});
  // Reached only after the record has moved to the resumed state, so those woken by the
  // notification do not run ahead of the record.
  clear_handover_flags();
}

void send_handover_complete(const ModuleContext& ctx, std::string node_id, std::string generation,
                            bool aborted, std::uint64_t systemd_barrier_failures) {
  bj::object payload;
  payload["nodeId"] = std::move(node_id);
  payload["generation"] = std::move(generation);
  // The key is present only for an abort; a receiver sees no "aborted": false for a normal
  // completion.
  if (aborted) payload["aborted"] = true;
  payload["systemdBarrierFailures"] = systemd_barrier_failures;
  try_queue_worker_event(ctx.events, WsMessage{std::string(kHandoverCompleteMessage), std::nullopt,
                                               std::move(payload), time::unix_ms()});
}

namespace {

HandoverResult<void> clean_aborted_record(const std::filesystem::path& runtime_dir,
                                          const std::string& generation) {
  const auto path = handover_record_path(runtime_dir);
  // Held until the function returns, so the state cannot change between the checks and the unlink
  // for anyone who takes the same lock.
  auto lock = HandoverStateLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  struct stat st {};
  // lstat looks at the path itself, so a dangling link is not mistaken for a missing record. A
  // record that is already gone counts as success, which lets a repeated finalization pass.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(HandoverError::RecordIo{"inspect aborted handover record",
                                                   ErrorSource::from_errno(errno)});
  }
  auto record = parse_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != generation) {
    return fail_state("refusing to clean a handover record from another generation");
  }
  // A record already marked aborted goes straight to the unlink. Any other state must first pass
  // the transition check and be written back, so a state that may not become aborted leaves the
  // file where it is.
  if (record->state != HandoverState::kAborted) {
    if (auto moved = check_handover_transition(*record, HandoverState::kAborted); !moved) {
      return moved;
    }
    if (auto written = write_handover_record(path, *record); !written) return written;
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(
        HandoverError::RecordIo{"remove aborted handover record", ErrorSource::from_errno(errno)});
  }
  return {};
}

asio::awaitable<HandoverResult<void>> await_replacement_gone(const FinalizeHandoverInput& input) {
  // Without both the pid and the start ticks the process cannot be identified, so the wait is
  // skipped and counts as done.
  if (!input.replacement_pid || !input.replacement_start_ticks) co_return HandoverResult<void>{};
  const auto deadline = time::Clock::now() + input.exit_timeout;
  for (;;) {
    auto checking = off_runtime([pid = *input.replacement_pid,
                                 ticks = *input.replacement_start_ticks] {
      return process_identity_matches(pid, ticks);
    });
    // The process is checked before the deadline, so one that left during the last sleep is a
    // success and not a timeout. A pid reused by a process with other start ticks also counts as
    // gone.
    if (!co_await std::move(checking)) co_return HandoverResult<void>{};
    const auto now = time::Clock::now();
    if (now >= deadline) {
      co_return std::unexpected(HandoverError::Timeout{
          .operation = "the aborted replacement process to exit",
          .generation = input.generation,
          .timeout = input.exit_timeout,
          .last_state = HandoverState::kAbortFinalized,
          .remediation =
              "inspect the replacement process and retry abort finalization after it exits"});
    }
    co_await time::sleep_for(std::min<time::Clock::duration>(input.poll_step, deadline - now));
  }
}

}  // namespace

asio::awaitable<HandoverResult<void>> finalize_handover_task(FinalizeHandoverInput input) {
  // The record may be removed only after the replacement has exited, and the completion event is
  // sent only after the removal. A failure in either step is logged and returned without an event,
  // so the sender hears of completion only when both are done.
  auto waiting = await_replacement_gone(input);
  HandoverResult<void> outcome = co_await std::move(waiting);
  if (outcome) {
    auto cleaning = off_runtime([dir = input.runtime_dir, generation = input.generation] {
      return clean_aborted_record(dir, generation);
    });
    outcome = co_await std::move(cleaning);
  }
  if (!outcome) {
    log::error(kOldSideTarget, "could not clean the finalized worker handover abort",
               {{"error", outcome.error().to_string()}, {"generation", input.generation}});
    co_return outcome;
  }
  // input.ctx is dereferenced here without a check, so it must be set and stay valid until the
  // task has finished.
  send_handover_complete(*input.ctx, input.ctx->worker_id, input.generation, true,
                         input.systemd_barrier_failures);
  co_return outcome;
}

}  // namespace zorv::handover
