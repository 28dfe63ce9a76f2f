// How a ranged download answers a refused or failed reply: one retry step (a throttle's pause or
// the back-off's) within the download's retry budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "staging/chunked.h"

namespace zorv::staging {

// What a reply leads to: its body is read (kUse), the request is sent again after the pause that
// a throttle asks for or the back-off's (kRetry, the pause already waited), or the download ends
// with the error. Every retry counts against `budget`.
enum class ReplyStep { kUse, kRetry };

boost::asio::awaitable<std::expected<ReplyStep, RangedDownloadError>> settle_reply(
    const RangedReply& reply, RetryBudget& budget);

}  // namespace zorv::staging
