// Counts operations in progress so that a shutdown can refuse new ones and wait for the open ones
// to end (the shape of Seastar's gate).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/waiter.h"

namespace zorv::async {

namespace asio = boost::asio;

class Gate {
 public:
  // One entry; leaves the gate when destroyed or reset, from any thread. The gate must outlive it.
  class Holder {
   public:
    Holder() = default;
    Holder(Holder&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { reset(); }
    void reset() noexcept;
    explicit operator bool() const noexcept { return gate_ != nullptr; }

   private:
    friend class Gate;
    explicit Holder(Gate* gate) : gate_(gate) {}
    Gate* gate_ = nullptr;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Counts one more operation; none once the gate is closed.
  std::optional<Holder> enter();
  // The same without a holder, for callers that pair entries and leaves themselves.
  bool try_enter();
  // Counts one operation less (never below zero). True when this leave emptied a closed gate.
  bool leave() noexcept;

  std::size_t count() const;
  bool is_closed() const;

  // Refuses new entries from now on; true when nothing is open at that moment.
  bool close_entries();
  // Admits again (a shutdown that was called off).
  void reopen();
  // Waits until the count is zero; ends with operation_aborted when the task is aborted.
  asio::awaitable<void> drained();
  // close_entries() at the call, then drained().
  asio::awaitable<void> close();

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::vector<detail::WaiterPtr> drain_waiters_;
};

}  // namespace zorv::async
