/*
 * Serves steady and wall time from one of two sources, picked on each read by g_manual: the system
 * clocks, or two atomic counters that a ManualClock seeds and then moves. Wall readings pass
 * through current_unix_ns and steady ones through Clock::now. The wait traits measure a timer's
 * expiry against Clock::now too, so timers follow whichever source is in force. The counters have
 * to be filled before the flag is raised, since readers take no lock.
 */
#include "common/time/time.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/panic.h"

namespace zorv::time {
namespace {

using std::chrono::nanoseconds;

// The manual clock's state. Plain atomics: Clock::now() is read from every thread and must stay
// cheap when no manual clock is installed.
std::atomic<bool> g_manual{false};
std::atomic<Clock::rep> g_steady{0};     // Clock ticks
std::atomic<std::int64_t> g_unix_ns{0};  // nanoseconds since 1970

std::int64_t real_unix_ns() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::rep real_steady() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::int64_t current_unix_ns() {
  return g_manual.load(std::memory_order_acquire) ? g_unix_ns.load(std::memory_order_acquire)
                                                  : real_unix_ns();
}

void install(std::int64_t unix_ns) {
  if (g_manual.load()) panic("a manual clock is already installed");
  // Both start values go in before the release store of the flag, so a thread whose acquire load
  // sees true also sees them.
  g_steady.store(real_steady());
  g_unix_ns.store(unix_ns);
  g_manual.store(true, std::memory_order_release);
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_manual.load(std::memory_order_acquire)) {
    return time_point(duration(g_steady.load(std::memory_order_acquire)));
  }
  return time_point(duration(real_steady()));
}

std::uint64_t unix_nanos() {
  const std::int64_t ns = current_unix_ns();
  // A negative count would wrap to a huge unsigned number, so times before 1970 read as 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t unix_ms() { return unix_nanos() / 1'000'000; }

bool manual_clock_active() noexcept { return g_manual.load(std::memory_order_acquire); }

ManualClock::ManualClock() { install(real_unix_ns()); }

ManualClock::ManualClock(std::uint64_t unix_ms_start) {
  install(static_cast<std::int64_t>(unix_ms_start) * 1'000'000);
}

ManualClock::~ManualClock() { g_manual.store(false, std::memory_order_release); }

void ManualClock::advance(Clock::duration d) {
  if (d < Clock::duration::zero()) panic("a manual clock cannot go backwards");
  // The wall clock first: whoever sees the new steady time (a timer that fired) sees the new wall
  // time with it.
  g_unix_ns.fetch_add(std::chrono::duration_cast<nanoseconds>(d).count(),
                      std::memory_order_acq_rel);
  g_steady.fetch_add(d.count(), std::memory_order_acq_rel);
}

void ManualClock::step_wall_clock(std::chrono::milliseconds d) {
  g_unix_ns.fetch_add(std::chrono::duration_cast<nanoseconds>(d).count(),
                      std::memory_order_acq_rel);
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  // An hour's wait becomes 1 ms here, after which the timer compares its expiry with the manual
  // time again; a wait already negative stays as it is.
  if (manual_clock_active()) return std::min<Clock::duration>(d, std::chrono::milliseconds(1));
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  // Saturating: expiries of "never" (time_point::max) must not overflow.
  Clock::rep diff = 0;
  const Clock::rep a = t.time_since_epoch().count();
  const Clock::rep b = Clock::now().time_since_epoch().count();
  // The sign of the true difference picks the limit: with t at time_point::min() and now at 5
  // ticks, a - b overflows, a < b, and the result is the minimum duration, which counts as already
  // due.
  if (__builtin_sub_overflow(a, b, &diff)) {
    diff = a > b ? Clock::duration::max().count() : Clock::duration::min().count();
  }
  return to_wait_duration(Clock::duration(diff));
}

boost::asio::awaitable<void> sleep_for(Clock::duration d) {
  // The timer lives in the coroutine's frame, so it outlasts the suspension; use_awaitable turns
  // an aborted wait into a thrown system_error.
  Timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zorv::time
