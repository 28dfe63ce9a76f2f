// How a ranged download answers a refused or failed reply: one retry step (a throttle's pause or
// the back-off's) within the download's retry budget; and the floors an attempt is held to: the
// bytes it must bring to count as progress, and the rate its source must keep while it is read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/http/stream.h"
#include "common/time/time.h"
#include "staging/chunked.h"

namespace zorv::staging {

// What a reply leads to: its body is read (kUse), the request is sent again after the pause that
// a throttle asks for or the back-off's (kRetry, the pause already waited), or the download ends
// with the error. Every retry counts against `budget`.
enum class ReplyStep { kUse, kRetry };

boost::asio::awaitable<std::expected<ReplyStep, RangedDownloadError>> settle_reply(
    const RangedReply& reply, RetryBudget& budget);

// One attempt that ended before its bytes were all in.
struct ShortAttempt {
  std::uint64_t brought = 0;  // bytes it wrote
  std::uint64_t wanted = 0;   // what it asked for: the rest of its range
  std::optional<std::string> stream_error;
  bool under_rate_floor = false;  // stream_error is the rate floor's
};

// Progress is at least the progress floor, or all it asked for when that is less, from a source
// that kept the rate floor.
bool attempt_made_progress(const DownloadFloors& floors, const ShortAttempt& attempt);

// The failure once the budget is spent after `attempt`: the stream's error when it had one, else
// `ended_early`; and the progress floor when that is what the attempt missed.
std::string short_attempt_failure(const DownloadFloors& floors, const ShortAttempt& attempt,
                                  std::string_view ended_early);

// After a short attempt: its failure once the retry budget is spent; otherwise none, after the
// back-off when the attempt made no progress, and the caller tries again.
boost::asio::awaitable<std::optional<RangedDownloadError>> retry_short_attempt(
    RetryBudget& budget, const DownloadFloors& floors, const ShortAttempt& attempt,
    std::string_view ended_early);

// The rate floor of one attempt, on its source's time: the time spent inside reads of the body,
// which a pause between reads (the limiter's, the disk's) does not add to. The source must deliver
// rate x window bytes in every window of that time, counted from the attempt's first read, and
// never be silent for a whole window.
class DeliveryFloor {
 public:
  using time_point = time::Clock::time_point;
  using duration = time::Clock::duration;

  DeliveryFloor(std::uint64_t rate, duration window) : rate_(rate), window_(window) {}

  // A zero window: no floor.
  bool enabled() const { return window_ > duration::zero(); }

  void read_began(time_point now);
  void read_ended(time_point now);
  // `n` bytes came in at `now`, during a read: the failure when a window had ended under the floor
  // before they came.
  std::optional<std::string> delivered(std::uint64_t n, time_point now);
  // During a read: when it is to be looked at again (the current window's end, or a window after
  // the last byte, whichever comes first).
  time_point next_check() const;
  // During a read, at `now`: the failure once the source has fallen under the floor.
  std::optional<std::string> check(time_point now);

 private:
  duration source_at(time_point now) const;
  std::string failure(std::uint64_t bytes) const;

  std::uint64_t rate_;
  duration window_;
  duration source_{};                        // source time before the current read
  std::optional<time_point> reading_since_;  // while a read runs
  duration window_start_{};
  std::uint64_t window_bytes_ = 0;
  duration last_byte_{};
};

// The body of one attempt's reply read against the rate floor. Reads fill the buffer from the
// socket as the bytes come, so that the floor sees every byte of a read that is still filling.
class FlooredBody {
 public:
  FlooredBody(http::BodyStream& body, const DownloadFloors& floors)
      : body_(body), floor_(floors.rate, floors.window) {}

  // As BodyStream::read: fills `out` as far as the body goes (fewer bytes only at its end, 0 once
  // it has ended); an error after some bytes is given by the next read. Once the source has fallen
  // under the rate floor, reading ends with the floor's failure and the body is left alone.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<std::uint8_t> out);

  bool under_rate_floor() const { return floor_failure_.has_value(); }

 private:
  http::BodyStream& body_;
  DeliveryFloor floor_;
  std::optional<std::string> pending_;
  std::optional<std::string> floor_failure_;
};

}  // namespace zorv::staging
