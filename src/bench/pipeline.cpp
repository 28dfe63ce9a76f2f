/*
 * Runs the benchmark runs of one request in sequence against a single shared engine. The pipeline
 * gathers host facts, prepares the runs' corpora, launches the engine once, then drives the
 * harness run by run and removes the engine at the end. A run that is cancelled or fails in
 * preparation is completed on the spot and drops out of the list the later stages work from.
 * Pipeline, harness and periodic progress task share one mutex-guarded progress state, so
 * identifiers, phase and engine must be in place before the sends that report them.
 */
#include "bench/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <filesystem>
#include <set>
#include <string_view>

#include "bench/corpus.h"
#include "bench/engine_session.h"
#include "bench/failures.h"
#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/time/time.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "core/host_cpu.h"

namespace zorv::bench {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Pause between two runs on the same engine; the first prepared run starts without it.
inline constexpr std::chrono::seconds kBenchSettle{5};
// More used VRAM than this on a requested GPU counts as load and cancels the bandwidth probe;
// exactly 1024 still passes.
inline constexpr std::uint64_t kBenchProbeBusyVramMib = 1024;
// This reason and the next end the session: the runs still waiting are completed with it as not
// run.
inline constexpr std::string_view kBenchLostConnection = "the controller connection was lost";
inline constexpr std::string_view kBenchEngineGone = "the engine container is gone";

using CorpusResult = std::expected<stdfs::path, std::string>;

// The corpus of one run, or none when the run was cancelled while it was being prepared.
asio::awaitable<std::optional<CorpusResult>> prepare_corpus_watching(
    const BenchRun& run, std::shared_ptr<BenchRunControl> control, ContextPtr ctx) {
  auto ex = async::unstranded(co_await asio::this_coro::executor);
  // Room for two because both racers may finish and each sends at most one value, so neither send
  // is lost for lack of space.
  auto ends = std::make_shared<async::Channel<std::optional<CorpusResult>>>(2);
  async::TaskSet racers;
  // Neither lambda captures anything: the arguments are copied into the coroutine frame, which
  // outlives the lambda object, whereas captures would dangle once this function has ended.
  auto preparing = [](BenchRun run, ContextPtr ctx,
                      std::shared_ptr<async::Channel<std::optional<CorpusResult>>> ends)
      -> asio::awaitable<void> {
    auto prepared = prepare_bench_corpus(std::move(run), std::move(ctx));
    ends->try_send(co_await std::move(prepared));
  };
  // One wake-up serves every run of the request: a wake-up for another run waits again.
  auto watching = [](std::int64_t result_id, std::shared_ptr<BenchRunControl> control,
                     std::shared_ptr<async::Channel<std::optional<CorpusResult>>> ends)
      -> asio::awaitable<void> {
    for (;;) {
      // The version is read before the cancel check. A cancel that lands between the check and the
      // wait then changes the version past `seen`, so the wait does not miss it.
      const auto seen = control->wake().version();
      if (control->run_cancelled(result_id)) {
        ends->try_send(std::nullopt);
        co_return;
      }
      auto waking = control->wake().woken(seen);
      co_await std::move(waking);
    }
  };
  racers.add(async::spawn(ex, preparing(run, ctx, ends), "bench-corpus"));
  racers.add(
      async::spawn(ex, watching(run.result_id, std::move(control), ends), "bench-corpus-cancel"));
  // The first value decides: a corpus or its error from the preparation, an empty optional from
  // the cancel watcher. A channel that yields nothing is treated like a cancel.
  auto receiving = ends->receive();
  auto first = co_await std::move(receiving);
  if (!first) co_return std::nullopt;
  co_return std::move(*first);
}

std::optional<BenchGpuTelemetry> read_gpu_telemetry(const std::vector<std::int64_t>& gpus,
                                                    const std::shared_ptr<gpu::GpuBackend>& gpu) {
  // The first GPU of the list stands for the whole request. A negative index is refused before the
  // cast, which would turn -1 into 4294967295.
  if (gpus.empty() || !gpu || gpus.front() < 0) return std::nullopt;
  auto limits = gpu->clock_limits(static_cast<std::uint32_t>(gpus.front()));
  if (!limits) return std::nullopt;
  return bench_gpu_telemetry(*limits);
}

// The bandwidth probe's targets, or none when the probe is skipped (no details, no known GPU, a
// GPU under load).
std::optional<std::vector<gpu::BandwidthTarget>> probe_targets(
    const std::vector<std::int64_t>& gpus, gpu::GpuBackend& backend) {
  auto details = backend.details();
  if (!details) return std::nullopt;
  std::vector<gpu::BandwidthTarget> targets;
  for (std::int64_t index : gpus) {
    // A requested index the backend does not list is skipped, but one busy GPU drops the whole
    // probe: for GPUs 0 and 1 with 1025 MiB used on GPU 1, no target is returned, not even GPU 0.
    for (const auto& d : *details) {
      if (static_cast<std::int64_t>(d.index) != index) continue;
      if (d.vram_used > kBenchProbeBusyVramMib) return std::nullopt;
      targets.push_back(gpu::BandwidthTarget{d.index, d.pci_bus_id});
      break;
    }
  }
  if (targets.empty()) return std::nullopt;
  return targets;
}

// Telemetry and facts that need the GPU backend and /proc: blocking, so on the pool.
struct BlockingFacts {
  std::optional<BenchGpuTelemetry> telemetry;
  std::optional<std::vector<gpu::BandwidthTarget>> targets;
  std::int32_t cpu_cores = 1;
};

// Returns the facts for the harness and fills `telemetry` for the completions. Both reference
// parameters must outlive the await, which holds as the pipeline awaits this directly.
asio::awaitable<BenchHostFacts> gather_host_facts(const RunBenchmarkPayload& request,
                                                  std::optional<BenchGpuTelemetry>& telemetry,
                                                  ContextPtr ctx) {
  const bool probe = bench_pcie_probe_enabled();
  // The GPU list and backend pointer are copied into the job, so the pool thread reads nothing
  // from this coroutine's frame.
  auto gathering = async::blocking([gpus = request.gpu_list(), gpu = ctx->gpu, probe] {
    BlockingFacts out;
    out.telemetry = read_gpu_telemetry(gpus, gpu);
    if (probe && gpu) out.targets = probe_targets(gpus, *gpu);
    out.cpu_cores = host_cpu_description(std::max(logical_cpu_count(), 1)).physical_cores;
    return out;
  });
  BlockingFacts found = co_await std::move(gathering);
  telemetry = found.telemetry;
  BenchHostFacts facts;
  if (telemetry && telemetry->sm_clock_locked_mhz) {
    facts.locked_clock_mhz = *telemetry->sm_clock_locked_mhz;
  }
  // Clamped before the cast to unsigned, so a count of 0 or below becomes 1 instead of 0 or a huge
  // number.
  facts.cpu_physical_cores = static_cast<std::uint32_t>(std::max(found.cpu_cores, 1));
  // Targets exist only if the probe is enabled and there is a backend, so `ctx->gpu` is not null
  // here. A failed measurement leaves the PCIe facts unset.
  if (found.targets) {
    auto measuring = gpu::pcie_measure_bandwidth(std::move(*found.targets), ctx->gpu);
    auto measured = co_await std::move(measuring);
    if (measured) apply_pcie_measurements(facts, *measured);
  }
  co_return facts;
}

}  // namespace

