#include "common/async/mutex.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace zorv::async {

void AsyncMutex::Guard::release() {
  if (auto m = std::move(mutex_)) m->unlock();
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // Hand the lock straight to the oldest waiter still waiting; an aborted waiter is already
  // completed and is passed over.
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (waiter->complete()) return;
  }
  locked_ = false;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(shared_from_this());
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto self = shared_from_this();
  auto wait = detail::wait([self](detail::WaiterPtr waiter) {
    std::lock_guard lock(self->mutex_);
    if (!self->locked_) {
      self->locked_ = true;
      waiter->complete();
      return;
    }
    std::erase_if(self->waiters_, [](const detail::WaiterPtr& w) { return w->done(); });
    self->waiters_.push_back(std::move(waiter));
  });
  // An aborted wait is completed by its cancellation, and unlock() passes completed waiters by,
  // so the lock is never handed to a task that has gone.
  co_await std::move(wait);
  // Owned from here: the guard releases it even when the task is aborted before it resumes.
  Guard guard(std::move(self));
  co_return guard;
}

std::uint64_t Broadcast::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Broadcast::notify_all() {
  std::vector<detail::WaiterPtr> waiters;
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
    waiters.swap(waiters_);
  }
  detail::complete_all(std::move(waiters));
}

boost::asio::awaitable<void> Broadcast::wait(std::uint64_t seen) {
  auto wait = detail::wait([this, seen](detail::WaiterPtr waiter) {
    std::lock_guard lock(mutex_);
    if (epoch_ != seen) {
      waiter->complete();
      return;
    }
    detail::prune(waiters_);
    waiters_.push_back(std::move(waiter));
  });
  co_await std::move(wait);
}

}  // namespace zorv::async
