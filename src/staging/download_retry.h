// How a ranged download answers a refused or failed reply: one retry step (a throttle's pause or
// the back-off's) within the download's retry budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "staging/chunked.h"

namespace zorv::staging {

// What a reply leads to: its body is read (kUse), the request is sent again after the pause that
// a throttle asks for or the back-off's (kRetry, the pause already waited), or the download ends
// with the error. Every retry counts against `budget`.
enum class ReplyStep { kUse, kRetry };

boost::asio::awaitable<std::expected<ReplyStep, RangedDownloadError>> settle_reply(
    const RangedReply& reply, RetryBudget& budget);

// After an attempt that ended before its bytes were all in: the failure once the retry budget is
// spent (the stream's own error when it had one, else `ended_early`); otherwise none, after the
// back-off when the attempt made no progress, and the caller tries again.
boost::asio::awaitable<std::optional<RangedDownloadError>> retry_short_attempt(
    RetryBudget& budget, bool progress, const std::optional<std::string>& stream_error,
    std::string_view ended_early);

}  // namespace zorv::staging
