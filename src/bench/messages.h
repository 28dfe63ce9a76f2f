// The two events a benchmark request sends: "worker:benchmark_progress" on every phase change and
// every 30 s (best effort), and one "worker:benchmark_complete" per run (queued as a terminal
// event, which waits for room). When the outbound queue is full, progress is not dropped at random:
// the newest state is kept and queued as soon as there is room, and only the states it supersedes
// are lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/outcome.h"
#include "bench/run_request.h"
#include "common/async/notify.h"
#include "common/time/time.h"
#include "core/module.h"

namespace zorv::bench {

inline constexpr std::chrono::seconds kBenchProgressInterval{30};
// How often the newest progress is offered again while the queue has no room for it.
inline constexpr std::chrono::milliseconds kBenchProgressRetry{20};

struct BenchProgressEngine {
  std::string container_id;
  std::uint16_t api_port = 0;
  bool operator==(const BenchProgressEngine&) const = default;
};

struct BenchProgressState {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string phase;
  std::optional<std::uint64_t> concurrency;
  std::optional<BenchProgressEngine> engine;
  bool operator==(const BenchProgressState&) const = default;
};

// One request's progress, shared by its pipeline, its progress task and the harness events.
struct BenchProgress {
  std::mutex mutex;
  BenchProgressState state;
  // The state has not been queued: the queue was full. Progress is only ever sent under the
  // mutex and from the state as it is then, so a retry never overtakes a newer state.
  bool unsent = false;
  // Notified when `unsent` is set: the progress task then retries until there is room.
  async::Notify unsent_signal;
};

// One phase or point of the harness, in the order it printed them.
struct BenchProgressUpdate {
  std::string phase;
  std::optional<std::uint64_t> concurrency;
};

// The GPU facts of a request, sent with every completion that has them.
struct BenchGpuTelemetry {
  std::string driver_version;
  double power_limit_w = 0;
  double power_max_limit_w = 0;
  std::optional<std::uint64_t> sm_clock_locked_mhz;
  std::uint64_t sm_clock_max_mhz = 0;
  std::optional<std::uint64_t> mem_clock_locked_mhz;
  bool nvlink_present = false;
  bool operator==(const BenchGpuTelemetry&) const = default;
};
boost::json::value to_json(const BenchGpuTelemetry& t);

// In `storage` when given (the default resource otherwise).
boost::json::object benchmark_progress_payload(const BenchProgressState& state,
                                               std::string_view node_id,
                                               boost::json::storage_ptr storage = {});
// Sends one progress event from `state` without waiting (dropped when the queue is full or
// closed).
void benchmark_progress_message(const BenchProgressState& state, const ModuleContext& ctx);
// Sets phase and concurrency and sends the new state at once, under the state's lock.
void record_bench_progress(BenchProgress& progress, std::string phase,
                           std::optional<std::uint64_t> concurrency, const ModuleContext& ctx);
// Applies the updates in order and sends one message per update, queued back to back (one
// wake-up of the writer at most). When the queue has room for fewer, the newest that fit are sent
// and the older ones are skipped; with no room at all the newest state waits as `unsent`.
void record_bench_progress(BenchProgress& progress, std::vector<BenchProgressUpdate>& updates,
                           const ModuleContext& ctx);
// Sends the state as it is now, under the state's lock (it may wait as `unsent`).
void send_bench_progress(BenchProgress& progress, const ModuleContext& ctx);
// Offers an unsent state again every kBenchProgressRetry until it is queued, the queue closes or
// `limit` has passed: a run's completion goes after its last progress.
boost::asio::awaitable<void> flush_bench_progress(std::shared_ptr<BenchProgress> progress,
                                                  ContextPtr ctx, time::Clock::duration limit);
// Re-sends the state every 30 s, the first time 30 s after it starts, and sends an unsent state
// as soon as the queue has room; runs until aborted.
boost::asio::awaitable<void> bench_progress_task(std::shared_ptr<BenchProgress> progress,
                                                 ContextPtr ctx);

// Elapsed time as the completion reports it: whole milliseconds to seconds with two decimals,
// half away from zero (12.345 s -> 12.35, 0.004 s -> 0.0, 0.005 s -> 0.01).
double bench_duration_seconds(time::Clock::duration elapsed);

// The 24 metric columns of a harness result, copied into `payload` under their camelCase names:
// a column of the wrong JSON kind as null, a missing one not at all; nothing unless `columns` is
// an object.
void copy_bench_metrics(boost::json::object& payload, const boost::json::value& columns);

boost::json::object benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                               const BenchOutcome& outcome,
                                               const BenchGpuTelemetry* telemetry,
                                               time::Clock::duration elapsed);
// Queues the completion of `run` as a terminal event (waits for room, up to the terminal wait).
boost::asio::awaitable<void> benchmark_complete_message(BenchRun run, BenchOutcome outcome,
                                                        std::optional<BenchGpuTelemetry> telemetry,
                                                        time::Clock::duration elapsed,
                                                        ContextPtr ctx);

using BenchOutcomeMaker = std::function<BenchOutcome(const BenchRun&)>;
// One completion per run, in order, each with the outcome `make` gives for it and the time since
// `started`; each is queued before the next outcome is made.
boost::asio::awaitable<void> send_benchmark_complete(std::vector<BenchRun> runs,
                                                     BenchOutcomeMaker make,
                                                     std::optional<BenchGpuTelemetry> telemetry,
                                                     time::Clock::time_point started,
                                                     ContextPtr ctx);

// The completion of a run that never started because the engine session ended first.
boost::json::object bench_not_run_payload(std::string_view node_id, const BenchRun& run,
                                          std::string_view reason);
boost::asio::awaitable<void> send_bench_not_run(BenchRun run, std::string reason, ContextPtr ctx);

}  // namespace zorv::bench
