// The monitor's telemetry: live statistics, the 5 s sampler with its GPU events and minute
// timeline, the engine-metrics round, and the GPU crash diagnostic.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"
#include "engine/engine_metrics.h"
#include "gpu/records.h"

namespace zorv::monitor {

inline constexpr auto kLiveStatsPeriod = std::chrono::seconds(2);
inline constexpr auto kSamplerPeriod = std::chrono::seconds(5);
inline constexpr std::uint64_t kTimelineEveryTicks = 12;
// Connection, request and body together: one hung engine must not stall the sampler (and,
// through the round lock, later sessions).
inline constexpr auto kEngineProbeTimeout = std::chrono::seconds(1);
inline constexpr std::size_t kEngineMetricsBodyCap = 1024 * 1024;
inline constexpr std::uint64_t kDiagnosticXidWindowMs = 300'000;

enum class TempBand { kNormal, kHot, kCritical };
std::string_view to_string(TempBand band);
// The new band for temperature `t` from the stored one, or none when it does not change.
std::optional<TempBand> next_temp_band(std::optional<TempBand> stored, double t);

// The OR of the throttle-reason masks of `names`.
std::uint64_t throttle_bits(const std::vector<std::string>& names);

// Puts each answer's reasons, sample time (a 0 time only when `keep_zero_time`) and SM clock on the
// statistics entry of the same index.
void merge_clock_reasons(std::vector<gpu::GpuStats>& stats,
                         const std::vector<gpu::GpuClockReasons>& answers, bool keep_zero_time);

struct TimelineSample {
  std::uint64_t ts = 0;
  std::int32_t gpu_index = 0;
  double util = 0;
  double util_mem = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;
  double temp = 0;
  double power = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm;
  std::uint64_t throttle_bits = 0;
};
boost::json::object to_json(const TimelineSample& sample);

// "worker:gpu_event" payloads; `at` is the send time.
struct GpuEvent {
  std::optional<std::uint32_t> gpu_index;
  std::string kind;  // gpu_error, gpu_error_cleared, throttle_start, throttle_end, temp_band
  std::optional<std::vector<std::string>> reasons;
  std::optional<std::string> band;
  std::optional<double> temp;
  std::optional<std::string> error;
};
boost::json::object gpu_event_payload(std::string_view node_id, const GpuEvent& event,
                                      std::uint64_t at);

// What the sampler remembers between ticks of one session.
struct SamplerState {
  std::uint64_t tick = 0;
  std::optional<std::string> last_gpu_error;
  std::map<std::uint32_t, bool> throttled;
  std::map<std::uint32_t, TempBand> temp_band;
  std::vector<TimelineSample> timeline_samples;
  std::vector<gpu::EngineMetricsSample> timeline_engine_samples;

  // Step 2 of a tick: the event when the backend's error changed.
  std::optional<GpuEvent> observe_backend(std::optional<std::string> error);
  // Step 4: throttle and band events of the GPUs, and their timeline samples at `ts`.
  std::vector<GpuEvent> observe_gpus(const std::vector<gpu::GpuStats>& stats,
                                     const std::vector<gpu::GpuClockReasons>& answers,
                                     const std::set<std::int32_t>& held, std::uint64_t ts);
};

// ---- engine metrics ----

// The figures of a metrics text for `profile`; none when none of the three is there.
std::optional<gpu::EngineMetricsSample> engine_sample_from_metrics(std::string_view body,
                                                                   std::uint8_t profile);

// One probe: GET /metrics of the target within kEngineProbeTimeout.
boost::asio::awaitable<std::expected<std::optional<gpu::EngineMetricsSample>, std::string>>
probe_engine_metrics(EngineMetricsTarget target, std::uint64_t ts);

// Probes every registered target at once (one round at a time in the process), replaces the
// sample registry with what they found and returns it, ordered by workload id.
boost::asio::awaitable<std::vector<gpu::EngineMetricsSample>> engine_metrics_round(
    std::uint64_t ts);

// ---- tasks and commands ----

struct SamplerOptions {
  std::chrono::steady_clock::duration period = kSamplerPeriod;
  std::filesystem::path meminfo = "/proc/meminfo";
};

boost::asio::awaitable<void> live_stats_task(ContextPtr ctx);
boost::asio::awaitable<void> sampler_task(ContextPtr ctx, SamplerOptions options = {});

// "cmd:gpu_crash_diagnostic".
boost::asio::awaitable<HandlerResult> crash_diagnostic(ContextPtr ctx, boost::json::value payload);

}  // namespace zorv::monitor
