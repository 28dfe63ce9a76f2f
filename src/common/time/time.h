// The worker's clocks: a steady clock and a wall clock that tests can replace with a manual one,
// and the Asio timer that runs on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>
#include <cstdint>

namespace zorv::time {

// Replaceable steady clock (TrivialClock). Reads the manual clock while one is installed.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Wall clock since 1970 (0 before 1970); follows the manual clock while one is installed.
std::uint64_t unix_ms();
std::uint64_t unix_nanos();

// True while a ManualClock is alive.
bool manual_clock_active() noexcept;

// While an instance is alive, Clock::now(), unix_ms() and unix_nanos() only move through
// advance(). It starts from the real values at construction, or from the given wall time. Only
// one may exist at a time (tests).
class ManualClock {
 public:
  ManualClock();
  explicit ManualClock(std::uint64_t unix_ms_start);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves both clocks forward; timers that became due fire within about a millisecond.
  void advance(Clock::duration d);

  // Moves the wall clock alone, either way, as NTP stepping the host's clock does; the steady
  // clock and its timers are untouched.
  void step_wall_clock(std::chrono::milliseconds d);
};

// Under a manual clock the reactor cannot sleep until the expiry (the time does not pass by
// itself), so it wakes every millisecond to compare the manual time with the expiry.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Sleeps on the current executor; ends with operation_aborted when the task is aborted.
boost::asio::awaitable<void> sleep_for(Clock::duration d);

}  // namespace zorv::time
