// The latest value of something, with a wait for the next change.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/waiter.h"

namespace zorv::async {

namespace asio = boost::asio;

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  // Replaces the value, bumps the version and wakes every waiting task.
  void set(T v) {
    std::vector<detail::WaiterPtr> waiters;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(v);
      ++version_;
      waiters.swap(waiters_);
    }
    detail::complete_all(std::move(waiters));
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // 0 for the initial value, +1 per set().
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Waits until version() != seen_version and returns the value then current.
  asio::awaitable<T> changed(std::uint64_t seen_version) {
    auto wait = detail::wait([this, seen_version](detail::WaiterPtr waiter) {
      std::lock_guard lock(mutex_);
      if (version_ != seen_version) {
        waiter->complete();
        return;
      }
      detail::prune(waiters_);
      waiters_.push_back(std::move(waiter));
    });
    co_await std::move(wait);
    co_return get();
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  std::vector<detail::WaiterPtr> waiters_;
};

}  // namespace zorv::async
