#include "common/async/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <expected>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "common/async/task.h"
#include "common/panic.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using test_util::run_until;
using test_util::start;

asio::awaitable<std::string> hello() { co_return "hello"; }
asio::awaitable<void> throws() {
  throw std::runtime_error("boom");
  co_return;
}

TEST(RuntimeTest, BlockOnReturnsTheResultOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.threads(), 2u);
  EXPECT_EQ(rt.block_on(hello()), "hello");
  EXPECT_THROW(rt.block_on(throws()), std::runtime_error);
}

// One thread per CPU the affinity mask allows, not per CPU of the machine: run under taskset or a
// cpuset, the worker would otherwise start threads that only compete with each other.
TEST(RuntimeTest, DefaultsToOneThreadPerUsableCpu) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  {
    Runtime rt;
    EXPECT_EQ(rt.threads(), static_cast<unsigned>(CPU_COUNT(&before)));
  }
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = usable_cpu_count();
  unsigned threads = 0;
  {
    Runtime rt;
    threads = rt.threads();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(threads, 1u);
}

asio::awaitable<std::thread::id> pool_thread_id() {
  co_return co_await blocking([] { return std::this_thread::get_id(); });
}

TEST(BlockingTest, RunsOnThePool) {
  Runtime rt(1);
  EXPECT_NE(rt.block_on(pool_thread_id()), std::this_thread::get_id());

  // A result that cannot be default-constructed or copied.
  struct Handle {
    explicit Handle(int v) : v(v) {}
    Handle(Handle&&) = default;
    int v;
  };
  auto make = []() -> asio::awaitable<int> {
    Handle h = co_await blocking([] { return Handle(7); });
    co_return h.v;
  };
  EXPECT_EQ(rt.block_on(make()), 7);
}

// An exception escaping a job is a bug: reported once, where the job was started, and then either
// thrown on as PanicReported (which the task wrapper does not report again) or turned into the
// caller's own failure text.
TEST(BlockingTest, AnExceptionEscapingAJobIsReportedOnceAsAPanic) {
  Runtime rt(2);
  test_util::PanicRecorder recorded;
  auto fails = []() -> asio::awaitable<void> {
    auto job = blocking([] { throw std::invalid_argument("bad path /x"); });
    co_await std::move(job);
  };
  try {
    rt.block_on(fails());
    ADD_FAILURE() << "no exception";
  } catch (const PanicReported& e) {
    EXPECT_STREQ(e.what(), "bad path /x");
  }
  auto panics = recorded.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "bad path /x");
  EXPECT_TRUE(panics[0].context.starts_with("blocking job started at runtime_test.cpp:"))
      << panics[0].context;

  // Escaping a spawned task, it is not reported a second time.
  auto task = spawn(rt.executor(), fails(), "fails");
  rt.block_on([](TaskHandle t) -> asio::awaitable<void> {
    auto joined = t.join();
    co_await std::move(joined);
  }(task));
  EXPECT_EQ(recorded.panics().size(), 2u);

  auto mapped = []() -> asio::awaitable<std::expected<int, std::string>> {
    auto job =
        blocking([]() -> std::expected<int, std::string> { throw std::out_of_range("index 9"); },
                 [](std::string what) -> std::expected<int, std::string> {
                   return std::unexpected("copy task panicked: " + what);
                 });
    co_return co_await std::move(job);
  };
  const std::expected<int, std::string> answered = rt.block_on(mapped());
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "copy task panicked: index 9");
  ASSERT_EQ(recorded.panics().size(), 3u);
  EXPECT_EQ(recorded.panics()[2].message, "index 9");
}

// Counts destructions, to see the result of an abandoned job dropped exactly once.
struct Tracked {
  explicit Tracked(std::atomic<int>* d) : destroyed(d) {}
  Tracked(Tracked&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
  ~Tracked() {
    if (destroyed) destroyed->fetch_add(1);
  }
  std::atomic<int>* destroyed;
};

TEST(BlockingTest, AbortedAwaitEndsWhileTheJobStillRuns) {
  ::zorv::test::TestIo io;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_ended{false};
  std::atomic<int> destroyed{0};

  auto [task, outcome] = start(io.get_executor(), blocking([&, released] {
                                 job_started = true;
                                 released.wait();
                                 Tracked result(&destroyed);
                                 job_ended = true;
                                 return result;
                               }));
  ASSERT_TRUE(run_until(io, [&] { return job_started.load(); }));
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_TRUE(outcome->aborted());
  EXPECT_FALSE(job_ended.load());  // the await ended first

  release.set_value();
  // The job finishes on the pool and drops its result there; nobody resumes the aborted task.
  ASSERT_TRUE(run_until(io, [&] { return destroyed.load() >= 1; }));
  test_util::run_briefly(io);
  EXPECT_FALSE(outcome->value);
}

// A runtime that ends while one of its tasks waits for a pool job: the job finishes afterwards and
// its completion must find somewhere safe to go (under ASan a use-after-free shows here).
TEST(BlockingTest, JobOutlivingItsRuntimeCompletesHarmlessly) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto job_ended = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(2);
    spawn(rt.executor(),
          [](std::shared_future<void> released, std::promise<void>& started,
             std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
            auto job = blocking([released, &started, ended] {
              started.set_value();
              released.wait();
              *ended = true;
            });
            co_await std::move(job);
          }(released, started, job_ended));
    started.get_future().wait();
  }
  release.set_value();
  while (!job_ended->load()) std::this_thread::yield();
  // The completion runs right after the job's body; give it the moment it needs on the pool.
  auto drained = blocking_pool().get_executor();
  std::promise<void> after;
  asio::post(drained, [&] { after.set_value(); });
  after.get_future().wait();
  while (detail::completions_in_flight() > 0) std::this_thread::yield();
}

// The exit path's wait: false while a job of an aborted task still runs, true once it has ended.
TEST(BlockingTest, ExitWaitSeesJobsOfAbortedTasks) {
  ASSERT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(10)));  // earlier tests' jobs
  ::zorv::test::TestIo io;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Shared with the job: it outlives the aborted task's frame.
  auto job_started = std::make_shared<std::atomic<bool>>(false);
  auto [task, outcome] = start(io.get_executor(), blocking([job_started, released] {
                                 *job_started = true;
                                 released.wait();
                               }));
  ASSERT_TRUE(run_until(io, [&] { return job_started->load(); }));
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));

  EXPECT_FALSE(wait_for_blocking_jobs(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(10)));
  EXPECT_EQ(blocking_jobs_pending(), 0);
}

}  // namespace
}  // namespace zorv::async
