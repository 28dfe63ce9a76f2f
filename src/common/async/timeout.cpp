#include "common/async/timeout.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "common/async/child.h"

namespace zorv::async {

namespace {

// The timer's side of the race. It is cancelled every time the operation wins, so it reports that
// as an error code: an exception per bounded read or write cost more than the I/O it bounded, and
// unwinding serialises the runtime's threads on the unwinder's lock.
asio::awaitable<boost::system::error_code> timeout_expiry(time::Clock::duration d) {
  time::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  co_return ec;
}

}  // namespace

// Hand-rolled rather than awaitable operator ||: that one waits for "one success", so an op that
// fails would be reported as a time-out once the timer ran out, its exception lost.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, time::Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(co_spawn_child(ex, std::move(op)),
                                                       co_spawn_child(ex, timeout_expiry(d)));
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, timer_error, timer_ec] = co_await std::move(race);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (timer_error) std::rethrow_exception(timer_error);
  // The timer ended without expiring only when it was cancelled, i.e. this task is being aborted.
  if (timer_ec) throw boost::system::system_error(timer_ec);
  co_return false;
}

}  // namespace zorv::async
