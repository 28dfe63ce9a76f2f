// One benchmark request from its start gate to its last completion: host facts gathered once, the
// corpora prepared, one engine launched for every run, the harness run once per run against it,
// each run reported exactly once, and the engine removed at the end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/harness_run.h"
#include "bench/messages.h"
#include "bench/run_control.h"
#include "bench/run_request.h"
#include "core/module.h"
#include "gpu/cuda_bw.h"

namespace zorv::bench {

// What the run task hands the pipeline; the pipeline owns it (the GPU claim included) until its
// end.
struct BenchPipelineInputs {
  RunBenchmarkPayload request;
  BenchGpuClaim claim;
  std::shared_ptr<BenchRunControl> control;
  std::optional<std::string> public_key;
  ContextPtr ctx;
  // Empty: the real engine watch. Tests replace it.
  BenchEngineWatcher watch;
};

// Never fails as a whole: everything it learns is reported as messages.
boost::asio::awaitable<void> run_benchmark_pipeline(BenchPipelineInputs inputs);

// The GPU summary every completion carries, from the backend's clock and limit figures.
BenchGpuTelemetry bench_gpu_telemetry(const gpu::GpuClockLimits& limits);

// The PCIe members of the host facts from the probe's results: the smallest link under load, and
// the smallest per-GPU bandwidth (the smaller direction of each GPU).
void apply_pcie_measurements(BenchHostFacts& facts,
                             const std::vector<gpu::BandwidthMeasurement>& measured);

// ZORV_BENCH_PCIE_PROBE: anything but exactly "0" probes.
bool bench_pcie_probe_enabled();

}  // namespace zorv::bench
