/*
 * Decides whether a ranged download goes on after a bad reply or a short body, and cuts off a
 * source that delivers too slowly. Replies go through settle_reply and short bodies through
 * retry_short_attempt; both draw on the caller's RetryBudget, which only real progress refills.
 * FlooredBody reads the body while DeliveryFloor measures bytes against time spent reading, and a
 * timer watches for silence. Received bytes are handed over before the error that followed them,
 * so a failure may surface one read later.
 */
#include "staging/download_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <exception>
#include <random>

#include "common/async/child.h"

namespace zorv::staging {
namespace {

namespace asio = boost::asio;

// One engine per thread, seeded on first use, so callers need no lock.
std::uint64_t retry_jitter_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// "1 byte", "2 bytes".
std::string retry_byte_count(std::uint64_t n) {
  return n == 1 ? std::string("1 byte") : fmt::format("{} bytes", n);
}

// A configured amount, in KiB or MiB where it is a whole number of them.
std::string retry_amount(std::uint64_t n) {
  // Only exact multiples are scaled, so the text never rounds: 1572864 becomes "1536 KiB", while
  // 1500 stays "1500 bytes".
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return retry_byte_count(n);
}

std::string retry_duration_text(time::Clock::duration d) {
  if (d % std::chrono::seconds(1) == time::Clock::duration::zero()) {
    return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Accepts Retry-After only as plain digits, capped at 5 seconds. A missing, blank, signed or date
// value falls back to 100 ms, and "0" means no wait.
time::Clock::duration throttle_delay(std::optional<std::string_view> retry_after) {
  if (retry_after) {
    auto text = *retry_after;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
      return std::chrono::seconds(std::min<std::uint64_t>(seconds, 5));
    }
    // A number too large for 64 bits still asks for a long wait, so it gets the cap. The digit
    // check is needed because from_chars also reports overflow when other text follows the digits.
    if (!text.empty() && ec == std::errc::result_out_of_range &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::chrono::seconds(5);
    }
  }
  return std::chrono::milliseconds(100);
}

// Without progress, five retries pass and the sixth is refused, as is any retry 300 seconds or
// more after window_start. Progress restarts both limits, so a long download is not ended by
// scattered failures.
bool retry_budget_allow(RetryBudget& budget, bool progress) {
  const auto now = time::Clock::now();
  if (progress) {
    budget.count = 0;
    budget.window_start = now;
    return true;
  }
  ++budget.count;
  return budget.count <= 5 && now - budget.window_start < std::chrono::seconds(300);
}

// Spreads d by about a quarter either way: 200 gives 150 + r % 101, so 150 to 250. The "| 1" keeps
// the divisor above zero for small d.
std::uint64_t jittered_ms(std::uint64_t d, std::uint64_t r) {
  return d - d / 4 + r % ((d / 2) | 1);
}

time::Clock::duration retry_backoff_delay(const RetryBudget& budget, std::uint64_t random) {
  // retry_budget_allow has already counted this failure, so the first wait is based on 200 ms,
  // then 400, then 800 from the third on.
  const std::uint64_t base = 100ull << std::min<std::uint32_t>(budget.count, 3);
  return std::chrono::milliseconds(jittered_ms(base, random));
}

asio::awaitable<void> retry_backoff_sleep(const RetryBudget& budget) {
  auto sleeping = time::sleep_for(retry_backoff_delay(budget, retry_jitter_random()));
  co_await std::move(sleeping);
}

// Yields kUse for a good reply, kRetry once the wait is over, or an error that ends the download.
// kOk leaves the budget alone, since a good status has not yet brought any bytes.
asio::awaitable<std::expected<ReplyStep, RangedDownloadError>> settle_reply(
    const RangedReply& reply, RetryBudget& budget) {
  using Step = std::expected<ReplyStep, RangedDownloadError>;
  switch (reply.kind) {
    case RangedReply::Kind::kOk:
      co_return ReplyStep::kUse;
    case RangedReply::Kind::kGrantRejected:
      co_return std::unexpected(RangedDownloadError{RangedDownloadError::Kind::kGrantRejected, {}});
    case RangedReply::Kind::kRangeIgnored:
      co_return std::unexpected(RangedDownloadError{RangedDownloadError::Kind::kRangeIgnored, {}});
    case RangedReply::Kind::kStatus:
      co_return std::unexpected(
          RangedDownloadError::failed(fmt::format("source returned HTTP {}", reply.status)));
    case RangedReply::Kind::kThrottled: {
      if (!retry_budget_allow(budget, false)) {
        co_return std::unexpected(
            RangedDownloadError::failed("source remained throttled after retries"));
      }
      // Waits as long as the reply asked instead of backing off, but the retry still counts
      // against the same budget.
      auto sleeping = time::sleep_for(reply.throttle);
      co_await std::move(sleeping);
      co_return ReplyStep::kRetry;
    }
    case RangedReply::Kind::kTransport: {
      if (!retry_budget_allow(budget, false)) {
        co_return std::unexpected(
            RangedDownloadError::failed(fmt::format("request failed: {}", reply.error)));
      }
      auto sleeping = retry_backoff_sleep(budget);
      co_await std::move(sleeping);
      co_return ReplyStep::kRetry;
    }
  }
  co_return Step(std::unexpected(RangedDownloadError::failed("unknown reply")));
}

bool attempt_made_progress(const DownloadFloors& floors, const ShortAttempt& attempt) {
  if (attempt.under_rate_floor) return false;
  // The floor shrinks to what was wanted, so a small remainder fetched whole counts as progress.
  // The test for zero matters when the floor or the wanted size is itself zero.
  return attempt.brought > 0 && attempt.brought >= std::min(floors.progress_bytes, attempt.wanted);
}

std::string short_attempt_failure(const DownloadFloors& floors, const ShortAttempt& attempt,
                                  std::string_view ended_early) {
  std::string text = attempt.stream_error
                         ? fmt::format("response stream failed: {}", *attempt.stream_error)
                         : std::string(ended_early);
  // Nothing at all is no progress whatever the floor: the floor is named where it made the
  // difference.
  if (!attempt.under_rate_floor && attempt.brought > 0 && !attempt_made_progress(floors, attempt)) {
    // When less than the floor was left, the remainder was the real limit and is named instead:
    // 100 of 4096 wanted bytes reads "under the progress floor of 4 KiB, the rest of its range".
    const bool rest = attempt.wanted < floors.progress_bytes;
    text += fmt::format(" (the last attempt brought {}, under the progress floor of {}{})",
                        retry_byte_count(attempt.brought),
                        retry_amount(rest ? attempt.wanted : floors.progress_bytes),
                        rest ? ", the rest of its range" : "");
  }
  return text;
}

// Returns nullopt when the caller may try again and an error when it must stop. An attempt that
// made progress is retried at once, without backoff.
asio::awaitable<std::optional<RangedDownloadError>> retry_short_attempt(
    RetryBudget& budget, const DownloadFloors& floors, const ShortAttempt& attempt,
    std::string_view ended_early) {
  const bool progress = attempt_made_progress(floors, attempt);
  if (!retry_budget_allow(budget, progress)) {
    co_return RangedDownloadError::failed(short_attempt_failure(floors, attempt, ended_early));
  }
  if (!progress) {
    auto sleeping = retry_backoff_sleep(budget);
    co_await std::move(sleeping);
  }
  co_return std::nullopt;
}

// ---- the rate floor ----

DeliveryFloor::duration DeliveryFloor::source_at(time_point now) const {
  // This clock runs only between read_began and read_ended, so time the caller spends on bytes it
  // already has is not charged to the source.
  return reading_since_ ? source_ + (now - *reading_since_) : source_;
}

void DeliveryFloor::read_began(time_point now) { reading_since_ = now; }

void DeliveryFloor::read_ended(time_point now) {
  // The running read must be added before reading_since_ is cleared, or its time would be lost.
  source_ = source_at(now);
  reading_since_.reset();
}

std::string DeliveryFloor::failure(std::uint64_t bytes) const {
  return fmt::format("source delivered {} in {}, under the floor of {}/s over {}",
                     retry_byte_count(bytes), retry_duration_text(window_), retry_amount(rate_),
                     retry_duration_text(window_));
}

// Judges every window that has closed since the last call, then looks for silence. Returns the
// failure text, or nullopt while the source keeps up.
std::optional<std::string> DeliveryFloor::check(time_point now) {
  if (!enabled()) return std::nullopt;
  const duration at = source_at(now);
  // 128 bits keep both products from overflowing.
  const auto window_ns = static_cast<unsigned __int128>(std::chrono::nanoseconds(window_).count());
  while (at >= window_start_ + window_) {
    // Under rate x window: bytes x 1 s < rate x window, in nanoseconds.
    if (static_cast<unsigned __int128>(window_bytes_) * 1'000'000'000u <
        static_cast<unsigned __int128>(rate_) * window_ns) {
      return failure(window_bytes_);
    }
    // Windows advance in fixed steps. If two closed since the last check, the second is judged
    // with zero bytes.
    window_start_ += window_;
    window_bytes_ = 0;
  }
  // Catches silence that straddles two windows. With a 10 s window and a last byte at 4 s, the
  // first window may pass on its early bytes, yet this fails at 14 s.
  if (at - last_byte_ >= window_) return failure(0);
  return std::nullopt;
}

std::optional<std::string> DeliveryFloor::delivered(std::uint64_t n, time_point now) {
  // Closed windows are judged before n is added, so late bytes cannot rescue a window that has
  // already ended.
  auto missed = check(now);
  window_bytes_ += n;
  last_byte_ = source_at(now);
  return missed;
}

DeliveryFloor::time_point DeliveryFloor::next_check() const {
  if (!enabled() || !reading_since_) return time_point::max();
  const duration due = std::min(window_start_ + window_, last_byte_ + window_);
  // Turns a deadline on the reading clock into real time. With source_ at 7 s and the window
  // ending at 10 s, the wake comes 3 s after this read began; an overdue deadline wakes at once.
  return *reading_since_ + std::max(due - source_, duration::zero());
}

// Fills out completely unless the body ends, the stream fails or the floor is missed. Zero for a
// non-empty span means the body has ended.
asio::awaitable<std::expected<std::size_t, std::string>> FlooredBody::read(
    std::span<std::uint8_t> out) {
  // A missed floor is final and returned by every later read, while a pending stream error is
  // reported once.
  if (floor_failure_) co_return std::unexpected(*floor_failure_);
  if (pending_) {
    std::string error = std::move(*pending_);
    pending_.reset();
    co_return std::unexpected(std::move(error));
  }
  if (out.empty()) co_return 0;

  // Kept outside the filling coroutine so the byte count survives when the watch wins and the fill
  // is cancelled.
  struct Fill {
    std::size_t filled = 0;
    std::optional<std::string> error;
  };
  // The socket's pieces as they come, each seen by the floor.
  auto filling = [](http::BodyStream& body, DeliveryFloor& floor, std::span<std::uint8_t> out,
                    Fill& fill) -> asio::awaitable<std::optional<std::string>> {
    while (fill.filled < out.size()) {
      auto reading = body.read_some(out.subspan(fill.filled));
      auto got = co_await std::move(reading);
      if (!got) {
        fill.error = std::move(got.error().text);
        break;
      }
      if (*got == 0) break;
      fill.filled += *got;
      if (auto missed = floor.delivered(*got, time::Clock::now())) co_return missed;
    }
    co_return std::nullopt;
  };
  // Wakes at the window's end, and ends the read when the source fell under the floor.
  auto watching = [](DeliveryFloor& floor) -> asio::awaitable<std::optional<std::string>> {
    time::Timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Bytes arriving during the wait only move the deadline later, so the timer may wake early;
      // the check then passes and the loop sets a new deadline.
      timer.expires_at(floor.next_check());
      auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) co_return std::nullopt;  // the fill ended first, or the task is being aborted
      if (auto missed = floor.check(time::Clock::now())) co_return missed;
    }
  };

