// One run of the harness against the request's engine: the job file, the verified binary, the
// harness in a process group of its own with both output pipes read to their end, the engine watch
// and the cancellation beside it, PCIe error counts before and after, and the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench/engine_session.h"
#include "bench/messages.h"
#include "bench/outcome.h"
#include "bench/run_control.h"
#include "bench/run_request.h"
#include "common/async/oneshot.h"
#include "core/module.h"
#include "gpu/pcie.h"

namespace zorv::bench {

// The host facts of a request, gathered once and written into every job file.
struct BenchHostFacts {
  std::optional<std::uint64_t> locked_clock_mhz;
  std::uint32_t cpu_physical_cores = 1;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
  bool operator==(const BenchHostFacts&) const = default;
};

// A run ready for its harness: its corpus folder when it carries a corpus.
struct PreparedBenchRun {
  BenchRun run;
  std::optional<std::filesystem::path> corpus_dir;
};

// The members of the job file, in their order.
boost::json::object bench_job_object(const RunBenchmarkPayload& request,
                                     const PreparedBenchRun& run, const BenchEngineInfo& engine,
                                     const BenchHostFacts& facts);

// The outcome of a harness that exited 0 after the "result" event `result`, with the PCIe error
// counts taken before and after it ran.
BenchOutcome bench_result_outcome(const boost::json::object& result,
                                  const std::optional<gpu::AerTotals>& before,
                                  const std::optional<gpu::AerTotals>& after);

// Watches the engine during one run and sends one message once it stops.
using BenchEngineWatcher = std::function<boost::asio::awaitable<void>(
    BenchEngineInfo, async::OneShotSender<BenchEngineExit>)>;

// What the pipeline hands to each run of a request.
struct BenchHarnessSetup {
  std::shared_ptr<const RunBenchmarkPayload> request;
  std::optional<std::string> public_key;
  std::shared_ptr<BenchRunControl> control;
  std::shared_ptr<BenchProgress> progress;
  BenchEngineInfo engine;
  BenchHostFacts facts;
  ContextPtr ctx;
  // Empty: bench_engine_watch_task.
  BenchEngineWatcher watch;
};

// Never fails as a whole: every failure is an outcome. Removes the job file and the verified
// copy on every path; kills the harness's whole group when it is cancelled, when the engine
// stops, when one of its pipes cannot be read to its end, and when the run is dropped.
boost::asio::awaitable<BenchOutcome> run_bench_harness(BenchHarnessSetup setup,
                                                       PreparedBenchRun run);

}  // namespace zorv::bench