bool bench_pcie_probe_enabled() {
  // On unless the variable is exactly "0": an empty optional or any other text compares unequal
  // and leaves the probe enabled.
  return env_text("ZORV_BENCH_PCIE_PROBE", "the probe") != std::optional<std::string>("0");
}

BenchGpuTelemetry bench_gpu_telemetry(const gpu::GpuClockLimits& limits) {
  BenchGpuTelemetry t;
  t.driver_version = limits.driver_version;
  t.power_limit_w = limits.power_limit_w;
  t.power_max_limit_w = limits.power_max_limit_w;
  // The locked clock stays empty when nothing is pinned, and gather_host_facts then leaves the
  // harness's locked clock at its default.
  if (limits.graphics_clock_pinned) t.sm_clock_locked_mhz = limits.pinned_graphics_mhz;
  t.sm_clock_max_mhz = limits.max_graphics_mhz;
  if (limits.memory_app_clock_mhz) t.mem_clock_locked_mhz = *limits.memory_app_clock_mhz;
  t.nvlink_present = limits.has_nvlink_peers;
  return t;
}

// Reduces the measurements to the weakest value of each kind; values already in `facts` take part,
// so a call can lower them but not raise them. Generation and width are reduced separately: links
// of generation 3 width 16 and generation 4 width 8 give 3 and 8.
void apply_pcie_measurements(BenchHostFacts& facts,
                             const std::vector<gpu::BandwidthMeasurement>& measured) {
  for (const auto& m : measured) {
    if (m.link_under_load) {
      const auto [generation, width] = *m.link_under_load;
      facts.pcie_min_gen = std::min(facts.pcie_min_gen.value_or(generation), generation);
      facts.pcie_min_width = std::min(facts.pcie_min_width.value_or(width), width);
    }
    // A GPU counts with its slower direction, or with the one that was measured. With 25 and 22 on
    // one GPU and just 12 on another, the result goes from 22 to 12.
    std::optional<double> bandwidth;
    if (m.h2d_gbps && m.d2h_gbps) {
      bandwidth = std::min(*m.h2d_gbps, *m.d2h_gbps);
    } else if (m.h2d_gbps) {
      bandwidth = m.h2d_gbps;
    } else if (m.d2h_gbps) {
      bandwidth = m.d2h_gbps;
    }
    if (bandwidth) {
      facts.pcie_bandwidth_gbps =
          std::min(facts.pcie_bandwidth_gbps.value_or(*bandwidth), *bandwidth);
    }
  }
}

