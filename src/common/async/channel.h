// Bounded multi-producer queue, shared (std::shared_ptr<Channel<T>>) between tasks on any
// executor and OS threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/timeout.h"
#include "common/async/waiter.h"
#include "common/panic.h"
#include "common/time/time.h"

namespace zorv::async {

namespace asio = boost::asio;

enum class SendResult { kQueued, kFull, kClosed };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) panic("a channel needs a capacity of at least 1");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  SendResult try_send(T v) { return push(v); }

  // For OS threads: blocks until there is room (kQueued) or the channel is closed (kClosed).
  SendResult send_blocking(T v) {
    std::vector<detail::WaiterPtr> receivers;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return SendResult::kClosed;
      queue_.push_back(std::move(v));
      receivers.swap(receivers_);
    }
    detail::complete_all(std::move(receivers));
    return SendResult::kQueued;
  }

  // Waits as long as it takes for room: kQueued or kClosed.
  asio::awaitable<SendResult> send(T v) {
    for (;;) {
      const SendResult r = push(v);
      if (r != SendResult::kFull) co_return r;
      auto room = wait_for_room();
      co_await std::move(room);
      co_await pass_on_if_aborted();
    }
  }

  // Waits up to d for room: kQueued, kFull (timed out) or kClosed.
  asio::awaitable<SendResult> send_for(T v, time::Clock::duration d) {
    const auto deadline = saturating_deadline(d);
    for (;;) {
      const SendResult r = push(v);
      if (r != SendResult::kFull) co_return r;
      const auto now = time::Clock::now();
      if (now >= deadline) co_return SendResult::kFull;
      auto room = with_timeout(wait_for_room(), deadline - now);
      const bool woken = co_await std::move(room);
      if (!woken) co_return push(v);  // a last try: room may have come with the deadline
      co_await pass_on_if_aborted();
    }
  }

  // The next value; nullopt once the channel is closed and drained. operation_aborted when the
  // task is aborted; no value is taken then.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      {
        std::lock_guard lock(mutex_);
        if (closed_ && queue_.empty()) co_return std::nullopt;
      }
      auto item = detail::wait([this](detail::WaiterPtr waiter) {
        std::lock_guard lock(mutex_);
        if (closed_ || !queue_.empty()) {
          waiter->complete();
          return;
        }
        detail::prune(receivers_);
        receivers_.push_back(std::move(waiter));
      });
      co_await std::move(item);
      co_await detail::throw_if_aborted();
    }
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    room_.notify_one();
    wake_one_sender();
    return out;
  }

  // Refuses further sends and wakes every waiting sender and receiver; queued values can still
  // be received.
  void close() {
    std::deque<detail::WaiterPtr> senders;
    std::vector<detail::WaiterPtr> receivers;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      senders.swap(senders_);
      receivers.swap(receivers_);
    }
    room_.notify_all();
    for (auto& w : senders) w->complete();
    detail::complete_all(std::move(receivers));
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Moves from v only when it is queued, so a full channel can be retried with the same value.
  SendResult push(T& v) {
    std::vector<detail::WaiterPtr> receivers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendResult::kClosed;
      if (queue_.size() >= capacity_) return SendResult::kFull;
      queue_.push_back(std::move(v));
      receivers.swap(receivers_);
    }
    detail::complete_all(std::move(receivers));
    return SendResult::kQueued;
  }

  // Ends when there may be room (or the channel closed); callers retry.
  asio::awaitable<void> wait_for_room() {
    return detail::wait([this](detail::WaiterPtr waiter) {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.size() < capacity_) {
        waiter->complete();
        return;
      }
      // Senders that gave up (timed out, aborted) are dropped once the list has doubled.
      if (senders_.size() >= prune_senders_at_) {
        std::erase_if(senders_, [](const detail::WaiterPtr& w) { return w->done(); });
        prune_senders_at_ = std::max<std::size_t>(64, 2 * senders_.size());
      }
      senders_.push_back(std::move(waiter));
    });
  }

  // One slot came free: the first sender still waiting is woken (the ones that gave up are
  // skipped). Waking one per slot, not all, keeps a flood of waiting senders linear.
  void wake_one_sender() {
    for (;;) {
      detail::WaiterPtr next;
      {
        std::lock_guard lock(mutex_);
        if (senders_.empty()) return;
        next = std::move(senders_.front());
        senders_.pop_front();
      }
      if (next->complete()) return;
    }
  }

  // After a sender's wait for room: a sender that was woken for a slot but is aborted before it
  // takes it hands the wake-up on, so that no other waiting sender is stranded.
  asio::awaitable<void> pass_on_if_aborted() {
    try {
      co_await detail::throw_if_aborted();
    } catch (...) {
      wake_one_sender();
      throw;
    }
  }

  static time::Clock::time_point saturating_deadline(time::Clock::duration d) {
    const auto now = time::Clock::now();
    if (d > time::Clock::time_point::max() - now) return time::Clock::time_point::max();
    return now + d;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;  // for send_blocking
  std::deque<T> queue_;
  bool closed_ = false;
  std::deque<detail::WaiterPtr> senders_;  // in the order they began to wait
  std::size_t prune_senders_at_ = 64;
  std::vector<detail::WaiterPtr> receivers_;
};

}  // namespace zorv::async
