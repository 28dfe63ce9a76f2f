/*
 * Turns the state of a benchmark run and its outcome into JSON messages for the worker's event
 * queue. Progress is lossy: updates overwrite one shared state under its mutex, each send is tried
 * without waiting, and a state that finds the queue full is flagged as unsent, which wakes a
 * background task to retry it. That task also resends the current state at a fixed interval.
 * Completions are built whole from the outcome variant, its metric columns renamed through a
 * table, and are awaited one by one instead of being dropped when there is no room.
 */
#include "bench/messages.h"

#include <algorithm>
#include <utility>

#include "common/async/timeout.h"
#include "common/json/one_block.h"
#include "core/dropped_events.h"
#include "core/event_queue.h"

namespace zorv::bench {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The JSON type a column must have to be copied; a value of another type is sent as null.
enum class MetricKind { kNumber, kText };

struct MetricColumn {
  std::string_view column;  // as the harness names it
  std::string_view member;  // in the completion payload
  MetricKind kind;
};

// The only columns lifted to the top level of the completion payload. A column without a row here
// is skipped by copy_bench_metrics, so a new metric needs its row, with the right kind.
constexpr MetricColumn kBenchMetricColumns[] = {
    {"ttft_ms", "ttftMs", MetricKind::kNumber},
    {"tokens_per_sec_single", "tokensPerSecSingle", MetricKind::kNumber},
    {"tokens_per_sec_multi", "tokensPerSecMulti", MetricKind::kNumber},
    {"ttft_p50_ms", "ttftP50Ms", MetricKind::kNumber},
    {"ttft_p99_ms", "ttftP99Ms", MetricKind::kNumber},
    {"itl_p50_ms", "itlP50Ms", MetricKind::kNumber},
    {"itl_p99_ms", "itlP99Ms", MetricKind::kNumber},
    {"e2e_p50_ms", "e2eP50Ms", MetricKind::kNumber},
    {"e2e_p99_ms", "e2eP99Ms", MetricKind::kNumber},
    {"goodput_rps", "goodputRps", MetricKind::kNumber},
    {"goodput_concurrency", "goodputConcurrency", MetricKind::kNumber},
    {"slo_version", "sloVersion", MetricKind::kText},
    {"avg_power_w", "avgPowerW", MetricKind::kNumber},
    {"max_power_w", "maxPowerW", MetricKind::kNumber},
    {"c_slo_max", "cSloMax", MetricKind::kNumber},
    {"kv_capacity", "kvCapacity", MetricKind::kNumber},
    {"cv_primary", "cvPrimary", MetricKind::kNumber},
    {"error_rate_max", "errorRateMax", MetricKind::kNumber},
    {"completion_integrity", "completionIntegrity", MetricKind::kNumber},
    {"vram_peak_gb", "vramPeakGb", MetricKind::kNumber},
    {"pruned_rung", "prunedRung", MetricKind::kNumber},
    {"pruned_bar_metric", "prunedBarMetric", MetricKind::kText},
    {"pruned_bar_value", "prunedBarValue", MetricKind::kNumber},
    {"incumbent_benchmark_id", "incumbentBenchmarkId", MetricKind::kNumber},
};

// An absent value becomes an explicit null, so the member is there either way.
bj::value optional_unsigned(const std::optional<std::uint64_t>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

constexpr std::string_view kProgressType = "worker:benchmark_progress";

// The part shared by the three outcomes that carry measurements. `metrics` goes in as one nested
// value, while the known columns are spread over the top level of `p`.
void put_measured(bj::object& p, std::string_view status, const bj::value& columns,
                  const bj::value& metrics, const BenchRun& run, bool disqualified) {
  p["status"] = status;
  if (disqualified) p["failureKind"] = "recipe";
  p["metrics"] = metrics;
  copy_bench_metrics(p, columns);
  p["loadProfile"] = run.load_profile;
}

// With `with_class` false the failureClass the caller has already set stays as it is; the
// out-of-memory outcome relies on this.
void put_classification(bj::object& p, const BenchClassification& c, bool with_class) {
  if (with_class) p["failureClass"] = staging::engine_failure_class_name(c.failure_class);
  if (c.pattern_id) p["failurePatternId"] = *c.pattern_id;
  p["failureEvidenceLine"] = c.evidence;
}

}  // namespace

namespace {

WsMessage progress_ws_message(const BenchProgressState& state, std::string_view node_id,
                              std::uint64_t timestamp) {
  // One of these per harness event, freed by the writer on another thread: the payload is one
  // block instead of an allocation per object and string.
  return WsMessage{.type = std::string(kProgressType),
                   .request_id = std::nullopt,
                   .payload = benchmark_progress_payload(state, node_id, json::one_block_storage()),
                   .timestamp = timestamp};
}

// Both callers hold progress.mutex. The signal is given only when the flag goes from false to
// true, so a queue that stays full does not wake the progress task again for each update.
void mark_unsent(BenchProgress& progress) {
  if (progress.unsent) return;
  progress.unsent = true;
  progress.unsent_signal.notify_one();
}

// Under progress.mutex: queues the state as it is now, or keeps it as unsent when there is no room.
// `changed`: the state was just updated, so an unsent one before it is lost.
void queue_progress_locked(BenchProgress& progress, const ModuleContext& ctx, bool changed) {
  const auto result = try_send_worker_event(
      ctx.events, progress_ws_message(progress.state, ctx.worker_id, time::unix_ms()));
  if (result == async::SendResult::kFull) {
    // A resend of the same state loses nothing, so only a changed state that replaces an unsent
    // one counts as a drop.
    if (progress.unsent && changed) note_dropped_worker_events(kProgressType, 1);
    mark_unsent(progress);
  } else {
    // Reached when the queue is closed too: clearing the flag then keeps flush_bench_progress from
    // retrying until its limit.
    progress.unsent = false;
  }
}

}  // namespace

// The switch has no default, so that a compiler can warn about an enumerator without a case; the
// last return only serves values outside the enumeration.
std::string_view bench_failure_kind_name(BenchFailureKind kind) {
  switch (kind) {
    case BenchFailureKind::kRecipe:
      return "recipe";
    case BenchFailureKind::kInfrastructure:
      return "infrastructure";
    case BenchFailureKind::kCancelled:
      return "cancelled";
  }
  return "infrastructure";
}

// The two locked clocks are null when they have no value; the members are never left out.
bj::value to_json(const BenchGpuTelemetry& t) {
  bj::object o;
  o["driverVersion"] = t.driver_version;
  o["powerLimitW"] = t.power_limit_w;
  o["powerMaxLimitW"] = t.power_max_limit_w;
  o["smClockLockedMhz"] = optional_unsigned(t.sm_clock_locked_mhz);
  o["smClockMaxMhz"] = t.sm_clock_max_mhz;
  o["memClockLockedMhz"] = optional_unsigned(t.mem_clock_locked_mhz);
  o["nvlinkPresent"] = t.nvlink_present;
  return o;
}

bj::object benchmark_progress_payload(const BenchProgressState& state, std::string_view node_id,
                                      bj::storage_ptr storage) {
  // Built once per harness event: sized up front, never rehashed.
  bj::object p(storage);
  // Five members, or six with the engine. A member added below must be counted here as well, or
  // the object may have to grow.
  p.reserve(state.engine ? 6 : 5);
  p["nodeId"] = node_id;
  p["benchmarkId"] = state.benchmark_id;
  p["resultId"] = state.result_id;
  p["phase"] = state.phase;
  p["concurrency"] = optional_unsigned(state.concurrency);
  if (state.engine) {
    // Made on the same storage as `p`, because Boost.JSON copies instead of moving when the
    // storages differ.
    bj::object engine(storage);
    engine.reserve(2);
    engine["dockerContainerId"] = state.engine->container_id;
    engine["apiPort"] = state.engine->api_port;
    p["engine"] = std::move(engine);
  }
  return p;
}

// Bypasses BenchProgress: no unsent flag is set and the result of the send is not looked at, so
// nothing here retries it.
void benchmark_progress_message(const BenchProgressState& state, const ModuleContext& ctx) {
  WsMessage message;
  message.type = std::string(kProgressType);
  message.payload = benchmark_progress_payload(state, ctx.worker_id);
  message.timestamp = time::unix_ms();
  try_queue_worker_event(ctx.events, std::move(message));
}

// The state is replaced even when the send finds no room, so a later retry carries this phase and
// not the one before it.
void record_bench_progress(BenchProgress& progress, std::string phase,
                           std::optional<std::uint64_t> concurrency, const ModuleContext& ctx) {
  std::lock_guard lock(progress.mutex);
  progress.state.phase = std::move(phase);
  progress.state.concurrency = concurrency;
  // A non-waiting send: the lock is never held across a wait.
  queue_progress_locked(progress, ctx, true);
}

// Moves the phases out of `updates`, so the caller must clear the vector before filling it again.
// The state ends at the newest update whether or not its message got into the queue.
void record_bench_progress(BenchProgress& progress, std::vector<BenchProgressUpdate>& updates,
                           const ModuleContext& ctx) {
  if (updates.empty()) return;
  std::lock_guard lock(progress.mutex);
  // The room worked out below is an estimate: the lock guards `progress`, not the queue, which
  // other producers fill as well. The min keeps the unsigned subtraction from wrapping should the
  // size exceed the capacity.
  const OutboundQueue& queue = *ctx.events;
  const std::size_t n = updates.size();
  // Only as many messages are built as the queue has room for, the newest: the states before them
  // would find no room, and a superseded state is worth nothing to the controller.
  const std::size_t room = queue.capacity() - std::min(queue.size(), queue.capacity());
  const std::size_t built = std::min(n, room);
  // Read before the flag changes: a state still waiting from earlier is superseded by this batch
  // and has to be counted as lost.
  const bool was_unsent = progress.unsent;
  const std::uint64_t now = time::unix_ms();
  std::vector<WsMessage> messages;
  messages.reserve(built);
  // Starts at the oldest update that still fits: with 5 updates and room for 3, indexes 2 to 4 are
  // built and 0 and 1 are passed over.
  for (std::size_t i = n - built; i < n; ++i) {
    progress.state.phase = std::move(updates[i].phase);
    progress.state.concurrency = updates[i].concurrency;
    messages.push_back(progress_ws_message(progress.state, ctx.worker_id, now));
  }
  // Built first and queued back to back: only a waiting writer is woken, and these follow each
  // other faster than it can drain them and wait again, so a batch costs about one wake-up.
  std::size_t queued = 0;
  bool closed = false;
  for (auto& message : messages) {
    const auto result = try_send_worker_event(ctx.events, std::move(message));
    if (result != async::SendResult::kQueued) {
      closed = result == async::SendResult::kClosed;
      break;  // another producer took the room
    }
    ++queued;
  }
  // The loop above did not run, so the state must be moved to the newest update here; otherwise
  // the retry would send an outdated phase.
  if (built == 0) {
    progress.state.phase = std::move(updates.back().phase);
    progress.state.concurrency = updates.back().concurrency;
  }
  // With the queue closed a retry is pointless, so nothing is left flagged and no loss is counted.
  if (closed) {
    progress.unsent = false;
    return;
  }
  // Messages go in oldest first, so the newest is queued only if all that were built got in.
  const bool newest_queued = built > 0 && queued == built;
  if (newest_queued) {
    progress.unsent = false;
  } else {
    mark_unsent(progress);
  }
  // Skipped or superseded, never to be sent; the newest, when it waits, is not among them.
  const std::uint64_t lost = (n - queued) - (newest_queued ? 0 : 1) + (was_unsent ? 1 : 0);
  // With 5 updates and 3 queued including the newest, 5 - 3 = 2 are lost. If only 1 of those 3 got
  // in, it is 5 - 1 - 1 = 3, as the newest waits as unsent. The subtraction cannot wrap, since an
  // unqueued newest makes n - queued at least 1.
  note_dropped_worker_events(kProgressType, lost);
}

// Sends the current state again even if it went out before. A full queue flags it as unsent but
// counts no loss, as the state has not changed.
void send_bench_progress(BenchProgress& progress, const ModuleContext& ctx) {
  std::lock_guard lock(progress.mutex);
  queue_progress_locked(progress, ctx, false);
}

// Retries until the state is out, the queue is closed or the limit has passed. The limit is
// checked after an attempt, so zero or less still gives one try, and the end may come about one
// retry pause late. The caller is not told if the state is still unsent.
asio::awaitable<void> flush_bench_progress(std::shared_ptr<BenchProgress> progress, ContextPtr ctx,
                                           time::Clock::duration limit) {
  const auto deadline = time::Clock::now() + limit;
  for (;;) {
    {
      // Held for this block only, so that updates can be recorded during the pause below; each
      // retry then sends whatever state is newest.
      std::lock_guard lock(progress->mutex);
      if (!progress->unsent) co_return;
      queue_progress_locked(*progress, *ctx, false);
      if (!progress->unsent) co_return;
    }
    if (time::Clock::now() >= deadline) co_return;
    auto pausing = time::sleep_for(kBenchProgressRetry);
    co_await std::move(pausing);
  }
}

// Has no end of its own: it runs until it is aborted or an exception leaves it.
asio::awaitable<void> bench_progress_task(std::shared_ptr<BenchProgress> progress, ContextPtr ctx) {
  // Deadlines from the start, so that a slow send does not shift the later ticks.
  auto next = time::Clock::now() + kBenchProgressInterval;
  for (;;) {
    // Read once per turn, so that `next - now` is above zero when it is used as the timeout.
    const auto now = time::Clock::now();
    if (now >= next) {
      send_bench_progress(*progress, *ctx);
      // Steps from the planned tick, not from now: after a long delay the loop sends once for each
      // missed tick, back to back, until it has caught up.
      next += kBenchProgressInterval;
      continue;
    }
    auto waiting = async::with_timeout(progress->unsent_signal.notified(), next - now);
    if (!co_await std::move(waiting)) continue;  // the tick is due
    // Until the newest state is out, or until the next tick, which sends it anyway.
    auto flushing = flush_bench_progress(progress, ctx, next - time::Clock::now());
    co_await std::move(flushing);
  }
}

// Seconds rounded half up to two decimals. The duration is first cut to whole milliseconds: 4.9 ms
// becomes 4 and gives 0.0, while 5 ms gives (5 + 5) / 10 = 1 centisecond, 0.01. Zero and negative
// durations give 0.0.
double bench_duration_seconds(time::Clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms <= 0) return 0.0;
  // Integer centiseconds: 12,345 ms is 1,234.5 cs and must round up, which a double product of
  // 12.345 * 100 does not always do.
  const auto centis = (static_cast<std::uint64_t>(ms) + 5) / 10;
  return static_cast<double>(centis) / 100.0;
}