  Fill fill;
  if (!floor_.enabled()) {
    auto reading = filling(body_, floor_, out, fill);
    co_await std::move(reading);
    if (fill.error && fill.filled == 0) co_return std::unexpected(std::move(*fill.error));
    pending_ = std::move(fill.error);
    co_return fill.filled;
  }
  auto ex = co_await asio::this_coro::executor;
  // Must come before the watch starts: without a running read, next_check returns
  // time_point::max() and the timer would never fire in time.
  floor_.read_began(time::Clock::now());
  auto group = asio::experimental::make_parallel_group(
      async::co_spawn_child(ex, filling(body_, floor_, out, fill)),
      async::co_spawn_child(ex, watching(floor_)));
  // The first to finish cancels the other, and the group completes only when both have ended, so
  // neither still uses fill or out afterwards.
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, fill_error, fill_missed, watch_error, watch_missed] = co_await std::move(race);
  floor_.read_ended(time::Clock::now());
  std::optional<std::string> missed;
  if (order[0] == 0) {
    if (fill_error) std::rethrow_exception(fill_error);
    missed = std::move(fill_missed);
  } else {
    if (watch_error) std::rethrow_exception(watch_error);
    // The watch ends without a failure only when it was cancelled: this task is being aborted.
    if (!watch_missed) throw boost::system::system_error(asio::error::operation_aborted);
    missed = std::move(watch_missed);
  }
  if (missed) {
    // The body is left where the cut found it: it is not read any more.
    floor_failure_ = std::move(missed);
    // Bytes that arrived before the cut are still delivered; the stored failure meets the next
    // read.
    if (fill.filled > 0) co_return fill.filled;
    co_return std::unexpected(*floor_failure_);
  }
  if (fill.error) {
    if (fill.filled > 0) {
      pending_ = std::move(fill.error);
      co_return fill.filled;
    }
    co_return std::unexpected(std::move(*fill.error));
  }
  co_return fill.filled;
}

}  // namespace zorv::staging
