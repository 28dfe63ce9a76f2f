// A shared value that a single writer replaces whole while readers on any thread keep using the
// version they took.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zorv::gateway {

template <class T>
class Holder {
 public:
  explicit Holder(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The current value; the lock covers one pointer copy only.
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    {
      std::lock_guard lock(mutex_);
      value_.swap(next);
    }
    // The previous value (now in `next`) is released outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace zorv::gateway
