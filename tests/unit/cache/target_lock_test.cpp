#include "cache/target_lock.h"

#include <gtest/gtest.h>

#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

using async::test_util::run_until;
using async::test_util::start;

TEST(TargetLockTest, OneLockPerLiveTarget) {
  auto a = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/m");
  auto b = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/m");
  auto shared = acquire_model_target_lock(CacheStorageKind::kShared, "org/m");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, shared);
  std::weak_ptr<async::AsyncMutex> old = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(old.expired());
  auto fresh = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/m");
  EXPECT_FALSE(fresh->locked());
}

TEST(TargetLockTest, SecondHolderWaitsAndAnAbortedWaiterIsPassedOver) {
  test::TestIo io;
  auto lock = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/wait");
  auto held = lock->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(lock->try_lock().has_value());

  auto [aborted_task, aborted] = start(io.get_executor(), lock->lock());
  auto [task, waiter] = start(io.get_executor(), lock->lock());
  async::test_util::run_briefly(io);
  EXPECT_FALSE(aborted->done);
  EXPECT_FALSE(waiter->done);
  aborted_task.abort();
  ASSERT_TRUE(run_until(io, [&] { return aborted->done; }));
  EXPECT_TRUE(aborted->aborted());

  held->release();  // goes to the live waiter, not the aborted one
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  ASSERT_TRUE(waiter->value.has_value());
  EXPECT_TRUE(lock->locked());
  waiter->value->release();
  EXPECT_FALSE(lock->locked());
}

TEST(TargetLockTest, LockWaitRacedAgainstCancellation) {
  test::TestIo io;
  auto lock = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/race");
  auto cancel = std::make_shared<async::Broadcast>();
  auto cancelled = [cancel]() -> boost::asio::awaitable<void> {
    auto wait = cancel->wait(cancel->epoch());
    co_await std::move(wait);
  };

  // A free lock is taken at once.
  auto [free_task, free] = start(io.get_executor(), lock_model_target_unless(lock, cancelled()));
  ASSERT_TRUE(run_until(io, [&] { return free->done; }));
  ASSERT_TRUE(free->value.has_value() && free->value->has_value());
  EXPECT_TRUE(lock->locked());

  // A held lock: the cancellation ends the wait with none, and the waiter never gets the lock.
  auto [task, waiter] = start(io.get_executor(), lock_model_target_unless(lock, cancelled()));
  async::test_util::run_briefly(io);
  EXPECT_FALSE(waiter->done);
  cancel->notify_all();
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  ASSERT_TRUE(waiter->value.has_value());
  EXPECT_FALSE(waiter->value->has_value());
  (**free->value).release();
  EXPECT_FALSE(lock->locked());

  // The lock freed while the other waits: the waiter holds it.
  auto held = lock->try_lock();
  auto [task2, second] = start(io.get_executor(), lock_model_target_unless(lock, cancelled()));
  async::test_util::run_briefly(io);
  held->release();
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  ASSERT_TRUE(second->value.has_value() && second->value->has_value());
  EXPECT_TRUE(lock->locked());
  second->value->reset();
  EXPECT_FALSE(lock->locked());

  // An aborted caller leaves the lock free for the next.
  held = lock->try_lock();
  auto [aborted_task, aborted] =
      start(io.get_executor(), lock_model_target_unless(lock, cancelled()));
  async::test_util::run_briefly(io);
  aborted_task.abort();
  ASSERT_TRUE(run_until(io, [&] { return aborted->done; }));
  EXPECT_TRUE(aborted->aborted());
  held->release();
  EXPECT_FALSE(lock->locked());
}

}  // namespace
}  // namespace zorv::cache
