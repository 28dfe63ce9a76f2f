/*
 * Samples the GPUs and the engines' metrics endpoints and turns the readings into worker events.
 * Each sampler tick reads the backend in a blocking job, lets SamplerState derive events from what
 * changed, and runs one engine-metrics round; the collected samples go out as a timeline every
 * kTimelineEveryTicks ticks. The live task takes its own GPU readings but only picks up the engine
 * samples the latest round left in the shared store. The crash diagnostic is a single reading on
 * request, joined with memory health and the Xid journal.
 */
#include "modules/monitor/telemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <cmath>
#include <memory>

#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/http/client.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/host_meminfo.h"
#include "core/ws_message.h"
#include "gpu/backend.h"
#include "gpu/claims.h"
#include "gpu/xid_journal.h"
#include "modules/monitor/heartbeat.h"
#include "modules/monitor/xid_report.h"

namespace zorv::monitor {

namespace asio = boost::asio;
namespace bjson = boost::json;

namespace {

constexpr std::string_view kEngineMetricsLogTarget = "gpu_zorvane_worker::engine_metrics";

WsMessage telemetry_event(std::string_view type, bjson::object payload) {
  return WsMessage{.type = std::string(type),
                   .request_id = std::nullopt,
                   .payload = std::move(payload),
                   .timestamp = now_unix_ms()};
}

void send_gpu_event(const ModuleContext& ctx, const GpuEvent& event) {
  const std::uint64_t at = now_unix_ms();
  try_queue_worker_event(
      ctx.events, telemetry_event("worker:gpu_event", gpu_event_payload(ctx.worker_id, event, at)));
}

std::vector<std::uint32_t> indices_of(const std::vector<gpu::GpuStats>& stats) {
  std::vector<std::uint32_t> out;
  out.reserve(stats.size());
  for (const auto& s : stats) out.push_back(s.index);
  return out;
}

// Statistics, held GPUs and clock reasons in one blocking job (it owns its context copy).
struct GpuReading {
  std::vector<gpu::GpuStats> stats;
  std::set<std::int32_t> held;
  std::vector<gpu::GpuClockReasons> answers;
};

// Reports no error: without a backend, or when the statistics fail or are empty, the reading is
// empty and nothing more is asked. If only the clock reasons fail, the statistics and held GPUs
// are still returned. Blocks, so it belongs in a blocking job.
GpuReading read_gpus(const ModuleContext& ctx) {
  GpuReading r;
  if (!ctx.gpu) return r;
  auto stats = ctx.gpu->stats();
  if (!stats || stats->empty()) return r;
  r.stats = std::move(*stats);
  r.held = gpu::GpuClaimRegistry::instance().held_gpu_indices();
  const auto indices = indices_of(r.stats);
  if (auto answers = ctx.gpu->clock_reasons(indices)) r.answers = std::move(*answers);
  return r;
}

// The pointer refers into `answers` and is valid only while that vector is unchanged; null means
// there is no answer for this GPU.
const gpu::GpuClockReasons* answer_for(const std::vector<gpu::GpuClockReasons>& answers,
                                       std::uint32_t index) {
  for (const auto& a : answers) {
    if (a.index == index) return &a;
  }
  return nullptr;
}

struct ProfileNames {
  std::string_view kv_cache;
  std::string_view running;
  std::string_view waiting;
};

// Profiles 0 and 1 differ only in the name of the KV-cache gauge, and 2 and 3 share one set. Any
// other number has no names, and thus no sample.
std::optional<ProfileNames> profile_names(std::uint8_t profile) {
  switch (profile) {
    case 0:
      return ProfileNames{"vllm:kv_cache_usage_perc", "vllm:num_requests_running",
                          "vllm:num_requests_waiting"};
    case 1:
      return ProfileNames{"vllm:gpu_cache_usage_perc", "vllm:num_requests_running",
                          "vllm:num_requests_waiting"};
    case 2:
    case 3:
      return ProfileNames{"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"};
    default:
      return std::nullopt;
  }
}

// The largest value of every series of `name`.
std::optional<double> largest_sample(std::string_view body, std::string_view name) {
  std::optional<double> best;
  // `body` is a local view, and the loop relies on each call moving it past the sample it found;
  // the caller's view stays at the start for the next name.
  while (auto v = find_metric_sample(body, name)) {
    if (!best || *v > *best) best = v;
  }
  return best;
}

// Accepts only a value that is exactly a whole number: 3.0 gives 3, while 2.5, -1 and infinity
// give nothing. NaN passes the range checks but fails the floor comparison, as it is unequal to
// itself. The limit is 2^53 - 1, up to which a double holds every integer exactly.
std::optional<std::uint64_t> whole_count(std::optional<double> v) {
  if (!v || *v < 0 || *v > 9007199254740991.0 || std::floor(*v) != *v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

const http::Client& engine_metrics_client() {
  // Built once per process and shared by every probe; never destroyed (probes may outlive exit).
  static auto* client = new http::Client(http::ClientOptions{
      .tls = nullptr,
      .tls_failure_detail = nullptr,
      .total_timeout = kEngineProbeTimeout,
      // The cap counts the head too: room for a head beside a body of the full 1 MiB.
      .response_cap = kEngineMetricsBodyCap + 64 * 1024,
  });
  return *client;
}

// One round at a time in the process: a token in a one-slot channel. The holder takes it out
// again when the guard goes, also when its task is aborted.
async::Channel<int>& round_lock() {
  // Never destroyed, so a guard that goes during process exit still finds the channel.
  static auto* lock = new async::Channel<int>(1);
  return *lock;
}

// Create it only after the token has been sent; otherwise its destructor would take out the token
// of another round.
struct RoundGuard {
  ~RoundGuard() { round_lock().try_receive(); }
};

}  // namespace

std::string_view to_string(TempBand band) {
  switch (band) {
    case TempBand::kNormal:
      return "normal";
    case TempBand::kHot:
      return "hot";
    case TempBand::kCritical:
      return "critical";
  }
  return "normal";
}

// Returns the new band, or nothing when the band stays. A band is entered at 80 or 90 but left
// only below 77 or 87, so a temperature hovering at a threshold does not cause a stream of events.
// From hot, 78 changes nothing and 76 returns to normal; from critical, 88 changes nothing, 85
// gives hot and 70 goes straight to normal. A GPU with no stored band counts as normal, so a cool
// first reading yields nothing.
std::optional<TempBand> next_temp_band(std::optional<TempBand> stored, double t) {
  if (std::isnan(t)) return std::nullopt;
  const TempBand from = stored.value_or(TempBand::kNormal);
  switch (from) {
    case TempBand::kNormal:
      if (t >= 90) return TempBand::kCritical;
      if (t >= 80) return TempBand::kHot;
      return std::nullopt;
    case TempBand::kHot:
      if (t >= 90) return TempBand::kCritical;
      if (t >= 77) return std::nullopt;
      return TempBand::kNormal;
    case TempBand::kCritical:
      if (t >= 87) return std::nullopt;
      if (t >= 77) return TempBand::kHot;
      return TempBand::kNormal;
  }
  return std::nullopt;
}

// Names missing from the table add no bit, and a repeated name changes nothing because the masks
// are combined with OR.
std::uint64_t throttle_bits(const std::vector<std::string>& names) {
  std::uint64_t bits = 0;
  for (const auto& row : gpu::throttle_reason_table()) {
    for (const auto& n : names) {
      if (n == row.name) bits |= row.mask;
    }
  }
  return bits;
}

// GPUs without an answer keep their statistics as they were, and an answer without a clock does
// not erase the clock already there. `keep_zero_time` decides about a sample time of 0: the crash
// diagnostic stores it, the live task leaves the earlier value in place.
void merge_clock_reasons(std::vector<gpu::GpuStats>& stats,
                         const std::vector<gpu::GpuClockReasons>& answers, bool keep_zero_time) {
  for (auto& s : stats) {
    const auto* a = answer_for(answers, s.index);
    if (a == nullptr) continue;
    s.throttle_reasons = a->reasons;
    if (a->sampled_at != 0 || keep_zero_time) s.throttle_at = a->sampled_at;
    if (a->clock_sm_mhz) s.clock_sm_mhz = a->clock_sm_mhz;
  }
}

bjson::object to_json(const TimelineSample& s) {
  bjson::object o;
  o["ts"] = s.ts;
  o["gpuIndex"] = s.gpu_index;
  o["util"] = s.util;
  o["utilMem"] = s.util_mem;
  o["vramUsed"] = s.vram_used;
  o["ours"] = s.ours;
  o["temp"] = s.temp;
  o["power"] = s.power;
  o["powerLimit"] = s.power_limit;
  if (s.clock_sm) {
    o["clockSm"] = *s.clock_sm;
  } else {
    o["clockSm"] = nullptr;
  }
  o["throttleBits"] = s.throttle_bits;
  return o;
}

bjson::object gpu_event_payload(std::string_view node_id, const GpuEvent& e, std::uint64_t at) {
  bjson::object o;
  o["nodeId"] = node_id;
  // The key is present in every event; null marks one that concerns the backend rather than a
  // single GPU.
  if (e.gpu_index) {
    o["gpuIndex"] = *e.gpu_index;
  } else {
    o["gpuIndex"] = nullptr;
  }
  o["kind"] = e.kind;
  // Tests whether a list was set, not whether it has entries: a throttle_end event carries an
  // empty list, which is still written.
  if (e.reasons) {
    bjson::array reasons;
    for (const auto& r : *e.reasons) reasons.emplace_back(r);
    o["reasons"] = std::move(reasons);
  }
  if (e.band) o["band"] = *e.band;
  if (e.temp) o["temp"] = *e.temp;
  if (e.error) o["error"] = *e.error;
  o["at"] = at;
  return o;
}

// Reports changes only. A second failure with the same text is silent, a different text gives a
// new gpu_error, and the return to no error gives gpu_error_cleared.
std::optional<GpuEvent> SamplerState::observe_backend(std::optional<std::string> error) {
  if (error == last_gpu_error) return std::nullopt;
  GpuEvent e;
  if (error) {
    e.kind = "gpu_error";
    e.error = *error;
  } else {
    e.kind = "gpu_error_cleared";
  }
  last_gpu_error = std::move(error);
  return e;
}

// Adds one timeline sample for each GPU in `stats` and returns the events of this tick. A GPU
// absent from `stats` keeps its stored throttle state and band, so a failed reading by itself ends
// nothing.
std::vector<GpuEvent> SamplerState::observe_gpus(const std::vector<gpu::GpuStats>& stats,
                                                 const std::vector<gpu::GpuClockReasons>& answers,
                                                 const std::set<std::int32_t>& held,
                                                 std::uint64_t ts) {
  std::vector<GpuEvent> events;
  for (const auto& s : stats) {
    const auto* a = answer_for(answers, s.index);
    const std::vector<std::string> reasons = a != nullptr ? a->reasons : std::vector<std::string>{};
    const bool now_throttled = !reasons.empty();
    auto known = throttled.find(s.index);
    // A GPU not seen before counts as unthrottled. Only the step between no reasons and some
    // reasons matters: for the readings none, {a}, {a, b}, none, the second gives throttle_start,
    // the fourth throttle_end, and the third no event.
    const bool changed = known == throttled.end() ? now_throttled : known->second != now_throttled;
    if (changed) {
      GpuEvent e;
      e.gpu_index = s.index;
      e.kind = now_throttled ? "throttle_start" : "throttle_end";
      e.reasons = reasons;
      events.push_back(std::move(e));
      throttled[s.index] = now_throttled;
    }

    std::optional<TempBand> stored;
    if (auto b = temp_band.find(s.index); b != temp_band.end()) stored = b->second;
    if (auto band = next_temp_band(stored, s.temperature)) {
      GpuEvent e;
      e.gpu_index = s.index;
      e.kind = "temp_band";
      e.band = std::string(to_string(*band));
      e.temp = s.temperature;
      events.push_back(std::move(e));
      // Stored only on a change, so the next tick measures against the band last reported.
      temp_band[s.index] = *band;
    }

    TimelineSample t;
    t.ts = ts;
    t.gpu_index = static_cast<std::int32_t>(s.index);
    t.util = s.utilization;
    t.util_mem = s.utilization_memory;
    t.vram_used = s.vram_used;
    t.ours = held.contains(static_cast<std::int32_t>(s.index));
    t.temp = s.temperature;
    t.power = s.power_draw;
    t.power_limit = s.power_limit;
    // The clock from the clock-reasons answer takes precedence; the one in the statistics fills in
    // when that is missing.
    t.clock_sm = a != nullptr && a->clock_sm_mhz ? a->clock_sm_mhz : s.clock_sm_mhz;
    t.throttle_bits = throttle_bits(reasons);
    timeline_samples.push_back(t);
  }
  return events;
}

// ---- engine metrics ----

std::optional<gpu::EngineMetricsSample> engine_sample_from_metrics(std::string_view body,
                                                                   std::uint8_t profile) {
  const auto names = profile_names(profile);
  if (!names) return std::nullopt;
  gpu::EngineMetricsSample s;
  // The gauge is a fraction and the sample holds a percentage: 0.42 becomes 42. A value outside 0
  // to 1, or NaN, is left out without discarding the two request counts.
  if (auto kv = largest_sample(body, names->kv_cache); kv && *kv >= 0 && *kv <= 1) {
    s.kv_cache_pct = *kv * 100;
  }
  s.num_running = whole_count(largest_sample(body, names->running));
  s.num_waiting = whole_count(largest_sample(body, names->waiting));
  // One usable figure is enough for a sample; with none the result is empty, so no blank sample
  // gets stored. Time, workload and GPUs are filled in by probe_engine_metrics.
  if (!s.kv_cache_pct && !s.num_running && !s.num_waiting) return std::nullopt;
  return s;
}

// Has three outcomes: an error when the request or the response is unusable, an empty value when
// the engine answered but the profile found no figure, and a complete sample. probe_into logs only
// the first.
asio::awaitable<std::expected<std::optional<gpu::EngineMetricsSample>, std::string>>
probe_engine_metrics(EngineMetricsTarget target, std::uint64_t ts) {
  using Out = std::expected<std::optional<gpu::EngineMetricsSample>, std::string>;
  http::Request request;
  request.target = "/metrics";
  auto send = engine_metrics_client().send(target.host, target.port, std::move(request));
  auto response = co_await std::move(send);
  if (!response) {
    if (response.error().kind == http::Error::Kind::kTooLarge) {
      co_return Out(std::unexpect, "response exceeded 1 MiB");
    }
    co_return Out(std::unexpect, response.error().text);
  }
  if (response->status < 200 || response->status > 299) {
    const std::string_view phrase = http::standard_reason_phrase(response->status);
    co_return Out(std::unexpect, fmt::format("HTTP {} {}", response->status,
                                             phrase.empty() ? "<unknown status code>" : phrase));
  }
  // The client's cap leaves 64 KiB for the head, so a body slightly above the limit can get past
  // it when the head is small; this check holds the body itself to the limit.
  if (response->body.size() > kEngineMetricsBodyCap) {
    co_return Out(std::unexpect, "response exceeded 1 MiB");
  }
  if (!text::is_valid_utf8(response->body)) co_return Out(std::unexpect, "response is not UTF-8");
  auto sample = engine_sample_from_metrics(response->body, target.profile);
  if (sample) {
    sample->ts = ts;
    sample->workload_id = target.workload_id;
    sample->gpu_ids = target.gpu_indices;
  }
  co_return Out(std::move(sample));
}

namespace {

// Never passes a failed probe on to the round: it logs a warning and leaves `out` empty. Shared
// ownership of `out` keeps the slot alive even if the round is gone before the probe.
asio::awaitable<void> probe_into(EngineMetricsTarget target, std::uint64_t ts,
                                 std::shared_ptr<std::optional<gpu::EngineMetricsSample>> out) {
  // Copied first, because `target` is moved into the probe and the warning still needs the id.
  const std::string workload = target.workload_id;
  auto probe = probe_engine_metrics(std::move(target), ts);
  auto result = co_await std::move(probe);
  if (!result) {
    log::warn(kEngineMetricsLogTarget, "engine metrics probe omitted",
              {{"workload_id", workload}, {"error", result.error()}});
    co_return;
  }
  *out = std::move(*result);
}

}  // namespace

// Probes all targets side by side and returns the samples that succeeded, all stamped with `ts`. A
// round that finds another one running waits for its turn.
asio::awaitable<std::vector<gpu::EngineMetricsSample>> engine_metrics_round(std::uint64_t ts) {
  auto acquire = round_lock().send(0);
  co_await std::move(acquire);
  // Has to follow the completed send: if the wait for the slot is broken off, no guard exists and
  // the other round's token stays put.
  RoundGuard guard;
  const auto targets = engine_metrics_targets_snapshot();
  const auto ex = co_await asio::this_coro::executor;
  std::vector<async::TaskHandle> probes;
  std::vector<std::shared_ptr<std::optional<gpu::EngineMetricsSample>>> results;
  for (const auto& [id, target] : targets) {
    results.push_back(std::make_shared<std::optional<gpu::EngineMetricsSample>>());
    probes.push_back(async::spawn(ex, probe_into(target, ts, results.back()), "engine-probe"));
  }
  try {
    for (auto& p : probes) {
      auto joined = p.join();
      co_await std::move(joined);
    }
  } catch (...) {
    // When a join throws, the remaining probes would run on without anyone waiting for them. The
    // guard frees the slot as the exception leaves.
    for (auto& p : probes) p.abort();
    throw;
  }
  // Targets are keyed by workload id, so the samples come out in its order.
  EngineMetricsSamples next;
  std::vector<gpu::EngineMetricsSample> samples;
  for (const auto& r : results) {
    // Empty when the probe failed or the engine gave no usable figure.
    if (!*r) continue;
    next.emplace((*r)->workload_id, **r);
    samples.push_back(**r);
  }
  // The set is replaced as a whole, so a workload that has gone or failed this round leaves no old
  // sample behind for the live task.
  engine_metrics_replace_samples(std::move(next));
  co_return samples;
}

// ---- tasks ----

asio::awaitable<void> live_stats_task(ContextPtr ctx) {
  auto next = time::Clock::now();
  for (;;) {
    auto wait = wait_next_tick(next, kLiveStatsPeriod);
    co_await std::move(wait);
    // Unlike the sampler, this task ends for good once the session's queue is closed; a new
    // live_start is needed afterwards.
    if (ctx->events->closed()) co_return;
    auto job = async::blocking([ctx] { return read_gpus(*ctx); });
    GpuReading r = co_await std::move(job);
    for (auto& s : r.stats) s.ours = r.held.contains(static_cast<std::int32_t>(s.index));
    merge_clock_reasons(r.stats, r.answers, false);
    std::vector<gpu::EngineMetricsSample> engines;
    for (auto& [id, sample] : engine_metrics_samples_snapshot())
      engines.push_back(std::move(sample));
    bjson::object payload;
    payload["nodeId"] = ctx->worker_id;
    gpu::write_gpu_stats(payload, r.stats);
    gpu::write_engine_samples(payload, engines);
    try_queue_worker_event(ctx->events, telemetry_event("worker:gpu_stats", std::move(payload)));
  }
}

// The state is local to the task, so each new sampler starts without known bands, throttling or
// errors and reports conditions that already exist as new events.
asio::awaitable<void> sampler_task(ContextPtr ctx, SamplerOptions options) {
  SamplerState state;
  auto next = time::Clock::now();
  for (;;) {
    auto wait = wait_next_tick(next, options.period);
    co_await std::move(wait);
    ++state.tick;
    // One time for the whole tick: GPU samples and engine samples carry the same value and can be
    // matched in the timeline.
    const std::uint64_t t = now_unix_ms();

    // The backend check and the reading in one job: one trip to the pool per tick.
    auto job = async::blocking([ctx] {
      std::pair<std::optional<std::string>, GpuReading> out;
      if (!ctx->gpu) {
        out.first = "NVML unavailable";
        return out;
      }
      // A failed count does not stop the reading; the error is reported beside whatever the
      // statistics still yield.
      if (auto n = ctx->gpu->device_count(); !n) out.first = std::move(n.error());
      out.second = read_gpus(*ctx);
      return out;
    });
    auto [backend_error, r] = co_await std::move(job);
    if (auto e = state.observe_backend(std::move(backend_error))) send_gpu_event(*ctx, *e);
    for (const auto& e : state.observe_gpus(r.stats, r.answers, r.held, t)) send_gpu_event(*ctx, e);

    // Awaited within the tick, so slow engines delay the next one; wait_next_tick drops ticks
    // missed that way.
    auto round = engine_metrics_round(t);
    auto engines = co_await std::move(round);
    state.timeline_engine_samples.insert(state.timeline_engine_samples.end(), engines.begin(),
                                         engines.end());

    if (state.tick % kTimelineEveryTicks != 0) continue;
    // With nothing collected no timeline is sent, not even for the host memory figures.
    if (state.timeline_samples.empty() && state.timeline_engine_samples.empty()) continue;
    // A GPU occurs in the samples once per tick; the set reduces that to one index each, in
    // ascending order.
    std::set<std::uint32_t> distinct;
    for (const auto& s : state.timeline_samples)
      distinct.insert(static_cast<std::uint32_t>(s.gpu_index));
    const std::vector<std::uint32_t> indices(distinct.begin(), distinct.end());
    auto figures = async::blocking([ctx, indices, meminfo = options.meminfo] {
      std::pair<HostMeminfo, std::vector<gpu::GpuHealth>> out{read_host_meminfo(meminfo), {}};
      if (ctx->gpu && !indices.empty()) {
        // A failed health query leaves the list empty, and the payload then goes out without
        // health figures.
        if (auto h = ctx->gpu->memory_health(indices)) out.second = std::move(*h);
      }
      return out;
    });
    auto [ram, health] = co_await std::move(figures);
    bjson::object payload;
    payload["nodeId"] = ctx->worker_id;
    bjson::array samples;
    for (const auto& s : state.timeline_samples) samples.push_back(to_json(s));
    payload["samples"] = std::move(samples);
    gpu::write_engine_samples(payload, state.timeline_engine_samples);
    if (!health.empty()) gpu::write_gpu_health(payload, health);
    payload["ramUsedGb"] = ram.used_gb;
    payload["ramFreeGb"] = ram.free_gb;
    // Belongs to the memory and health figures just read; the samples have their own, earlier
    // times.
    payload["resourcesSampledAt"] = now_unix_ms();
    // Cleared whether or not the message can be queued, so a lost timeline is not sent again and
    // the buffers cannot grow while the queue refuses messages.
    state.timeline_samples.clear();
    state.timeline_engine_samples.clear();
    try_queue_worker_event(ctx->events, telemetry_event("worker:gpu_timeline", std::move(payload)));
  }
}

// ---- crash diagnostic ----

namespace {

// What the blocking part of the crash diagnostic brings back. When `stats` holds an error, the
// other fields keep their defaults.
struct Diagnostic {
  std::expected<std::vector<gpu::GpuStats>, std::string> stats;
  std::vector<std::string> uuids;
  std::uint64_t sampled_at = 0;
  std::vector<gpu::GpuHealth> health;
  std::optional<std::string> driver;
  std::optional<std::string> boot_id;
};

// Only a missing backend or failed statistics make the diagnostic fail; each later query that
// fails just leaves its field empty. Without `wanted`, all GPUs are covered.
Diagnostic diagnose(const ModuleContext& ctx,
                    const std::optional<std::vector<std::uint32_t>>& wanted) {
  Diagnostic d;
  if (!ctx.gpu) {
    d.stats = std::unexpected(std::string("NVML unavailable"));
    return d;
  }
  d.stats = ctx.gpu->stats();
  if (!d.stats) return d;
  auto& stats = *d.stats;
  if (wanted) {
    // Indices that match no GPU are ignored; if none match, the result is an empty list and not an
    // error.
    std::erase_if(stats, [&](const gpu::GpuStats& s) {
      return std::find(wanted->begin(), wanted->end(), s.index) == wanted->end();
    });
  }
  const auto indices = indices_of(stats);
  if (auto answers = ctx.gpu->clock_reasons(indices)) merge_clock_reasons(stats, *answers, true);
  if (auto inventory = ctx.gpu->inventory()) {
    for (const auto& e : *inventory) {
      if (std::find(indices.begin(), indices.end(), e.index) == indices.end()) continue;
      // A MIG instance is looked up in the journal under its parent's UUID, so two instances of
      // one GPU add the same UUID twice.
      const auto& uuid = e.gpu_uuid_kind == "mig" ? e.parent_gpu_uuid : e.gpu_uuid;
      if (uuid) d.uuids.push_back(*uuid);
    }
  }
  d.sampled_at = time::unix_ms();
  if (auto h = ctx.gpu->memory_health(indices)) d.health = std::move(*h);
  d.driver = ctx.gpu->driver_version();
  d.boot_id = gpu::read_boot_id();
  return d;
}

}  // namespace

// Reads the payload leniently: without an array in gpuIds all GPUs are reported, and unusable
// items are skipped. [0, -1, "x", 2] selects 0 and 2, while [-1] leaves nothing selected and so
// means all GPUs.
asio::awaitable<HandlerResult> crash_diagnostic(ContextPtr ctx, bjson::value payload) {
  std::optional<std::vector<std::uint32_t>> wanted;
  if (const auto* o = payload.if_object()) {
    if (const auto* ids = o->if_contains("gpuIds"); ids != nullptr && ids->is_array()) {
      std::vector<std::uint32_t> list;
      for (const auto& v : ids->get_array()) {
        // Boost.JSON keeps integers as signed or unsigned, and its parser uses the signed kind for
        // small ones, so both have to be accepted.
        if (v.is_uint64() && v.get_uint64() <= 0xFFFFFFFFull) {
          list.push_back(static_cast<std::uint32_t>(v.get_uint64()));
        } else if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 0xFFFFFFFFll) {
          list.push_back(static_cast<std::uint32_t>(v.get_int64()));
        }
      }
      if (!list.empty()) wanted = std::move(list);
    }
  }
  auto job = async::blocking([ctx, wanted] { return diagnose(*ctx, wanted); });
  Diagnostic d = co_await std::move(job);
  if (!d.stats) co_return std::unexpected(ModuleError::failed(d.stats.error()));
  // Clamped at 0, since the unsigned subtraction would wrap round to a huge time and shut out
  // every journal entry.
  const std::uint64_t since =
      d.sampled_at > kDiagnosticXidWindowMs ? d.sampled_at - kDiagnosticXidWindowMs : 0;
  const auto snapshot = gpu::xid_journal_snapshot(d.uuids, since);
  bjson::object out;
  out["sampledAt"] = d.sampled_at;
  gpu::write_gpu_stats(out, *d.stats);
  gpu::write_gpu_health(out, d.health);
  out["xidJournal"] = xid_journal_report(snapshot);
  // Left out when unknown, not written as null.
  if (d.driver) out["driverVersion"] = *d.driver;
  if (d.boot_id) out["bootId"] = *d.boot_id;
  co_return bjson::value(std::move(out));
}

}  // namespace zorv::monitor
