// An asynchronous mutex: lock() parks the task (and ends promptly when it is aborted) instead of
// blocking a thread, and the guard is a movable value that can be stored in an object and released
// from any thread, the blocking pool's included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/waiter.h"

namespace zorv::async {

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::move(other.mutex_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::move(other.mutex_);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return mutex_ != nullptr; }
    // Gives the lock to the oldest waiter, or frees it.
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<AsyncMutex> m) : mutex_(std::move(m)) {}
    std::shared_ptr<AsyncMutex> mutex_;  // keeps the mutex alive while held
  };

  // Always held by shared_ptr: a guard keeps its mutex alive.
  static std::shared_ptr<AsyncMutex> create() {
    return std::shared_ptr<AsyncMutex>(new AsyncMutex());
  }

  // Waits until the lock is free and takes it; first come, first served.
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const;

 private:
  AsyncMutex() = default;
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::WaiterPtr> waiters_;
};

// A wake-everyone signal with an epoch: a waiter reads epoch() before it checks its condition and
// then waits for a later epoch, so a notification between the check and the wait is not lost.
class Broadcast {
 public:
  std::uint64_t epoch() const;
  void notify_all();
  // Completes once epoch() differs from `seen`.
  boost::asio::awaitable<void> wait(std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::vector<detail::WaiterPtr> waiters_;
};

}  // namespace zorv::async
