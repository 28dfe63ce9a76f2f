/*
 * Checks that two users of one cached repository cannot disturb each other, first with a mutex per
 * target, then with holds on hub folder names. The mutex tests start waiters as coroutines on a
 * TestIo and step it until a waiter is done, or briefly to show that it still waits. The folder
 * tests take guards from model_dir_use_acquire and ask which names beside the repository count as
 * held or kept. Holds last as long as their guards, so scopes and resets decide what each check
 * sees.
 */
#include "cache/target_lock.h"

#include <gtest/gtest.h>

#include "cache/watch.h"
#include "common/fs/tree_dir.h"
#include "support/test_support.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

using async::test_util::run_until;
using async::test_util::start;

// Storage kind and id together pick the mutex, so the same id under another kind gets its own.
TEST(TargetLockTest, OneLockPerLiveTarget) {
  auto a = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/m");
  auto b = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/m");
  auto shared = acquire_model_target_lock(CacheStorageKind::kShared, "org/m");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, shared);
  // A weak pointer observes the mutex without owning it. It can expire only if a and b were the
  // last owners, so whatever finds the mutex for a second caller must not keep it alive.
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

  // Started first, so the waiter that will be aborted asks for the lock ahead of the live one.
  auto [aborted_task, aborted] = start(io.get_executor(), lock->lock());
  auto [task, waiter] = start(io.get_executor(), lock->lock());
  // Both coroutines must reach their wait first, or the checks below would only show that they had
  // not started.
  async::test_util::run_briefly(io);
  EXPECT_FALSE(aborted->done);
  EXPECT_FALSE(waiter->done);
  aborted_task.abort();
  ASSERT_TRUE(run_until(io, [&] { return aborted->done; }));
  EXPECT_TRUE(aborted->aborted());

  held->release();  // goes to the live waiter, not the aborted one
  ASSERT_TRUE(run_until(io, [&] { return waiter->done; }));
  ASSERT_TRUE(waiter->value.has_value());
  // Still locked after the release, because ownership went to the waiter, whose value is now the
  // guard.
  EXPECT_TRUE(lock->locked());
  waiter->value->release();
  EXPECT_FALSE(lock->locked());
}

