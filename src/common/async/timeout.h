// Time limits on awaitable operations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <type_traits>

#include "common/async/runtime.h"
#include "common/time/time.h"

namespace zorv::async {

namespace asio = boost::asio;

// Runs op with a time limit: true when it completed, false when the time ran out first (op is
// cancelled then, and waited for). An exception from op propagates; so does the abort of the
// calling task.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, time::Clock::duration d);

// Same for an op with a result: nullopt when the time ran out.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> with_timeout(
    asio::awaitable<T> op, time::Clock::duration d) {
  std::optional<T> out;
  auto bounded = with_timeout(detail::store_result(std::move(op), out), d);
  const bool completed = co_await std::move(bounded);
  if (!completed) co_return std::nullopt;
  co_return out;
}

// Same, but a result the op produced after all, in the moment the time ran out, is returned rather
// than dropped. For ops whose result must not be lost once produced: a receive that took an item
// off a channel, a reply taken from its slot. Only for ops that report cancellation by throwing (as
// those receives do); one that returns an error value on cancellation would hand that back instead
// of the time-out.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> with_timeout_keeping(
    asio::awaitable<T> op, time::Clock::duration d) {
  std::optional<T> out;
  auto bounded = with_timeout(detail::store_result(std::move(op), out), d);
  co_await std::move(bounded);
  co_return out;
}

}  // namespace zorv::async
