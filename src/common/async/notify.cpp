#include "common/async/notify.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace zorv::async {

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  auto it = waiters_.begin();
  // A waiter whose task was aborted is already completed: skip it, the wake-up goes on.
  while (it != waiters_.end() && !it->waiter->complete()) ++it;
  if (it != waiters_.end()) {
    *it->by_one = true;
    waiters_.erase(waiters_.begin(), it + 1);
  } else {
    waiters_.clear();
    permit_ = true;
  }
}

void Notify::notify_waiters() {
  std::vector<Entry> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& e : waiters) e.waiter->complete();
}

void Notify::discard_permit() {
  std::lock_guard lock(mutex_);
  permit_ = false;
}

asio::awaitable<void> Notify::notified() {
  auto by_one = std::make_shared<bool>(false);
  auto wait = detail::wait([this, by_one](detail::WaiterPtr waiter) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      *by_one = true;
      waiter->complete();
      return;
    }
    std::erase_if(waiters_, [](const Entry& e) { return e.waiter->done(); });
    waiters_.push_back({std::move(waiter), by_one});
  });
  co_await std::move(wait);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    bool forward = false;
    {
      std::lock_guard lock(mutex_);
      forward = *by_one;
    }
    // Woken by notify_one and aborted in the same moment: pass the wake-up on, not lose it.
    if (forward) notify_one();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace zorv::async
