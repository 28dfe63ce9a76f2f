#include "common/async/pool_share.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "common/async/runtime.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::async {
namespace {

using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

struct ShareJobs {
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

asio::awaitable<int> held_job(PoolShare& share, std::shared_ptr<ShareJobs> jobs) {
  auto job = blocking(share, [jobs] {
    ++jobs->started;
    jobs->released.wait();
    return 1;
  });
  co_return co_await std::move(job);
}

TEST(PoolShareTest, JobsBeyondTheSlotsWaitUntilARunningJobEndsAndAnAbortOnlyEndsTheAwait) {
  test::TestIo io;
  PoolShare share("test", 2);
  auto jobs = std::make_shared<ShareJobs>();
  std::vector<std::pair<TaskHandle, std::shared_ptr<test_util::Outcome<int>>>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(start(io.get_executor(), held_job(share, jobs)));
  ASSERT_TRUE(run_until(io, [&] { return jobs->started.load() == 2; }));
  run_briefly(io);
  EXPECT_EQ(jobs->started.load(), 2);
  EXPECT_EQ(share.held(), 2u);

  // Work outside the share, and a job of another share, run while this one is full.
  PoolShare other("other", 1);
  auto [plain, plain_out] = start(io.get_executor(), blocking([] { return 7; }));
  auto [beside, beside_out] = start(io.get_executor(), blocking(other, [] { return 8; }));
  ASSERT_TRUE(run_until(io, [&] { return plain_out->done && beside_out->done; }));
  EXPECT_EQ(*plain_out->value, 7);
  EXPECT_EQ(*beside_out->value, 8);

  // A waiting job's abort ends its wait: its job never runs.
  tasks[4].first.abort();
  ASSERT_TRUE(run_until(io, [&] { return tasks[4].second->done; }));
  EXPECT_TRUE(tasks[4].second->aborted());
  // A running job's abort ends the await at once, but the job still holds its thread, so it
  // keeps its slot: nobody waiting starts.
  const int first_running = [&] {
    for (int i = 0; i < 4; ++i) {
      if (!tasks[static_cast<std::size_t>(i)].second->done) return i;
    }
    return -1;
  }();
  ASSERT_GE(first_running, 0);
  tasks[static_cast<std::size_t>(first_running)].first.abort();
  ASSERT_TRUE(
      run_until(io, [&] { return tasks[static_cast<std::size_t>(first_running)].second->done; }));
  run_briefly(io);
  EXPECT_EQ(share.held(), 2u);
  EXPECT_EQ(jobs->started.load(), 2);

  jobs->release.set_value();
  ASSERT_TRUE(run_until(io, [&] {
    int done = 0;
    for (auto& [task, outcome] : tasks) done += outcome->done ? 1 : 0;
    return done == 5 && blocking_jobs_pending() == 0;
  }));
  EXPECT_EQ(jobs->started.load(), 4);  // every job but the one aborted while it waited
  EXPECT_EQ(share.held(), 0u);
}

// The share's jobs hang in the kernel (an open of a FIFO that nobody writes), many more of them
// than the pool has threads: the share holds only its slots, and the pool still runs others.
TEST(PoolShareTest, JobsHungInTheKernelHoldOnlyTheirShareOfThePool) {
  test::TestIo io;
  zorv::test::TempDir dir;
  const std::string fifo = (dir.path() / "hang").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PoolShare share("hung", 3);
  auto opened = std::make_shared<std::atomic<int>>(0);
  std::vector<std::pair<TaskHandle, std::shared_ptr<test_util::Outcome<int>>>> tasks;
  const std::size_t jobs = shares::kSharedSlots + shares::kUnsharedThreads + 8;
  for (std::size_t i = 0; i < jobs; ++i) {
    tasks.push_back(start(io.get_executor(), blocking(share, [fifo, opened] {
                            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                            if (fd >= 0) ::close(fd);
                            return ++*opened;
                          })));
  }
  run_briefly(io);
  EXPECT_EQ(share.held(), 3u);
  auto [other, other_out] = start(io.get_executor(), blocking([] { return 5; }));
  ASSERT_TRUE(run_until(io, [&] { return other_out->done; }));
  EXPECT_EQ(*other_out->value, 5);
  EXPECT_EQ(opened->load(), 0);

  // A writer releases every open, those waiting included.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& [task, outcome] : tasks) {
      if (!outcome->done) return false;
    }
    return blocking_jobs_pending() == 0;
  }));
  ::close(writer);
  EXPECT_EQ(opened->load(), static_cast<int>(jobs));
  EXPECT_EQ(share.held(), 0u);
}

}  // namespace
}  // namespace zorv::async
