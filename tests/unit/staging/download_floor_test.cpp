// The floors a download attempt is held to: what counts as progress for the retry budget, and the
// rate its source must keep, measured on the time spent waiting for the source alone.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "common/async/task.h"
#include "staging/download_retry.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::staging {
namespace {

using namespace std::chrono_literals;
using async::test_util::run_briefly;
using async::test_util::start;

constexpr std::uint64_t kFloorMiB = 1ull << 20;

TEST(DownloadFloorTest, ProgressNeedsTheFloorOrTheRestOfTheRange) {
  const DownloadFloors floors;  // 1 MiB
  struct Case {
    std::uint64_t brought;
    std::uint64_t wanted;
    bool under_rate_floor;
    bool progress;
  };
  const Case cases[] = {
      {0, 3 * kFloorMiB, false, false},
      {1, 3 * kFloorMiB, false, false},
      {kFloorMiB - 1, 3 * kFloorMiB, false, false},
      {kFloorMiB, 3 * kFloorMiB, false, true},
      {2 * kFloorMiB, 3 * kFloorMiB, true, false},  // the source fell under the rate floor
      {499, 500, false, false},                     // the rest of the range is the floor
      {500, 500, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        attempt_made_progress(floors, {c.brought, c.wanted, std::nullopt, c.under_rate_floor}),
        c.progress)
        << c.brought << " of " << c.wanted << (c.under_rate_floor ? " under the rate floor" : "");
  }
}

TEST(DownloadFloorTest, TheFailureSaysWhichFloorWasMissed) {
  const DownloadFloors floors;
  constexpr std::string_view kEnded = "source ended before the end of its byte range";
  const std::string slow = "source delivered 3 bytes in 30 s, under the floor of 1 KiB/s over 30 s";
  struct Case {
    ShortAttempt attempt;
    std::string text;
  };
  const Case cases[] = {
      {{1, 3 * kFloorMiB, "GET x: closed", false},
       "response stream failed: GET x: closed (the last attempt brought 1 byte, under the "
       "progress floor of 1 MiB)"},
      {{4096, 3 * kFloorMiB, std::nullopt, false},
       std::string(kEnded) + " (the last attempt brought 4096 bytes, under the progress floor of "
                             "1 MiB)"},
      {{100, 300, std::nullopt, false},
       std::string(kEnded) + " (the last attempt brought 100 bytes, under the progress floor of "
                             "300 bytes, the rest of its range)"},
      // Nothing at all is no progress whatever the floor.
      {{0, 3 * kFloorMiB, std::nullopt, false}, std::string(kEnded)},
      {{3, 3 * kFloorMiB, slow, true}, "response stream failed: " + slow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_attempt_failure(floors, c.attempt, kEnded), c.text);
  }
}

// The attempts the budget allows a source that brings `per_attempt` bytes of a 64 MiB range
// each time, counted up to 100.
int floor_attempts_allowed(std::uint64_t per_attempt) {
  const DownloadFloors floors;
  RetryBudget budget;
  std::uint64_t left = 64 * kFloorMiB;
  int attempts = 1;
  for (; attempts < 100; ++attempts) {
    const ShortAttempt attempt{per_attempt, left, std::nullopt, false};
    left -= per_attempt;
    if (left == 0 || !retry_budget_allow(budget, attempt_made_progress(floors, attempt))) break;
  }
  return attempts;
}

TEST(DownloadFloorTest, TheBudgetEndsASourceThatBringsAByteAtATimeAndKeepsOneThatProgresses) {
  EXPECT_EQ(floor_attempts_allowed(1), 6);  // the first and five retries, where every byte reset it
  EXPECT_EQ(floor_attempts_allowed(kFloorMiB - 1), 6);
  EXPECT_EQ(floor_attempts_allowed(kFloorMiB), 64);  // to the end of the range
}

// ---- the rate floor on explicit instants ----

class DeliveryFloorTest : public ::testing::Test {
 protected:
  time::Clock::time_point at(time::Clock::duration d) const { return t0_ + d; }
  const time::Clock::time_point t0_ = time::Clock::now();
  DeliveryFloor floor_{1024, 2s};
};

TEST_F(DeliveryFloorTest, ADripUnderTheFloorFailsAtTheWindowsEnd) {
  floor_.read_began(at(0s));
  EXPECT_FALSE(floor_.delivered(1, at(700ms)));
  EXPECT_FALSE(floor_.delivered(1, at(1400ms)));
  EXPECT_EQ(floor_.next_check(), at(2s));
  EXPECT_FALSE(floor_.check(at(1999ms)));
  EXPECT_EQ(floor_.check(at(2s)),
            "source delivered 2 bytes in 2 s, under the floor of 1 KiB/s over 2 s");
}

TEST_F(DeliveryFloorTest, ASourceAtTheFloorKeepsGoing) {
  floor_.read_began(at(0s));
  for (int s = 1; s <= 20; ++s) {
    EXPECT_FALSE(floor_.delivered(1024, at(std::chrono::seconds(s) - 1ms))) << s;
    EXPECT_FALSE(floor_.check(at(std::chrono::seconds(s)))) << s;
  }
}

TEST_F(DeliveryFloorTest, SilenceForAWindowFailsAfterAGoodStart) {
  floor_.read_began(at(0s));
  EXPECT_FALSE(floor_.delivered(1 << 20, at(100ms)));
  EXPECT_EQ(floor_.next_check(), at(2s));
  EXPECT_FALSE(floor_.check(at(2s)));  // the first window had its bytes
  EXPECT_EQ(floor_.next_check(), at(2100ms));
  EXPECT_EQ(floor_.check(at(2100ms)),
            "source delivered 0 bytes in 2 s, under the floor of 1 KiB/s over 2 s");
}

TEST_F(DeliveryFloorTest, TimeBetweenReadsIsNotTheSources) {
  // Half a second of reading brings 1000 bytes, then the reader waits a minute (the limiter, the
  // disk) before it reads on: the first window still has 1.5 s of the source's time left.
  floor_.read_began(at(0s));
  EXPECT_FALSE(floor_.delivered(1000, at(500ms)));
  floor_.read_ended(at(500ms));
  floor_.read_began(at(60500ms));
  EXPECT_FALSE(floor_.check(at(60500ms)));
  EXPECT_EQ(floor_.next_check(), at(62s));
  EXPECT_FALSE(floor_.delivered(1048, at(61s)));
  EXPECT_FALSE(floor_.check(at(62s)));
  floor_.read_ended(at(62s));
  // The same bytes in the source's own time of 62 s would have been far under the floor.
  DeliveryFloor wall{1024, 2s};
  wall.read_began(at(0s));
  EXPECT_FALSE(wall.delivered(1000, at(500ms)));
  EXPECT_TRUE(wall.delivered(1048, at(61s)));
}

TEST(DeliveryFloorOffTest, AZeroWindowNeverFails) {
  const auto t0 = time::Clock::now();
  DeliveryFloor off{1024, time::Clock::duration::zero()};
  off.read_began(t0);
  EXPECT_FALSE(off.check(t0 + 1h));
  EXPECT_EQ(off.next_check(), time::Clock::time_point::max());
}

// ---- the floor on a body read by the download, on the manual clock ----

// A body that hands out its pieces at their instants (after the previous one), then ends, or
// stays silent for good.
class ScriptedFloorBody : public http::BodyStream {
 public:
  struct Piece {
    time::Clock::duration after;
    std::size_t bytes;
  };
  ScriptedFloorBody(std::vector<Piece> pieces, bool silent_after)
      : pieces_(pieces.begin(), pieces.end()), silent_after_(silent_after) {}

