/*
 * Checks that waiters get the coroutine mutex in arrival order, and that a broadcast sent between
 * reading the epoch and waiting on it still ends the wait. Coroutines are started on a test loop,
 * run briefly until they park, and then released or aborted from the test body.
 */
#include "common/async/mutex.h"

#include <gtest/gtest.h>

#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::async {
namespace {

using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

TEST(AsyncMutexTest, FirstComeFirstServedAndGuardMoves) {
  test::TestIo io;
  auto m = AsyncMutex::create();
  std::vector<int> order;
  auto holder = [&](int id) -> boost::asio::awaitable<void> {
    auto locking = m->lock();
    auto guard = co_await std::move(locking);
    order.push_back(id);
  };
  auto first = m->try_lock();
  ASSERT_TRUE(first.has_value());
  auto [t1, o1] = start(io.get_executor(), holder(1));
  auto [t2, o2] = start(io.get_executor(), holder(2));
  run_briefly(io);
  EXPECT_TRUE(order.empty());
  AsyncMutex::Guard moved = std::move(*first);  // a stored guard keeps the lock
  // Resetting the moved-from guard must not unlock: the lock now belongs to the guard it was moved
  // into.
  first.reset();
  EXPECT_TRUE(m->locked());
  moved.release();
  ASSERT_TRUE(run_until(io, [&] { return o1->done && o2->done; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(m->locked());
}

TEST(BroadcastTest, NotificationBetweenCheckAndWaitIsNotLost) {
  test::TestIo io;
  Broadcast b;
  // The epoch is read before the notification, so the wait finds it already advanced and ends
  // without another notify.
  const auto seen = b.epoch();
  b.notify_all();  // before the wait starts
  auto [task, out] = start(io.get_executor(), b.wait(seen));
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  auto [waiting, parked] = start(io.get_executor(), b.wait(b.epoch()));
  run_briefly(io);
  EXPECT_FALSE(parked->done);
  waiting.abort();
  ASSERT_TRUE(run_until(io, [&] { return parked->done; }));
  EXPECT_TRUE(parked->aborted());
}

}  // namespace
}  // namespace zorv::async
