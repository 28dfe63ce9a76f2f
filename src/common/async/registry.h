// A process-wide value under a mutex: the one shape of every registry the worker keeps for the
// whole process (listener status records, bound ports, published snapshots, hooks). Readers take a
// copy, writers change the value in place under the lock. The lock is never held across a
// co_await: update() runs a synchronous function.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace zorv::async {

template <class T>
class Registry {
 public:
  // `initial` makes the first value and the value reset_for_tests() returns to.
  explicit Registry(std::function<T()> initial = [] { return T{}; })
      : initial_(std::move(initial)), value_(initial_()) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Runs fn(T&) under the lock and returns what it returns.
  template <class F>
  std::invoke_result_t<F, T&> update(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  // Test seam: back to the initial value.
  void reset_for_tests() {
    T fresh = initial_();
    std::lock_guard lock(mutex_);
    value_ = std::move(fresh);
  }

 private:
  std::function<T()> initial_;
  mutable std::mutex mutex_;
  T value_;
};

// The process-wide registry of T made by `initial`: create it with a function-local static that
// is never destroyed, because tasks and pool jobs may still reach it while the process exits:
//
//   async::Registry<Status>& status_registry() {
//     static auto* registry = new async::Registry<Status>([] { return Status{...}; });
//     return *registry;
//   }

}  // namespace zorv::async
