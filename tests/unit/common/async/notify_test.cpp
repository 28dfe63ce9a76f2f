#include "common/async/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_test_util.h"
#include "common/async/task.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

TEST(NotifyTest, PermitIsStickyButSingle) {
  ::zorv::test::TestIo io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one permit

  auto [t1, first] = start(io.get_executor(), notify.notified());
  ASSERT_TRUE(run_until(io, [&] { return first->done; }));
  EXPECT_FALSE(first->error);

  auto [t2, second] = start(io.get_executor(), notify.notified());
  run_briefly(io);
  EXPECT_FALSE(second->done);
  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
}

TEST(NotifyTest, NotifyWaitersWakesEveryCurrentWaiterAndStoresNoPermit) {
  ::zorv::test::TestIo io;
  Notify notify;
  auto [t1, a] = start(io.get_executor(), notify.notified());
  auto [t2, b] = start(io.get_executor(), notify.notified());
  run_briefly(io);
  notify.notify_waiters();
  ASSERT_TRUE(run_until(io, [&] { return a->done && b->done; }));

  auto [t3, late] = start(io.get_executor(), notify.notified());
  run_briefly(io);
  EXPECT_FALSE(late->done);
  t3.abort();
  ASSERT_TRUE(run_until(io, [&] { return late->done; }));
}

TEST(NotifyTest, NotifyOneWakesTheOldestWaiterOnly) {
  ::zorv::test::TestIo io;
  Notify notify;
  auto [t1, a] = start(io.get_executor(), notify.notified());
  run_briefly(io);
  auto [t2, b] = start(io.get_executor(), notify.notified());
  run_briefly(io);
  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return a->done; }));
  run_briefly(io);
  EXPECT_FALSE(b->done);
  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return b->done; }));
}

TEST(NotifyTest, AbortedWaiterEndsPromptlyAndIsSkippedLater) {
  ::zorv::test::TestIo io;
  Notify notify;
  {
    auto [task, outcome] = start(io.get_executor(), notify.notified());
    run_briefly(io);
    task.abort();
    ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
    EXPECT_TRUE(outcome->aborted());
  }
  // The aborted task is gone; the wake-up must not go to it but become a permit.
  notify.notify_one();
  auto [next, outcome] = start(io.get_executor(), notify.notified());
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_FALSE(outcome->error);
}

TEST(NotifyTest, WakeUpRacingAnAbortIsPassedOn) {
  ::zorv::test::TestIo io;
  Notify notify;
  auto [task, outcome] = start(io.get_executor(), notify.notified());
  run_briefly(io);
  // Both land before the task runs again: the abort wins, the wake-up must not be lost.
  task.abort();
  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_TRUE(outcome->aborted());

  auto [next, second] = start(io.get_executor(), notify.notified());
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  EXPECT_FALSE(second->error);
}

TEST(NotifyTest, DestroyedWithAParkedTaskFreesIt) {
  ::zorv::test::TestIo io;
  auto notify = std::make_unique<Notify>();
  auto [task, outcome] = start(io.get_executor(), notify->notified());
  run_briefly(io);
  // The parked task is destroyed with it (unwound on its executor): no leak under ASan, and it
  // counts as finished so that a join does not hang.
  notify.reset();
  auto [joiner, joined] = start(io.get_executor(), task.join());
  ASSERT_TRUE(run_until(io, [&] { return joined->done; }));
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(outcome->done);
  task.abort();
  run_briefly(io);
}

}  // namespace
}  // namespace zorv::async
