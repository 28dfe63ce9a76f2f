/*
 * Serves the hand-over commands and the metric task of a worker being replaced by another process.
 * Drain and abort run in the replacement and move the hand-over record on disk; abort_finalize
 * runs in the old process, which must find its own identity in that record. The record is the
 * state the two processes share, while a mutex-guarded slot in memory keeps what a repeated
 * finalisation needs. File work goes through async::blocking, and the finaliser is spawned apart
 * from the command that starts it.
 */
#include "modules/selfupdate/selfupdate_module.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <mutex>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "core/event_queue.h"
#include "gateway/relay_gate.h"
#include "handover/environment.h"
#include "handover/old_side.h"
#include "handover/process_identity.h"
#include "handover/release.h"
#include "handover/self_update.h"
#include "handover/store.h"
#include "handover/systemd.h"
#include "handover/update_marker.h"

namespace zorv::selfupdate {

namespace asio = boost::asio;
namespace {

namespace bj = boost::json;
namespace ho = handover;

constexpr std::string_view kSelfupdateTarget = "gpu_zorvane_worker::modules::selfupdate";
constexpr std::string_view kHandoverNeedsGenerationText = "handover command requires generation";

// Guards the slot below. As a function-local static it is built on first use, safely even when
// threads race for it.
std::mutex& abort_guard_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference, so each caller must hold abort_guard_mutex() for as long as it uses
// it. There is one slot: a finalisation of another generation overwrites the earlier entry.
std::optional<AbortFinalization>& abort_guard_slot() {
  static std::optional<AbortFinalization> slot;
  return slot;
}

HandlerResult handover_command_error(const ho::HandoverError& error) {
  return std::unexpected(ho::handover_error_to_command_error(error));
}

// Gives nothing for a payload that is no object, a missing key or a value of another type:
// {"generation": 7} counts as absent. An empty string does pass and is left to the later
// generation comparison.
std::optional<std::string> handover_payload_generation(const bj::value& payload) {
  const auto* object = payload.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* value = object->if_contains("generation");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The replacement's own hand-over, when `generation` is it.
ho::HandoverResult<ho::HandoverEnvironment> replacement_environment(const std::string& generation) {
  auto environment = ho::read_handover_environment();
  if (!environment) {
    return std::unexpected(ho::HandoverError::State{"this worker is not a handover replacement"});
  }
  // Keeps a command meant for another hand-over from moving this one: a worker started for
  // generation "a" refuses a payload naming "b".
  if (environment->generation != generation) {
    return std::unexpected(ho::HandoverError::State{"handover generation mismatch"});
  }
  return std::move(*environment);
}

bj::value handover_ok_reply(const std::string& generation) {
  bj::object o;
  o["ok"] = true;
  o["generation"] = generation;
  return o;
}

// A first finalisation, under the state lock: the record must be this old
// generation's; it moves to abort_finalized with its token emptied and the claim removed.
ho::HandoverResult<AbortFinalization> begin_abort_finalization(
    const std::filesystem::path& runtime_dir, const std::string& generation) {
  const auto path = ho::handover_record_path(runtime_dir);
  // Held until the function returns, so the checks and the write below see the same record.
  auto lock = ho::HandoverStateLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto checked = ho::open_handover_record(path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto record = ho::parse_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  // The pid alone is not enough, because the system reuses pids. If a stale record names pid 4200
  // and this process happens to have that pid, the start ticks still differ and the abort is
  // refused.
  if (record->generation != generation ||
      record->old_pid != static_cast<std::uint32_t>(::getpid()) ||
      !ho::process_identity_matches(record->old_pid, record->old_start_ticks)) {
    return std::unexpected(
        ho::HandoverError::State{"handover abort does not belong to this old generation"});
  }
  // Checked before the token is cleared and the claim removed, so a refused transition leaves both
  // files as they were.
  if (auto moved = ho::check_handover_transition(*record, ho::HandoverState::kAbortFinalized);
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  record->token.clear();
  record->expires_at_ms = 0;
  std::error_code ignored;
  // The error_code overload does not throw, and a claim file that is already gone does not stop
  // the finalisation.
  std::filesystem::remove(ho::handover_claim_path(runtime_dir), ignored);
  if (auto written = ho::write_handover_record(path, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Carries the replacement's pid together with its start ticks, so that the caller can keep the
  // pair in memory for a repeated command.
  return AbortFinalization{generation, record->replacement_pid, record->replacement_start_ticks};
}

// Takes the input by value: the coroutine frame then owns it after the command that spawned it has
// returned.
asio::awaitable<void> run_abort_finaliser(ho::FinalizeHandoverInput input) {
  auto finalizing = ho::finalize_handover_task(std::move(input));
  (void)co_await std::move(finalizing);
}

}  // namespace

bj::value to_json(const HandoverSummary& s) {
  bj::object o;
  o["generation"] = s.generation;
  o["state"] = std::string(ho::handover_state_name(s.state));
  o["oldPid"] = s.old_pid;
  if (s.replacement_pid) {
    o["replacementPid"] = *s.replacement_pid;
  } else {
    // The key is written as null rather than left out, so a reader finds the same set of keys
    // whether or not a replacement is recorded.
    o["replacementPid"] = nullptr;
  }
  o["oldGatewayPort"] = s.old_gateway_port;
  o["gatewayPort"] = s.gateway_port;
  o["activeStreams"] = s.active_streams;
  o["systemdBarrierFailures"] = s.systemd_barrier_failures;
  o["createdAtMs"] = s.created_at_ms;
  return o;
}

// Takes no state lock, so the result is a snapshot that the next write of the record can outdate.
// The parse error is dropped: callers cannot tell a missing record from an unreadable one.
std::optional<HandoverSummary> read_handover_summary(const std::filesystem::path& runtime_dir) {
  auto record = ho::parse_handover_record(ho::handover_record_path(runtime_dir));
  if (!record) return std::nullopt;
  return HandoverSummary{.generation = record->generation,
                         .state = record->state,
                         .old_pid = record->old_pid,
                         .replacement_pid = record->replacement_pid,
                         .old_gateway_port = record->old_gateway_port,
                         .gateway_port = record->gateway_port,
                         .active_streams = record->active_streams,
                         .systemd_barrier_failures = record->systemd_barrier_failures,
                         .created_at_ms = record->created_at_ms};
}

// Returns a copy made under the mutex, so the caller can go on using it, even across a co_await,
// without holding the lock.
std::optional<AbortFinalization> abort_finalization_guard() {
  std::lock_guard lock(abort_guard_mutex());
  return abort_guard_slot();
}

void reset_abort_finalization_guard_for_test() {
  std::lock_guard lock(abort_guard_mutex());
  abort_guard_slot().reset();
}

SelfupdateModule::SelfupdateModule() : SelfupdateModule(SelfupdateOptions{}) {}

SelfupdateModule::SelfupdateModule(SelfupdateOptions options) : options_(std::move(options)) {
  // An explicit empty key differs from an unset one. Unset falls back to the embedded key; ""
  // skips that fallback and is then reset, which leaves the module without a key. Later code
  // therefore needs to test only whether the optional is set.
  if (!options_.public_key) {
    if (auto embedded = ho::embedded_update_public_key()) options_.public_key = *embedded;
  }
  if (options_.public_key && options_.public_key->empty()) options_.public_key.reset();
}

ModuleStatus SelfupdateModule::status(const ModuleContext&) {
  ModuleStatus out{.name = std::string(kName), .available = false, .detail = {}};
  // The runtime check comes first, so a process runtime reports unavailable even when a key is
  // present.
  if (options_.process_runtime) {
    out.detail = "self-update unavailable in immutable process runtime";
    return out;
  }
  if (!options_.public_key) {
    out.detail = "not configured (no ZORV_UPDATE_PUBKEY embedded)";
    return out;
  }
  out.available = true;
  out.detail = "signing key present";
  const auto marker = ho::load_update_marker(
      options_.marker_path.value_or(ho::update_marker_path(ho::update_state_dir())));
  // The marker changes only the detail text: the module stays available after a rollback. Without
  // a marker, or with one in another state, the text remains "signing key present".
  if (marker && marker->state == ho::UpdateMarkerState::kRolledBack) {
    out.detail = "rolled back after crash loop: " + marker->rollback_reason.value_or("");
  } else if (marker && marker->state == ho::UpdateMarkerState::kFresh) {
    out.detail = "signing key present; update pending confirmation";
  }
  return out;
}

std::vector<async::TaskHandle> SelfupdateModule::background_tasks(ContextPtr ctx,
                                                                  boost::asio::any_io_executor ex) {
  std::vector<async::TaskHandle> tasks;
  if (auto generation = ho::active_handover_generation()) {
    // Copied out before the call below, because ctx is moved in the same argument list and the
    // order in which arguments are evaluated is not fixed.
    std::string node_id = ctx->worker_id;
    tasks.push_back(async::spawn(
        std::move(ex), send_handover_metric(std::move(ctx), std::move(node_id), *generation),
        "handover-metric"));
  }
  return tasks;
}

asio::awaitable<HandlerResult> SelfupdateModule::status_command(Call call) {
  auto reading = async::blocking([dir = call.ctx->runtime_dir] {
    bj::object o;
    // A record that cannot be read becomes a null "handover" and not an error, so the command
    // still reports the systemd and local values.
    if (auto summary = read_handover_summary(dir)) {
      o["handover"] = to_json(*summary);
    } else {
      o["handover"] = nullptr;
    }
    const auto readiness = ho::check_systemd_main_pid_transfer();
    bj::object systemd;
    systemd["required"] = readiness.required;
    systemd["ready"] = readiness.ready;
    systemd["detail"] = readiness.detail;
    o["systemdHandover"] = std::move(systemd);
    // This process's own relay count, which can differ from the activeStreams stored in the
    // record.
    o["localActiveStreams"] = gateway::relay_active_stream_count();
    o["ownsKernelLock"] = ho::owns_kernel_singleton_lock();
    return bj::value(std::move(o));
  });
  co_return co_await std::move(reading);
}

asio::awaitable<HandlerResult> SelfupdateModule::drain(Call call) {
  auto generation = handover_payload_generation(call.payload);
  if (!generation) {
    co_return std::unexpected(ModuleError::bad_payload(std::string(kHandoverNeedsGenerationText)));
  }
  auto environment = replacement_environment(*generation);
  if (!environment) co_return handover_command_error(environment.error());
  // The lambda owns copies of the directory and the environment, so it does not depend on this
  // coroutine's locals.
  auto moving = async::blocking([dir = call.ctx->runtime_dir, environment = *environment] {
    return ho::lock_and_transition_handover(dir, environment, ho::HandoverState::kDrainAuthorized);
  });
  if (auto moved = co_await std::move(moving); !moved) co_return handover_command_error(moved.error());
  co_return handover_ok_reply(*generation);
}

asio::awaitable<HandlerResult> SelfupdateModule::abort(Call call) {
  auto generation = handover_payload_generation(call.payload);
  if (!generation) {
    co_return std::unexpected(ModuleError::bad_payload(std::string(kHandoverNeedsGenerationText)));
  }
  // A committed hand-over is refused before the environment or the record is looked at.
  if (ho::handover_completed()) {
    co_return std::unexpected(
        ModuleError::failed("handover already committed and cannot be aborted"));
  }
  auto environment = replacement_environment(*generation);
  if (!environment) co_return handover_command_error(environment.error());
  auto moving = async::blocking([dir = call.ctx->runtime_dir, environment = *environment] {
    return ho::lock_and_transition_handover(dir, environment, ho::HandoverState::kAbortRequested);
  });
  // The in-process abort flag below is set only once the record has moved; a failed transition
  // returns here and leaves the flag alone.
  if (auto moved = co_await std::move(moving); !moved) co_return handover_command_error(moved.error());
  // The record cannot leave abort_requested but towards the abort's end: never cleared.
  ho::set_replacement_abort_requested();
  bj::object o;
  o["ok"] = true;
  o["generation"] = *generation;
  // A fixed value: the reply follows the recorded request and does not wait for the old generation
  // to act on it.
  o["oldResuming"] = true;
  co_return bj::value(std::move(o));
}

asio::awaitable<HandlerResult> SelfupdateModule::abort_finalize(Call call) {
  auto generation = handover_payload_generation(call.payload);
  if (!generation) {
    co_return std::unexpected(ModuleError::bad_payload(std::string(kHandoverNeedsGenerationText)));
  }
  std::optional<AbortFinalization> finalization;
  // Makes the command repeatable. A second call for generation "g" finds "g" in the guard, skips
  // the record change and starts a finaliser with the same pid and ticks. Another generation takes
  // the full path and its checks.
  if (auto started = abort_finalization_guard(); started && started->generation == *generation) {
    // A finalisation of this generation was started before (one that timed out, say): the
    // record no longer holds what it needs, the guard does.
    finalization = std::move(started);
  } else {
    auto beginning = async::blocking([dir = call.ctx->runtime_dir, generation = *generation] {
      return begin_abort_finalization(dir, generation);
    });
    auto begun = co_await std::move(beginning);
    if (!begun) co_return handover_command_error(begun.error());
    {
      // The inner scope frees the mutex before the next co_await; a std::mutex must be unlocked by
      // the thread that locked it, and a coroutine may resume on another.
      std::lock_guard lock(abort_guard_mutex());
      abort_guard_slot() = *begun;
    }
    finalization = std::move(*begun);
  }
  auto counting = async::blocking([dir = call.ctx->runtime_dir] {
    auto summary = read_handover_summary(dir);
    // Zero stands in when the record cannot be read, so a lost count does not hold up the
    // finaliser.
    return summary ? summary->systemd_barrier_failures : std::uint64_t{0};
  });
  const std::uint64_t failures = co_await std::move(counting);
  ho::FinalizeHandoverInput input{.ctx = call.ctx,
                                  .generation = *generation,
                                  .runtime_dir = call.ctx->runtime_dir,
                                  .replacement_pid = finalization->replacement_pid,
                                  .replacement_start_ticks = finalization->replacement_start_ticks,
                                  .systemd_barrier_failures = failures,
                                  .exit_timeout = options_.finalize_exit_timeout,
                                  .poll_step = options_.finalize_poll_step};
  // The finaliser outlives the command (and the session): its outcome is a message or a log.
  auto ex = co_await boost::asio::this_coro::executor;
  async::spawn(async::unstranded(std::move(ex)), run_abort_finaliser(std::move(input)),
               "handover-abort-finalizer");
  // Says that the finaliser was started, not that the replacement has exited.
  co_return handover_ok_reply(*generation);
}

asio::awaitable<void> send_handover_metric(ContextPtr ctx, std::string node_id,
                                           std::string generation) {
  std::uint64_t last = 0;
  for (;;) {
    auto reading = async::blocking([dir = ctx->runtime_dir] { return read_handover_summary(dir); });
    auto summary = co_await std::move(reading);
    // Only a rise is reported. Readings of 0, 2, 2, 3 give two messages, with 2 and 3; a count
    // that stays at 0 gives none.
    if (summary && summary->systemd_barrier_failures > last) {
      last = summary->systemd_barrier_failures;
      bj::object payload;
      payload["nodeId"] = node_id;
      payload["generation"] = generation;
      payload["systemdBarrierFailures"] = last;
      try_queue_worker_event(ctx->events, WsMessage{std::string(kHandoverMetricMessage),
                                                    std::nullopt, std::move(payload),
                                                    time::unix_ms()});
    }
    // Tested after the reading above, so the last rise is still reported before the loop ends. The
    // record is then read once more, because failures may have been added between that reading and
    // the commit.
    if (ho::handover_completed()) {
      auto rereading =
          async::blocking([dir = ctx->runtime_dir] { return read_handover_summary(dir); });
      auto final_summary = co_await std::move(rereading);
      ho::send_handover_complete(*ctx, node_id, generation, false,
                                 final_summary ? final_summary->systemd_barrier_failures : 0);
      // The only way out of the loop: while the hand-over is not completed, the task keeps
      // polling.
      co_return;
    }
    co_await time::sleep_for(kHandoverMetricInterval);
  }
}

}  // namespace zorv::selfupdate
