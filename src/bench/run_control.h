// The shared state through which the bench module and a running benchmark request talk: the run
// registry of one module object, the cancellation and completion signals of one request, and the
// process-wide set of GPUs that benchmarks hold (apart from the engines' own GPU claims).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/async/watch.h"

namespace zorv::bench {

// Wakes every task waiting now. A waiter reads version() before it checks its condition and
// waits with woken(version): a wake-up between the check and the wait is not lost.
class BenchWake {
 public:
  void wake() { counter_.set(counter_.get() + 1); }
  std::uint64_t version() const { return counter_.version(); }
  boost::asio::awaitable<void> woken(std::uint64_t seen);

 private:
  async::Watch<std::uint64_t> counter_{0};
};

// Shared by the module and the request's task.
class BenchRunControl {
 public:
  void cancel_result(std::int64_t result_id);
  bool result_cancelled(std::int64_t result_id) const;
  void cancel_all() { cancel_all_.store(true); }
  bool all_cancelled() const { return cancel_all_.load(); }
  // Whether the run is cancelled, by its own cancellation or by the whole request's.
  bool run_cancelled(std::int64_t result_id) const {
    return all_cancelled() || result_cancelled(result_id);
  }
  BenchWake& wake() { return wake_; }

 private:
  mutable std::mutex mutex_;
  std::set<std::int64_t> cancelled_results_;
  std::atomic<bool> cancel_all_{false};
  BenchWake wake_;
};

// Set once by the request's task after it has removed its registry entry.
class BenchRunDone {
 public:
  void finish();
  bool finished() const { return finished_.load(); }
  // Returns once finish() was called (at once when it was).
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> finished_{false};
  BenchWake wake_;
};

using BenchRunPair = std::pair<std::int64_t, std::int64_t>;  // (benchmarkId, resultId)

struct BenchRunEntry {
  std::vector<BenchRunPair> runs;
  std::shared_ptr<BenchRunControl> control;
  std::shared_ptr<BenchRunDone> done;
  async::TaskHandle task;
};

// Registry key: the resultId of the request's first run. Every call is one short critical
// section; nothing here waits.
class BenchRunRegistry {
 public:
  // Inserts unless one of the entry's results already runs; that result otherwise.
  std::optional<std::int64_t> insert_unless_running(std::int64_t key, BenchRunEntry entry);
  void remove(std::int64_t key);
  // Empties the registry.
  std::map<std::int64_t, BenchRunEntry> take_all();
  // Adds `result_id` to the cancelled results of every entry that runs exactly this pair and
  // wakes it; whether any did.
  bool cancel_run(std::int64_t benchmark_id, std::int64_t result_id);
  // Control and done of every entry with a run of this benchmark.
  std::vector<std::pair<std::shared_ptr<BenchRunControl>, std::shared_ptr<BenchRunDone>>>
  entries_of_benchmark(std::int64_t benchmark_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, BenchRunEntry> entries_;
};

// The GPU indices one request holds in the process-wide set; dropping it gives them back.
class BenchGpuClaim {
 public:
  BenchGpuClaim(BenchGpuClaim&& other) noexcept : gpus_(std::exchange(other.gpus_, {})) {}
  BenchGpuClaim& operator=(BenchGpuClaim&& other) noexcept;
  BenchGpuClaim(const BenchGpuClaim&) = delete;
  BenchGpuClaim& operator=(const BenchGpuClaim&) = delete;
  ~BenchGpuClaim() { release(); }

  const std::vector<std::int64_t>& gpus() const { return gpus_; }

 private:
  friend std::optional<BenchGpuClaim> claim_bench_gpus(const std::vector<std::int64_t>& gpus);
  explicit BenchGpuClaim(std::vector<std::int64_t> gpus) : gpus_(std::move(gpus)) {}
  void release();

  std::vector<std::int64_t> gpus_;
};

// Claims every index of `gpus` at once; none (nothing claimed) when any is held already. An empty
// list claims nothing and always succeeds.
std::optional<BenchGpuClaim> claim_bench_gpus(const std::vector<std::int64_t>& gpus);
// The indices held now, ascending.
std::vector<std::int64_t> bench_gpu_claims();

}  // namespace zorv::bench