// A column that is missing leaves its member out, and one of the wrong type gives null:
// {"ttft_ms": 41.5, "slo_version": 3} adds ttftMs 41.5 and sloVersion null. Columns that are not
// an object add nothing.
void copy_bench_metrics(bj::object& payload, const bj::value& columns) {
  const auto* cols = columns.if_object();
  if (!cols) return;
  for (const MetricColumn& c : kBenchMetricColumns) {
    const bj::value* v = cols->if_contains(c.column);
    if (!v) continue;
    const bool fits = c.kind == MetricKind::kText ? v->is_string() : v->is_number();
    payload[c.member] = fits ? *v : bj::value(nullptr);
  }
}

// The common members come first, then those of the one alternative the variant holds. `telemetry`
// may be null, which leaves gpuTelemetry out.
bj::object benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                      const BenchOutcome& outcome,
                                      const BenchGpuTelemetry* telemetry,
                                      time::Clock::duration elapsed) {
  bj::object p;
  p["nodeId"] = node_id;
  p["benchmarkId"] = run.benchmark_id;
  p["resultId"] = run.result_id;
  p["durationSeconds"] = bench_duration_seconds(elapsed);
  if (telemetry) p["gpuTelemetry"] = to_json(*telemetry);
  if (const auto* s = std::get_if<BenchSuccess>(&outcome)) {
    put_measured(p, "success", s->columns, s->metrics, run, false);
    bj::array warnings;
    for (const auto& w : s->env_warnings) warnings.emplace_back(bj::string(w));
    p["envWarnings"] = std::move(warnings);
  } else if (const auto* d = std::get_if<BenchDisqualified>(&outcome)) {
    put_measured(p, "disqualified", d->columns, d->metrics, run, true);
    // Without a reason the member is left out, not set to null.
    if (d->reason) p["error"] = *d->reason;
  } else if (const auto* m = std::get_if<BenchDominated>(&outcome)) {
    put_measured(p, "dominated", m->columns, m->metrics, run, false);
  } else if (const auto* f = std::get_if<BenchFailed>(&outcome)) {
    p["status"] = "failed";
    p["failureKind"] = bench_failure_kind_name(f->kind);
    if (f->classification) put_classification(p, *f->classification, true);
    p["error"] = f->error;
    if (f->error_logs) p["errorLogs"] = *f->error_logs;
  } else if (const auto* o = std::get_if<BenchOom>(&outcome)) {
    p["status"] = "oom";
    p["failureClass"] = "oom";
    p["failureKind"] = "recipe";
    p["error"] = o->error;
    // The class is already "oom"; only the pattern and the evidence line are taken from the
    // classification.
    if (o->classification) put_classification(p, *o->classification, false);
    if (o->error_logs) p["errorLogs"] = *o->error_logs;
  }
  return p;
}

