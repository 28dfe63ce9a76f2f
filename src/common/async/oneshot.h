// One value from one sender to one receiver; each side learns when the other is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/waiter.h"

namespace zorv::async {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  std::vector<WaiterPtr> receivers;      // a receive() in progress
  std::vector<WaiterPtr> gone_watchers;  // senders waiting for the receiver to go
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Hands the value over; false (value dropped) when the receiver is gone or a value was sent.
  bool send(T v) {
    if (!state_) return false;
    std::vector<detail::WaiterPtr> receivers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->sender_done) return false;
      state_->value.emplace(std::move(v));
      state_->sender_done = true;
      receivers.swap(state_->receivers);
    }
    detail::complete_all(std::move(receivers));
    return true;
  }

  // True once the receiver was destroyed: nobody will read a value any more.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Ends when the receiver is gone (operation_aborted when the task is aborted).
  asio::awaitable<void> wait_receiver_gone() {
    auto state = state_;
    if (!state) co_return;
    auto wait = detail::wait([state](detail::WaiterPtr waiter) {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) {
        waiter->complete();
        return;
      }
      detail::prune(state->gone_watchers);
      state->gone_watchers.push_back(std::move(waiter));
    });
    co_await std::move(wait);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  // Dropping an unused sender tells the receiver no value will come.
  void release() {
    if (!state_) return;
    std::vector<detail::WaiterPtr> receivers;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->sender_done) {
        state_->sender_done = true;
        receivers.swap(state_->receivers);
      }
    }
    detail::complete_all(std::move(receivers));
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or the value was already
  // taken). Ends with operation_aborted when the task is aborted; the value then stays for a
  // later receive().
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto wait = detail::wait([state](detail::WaiterPtr waiter) {
      std::lock_guard lock(state->mutex);
      if (state->sender_done) {
        waiter->complete();
        return;
      }
      detail::prune(state->receivers);
      state->receivers.push_back(std::move(waiter));
    });
    co_await std::move(wait);
    co_await detail::throw_if_aborted();
    std::optional<T> out;
    {
      std::lock_guard lock(state->mutex);
      out = std::exchange(state->value, std::nullopt);
    }
    co_return out;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::vector<detail::WaiterPtr> watchers;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped = std::exchange(state_->value, std::nullopt);
      watchers.swap(state_->gone_watchers);
    }
    detail::complete_all(std::move(watchers));
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// Names for the pair, for call sites that prefer OneShot<T>::Sender.
template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;
  static std::pair<Sender, Receiver> make() { return make_oneshot<T>(); }
};

}  // namespace zorv::async
