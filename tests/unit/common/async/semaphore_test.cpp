/*
 * Checks the counting semaphore on a loop that the test drives itself. Coroutines started on that
 * loop park in acquire(), while the test body takes permits with try_acquire and gives them back
 * by release() or by destroying them. Waiters move on only when the loop is run, so each step runs
 * it before looking at an outcome.
 */
#include "common/async/semaphore.h"

#include <gtest/gtest.h>

#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::async {
namespace {

using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

TEST(SemaphoreTest, BoundsHoldersAndHandsPermitsOnInArrivalOrder) {
  test::TestIo io;
  auto sem = Semaphore::create(2);
  auto a = sem->try_acquire();
  auto b = sem->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem->try_acquire());
  EXPECT_EQ(sem->available(), 0u);

  auto [t1, w1] = start(io.get_executor(), sem->acquire());
  run_briefly(io);
  // The first waiter was given time to queue before this one starts; that fixes the arrival order
  // the rest of the test relies on.
  auto [t2, w2] = start(io.get_executor(), sem->acquire());
  run_briefly(io);
  EXPECT_FALSE(w1->done || w2->done);
  // A waiter queued first is not overtaken by try_acquire once a permit comes back.
  a->release();
  EXPECT_FALSE(sem->try_acquire());
  ASSERT_TRUE(run_until(io, [&] { return w1->done; }));
  EXPECT_FALSE(w2->done);
  ASSERT_TRUE(w1->value && w1->value->has_value());
  // A permit moved elsewhere (here: out of the outcome) is what is released.
  Semaphore::Permit travelling = std::move(**w1->value);
  // What is destroyed here is a moved-from permit. It must give nothing back, or the second waiter
  // would get a permit that `travelling` still holds.
  w1->value.reset();
  run_briefly(io);
  EXPECT_FALSE(w2->done);
  travelling.release();
  ASSERT_TRUE(run_until(io, [&] { return w2->done; }));
  w2->value.reset();
  b.reset();
  EXPECT_EQ(sem->available(), 2u);
  auto both = sem->try_acquire(2);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->count(), 2u);
  both.reset();
  EXPECT_EQ(sem->available(), 2u);
}

TEST(SemaphoreTest, AbortedWaiterTakesNoPermitAndCloseWakesTheRestEmptyHanded) {
  test::TestIo io;
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  auto [gone, aborted] = start(io.get_executor(), sem->acquire());
  auto [t2, waiting] = start(io.get_executor(), sem->acquire());
  run_briefly(io);
  gone.abort();
  ASSERT_TRUE(run_until(io, [&] { return aborted->done; }));
  EXPECT_TRUE(aborted->aborted());
  held.reset();  // passes over the aborted waiter
  ASSERT_TRUE(run_until(io, [&] { return waiting->done; }));
  ASSERT_TRUE(waiting->value && waiting->value->has_value());

  auto [t3, parked] = start(io.get_executor(), sem->acquire());
  run_briefly(io);
  EXPECT_FALSE(parked->done);
  sem->close();
  ASSERT_TRUE(run_until(io, [&] { return parked->done; }));
  ASSERT_TRUE(parked->value);
  EXPECT_FALSE(parked->value->has_value());
  waiting->value.reset();  // a permit held across close still goes back
  // The count and the closed state are separate: the returned permit is counted, yet neither
  // try_acquire nor a new acquire() hands it out.
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_FALSE(sem->try_acquire());
  auto [t4, after] = start(io.get_executor(), sem->acquire());
  ASSERT_TRUE(run_until(io, [&] { return after->done; }));
  EXPECT_FALSE(after->value->has_value());
}

}  // namespace
}  // namespace zorv::async
