/*
 * Checks the manual clock, the timers that run on it and the wait times handed to the reactor.
 * While a ManualClock lives, Clock::now(), unix_ms() and unix_nanos() follow it, and they go back
 * to real time when it ends. The timer tests share one order: make the clock, start the sleep, run
 * the io context briefly so that the timer is set, and only then advance.
 */
#include "common/time/time.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "../async/async_test_util.h"
#include "support/test_io.h"

namespace zorv::time {
namespace {

using namespace std::chrono_literals;
using async::test_util::run_briefly;
using async::test_util::run_until;

// Read straight from system_clock, so that the code under test is not measured against itself.
std::uint64_t real_unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(ManualClockTest, BothClocksMoveOnlyThroughAdvance) {
  ManualClock clock(1'700'000'000'123);
  EXPECT_TRUE(manual_clock_active());
  const auto t0 = Clock::now();
  // The constructor takes Unix milliseconds; the nanoseconds are the same instant times 1,000,000.
  EXPECT_EQ(unix_ms(), 1'700'000'000'123u);
  EXPECT_EQ(unix_nanos(), 1'700'000'000'123'000'000u);
  EXPECT_EQ(Clock::now(), t0);

  clock.advance(1500ms);
  EXPECT_EQ(Clock::now() - t0, 1500ms);
  // 123 + 1500 = 1623 ms: one whole second is carried and 623 ms remain.
  EXPECT_EQ(unix_ms(), 1'700'000'001'623u);
  clock.advance(1ns);
  EXPECT_EQ(unix_nanos(), 1'700'000'001'623'000'001u);
}

TEST(ManualClockTest, StartsFromTheRealTimeAndHandsBackToIt) {
  const auto before = real_unix_ms();
  {
    ManualClock clock;
    EXPECT_GE(unix_ms(), before);
    EXPECT_LE(unix_ms(), real_unix_ms());
    clock.advance(24h);
    // 23 hours, not 24, leaves room for the real time that passes between the two reads.
    EXPECT_GT(unix_ms(), real_unix_ms() + 23 * 3600 * 1000);
  }
  EXPECT_FALSE(manual_clock_active());
  const auto now = unix_ms();
  EXPECT_GE(now, before);
  EXPECT_LE(now, real_unix_ms());
}

TEST(ManualClockTest, TimerFiresOnlyOnceTheManualTimePassesItsExpiry) {
  ManualClock clock;
  ::zorv::test::TestIo io;
  auto [task, outcome] = async::test_util::start(io.get_executor(), sleep_for(10s));

  run_briefly(io);
  EXPECT_FALSE(outcome->done);
  clock.advance(9999ms);
  run_briefly(io);
  EXPECT_FALSE(outcome->done);

  // 9999 + 1 ms is exactly the 10 s asked for: a timer is due once its expiry is reached.
  clock.advance(1ms);
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_FALSE(outcome->error);
}

TEST(ManualClockTest, TimersFireInExpiryOrder) {
  ManualClock clock;
  ::zorv::test::TestIo io;
  std::vector<int> fired;
  auto sleeper = [](Clock::duration d, int id,
                    std::vector<int>& out) -> boost::asio::awaitable<void> {
    co_await sleep_for(d);
    out.push_back(id);
  };
  // Started as 3, 1, 2, so that neither start order nor its reverse can pass for expiry order.
  boost::asio::co_spawn(io.get_executor(), sleeper(3s, 3, fired), boost::asio::detached);
  boost::asio::co_spawn(io.get_executor(), sleeper(1s, 1, fired), boost::asio::detached);
  boost::asio::co_spawn(io.get_executor(), sleeper(2s, 2, fired), boost::asio::detached);
  run_briefly(io);  // the timers are set

  clock.advance(1s);
  ASSERT_TRUE(run_until(io, [&] { return fired.size() == 1; }));
  // The time jumps from 1 s to 6 s, past both remaining expiries at once; their order must still
  // hold.
  clock.advance(5s);
  ASSERT_TRUE(run_until(io, [&] { return fired.size() == 3; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(ManualClockTest, SleepIsAbortedPromptly) {
  ManualClock clock;
  ::zorv::test::TestIo io;
  auto [task, outcome] = async::test_util::start(io.get_executor(), sleep_for(1h));
  run_briefly(io);
  // The manual time never moves here, so only the abort can end the sleep.
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_TRUE(outcome->aborted());
}

TEST(ClockWaitTraitsTest, WaitDurations) {
  using Traits = ClockWaitTraits;
  // "Never" must not overflow into the past.
  EXPECT_GT(Traits::to_wait_duration(Clock::time_point::max()), 24h);
  EXPECT_LE(Traits::to_wait_duration(Clock::time_point::min()), Clock::duration::zero());
  EXPECT_EQ(Traits::to_wait_duration(5s), 5s);
  {
    ManualClock clock;
    // The reactor re-checks the manual time every millisecond.
    EXPECT_EQ(Traits::to_wait_duration(Clock::time_point::max()), 1ms);
    EXPECT_EQ(Traits::to_wait_duration(5s), 1ms);
    // The wait is the smaller of the time left and 1 ms: 5 s is cut, 200 us stays.
    EXPECT_EQ(Traits::to_wait_duration(200us), 200us);
    EXPECT_LE(Traits::to_wait_duration(Clock::now() - 1s), Clock::duration::zero());
  }
}

TEST(ClockTest, RealClockIsSteadyAndNearTheSystemClock) {
  const auto a = Clock::now();
  const auto b = Clock::now();
  EXPECT_LE(a, b);
  const auto sys = real_unix_ms();
  // Both values are unsigned, so the smaller is taken from the larger; a negative difference would
  // wrap to a huge number.
  EXPECT_LE(sys > unix_ms() ? sys - unix_ms() : unix_ms() - sys, 1000u);
}

}  // namespace
}  // namespace zorv::time
