#include "common/async/timeout.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

namespace zorv::async {

// Hand-rolled rather than awaitable operator ||: that one waits for "one success", so an op that
// fails would be reported as a time-out once the timer ran out, its exception lost.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, time::Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred),
      asio::co_spawn(ex, time::sleep_for(d), asio::deferred));
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, timer_error] = co_await std::move(race);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  // The timer only fails when it was cancelled, i.e. this task is being aborted.
  if (timer_error) std::rethrow_exception(timer_error);
  co_return false;
}

}  // namespace zorv::async