  boost::asio::awaitable<std::expected<std::size_t, http::Error>> read(
      std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    while (filled < out.size()) {
      auto some = read_some(out.subspan(filled));
      auto got = co_await std::move(some);
      if (!got || *got == 0) break;
      filled += *got;
    }
    co_return filled;
  }

  boost::asio::awaitable<std::expected<std::size_t, http::Error>> read_some(
      std::span<std::uint8_t> out) override {
    if (pieces_.empty()) {
      if (silent_after_) {
        auto sleeping = time::sleep_for(24h);
        co_await std::move(sleeping);
      }
      co_return 0;
    }
    Piece& next = pieces_.front();
    if (next.after > time::Clock::duration::zero()) {
      auto sleeping = time::sleep_for(next.after);
      co_await std::move(sleeping);
      next.after = time::Clock::duration::zero();
    }
    const std::size_t n = std::min(out.size(), next.bytes);
    next.bytes -= n;
    if (next.bytes == 0) pieces_.pop_front();
    handed_ += n;
    co_return n;
  }

  std::size_t handed() const { return handed_; }

 private:
  std::deque<Piece> pieces_;
  bool silent_after_;
  std::size_t handed_ = 0;
};

using FloorRead = std::expected<std::size_t, std::string>;

// "<n> bytes" or the error's text.
std::string shown_read(const std::optional<FloorRead>& read) {
  if (!read) return "(not ended)";
  return *read ? std::to_string(**read) + " bytes" : read->error();
}

class FlooredBodyTest : public ::testing::Test {
 protected:
  // One read of `n` bytes, as a task; its outcome once it ended.
  std::shared_ptr<async::test_util::Outcome<FloorRead>> read(FlooredBody& body, std::size_t n) {
    buffer_.resize(std::max(buffer_.size(), n));
    auto [task, outcome] =
        start(io_.get_executor(), body.read(std::span<std::uint8_t>(buffer_.data(), n)));
    tasks_.add(task);
    run_briefly(io_);
    return outcome;
  }
  // Moves the clock in 100 ms steps until `done`, or for at most `limit`.
  void advance_until(const std::function<bool()>& done, time::Clock::duration limit) {
    run_briefly(io_);
    for (auto passed = 0ms; !done() && passed < limit; passed += 100ms) {
      clock_.advance(100ms);
      run_briefly(io_);
    }
  }

