/*
 * Carries the signals between the code that starts, cancels or awaits benchmark requests and the
 * tasks that run them. A cancellation finds its requests through the registry, marks the run in
 * each request's control and only then wakes the waiters, so a woken task sees the mark.
 * Completion has the same shape: a flag, then a wake-up. GPU claims stand apart, in one
 * process-wide set with its own mutex, and a claim's destructor gives its indices back.
 */
#include "bench/run_control.h"

#include <algorithm>

namespace zorv::bench {

namespace asio = boost::asio;

namespace {

struct BenchGpuSet {
  std::mutex mutex;
  std::set<std::int64_t> gpus;
};

// Never destroyed: a request's task may drop its claim while the process exits.
BenchGpuSet& bench_gpu_set() {
  static auto* set = new BenchGpuSet;
  return *set;
}

}  // namespace

asio::awaitable<void> BenchWake::woken(std::uint64_t seen) {
  auto waiting = counter_.changed(seen);
  co_await std::move(waiting);
}

void BenchRunControl::cancel_result(std::int64_t result_id) {
  std::lock_guard lock(mutex_);
  cancelled_results_.insert(result_id);
}

bool BenchRunControl::result_cancelled(std::int64_t result_id) const {
  std::lock_guard lock(mutex_);
  return cancelled_results_.contains(result_id);
}

// The flag is stored before the wake-up. In the other order a waiter could wake, still read false
// and go back to waiting, with no later wake-up to free it.
void BenchRunDone::finish() {
  finished_.store(true);
  wake_.wake();
}

asio::awaitable<void> BenchRunDone::wait() {
  for (;;) {
    const std::uint64_t seen = wake_.version();
    if (finished()) co_return;
    auto waiting = wake_.woken(seen);
    co_await std::move(waiting);
  }
}

// Compares result ids only, whatever the benchmark: a new entry with runs (1,7) and (1,8) meets a
// live (2,8), returns 8 and stores nothing. Search and insertion share one lock, so two requests
// for the same result cannot both pass.
std::optional<std::int64_t> BenchRunRegistry::insert_unless_running(std::int64_t key,
                                                                    BenchRunEntry entry) {
  std::lock_guard lock(mutex_);
  for (const auto& [benchmark, result] : entry.runs) {
    for (const auto& [k, other] : entries_) {
      const bool taken = std::any_of(other.runs.begin(), other.runs.end(),
                                     [&](const BenchRunPair& p) { return p.second == result; });
      if (taken) return result;
    }
  }
  entries_.insert_or_assign(key, std::move(entry));
  return std::nullopt;
}

void BenchRunRegistry::remove(std::int64_t key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

// The entries, task handles included, leave by value, so they are destroyed by the caller and
// outside the lock. A later remove() of a taken key does nothing.
std::map<std::int64_t, BenchRunEntry> BenchRunRegistry::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(entries_, {});
}

bool BenchRunRegistry::cancel_run(std::int64_t benchmark_id, std::int64_t result_id) {
  std::lock_guard lock(mutex_);
  bool matched = false;
  for (auto& [key, entry] : entries_) {
    const BenchRunPair wanted{benchmark_id, result_id};
    if (std::find(entry.runs.begin(), entry.runs.end(), wanted) == entry.runs.end()) continue;
    matched = true;
    // Takes the control's mutex while the registry's is held. Code that holds a control's mutex
    // must therefore not call into the registry, or the two could deadlock.
    entry.control->cancel_result(result_id);
    entry.control->wake().wake();
  }
  return matched;
}

std::vector<std::pair<std::shared_ptr<BenchRunControl>, std::shared_ptr<BenchRunDone>>>
BenchRunRegistry::entries_of_benchmark(std::int64_t benchmark_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::shared_ptr<BenchRunControl>, std::shared_ptr<BenchRunDone>>> out;
  for (const auto& [key, entry] : entries_) {
    const bool has = std::any_of(entry.runs.begin(), entry.runs.end(),
                                 [&](const BenchRunPair& p) { return p.first == benchmark_id; });
    if (has) out.emplace_back(entry.control, entry.done);
  }
  return out;
}

std::size_t BenchRunRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

BenchGpuClaim& BenchGpuClaim::operator=(BenchGpuClaim&& other) noexcept {
  if (this != &other) {
    // The old indices go back first; overwriting the list without this would leave them held in
    // the process-wide set.
    release();
    gpus_ = std::exchange(other.gpus_, {});
  }
  return *this;
}

void BenchGpuClaim::release() {
  // A moved-from claim has an empty list and stops here, so indices are given back once, by their
  // last owner.
  if (gpus_.empty()) return;
  auto& set = bench_gpu_set();
  std::lock_guard lock(set.mutex);
  for (std::int64_t gpu : gpus_) set.gpus.erase(gpu);
  gpus_.clear();
}

std::optional<BenchGpuClaim> claim_bench_gpus(const std::vector<std::int64_t>& gpus) {
  // Works on a sorted copy without repeats: {1, 0, 1} is claimed as {0, 1}.
  std::vector<std::int64_t> unique = gpus;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  auto& set = bench_gpu_set();
  std::lock_guard lock(set.mutex);
  // The whole list is checked before anything is inserted, so a refusal has nothing to undo.
  for (std::int64_t gpu : unique) {
    if (set.gpus.contains(gpu)) return std::nullopt;
  }
  set.gpus.insert(unique.begin(), unique.end());
  return BenchGpuClaim(std::move(unique));
}

std::vector<std::int64_t> bench_gpu_claims() {
  auto& set = bench_gpu_set();
  std::lock_guard lock(set.mutex);
  return {set.gpus.begin(), set.gpus.end()};
}

}  // namespace zorv::bench
