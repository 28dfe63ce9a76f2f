// Children of a race (a parallel group, a time limit): coroutines started with co_spawn whose
// completion handler carries the race's cancellation slot.
//
// Boost 1.81's co_spawn entry point has two awaits outside its own try block: after its first
// dispatch, and once its coroutine has ended without ever suspending (it posts, so that the
// handler is not called from inside the initiating function). A child cancelled while its first
// resumption is still queued throws at its first await, never suspends, and the second await then
// throws operation_aborted out of io_context::run: the run loop reports "co_await: Operation
// canceled" as a panic, under load and at shutdown, when many tasks are aborted at once.
//
// co_spawn_child closes both gaps. The race's cancellation is posted to the child's executor
// instead of reaching the child at once: on a strand (the caller's, as every race here uses) it
// runs after the child's first resumption, in order. And once the child's coroutine has ended,
// cancellation no longer throws on its thread, so an aborted child is an ordinary end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zorv::async {

// Runs `op`; once it has ended, cancellation no longer throws on this thread of execution (its
// co_spawn entry point), and `op`'s value or exception is passed on.
template <class T>
boost::asio::awaitable<T> guard_entry(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(op));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

namespace detail {
template <class T>
struct ChildSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct ChildSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// co_spawn(ex, op, deferred) for a child of a parallel group; `ex` is the caller's executor (its
// strand).
template <class T>
auto co_spawn_child(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::deferred_t&, typename detail::ChildSignature<T>::type>(
      [](auto handler, asio::any_io_executor ex, asio::awaitable<T> op) {
        // Owned by the completion handler: freed when the child has completed, after which a
        // late cancellation finds nothing to emit on.
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([ex, weak = std::weak_ptr<asio::cancellation_signal>(signal)](
                          asio::cancellation_type type) {
            asio::post(ex, [weak, type] {
              if (auto s = weak.lock()) s->emit(type);
            });
          });
        }
        auto target = asio::get_associated_executor(handler, ex);
        auto complete = [signal, handler = std::move(handler)](auto&&... args) mutable {
          std::move(handler)(std::forward<decltype(args)>(args)...);
        };
        auto slot_of_child = signal->slot();
        asio::co_spawn(ex, guard_entry(std::move(op)),
                       asio::bind_cancellation_slot(
                           slot_of_child, asio::bind_executor(target, std::move(complete))));
      },
      asio::deferred, ex, std::move(op));
}

}  // namespace zorv::async
