// One full statistics sample of 8 GPUs through the NVML backend over the fake library, and what a
// GPU whose calls block for 2 s does to other work on the runtime.
//
// The fake library is the one built beside this benchmark; the environment variable
// ZORV_FAKE_NVML_LIB names another.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/async/runtime.h"
#include "common/time/time.h"
#include "gpu/backend.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string fake_library() {
  if (const char* p = std::getenv("ZORV_FAKE_NVML_LIB"); p != nullptr && *p) return p;
  return ZORV_FAKE_NVML_LIB;
}

// Eight H100s; `slow_gpu` (when >= 0) takes `delay_ms` in every temperature query.
std::string scenario(int slow_gpu, int delay_ms) {
  std::string gpus;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) gpus += ",";
    gpus += R"({"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-)" + std::to_string(i) +
            R"(", "memory": {"total": 85520809984, "used": 1073741824, "free": 84447068160},
      "utilization": {"gpu": 50, "memory": 20}, "temperature": 45, "power_usage_mw": 350000,
      "enforced_power_limit_mw": 700000, "clocks": {"sm": 1980})";
    if (i == slow_gpu) {
      gpus += R"(, "delay_ms": {"nvmlDeviceGetTemperature": )" + std::to_string(delay_ms) + "}";
    }
    gpus += "}";
  }
  return R"({"gpus": [)" + gpus + "]}";
}

// Writes the scenario and loads the backend over it.
std::shared_ptr<zorv::gpu::NvmlGpuBackend> load(const std::string& text,
                                                zorv::gpu::MemoryInfoHandle& memory) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorv-gpu-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << text;
  ::setenv("ZORV_FAKE_NVML_SCENARIO", path.c_str(), 1);
  auto backend = zorv::gpu::NvmlGpuBackend::load(fake_library(), &memory);
  std::filesystem::remove(path);
  return backend;
}

void BM_StatsSample8Gpus(benchmark::State& state) {
  zorv::gpu::MemoryInfoHandle memory({});
  auto backend = load(scenario(-1, 0), memory);
  if (backend->load_error()) {
    state.SkipWithError(backend->load_error()->c_str());
    return;
  }
  for (auto _ : state) {
    auto stats = backend->stats();
    if (!stats || stats->size() != 8) state.SkipWithError("stats failed");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_StatsSample8Gpus);

// A 10 ms timer loop on the runtime while one statistics sample runs; the worst lateness of the
// timer is the figure. `on_pool` runs the sample through the blocking pool, as the worker does;
// otherwise it runs on a runtime thread, for contrast. `Idle` waits 2 s instead of sampling: the
// machine's own scheduling noise.
enum class Mode { kIdle, kOnPool, kOnRuntime };
void timer_lateness(benchmark::State& state, Mode mode) {
  zorv::gpu::MemoryInfoHandle memory({});
  auto backend = load(scenario(3, 2000), memory);
  if (backend->load_error()) {
    state.SkipWithError(backend->load_error()->c_str());
    return;
  }
  zorv::async::blocking_pool();  // started once per process, before the measured part
  double worst_ms = 0;
  double sample_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> worst_ns{0};
    zorv::async::Runtime rt(1);  // declared last: stopped before what its tasks use
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          zorv::time::Timer timer(co_await asio::this_coro::executor);
          auto due = zorv::time::Clock::now();
          while (!done) {
            due += 10ms;
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            const auto late = (zorv::time::Clock::now() - due).count();
            worst_ns = std::max<std::int64_t>(worst_ns, late);
          }
        },
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    rt.block_on([&]() -> asio::awaitable<void> {
      if (mode == Mode::kIdle) {
        auto op = zorv::time::sleep_for(2s);
        co_await std::move(op);
      } else if (mode == Mode::kOnPool) {
        auto op = zorv::async::blocking([&] { return backend->stats(); });
        auto stats = co_await std::move(op);
        benchmark::DoNotOptimize(stats);
      } else {
        auto stats = backend->stats();
        benchmark::DoNotOptimize(stats);
      }
      co_return;
    }());
    sample_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    done = true;
    worst_ms = std::max(worst_ms, worst_ns.load() / 1e6);
  }
  state.counters["sample_ms"] = sample_ms;
  state.counters["worst_timer_lateness_ms"] = worst_ms;
}

void BM_TimerLoopAlone(benchmark::State& state) { timer_lateness(state, Mode::kIdle); }
void BM_StatsSampleWithBlockedGpu_OnBlockingPool(benchmark::State& state) {
  timer_lateness(state, Mode::kOnPool);
}
void BM_StatsSampleWithBlockedGpu_OnRuntimeThread(benchmark::State& state) {
  timer_lateness(state, Mode::kOnRuntime);
}
BENCHMARK(BM_TimerLoopAlone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsSampleWithBlockedGpu_OnBlockingPool)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsSampleWithBlockedGpu_OnRuntimeThread)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
