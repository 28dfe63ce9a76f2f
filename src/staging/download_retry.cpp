#include "staging/download_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

namespace zorv::staging {
namespace {

namespace asio = boost::asio;

std::uint64_t retry_jitter_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

}  // namespace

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
    if (!text.empty() && ec == std::errc::result_out_of_range &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::chrono::seconds(5);
    }
  }
  return std::chrono::milliseconds(100);
}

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

std::uint64_t jittered_ms(std::uint64_t d, std::uint64_t r) {
  return d - d / 4 + r % ((d / 2) | 1);
}

time::Clock::duration retry_backoff_delay(const RetryBudget& budget, std::uint64_t random) {
  const std::uint64_t base = 100ull << std::min<std::uint32_t>(budget.count, 3);
  return std::chrono::milliseconds(jittered_ms(base, random));
}

asio::awaitable<void> retry_backoff_sleep(const RetryBudget& budget) {
  auto sleeping = time::sleep_for(retry_backoff_delay(budget, retry_jitter_random()));
  co_await std::move(sleeping);
}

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

asio::awaitable<std::optional<RangedDownloadError>> retry_short_attempt(
    RetryBudget& budget, bool progress, const std::optional<std::string>& stream_error,
    std::string_view ended_early) {
  if (!retry_budget_allow(budget, progress)) {
    if (stream_error) {
      co_return RangedDownloadError::failed(
          fmt::format("response stream failed: {}", *stream_error));
    }
    co_return RangedDownloadError::failed(std::string(ended_early));
  }
  if (!progress) {
    auto sleeping = retry_backoff_sleep(budget);
    co_await std::move(sleeping);
  }
  co_return std::nullopt;
}

}  // namespace zorv::staging
