// Bandwidth limiter accuracy in real time: 8 writers share one limiter capped at 10 MB/s for 30 s
// (chunks of 64 KiB, free gate), on the runtime's threads. The figure is the bytes whose chunks
// were allowed to start within the window divided by the window, beside the cap; the run fails when
// it lands more than 2 % away.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "common/async/async.h"
#include "traffic/traffic_gate.h"

namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kLimiterBenchCap = 10'000'000;
constexpr std::uint64_t kLimiterBenchChunk = 64 * 1024;
constexpr int kLimiterBenchWriters = 8;

asio::awaitable<void> limiter_writer(std::shared_ptr<zorv::traffic::BandwidthLimiter> limiter,
                                     std::chrono::steady_clock::time_point end,
                                     std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  while (true) {
    co_await zorv::traffic::throttle_bandwidth(limiter, kLimiterBenchChunk);
    if (std::chrono::steady_clock::now() >= end) co_return;
    bytes->fetch_add(kLimiterBenchChunk);
  }
}

void BM_LimiterAccuracy(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    zorv::async::Runtime runtime(4);
    auto limiter = zorv::traffic::BandwidthLimiter::create(kLimiterBenchCap);
    auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + window;
    std::vector<zorv::async::TaskHandle> writers;
    for (int i = 0; i < kLimiterBenchWriters; ++i) {
      writers.push_back(zorv::async::spawn(runtime.executor(), limiter_writer(limiter, end, bytes)));
    }
    runtime.block_on([](std::vector<zorv::async::TaskHandle> tasks) -> asio::awaitable<void> {
      for (auto& t : tasks) co_await t.join();
    }(writers));
    const double seconds = std::chrono::duration<double>(window).count();
    const double rate = static_cast<double>(bytes->load()) / seconds;
    const double deviation = (rate - kLimiterBenchCap) / kLimiterBenchCap * 100.0;
    state.counters["cap_Bps"] = static_cast<double>(kLimiterBenchCap);
    state.counters["measured_Bps"] = rate;
    state.counters["deviation_pct"] = deviation;
    if (std::abs(deviation) > 2.0) state.SkipWithError("limiter rate more than 2 % off its cap");
  }
}
BENCHMARK(BM_LimiterAccuracy)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
