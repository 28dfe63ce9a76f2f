/*
 * Settles each parked wait at most once and keeps two process-wide counts. A waiter is pending
 * from construction until its first complete() or, failing that, its destruction. The in-flight
 * count brackets every complete() call, so zero means no handler is still being posted.
 */
#include "common/async/waiter.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace zorv::async::detail {
namespace {

std::atomic<int> g_in_flight{0};
std::atomic<int> g_pending{0};

}  // namespace

Waiter::Waiter() { g_pending.fetch_add(1, std::memory_order_acq_rel); }

Waiter::~Waiter() {
  if (!done_.load(std::memory_order_acquire)) g_pending.fetch_sub(1, std::memory_order_acq_rel);
}

int waiters_pending() noexcept { return g_pending.load(std::memory_order_acquire); }

int completions_in_flight() noexcept { return g_in_flight.load(std::memory_order_acquire); }

bool Waiter::complete(boost::system::error_code ec) {
  Completion completion;
  g_in_flight.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(mutex_);
    // An abort and a notify can race here; the mutex lets one win, and the loser returns false
    // without touching the handler.
    if (done_.load(std::memory_order_relaxed)) {
      g_in_flight.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    done_.store(true, std::memory_order_release);
    g_pending.fetch_sub(1, std::memory_order_acq_rel);
    completion = std::move(completion_);
  }
  // Called with the lock released, since it runs the handler's posting code.
  if (completion) completion(ec);
  // Frees what is left of the handler before the count drops.
  completion = nullptr;
  g_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void prune(std::vector<WaiterPtr>& waiters) {
  std::erase_if(waiters, [](const WaiterPtr& w) { return w->done(); });
}

void complete_all(std::vector<WaiterPtr> waiters) {
  for (auto& w : waiters) w->complete();
}

}  // namespace zorv::async::detail

namespace zorv::async {

boost::asio::awaitable<void> throw_if_aborted() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace zorv::async
