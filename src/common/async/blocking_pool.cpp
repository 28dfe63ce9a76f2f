#include "common/async/blocking_pool.h"

#include <algorithm>
#include <system_error>

#include "common/async/task.h"
#include "common/panic.h"

namespace zorv::async {

BlockingPool::BlockingPool(Limits limits)
    : limits_(limits), spawner_(spawn_thread("blocking-spawn", [this] { spawn_loop(); })) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Sleeper* s : idle_) {
      s->woken = true;
      s->wake.notify_one();
    }
    idle_.clear();
    spawn_wanted_.notify_one();
  }
  // It still starts the threads asked of it: what is queued runs.
  spawner_.join();
  std::unique_lock lock(mutex_);
  gone_.wait(lock, [this] { return live_ == 0; });
}

void BlockingPool::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    if (!idle_.empty()) {
      Sleeper* s = idle_.back();
      idle_.pop_back();
      s->woken = true;
      s->wake.notify_one();
      return;
    }
    // No idle thread: the job waits for a busy one unless another may start.
    if (live_ >= limits_.max_threads) return;
    ++live_;
    peak_ = std::max(peak_, live_);
    ++to_spawn_;
  }
  spawn_wanted_.notify_one();
}

void BlockingPool::spawn_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    spawn_wanted_.wait(lock, [this] { return to_spawn_ > 0 || stopping_; });
    if (to_spawn_ == 0) break;
    --to_spawn_;
    lock.unlock();
    bool started = true;
    try {
      spawn_thread("blocking", [this] { worker(); }).detach();
    } catch (const std::system_error&) {
      // No more threads to be had: the job waits for one of those there are.
      started = false;
    }
    lock.lock();
    if (!started) {
      --live_;
      if (live_ == 0) gone_.notify_all();
    }
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  Sleeper self;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      self.woken = false;
      idle_.push_back(&self);
      const auto woken = [&self] { return self.woken; };
      if (live_ > limits_.kept_threads) {
        self.wake.wait_for(lock, limits_.idle_exit, woken);
      } else {
        self.wake.wait(lock, woken);
      }
      if (!self.woken) {
        // Timed out: nobody took this thread off the idle list.
        std::erase(idle_, &self);
        if (live_ > limits_.kept_threads) break;
      }
      // Woken for a job, which a thread finishing its own may have taken first: look again.
      continue;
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
  return idle_.size();
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace zorv::async
