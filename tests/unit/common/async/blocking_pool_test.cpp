#include "common/async/blocking_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "async_test_util.h"

namespace zorv::async {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 10 s (threads leave on their own time).
bool eventually(const std::function<bool()>& cond) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Posts `n` jobs that block until `released` is ready, and returns once all of them run.
void run_blocked_burst(BlockingPool& pool, int n, std::shared_future<void> released) {
  // Shared: a job may still be inside count_down() when the wait returns.
  auto all_running = std::make_shared<std::latch>(n);
  for (int i = 0; i < n; ++i) {
    boost::asio::post(pool, [all_running, released] {
      all_running->count_down();
      released.wait();
    });
  }
  all_running->wait();
}

TEST(BlockingPoolTest, ThreadsStartWithTheWorkUpToTheBoundAndTheRestQueues) {
  BlockingPool pool({.max_threads = 4, .kept_threads = 4, .idle_exit = 10s});
  EXPECT_EQ(pool.threads(), 0u);

  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch four_running(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    boost::asio::post(pool, [&, released] {
      four_running.count_down();
      released.wait();
      ++done;
    });
  }
  four_running.wait();
  // Six blocked jobs, four threads: two wait for a thread, none is lost.
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_EQ(done.load(), 0);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done.load() == 6; }));
  EXPECT_EQ(pool.peak_threads(), 4u);
}

TEST(BlockingPoolTest, IdleThreadsGoDownToTheKeptOnesAndComeBackForMoreWork) {
  BlockingPool pool({.max_threads = 8, .kept_threads = 1, .idle_exit = 30ms});
  std::promise<void> release;
  run_blocked_burst(pool, 5, release.get_future().share());
  EXPECT_EQ(pool.threads(), 5u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return pool.threads() == 1; }));

  // A job after the shrink runs on the kept thread or a new one.
  std::promise<void> ran;
  boost::asio::post(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPoolTest, PeriodicJobsKeepOneThreadWhileTheRestOfABurstIdlesOut) {
  BlockingPool pool({.max_threads = 8, .kept_threads = 1, .idle_exit = 200ms});
  std::promise<void> release;
  run_blocked_burst(pool, 5, release.get_future().share());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 5; }));

  // A job far more often than the idle time-out: handed round the five, each would stay.
  const auto one_job = [&] {
    std::promise<void> ran;
    boost::asio::post(pool, [&] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(10ms);
  };
  EXPECT_TRUE(eventually([&] {
    one_job();
    return pool.threads() == 1;
  }));
}

TEST(BlockingPoolTest, SequentialJobsReuseOneIdleThread) {
  BlockingPool pool({.max_threads = 8, .kept_threads = 2, .idle_exit = 10s});
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    boost::asio::post(pool, [&] { ran.set_value(); });
    ran.get_future().wait();
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; })) << i;
  }
  EXPECT_EQ(pool.peak_threads(), 1u);
}

// A new thread inherits its creator's CPU affinity: a job that runs with the poster's narrowed mask
// ran on a thread the poster had to create (and map a stack for) before post() returned.
TEST(BlockingPoolTest, PostingNeverStartsAThreadOnThePostersThread) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
  BlockingPool pool({.max_threads = 4, .kept_threads = 4, .idle_exit = 10s});
  std::promise<int> cpus_of_job;
  std::thread poster([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    boost::asio::post(pool, [&] {
      cpu_set_t mine;
      CPU_ZERO(&mine);
      sched_getaffinity(0, sizeof mine, &mine);
      cpus_of_job.set_value(CPU_COUNT(&mine));
    });
  });
  poster.join();
  auto cpus = cpus_of_job.get_future();
  ASSERT_EQ(cpus.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cpus.get(), CPU_COUNT(&all));
}

TEST(BlockingPoolTest, AStrandOfThePoolRunsItsJobsOneAtATimeInOrder) {
  BlockingPool pool({.max_threads = 8, .kept_threads = 2, .idle_exit = 10s});
  auto strand = boost::asio::make_strand(pool);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  std::promise<void> all;
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) {
    boost::asio::post(strand, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
      if (i == kJobs - 1) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(BlockingPoolTest, AJobThatThrowsIsReportedAndThePoolKeepsWorking) {
  test_util::PanicRecorder panics;
  BlockingPool pool({.max_threads = 1, .kept_threads = 1, .idle_exit = 10s});
  boost::asio::post(pool, [] { throw std::runtime_error("job failed"); });
  std::promise<void> ran;
  boost::asio::post(pool, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(panics.panics().size(), 1u);
  EXPECT_NE(panics.panics()[0].message.find("job failed"), std::string::npos);
}

}  // namespace
}  // namespace zorv::async
