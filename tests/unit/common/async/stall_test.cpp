#include "common/async/stall.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "common/async/runtime.h"
#include "common/log/log.h"
#include "support/test_support.h"

namespace zorv::async {
namespace {

// Not inlined, so that the stack names it. Sleeps on through the detector's stack signal.
[[gnu::noinline]] void planted_stall_sleeps() {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += 300'000'000;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_nsec -= 1'000'000'000;
    ++until.tv_sec;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Run only by the child program of StallDetectorTest (they are meant to fail or to show what
// passes beside a failure).
TEST(StallDetectorPlanted, DISABLED_SleepOnARuntimeThread) {
  log::configure(log::Filter{}, log::Format::kText, false);  // the detector's line, on stderr
  Runtime rt(2);
  rt.block_on([]() -> asio::awaitable<void> {
    planted_stall_sleeps();
    co_return;
  }());
}

// A wait for a lock that the handler's own code takes is the handler's stall, whoever holds the
// lock: only the runtime primitives' internal locks are excused.
[[gnu::noinline]] void planted_lock_wait(std::mutex& m) { std::lock_guard lock(m); }

// The handler waits for a lock that an OS thread holds for 300 ms, sleeping or running, then
// does `then`. A wait for a holder that runs is the machine's; what the handler does after it is
// judged on its own.
void wait_for_a_held_lock(bool holder_runs, void (*then)()) {
  Runtime rt(2);
  std::mutex m;
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::lock_guard lock(m);
    held = true;
    if (!holder_runs) {
      ::usleep(300'000);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  while (!held) std::this_thread::yield();
  rt.block_on([](std::mutex& m, void (*then)()) -> asio::awaitable<void> {
    planted_lock_wait(m);
    then();
    co_return;
  }(m, then));
  holder.join();
}

TEST(StallDetectorPlanted, DISABLED_WaitForAMutexAnOsThreadHolds) {
  wait_for_a_held_lock(/*holder_runs=*/false, [] {});
}

TEST(StallDetectorPlanted, DISABLED_WaitForARunningHolderThenABriefHold) {
  wait_for_a_held_lock(/*holder_runs=*/true, [] { ::usleep(50'000); });
}

TEST(StallDetectorPlanted, DISABLED_WaitForARunningHolderThenAStall) {
  wait_for_a_held_lock(/*holder_runs=*/true, planted_stall_sleeps);
}

TEST(StallDetectorPlanted, DISABLED_ManyShortHandlers) {
  Runtime rt(2);
  rt.block_on([]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }());
}

TEST(StallDetectorPlanted, DISABLED_SleepOnTheBlockingPool) {
  Runtime rt(2);
  rt.block_on([]() -> asio::awaitable<void> {
    auto sleeping = blocking([] { planted_stall_sleeps(); });
    co_await std::move(sleeping);
  }());
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(StallDetectorTest, APlantedSleepOnARuntimeThreadFailsItsTestAndOnlyIt) {
  if (!stall::compiled_in()) GTEST_SKIP() << "this build has no stall detector";
  auto child = test::run_process({"/proc/self/exe", "--gtest_filter=StallDetectorPlanted.*",
                                  "--gtest_also_run_disabled_tests"},
                                 {{"ZORV_TEST_STALL_MS", "100"}});
  const std::string all = child.out + child.err;
  SCOPED_TRACE(all);
  EXPECT_NE(child.exit_code, 0);
  EXPECT_NE(all.find("[  FAILED  ] StallDetectorPlanted.DISABLED_SleepOnARuntimeThread"),
            std::string::npos);
  EXPECT_NE(all.find("[       OK ] StallDetectorPlanted.DISABLED_ManyShortHandlers"),
            std::string::npos);
  EXPECT_NE(all.find("[       OK ] StallDetectorPlanted.DISABLED_SleepOnTheBlockingPool"),
            std::string::npos);
  EXPECT_NE(all.find("[  FAILED  ] StallDetectorPlanted.DISABLED_WaitForAMutexAnOsThreadHolds"),
            std::string::npos);
  EXPECT_NE(all.find("[       OK ] StallDetectorPlanted.DISABLED_WaitForARunningHolderThenABriefHold"),
            std::string::npos);
  EXPECT_NE(all.find("[  FAILED  ] StallDetectorPlanted.DISABLED_WaitForARunningHolderThenAStall"),
            std::string::npos);
  EXPECT_NE(all.find("3 FAILED TESTS"), std::string::npos);
  // The test's failure and the log line carry the stack, which names the function that slept.
  EXPECT_NE(all.find("runtime thread 'runtime' stalled"), std::string::npos);
  EXPECT_GE(occurrences(all, "planted_stall_sleeps"), 4u);
  // Logged once per stalled handler, however long it holds on.
  EXPECT_EQ(occurrences(child.err, "runtime thread stalled"), 3u);
}

}  // namespace
}  // namespace zorv::async