// The parameters are taken by value because a coroutine may start and resume after the caller's
// arguments are gone; `ctx` keeps the context alive while the send is awaited.
asio::awaitable<void> benchmark_complete_message(BenchRun run, BenchOutcome outcome,
                                                 std::optional<BenchGpuTelemetry> telemetry,
                                                 time::Clock::duration elapsed, ContextPtr ctx) {
  bj::object payload = benchmark_complete_payload(ctx->worker_id, run, outcome,
                                                  telemetry ? &*telemetry : nullptr, elapsed);
  auto queuing =
      queue_terminal_worker_event(*ctx, "worker:benchmark_complete", bj::value(std::move(payload)));
  co_await std::move(queuing);
}

// One completion per run, in order, each awaited before the next is made. All durations count from
// the same `started`, so a later run's duration also includes the time spent sending the earlier
// ones.
asio::awaitable<void> send_benchmark_complete(std::vector<BenchRun> runs, BenchOutcomeMaker make,
                                              std::optional<BenchGpuTelemetry> telemetry,
                                              time::Clock::time_point started, ContextPtr ctx) {
  for (const BenchRun& run : runs) {
    auto sending =
        benchmark_complete_message(run, make(run), telemetry, time::Clock::now() - started, ctx);
    co_await std::move(sending);
  }
}

// Uses the "failed" status with an infrastructure kind, so the recipe is not blamed; `notRun` sets
// it apart from a run that started and failed.
bj::object bench_not_run_payload(std::string_view node_id, const BenchRun& run,
                                 std::string_view reason) {
  bj::object p;
  p["nodeId"] = node_id;
  p["benchmarkId"] = run.benchmark_id;
  p["resultId"] = run.result_id;
  p["status"] = "failed";
  p["failureKind"] = "infrastructure";
  p["notRun"] = true;
  p["durationSeconds"] = 0.0;
  p["error"] = "engine session ended before this profile ran: " + std::string(reason);
  return p;
}

// Sent under the same message type as a real completion, so a skipped run is reported by the same
// route as one that ran.
asio::awaitable<void> send_bench_not_run(BenchRun run, std::string reason, ContextPtr ctx) {
  bj::object payload = bench_not_run_payload(ctx->worker_id, run, reason);
  auto queuing =
      queue_terminal_worker_event(*ctx, "worker:benchmark_complete", bj::value(std::move(payload)));
  co_await std::move(queuing);
}

}  // namespace zorv::bench