asio::awaitable<void> run_benchmark_pipeline(BenchPipelineInputs in) {
  const ContextPtr ctx = in.ctx;
  // Shared and const because the harness setup keeps it too; `runs` and `patterns` below refer
  // into it and stay valid as long as this coroutine holds it.
  const auto request = std::make_shared<const RunBenchmarkPayload>(std::move(in.request));
  const auto& runs = request->runs;
  if (runs.empty()) co_return;
  const auto& patterns = request->engine.failure_patterns;
  auto ex = async::unstranded(co_await asio::this_coro::executor);

  // Start: the progress task first, so that the first message goes out at once.
  auto progress = std::make_shared<BenchProgress>();
  {
    // The lock ends with this block: record_bench_progress takes the same non-recursive mutex, so
    // calling it from inside would deadlock.
    std::lock_guard lock(progress->mutex);
    progress->state.benchmark_id = runs.front().benchmark_id;
    progress->state.result_id = runs.front().result_id;
  }
  // Aborted on every path out of the pipeline: nothing is sent after its end.
  async::TaskSet progress_task;
  progress_task.add(async::spawn(ex, bench_progress_task(progress, ctx), "bench-progress"));
  record_bench_progress(*progress, "launching", std::nullopt, *ctx);

  std::optional<BenchGpuTelemetry> telemetry;
  auto gathering = gather_host_facts(*request, telemetry, ctx);
  const BenchHostFacts facts = co_await std::move(gathering);

  // Preparation pass.
  std::vector<PreparedBenchRun> prepared;
  // Each run leaves this pass either prepared or completed, so completions can overtake request
  // order: if the second of three runs fails here, it is reported before the first has started.
  for (const auto& run : runs) {
    const auto started = time::Clock::now();
    if (in.control->run_cancelled(run.result_id)) {
      auto sending = benchmark_complete_message(run, bench_cancelled_outcome(), telemetry,
                                                time::Clock::now() - started, ctx);
      co_await std::move(sending);
      continue;
    }
    if (!run.corpus) {
      prepared.push_back(PreparedBenchRun{run, std::nullopt});
      continue;
    }
    auto preparing = prepare_corpus_watching(run, in.control, ctx);
    auto corpus = co_await std::move(preparing);
    std::optional<BenchOutcome> failed;
    // Two layers of result: an empty optional means cancelled, an unexpected inside it means the
    // staging failed with an error text.
    if (!corpus) {
      failed = bench_cancelled_outcome();
    } else if (!*corpus) {
      failed = bench_failure_summary(ErrorReportTag::kModelTransfer, kBenchCorpusError,
                                     "corpus staging: " + corpus->error());
    } else {
      prepared.push_back(PreparedBenchRun{run, **corpus});
      continue;
    }
    auto sending = benchmark_complete_message(run, std::move(*failed), telemetry,
                                              time::Clock::now() - started, ctx);
    co_await std::move(sending);
  }
  // With no run left, no engine is launched.
  if (prepared.empty()) co_return;

  // One engine for every run.
  const auto launched_at = time::Clock::now();
  auto launching = launch_bench_engine(boost::json::value(bench_launch_payload(*request)), ctx);
  HandlerResult reply = co_await std::move(launching);
  // Two ways to have no engine: the launch itself failed, or it replied with something that could
  // not be read as engine info. The loop below tells them apart by `reply`.
  std::expected<BenchEngineInfo, std::string> engine =
      reply ? read_bench_launch_reply(*reply, current_bench_engine_runtime())
            : std::unexpected(reply.error().to_string());
  if (!engine) {
    for (const auto& p : prepared) {
      // Built anew per run because the completion consumes it.
      BenchOutcome outcome =
          reply ? bench_no_engine_outcome() : bench_launch_error_outcome(reply.error(), patterns);
      auto sending = benchmark_complete_message(p.run, std::move(outcome), telemetry,
                                                time::Clock::now() - launched_at, ctx);
      co_await std::move(sending);
    }
    co_return;
  }
  {
    std::lock_guard lock(progress->mutex);
    progress->state.engine = BenchProgressEngine{engine->docker_container_id, engine->api_port};
  }
  send_bench_progress(*progress, *ctx);

  BenchHarnessSetup setup;
  setup.request = request;
  setup.public_key = in.public_key;
  setup.control = in.control;
  setup.progress = progress;
  setup.engine = *engine;
  setup.facts = facts;
  setup.ctx = ctx;
  setup.watch = in.watch;

  // Once set, it stays set: the remaining runs are reported as not run, even those that were also
  // cancelled.
  std::optional<std::string> session_end;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const auto& run = prepared[i].run;
    if (session_end) {
      auto sending = send_bench_not_run(run, *session_end, ctx);
      co_await std::move(sending);
      continue;
    }
    if (in.control->run_cancelled(run.result_id)) {
      // Zero elapsed time, since this run never reached the harness; it skips the settle as well.
      auto sending = benchmark_complete_message(run, bench_cancelled_outcome(), telemetry,
                                                time::Clock::duration::zero(), ctx);
      co_await std::move(sending);
      continue;
    }
    if (i > 0) {
      // Reported under the previous run's identifiers: the switch comes after the settle.
      record_bench_progress(*progress, "settling", std::nullopt, *ctx);
      auto settling = time::sleep_for(kBenchSettle);
      co_await std::move(settling);
    }
    {
      // Identifiers, phase and concurrency change under one lock, so a periodic message cannot
      // pair the new run with the old phase. Nothing is sent here; the next send carries the new
      // state.
      std::lock_guard lock(progress->mutex);
      progress->state.benchmark_id = run.benchmark_id;
      progress->state.result_id = run.result_id;
      progress->state.phase = "launching";
      progress->state.concurrency.reset();
    }
    // The first prepared run also carries the engine launch: a 40 s launch and 60 s of harness are
    // reported as about 100 s. Later runs are timed from after their settle.
    const auto started = i == 0 ? launched_at : time::Clock::now();
    auto running = run_bench_harness(setup, prepared[i]);
    BenchOutcome outcome = co_await std::move(running);
    // The harness's last progress reaches the controller before the run's completion.
    auto flushing = flush_bench_progress(progress, ctx, kTerminalEventWait);
    co_await std::move(flushing);
    // The engine log is attached before the completion is sent and before the engine is removed.
    // The time this takes counts towards the reported duration.
    if (std::holds_alternative<BenchFailed>(outcome) || std::holds_alternative<BenchOom>(outcome)) {
      auto attaching = attach_bench_engine_log(std::move(outcome), *engine, patterns);
      outcome = co_await std::move(attaching);
    }
    auto sending = benchmark_complete_message(run, std::move(outcome), telemetry,
                                              time::Clock::now() - started, ctx);
    co_await std::move(sending);
    // Checked after the completion is queued, so the run that just ended keeps its own outcome and
    // only the later ones are affected.
    if (in.control->all_cancelled()) {
      session_end = std::string(kBenchLostConnection);
    } else {
      auto checking = check_bench_engine(*engine);
      if (co_await std::move(checking) == BenchEngineCheck::kGone) {
        session_end = std::string(kBenchEngineGone);
      }
    }
  }

  // The loop has no early return, so an engine that launched is removed here even when the session
  // ended early. The phase goes out under the identifiers of the last run that reached the
  // harness.
  record_bench_progress(*progress, "cleanup", std::nullopt, *ctx);
  auto removing = remove_bench_engine(*engine);
  co_await std::move(removing);
}

}  // namespace zorv::bench