TEST(TargetLockTest, LockWaitRacedAgainstCancellation) {
  test::TestIo io;
  auto lock = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/race");
  auto cancel = std::make_shared<async::Broadcast>();
  // The coroutine reads cancel through the lambda object, so the lambda has to outlive every wait
  // made from it. Each call gives a fresh wait.
  auto cancelled = [cancel]() -> boost::asio::awaitable<void> {
    // The epoch is read when the coroutine runs, not when it is created, so the waiter has to be
    // run before notify_all is called.
    auto wait = cancel->wait(cancel->epoch());
    co_await std::move(wait);
  };

  // A free lock is taken at once.
  auto [free_task, free] = start(io.get_executor(), lock_model_target_unless(lock, cancelled()));
  ASSERT_TRUE(run_until(io, [&] { return free->done; }));
  // The outer optional says that the coroutine returned, the inner one that it got the lock.
  // Cancellation leaves only the inner one empty.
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
  // Had the cancelled waiter stayed queued, this release would have handed it the lock.
  EXPECT_FALSE(lock->locked());

  // The lock freed while the other waits: the waiter holds it.
  auto held = lock->try_lock();
  auto [task2, second] = start(io.get_executor(), lock_model_target_unless(lock, cancelled()));
  async::test_util::run_briefly(io);
  held->release();
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  ASSERT_TRUE(second->value.has_value() && second->value->has_value());
  EXPECT_TRUE(lock->locked());
  // Emptying the inner optional destroys the guard, which frees the lock.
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

// The staging folders a repository's stagings make beside it are held with it; other names that
// merely begin alike are repositories of other ids.
TEST(HeldHubEntryTest, AStagingFolderIsHeldWithItsRepository) {
  // A revision suffix is 40 or 64 hex digits in either case: 40 times 'a' and 64 times 'F' have an
  // owner, while 40 times 'g' or a lone '1' has none.
  const std::string rev40(40, 'a');
  const std::string rev64(64, 'F');
  struct Case {
    std::string name;
    // Only the last staging suffix is taken off, so a doubled one is owned by the staging name
    // before it. None means the name is no staging folder.
    std::optional<std::string> owner;
  } cases[] = {
      {"models--o--n.staging-tmp", "models--o--n"},
      {"models--o--n.staging-tmp-" + rev40, "models--o--n"},
      {"models--o--n.staging-tmp-" + rev64, "models--o--n"},
      {"models--o--n.staging-tmp.staging-tmp", "models--o--n.staging-tmp"},
      {"models--o--n", std::nullopt},
      {"models--o--n.staging-tmp-1", std::nullopt},
      {"models--o--n.staging-tmpx", std::nullopt},
      {"models--o--n.staging-tmp--sub", std::nullopt},
      {"models--o--n.staging-tmp-" + std::string(40, 'g'), std::nullopt},
      {"models--o--n.staging-tmp_" + rev40, std::nullopt},
      {"models--o--n.staging-tmp.zorv-claim", std::nullopt},
      {".staging-tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto owner = staging_folder_owner(c.name);
    EXPECT_EQ(owner ? std::optional<std::string>(*owner) : std::nullopt, c.owner) << c.name;
  }

  EXPECT_FALSE(is_hub_entry_held("models--o--n.staging-tmp"));
  {
    std::optional<CacheWatchGuard> stage = model_dir_use_acquire("o/n");
    EXPECT_TRUE(is_hub_folder_held("models--o--n"));
    EXPECT_TRUE(is_hub_entry_held("models--o--n"));
    EXPECT_TRUE(is_hub_entry_held("models--o--n.staging-tmp"));
    EXPECT_TRUE(is_hub_entry_held("models--o--n.staging-tmp-" + rev40));
    // The folder check matches the exact name, while the entry check also follows a staging folder
    // to its owner.
    EXPECT_FALSE(is_hub_folder_held("models--o--n.staging-tmp"));
    EXPECT_FALSE(is_hub_entry_held("models--o--n.staging-tmpx"));
    EXPECT_FALSE(is_hub_entry_held("models--o--nn"));
    // Taken before the first guard goes, so the count runs 1, 2, 1 and the folder is never free in
    // between.
    auto import = model_dir_use_acquire("o/n");
    stage.reset();
    EXPECT_TRUE(is_hub_folder_held("models--o--n"));  // one holder left
  }
  EXPECT_FALSE(is_hub_folder_held("models--o--n"));
  EXPECT_FALSE(is_hub_entry_held("models--o--n.staging-tmp"));
}

// A staging folder's name that is also a repository of its own: kept while it is owned, claimed
// or held, the worker's to reset otherwise.
TEST(KeptRepositoryTest, OwnedClaimedOrHeldFoldersAreKept) {
  // The one sign of use each case gives the folder. The last case has a name that yields no
  // repository id, so the folder name itself is expected back.
  enum class Mark { kNone, kMarker, kClaim, kHeld, kMarkerOfAFolderWithNoId };
  struct Case {
    Mark mark;
    std::optional<std::string> kept;
  } cases[] = {
      {Mark::kNone, std::nullopt},
      {Mark::kMarker, "o/n.staging-tmp"},
      {Mark::kClaim, "o/n.staging-tmp"},
      {Mark::kHeld, "o/n.staging-tmp"},
      {Mark::kMarkerOfAFolderWithNoId, "no-repository"},
  };
  for (const auto& c : cases) {
    ::zorv::test::TempDir dir;
    const std::string name = c.mark == Mark::kMarkerOfAFolderWithNoId ? "no-repository"
                                                                        : "models--o--n.staging-tmp";
    // Every case gets the same content, so only the mark can change the result.
    dir.write("hub/" + name + "/refs/main", "x");
    if (c.mark == Mark::kMarker || c.mark == Mark::kMarkerOfAFolderWithNoId) {
      dir.write("hub/" + name + std::string(kLockMarkerSuffix), "{}");
    }
    if (c.mark == Mark::kClaim) dir.write("hub/" + name + std::string(kOwnershipClaimSuffix), "{}");
    // Declared outside the condition so that the hold lasts until the check below.
    std::optional<CacheWatchGuard> held;
    if (c.mark == Mark::kHeld) held = model_dir_use_acquire("o/n.staging-tmp");
    // The repository whose staging folder the name also is holds nothing of it.
    const auto stage = model_dir_use_acquire("o/n");
    auto tree = fs::TreeDir::open_root(dir.path());
    ASSERT_TRUE(tree);
    EXPECT_EQ(kept_repository_at(*tree, "hub/" + name), c.kept) << static_cast<int>(c.mark);
  }
}

}  // namespace
}  // namespace zorv::cache
