#include "common/async/blocking_pool.h"

#include <system_error>

#include "common/async/task.h"
#include "common/panic.h"

namespace zorv::async {

BlockingPool::BlockingPool(Limits limits) : limits_(limits) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  gone_.wait(lock, [this] { return live_ == 0; });
}

void BlockingPool::post(std::move_only_function<void()> fn) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    // Each idle thread takes one job: start another only when the jobs outnumber them.
    if (queue_.size() > idle_ && live_ < limits_.max_threads) {
      ++live_;
      peak_ = std::max(peak_, live_);
      start = true;
    }
  }
  if (!start) {
    work_.notify_one();
    return;
  }
  try {
    spawn_thread("blocking", [this] { worker(); }).detach();
  } catch (const std::system_error&) {
    // No more threads to be had: the job waits for one of those there are.
    std::lock_guard lock(mutex_);
    --live_;
    if (live_ == 0) gone_.notify_all();
    work_.notify_one();
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woken = work_.wait_for(lock, limits_.idle_exit,
                                        [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty() && stopping_) break;
      if (!woken && live_ > limits_.kept_threads) break;
      if (!woken) continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      report_panic(describe_current_exception("blocking pool job"));
    }
    job = nullptr;  // what it captured goes before the thread counts as idle
    lock.lock();
  }
  --live_;
  if (live_ == 0) gone_.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace zorv::async
