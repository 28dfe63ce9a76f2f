#include "common/async/stall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

// A userfaultfd, where the kernel offers one to this process; -1 where not.
int open_userfaultfd() {
  int fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
  if (fd < 0 && errno == EINVAL) fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
  if (fd < 0) return -1;
  uffdio_api api{};
  api.api = UFFD_API;
  if (::ioctl(fd, UFFDIO_API, &api) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool userfaultfd_available() {
  const int fd = open_userfaultfd();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The handler touches a page whose fault an OS thread answers only after 300 ms, as a loaded
// machine keeps a fault waiting for the memory map's lock or for reclaim; then does `then`.
void wait_in_a_page_fault(void (*then)()) {
  const int uffd = open_userfaultfd();
  if (uffd < 0) GTEST_SKIP() << "no userfaultfd here";
  const long page = ::sysconf(_SC_PAGESIZE);
  void* area = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  uffdio_register reg{};
  reg.range = {reinterpret_cast<std::uint64_t>(area), static_cast<std::uint64_t>(page)};
  reg.mode = UFFDIO_REGISTER_MODE_MISSING;
  ASSERT_EQ(::ioctl(uffd, UFFDIO_REGISTER, &reg), 0);
  std::thread answerer([&] {
    // The handler's first step touches the page: wait for it however long the machine takes, as
    // an unanswered fault would hold the handler for good.
    pollfd p{uffd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready != 1) return;
    uffd_msg msg{};
    if (::read(uffd, &msg, sizeof msg) != sizeof msg) return;
    ::usleep(300'000);
    uffdio_zeropage zero{};
    zero.range = reg.range;
    (void)::ioctl(uffd, UFFDIO_ZEROPAGE, &zero);
  });
  Runtime rt(2);
  rt.block_on([](volatile char* byte, void (*then)()) -> asio::awaitable<void> {
    (void)*byte;
    then();
    co_return;
  }(static_cast<volatile char*>(area), then));
  answerer.join();
  ::munmap(area, page);
  ::close(uffd);
}

TEST(StallDetectorPlanted, DISABLED_WaitInAPageFault) {
  wait_in_a_page_fault([] {});
}

TEST(StallDetectorPlanted, DISABLED_WaitInAPageFaultThenAStall) {
  wait_in_a_page_fault(planted_stall_sleeps);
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
  // Where the kernel offers no userfaultfd, the two page-fault cases are skipped.
  const bool faults = userfaultfd_available();
  if (faults) {
    EXPECT_NE(all.find("[       OK ] StallDetectorPlanted.DISABLED_WaitInAPageFault "),
              std::string::npos);
    EXPECT_NE(all.find("[  FAILED  ] StallDetectorPlanted.DISABLED_WaitInAPageFaultThenAStall"),
              std::string::npos);
  }
  EXPECT_NE(all.find(faults ? "4 FAILED TESTS" : "3 FAILED TESTS"), std::string::npos);
  // The test's failure and the log line carry the stack, which names the function that slept.
  EXPECT_NE(all.find("runtime thread 'runtime' stalled"), std::string::npos);
  EXPECT_GE(occurrences(all, "planted_stall_sleeps"), faults ? 6u : 4u);
  // Logged once per stalled handler, however long it holds on.
  EXPECT_EQ(occurrences(child.err, "runtime thread stalled"), faults ? 4u : 3u);
}

}  // namespace
}  // namespace zorv::async