  ::zorv::test::TestIo io_;
  time::ManualClock clock_{1'700'000'000'000};
  std::vector<std::uint8_t> buffer_;
  async::TaskSet tasks_;
  const DownloadFloors floors_{.progress_bytes = kFloorMiB, .rate = 1024, .window = 2s};
};

TEST_F(FlooredBodyTest, ADripEndsAtTheFirstWindowWithWhatItSent) {
  ScriptedFloorBody script({{700ms, 1}, {700ms, 1}, {700ms, 1}, {700ms, 1}}, false);
  FlooredBody body(script, floors_);
  auto first = read(body, 64 << 10);
  advance_until([&] { return first->done; }, 10s);
  EXPECT_EQ(shown_read(first->value), "2 bytes");  // the bytes before the window's end are kept
  EXPECT_TRUE(body.under_rate_floor());
  auto second = read(body, 64 << 10);
  EXPECT_EQ(shown_read(second->value),
            "source delivered 2 bytes in 2 s, under the floor of 1 KiB/s over 2 s");
  EXPECT_EQ(script.handed(), 2u);  // the body is not read any more
}

TEST_F(FlooredBodyTest, HalfAFileThenSilenceEndsAWindowAfterTheLastByte) {
  ScriptedFloorBody script({{100ms, 5000}}, true);
  FlooredBody body(script, floors_);
  auto first = read(body, 8192);
  advance_until([&] { return first->done; }, 10s);
  EXPECT_EQ(shown_read(first->value), "5000 bytes");
  auto second = read(body, 8192);
  EXPECT_EQ(shown_read(second->value),
            "source delivered 0 bytes in 2 s, under the floor of 1 KiB/s over 2 s");
}

TEST_F(FlooredBodyTest, ASlowSourceAboveTheFloorFillsAReadThatOutlastsManyWindows) {
  std::vector<ScriptedFloorBody::Piece> pieces(40, {250ms, 512});  // 2 KiB/s for 10 s
  ScriptedFloorBody script(pieces, false);
  FlooredBody body(script, floors_);
  auto whole = read(body, 64 << 10);
  advance_until([&] { return whole->done; }, 20s);
  EXPECT_EQ(shown_read(whole->value), "20480 bytes");
  EXPECT_FALSE(body.under_rate_floor());
}

TEST_F(FlooredBodyTest, TheReadersOwnPausesDoNotCountAgainstTheSource) {
  // Each read is served at once; between them the reader waits a minute, as it does for the
  // bandwidth limiter. On the wall clock the source would be far under the floor.
  ScriptedFloorBody script({{0ms, 1000}, {0ms, 1000}, {0ms, 1000}}, false);
  FlooredBody body(script, floors_);
  for (int i = 0; i < 3; ++i) {
    auto piece = read(body, 1000);
    EXPECT_EQ(shown_read(piece->value), "1000 bytes") << i;
    clock_.advance(60s);
    run_briefly(io_);
  }
  auto end = read(body, 1000);
  EXPECT_EQ(shown_read(end->value), "0 bytes");
  EXPECT_FALSE(body.under_rate_floor());
}

}  // namespace
}  // namespace zorv::staging
