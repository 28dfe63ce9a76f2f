/*
 * Keeps a count of open entries under one mutex and parks draining tasks until it reaches zero.
 * The leave that takes the count to zero detaches the whole waiter list and completes it. Closing
 * only stops entries, so a drain can also end on an open gate.
 */
#include "common/async/gate.h"

namespace zorv::async {

Gate::Holder& Gate::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    reset();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void Gate::Holder::reset() noexcept {
  // Cleared before leave(), so a repeated reset() or the destructor cannot give up the same entry
  // twice.
  if (auto* gate = std::exchange(gate_, nullptr)) gate->leave();
}

std::optional<Gate::Holder> Gate::enter() {
  if (!try_enter()) return std::nullopt;
  return Holder(this);
}

bool Gate::try_enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++count_;
  return true;
}

bool Gate::leave() noexcept {
  std::vector<detail::WaiterPtr> waiters;
  bool emptied_closed = false;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return false;
    // From a count of 2, the first leave returns here and the second goes on to wake the waiters.
    if (--count_ > 0) return false;
    emptied_closed = closed_;
    waiters.swap(drain_waiters_);
  }
  // Completed outside the lock: a completion may run code that enters the gate again.
  detail::complete_all(std::move(waiters));
  return emptied_closed;
}

std::size_t Gate::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool Gate::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Gate::close_entries() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return count_ == 0;
}

void Gate::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

asio::awaitable<void> Gate::drained() {
  auto wait = detail::wait([this](detail::WaiterPtr waiter) {
    std::lock_guard lock(mutex_);
    // Checked under the mutex leave() takes, so the last leave cannot slip between this check and
    // the push.
    if (count_ == 0) {
      waiter->complete();
      return;
    }
    detail::prune(drain_waiters_);
    drain_waiters_.push_back(std::move(waiter));
  });
  co_await std::move(wait);
  co_await detail::throw_if_aborted();
}

asio::awaitable<void> Gate::close() {
  // Not a coroutine itself, so entries are refused even before the result is awaited.
  close_entries();
  return drained();
}

}  // namespace zorv::async
