// The suspension point every primitive of common/async is built on: a task parks a Waiter with the
// primitive and something completes it later, from any thread.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorv::async::detail {

// One suspended wait. The primitive holds it by shared_ptr; the task's cancellation slot only
// holds a weak_ptr, so an aborted wait leaves nothing a later notify could touch, and a primitive
// destroyed with waiters frees them (and their suspended tasks) without a reference cycle.
class Waiter {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  using Completion = std::move_only_function<void(boost::system::error_code)>;

  // Resumes the waiting task with `ec` (on its own executor) unless that already happened. True
  // when this call completed the wait. Safe from any thread.
  bool complete(boost::system::error_code ec = {});
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }

  // Wraps an Asio completion handler of signature void(error_code). Any cancellation emitted on
  // the handler's slot ends the wait with operation_aborted (waiting has no side effects to undo).
  template <class Handler>
  static std::shared_ptr<Waiter> make(Handler handler) {
    namespace asio = boost::asio;
    auto waiter = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked work: a parked task keeps its io_context running, like a pending timer does. The
    // work travels inside the posted handler and ends on the io_context's own thread; the thread
    // that completes the wait only ever holds an untracked executor.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    waiter->completion_ = [handler = std::move(handler),
                           work = std::move(work)](boost::system::error_code ec) mutable {
      auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(target, [handler = std::move(handler), work = std::move(work), ec]() mutable {
        std::move(handler)(ec);
      });
    };
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
      });
    }
    return waiter;
  }

 private:
  std::mutex mutex_;
  Completion completion_;
  std::atomic<bool> done_{false};
};

using WaiterPtr = std::shared_ptr<Waiter>;

// How many completions are being handed to an executor right now. Whoever destroys an io_context
// waits for zero first: a thread that is still inside post() must not find it gone.
int completions_in_flight() noexcept;

// How many waits are parked and not completed yet, in the whole process.
int waiters_pending() noexcept;

// Drops waiters that were already completed (aborted waits) so lists stay small.
void prune(std::vector<WaiterPtr>& waiters);
// Completes every waiter of the list (taken out first) with success.
void complete_all(std::vector<WaiterPtr> waiters);

// Suspends the calling task. `arm` is called once, during the suspension, with the new waiter;
// it either completes it at once or stores it where a later event completes it. Throws
// system_error(operation_aborted) when the task is aborted meanwhile.
template <class Arm>
boost::asio::awaitable<void> wait(Arm arm) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [arm = std::move(arm)](auto handler) mutable { arm(Waiter::make(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace zorv::async::detail

namespace zorv::async {

// Throws system_error(operation_aborted) when the calling task has been aborted. Used after a wait
// that may have completed in the same moment as the abort: its result must stay with the
// primitive instead of going to a task that is ending.
boost::asio::awaitable<void> throw_if_aborted();

namespace detail {
using async::throw_if_aborted;
}  // namespace detail

}  // namespace zorv::async
