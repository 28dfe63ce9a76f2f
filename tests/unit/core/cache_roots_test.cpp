/*
 * Checks the list of known cache roots and the locks by which one worker holds a root.
 * note_cache_root() fills the list and known_cache_root_of() searches it. cache_root_refusal()
 * returns nullopt when a root may be used and the reason when it may not; with locking enabled it
 * also takes the lock on the way. List and locks belong to the process and outlive a test, so
 * tests reset what they use. OtherHolder plays a second worker inside this process, which works
 * because a lock belongs to an open file and not to a process.
 */
#include "core/cache_roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/fs/fs.h"
#include "support/test_support.h"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;

TEST(CacheRootsTest, TheLongestKnownRootHoldingAPathWins) {
  // Roots noted by an earlier test would change the answers, so the list is emptied first.
  reset_known_cache_roots_for_tests();
  note_cache_root("/x/srv");
  // The trailing slash here and the "." in the next root are gone from the expected answers: roots
  // are kept in normal form.
  note_cache_root("/x/srv/hub/.cache/huggingface/");
  note_cache_root("/x/other/./cache");
  struct Case {
    const char* path;
    std::optional<stdfs::path> root;
  };
  const Case cases[] = {
      {"/x/srv/hub/.cache/huggingface/hub/models--o--n", "/x/srv/hub/.cache/huggingface"},
      {"/x/srv/hub/.cache/huggingface", "/x/srv/hub/.cache/huggingface"},
      {"/x/srv/hub/models--o--n", "/x/srv"},
      {"/x/srv/./hub/../hub/.staging-tmp", "/x/srv"},
      {"/x/other/cache/hub", "/x/other/cache"},
      {"/x/srv2/hub/models--o--n", std::nullopt},  // a root is whole components, not text
      {"/x/sr", std::nullopt},
      {"/y/hub/models--o--n", std::nullopt},
  };
  // For example, "/x/srv/./hub/../hub/.staging-tmp" is read as "/x/srv/hub/.staging-tmp", which
  // lies under "/x/srv" but not under the longer root.
  for (const auto& c : cases) EXPECT_EQ(known_cache_root_of(c.path), c.root) << c.path;
  reset_known_cache_roots_for_tests();
  EXPECT_EQ(known_cache_root_of("/x/srv/hub"), std::nullopt);
}

// One noted link answers for two spellings: a path through the link gives the link, and a path
// through its target gives the target.
TEST(CacheRootsTest, ALinkedRootIsKnownByWhereItLeads) {
  test::TempDir dir;
  reset_known_cache_roots_for_tests();
  stdfs::create_directories(dir / "disk/hf");
  stdfs::create_directories(dir / "srv/hub");
  stdfs::create_directory_symlink(dir / "disk/hf", dir / "srv/hub/cache");
  note_cache_root(dir / "srv/hub/cache");
  EXPECT_EQ(known_cache_root_of(dir / "srv/hub/cache/hub/x"), dir / "srv/hub/cache");
  // Canonical on both sides, since the temporary directory may itself be reached through a link.
  EXPECT_EQ(known_cache_root_of(stdfs::canonical(dir / "disk/hf") / "hub/x"),
            stdfs::canonical(dir / "disk/hf"));
  reset_known_cache_roots_for_tests();
}


// Locking stays on for the test's scope; every root it held is let go at its end.
struct CacheRootLocksOn {
  CacheRootLocksOn() {
    // Drops whatever an earlier test left held, so that the test starts with no root locked.
    release_cache_root_locks_for_tests();
    enable_cache_root_locks();
  }
  ~CacheRootLocksOn() { release_cache_root_locks_for_tests(); }
};

// Another worker's hold: an open file of its own on the lock, with its pid recorded.
struct OtherHolder {
  explicit OtherHolder(const stdfs::path& lock, const std::string& pid_text) {
    // The hold lasts as long as this descriptor: destroying the holder closes it and lets the lock
    // go.
    fd = fs::Fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::write(fd.get(), pid_text.data(), pid_text.size()),
              static_cast<ssize_t>(pid_text.size()));
    // Two things can go wrong: the call itself may fail, or it may work and find the lock taken.
    // Both are ruled out.
    auto locked = fs::try_lock_exclusive(fd.get());
    EXPECT_TRUE(locked && *locked == fs::LockResult::kLocked);
  }
  fs::Fd fd;
};

// A set, because directory iteration has no fixed order and the results are compared whole.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Probes through a new open file, which conflicts even with a lock held by this same process. The
// probe's own lock ends with its descriptor on return. A file that cannot be opened counts as not
// free.
bool free_to_lock(const stdfs::path& lock) {
  fs::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  auto r = fd ? fs::try_lock_exclusive(fd.get()) : fs::Result<fs::LockResult>(fs::LockResult::kWouldBlock);
  return r && *r == fs::LockResult::kLocked;
}

TEST(CacheRootLock, AFreeRootIsHeldForGoodAndNamesThisProcess) {
  test::TempDir dir;
  // Declared after the directory and so destroyed before it: the locks are let go before the files
  // are removed.
  const CacheRootLocksOn on;
  stdfs::create_directories(dir / "cache/hub");
  const auto lock = dir / "cache" / kCacheRootLockName;
  EXPECT_EQ(cache_root_refusal(dir / "cache"), std::nullopt);
  EXPECT_EQ(test::read_file(lock), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(free_to_lock(lock));
  // Asked again, by the same path or another way to it, the hold is this process's already.
  stdfs::create_directory_symlink(dir / "cache", dir / "alias");
  // A second lock through a new open file would be refused by the first, so these pass only if
  // both paths are recognised as the root already held.
  EXPECT_EQ(cache_root_refusal(dir / "cache/"), std::nullopt);
  EXPECT_EQ(cache_root_refusal(dir / "alias"), std::nullopt);
  EXPECT_FALSE(free_to_lock(lock));
}

TEST(CacheRootLock, ARootHeldElsewhereOrUnsafeIsRefusedWithoutBeingTouched) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& lock)> plant;
    std::vector<std::string> refusal_says;
  };
  // Lives outside the cases because the lock must still be held after plant() returns, when the
  // root is asked for.
  std::optional<OtherHolder> holder;
  const Case cases[] = {
      {"held by another worker",
       [&](const stdfs::path& lock) { holder.emplace(lock, "4242\n"); },
       {"another worker holds it (pid 4242, lock file ", "/.gpu-zorvane-worker.lock)"}},
      {"held by a holder that named nobody",
       [&](const stdfs::path& lock) { holder.emplace(lock, "not a pid"); },
       {"another worker holds it (pid unknown, lock file "}},
      {"a link in the lock's place",
       [](const stdfs::path& lock) {
         // The target is a missing "elsewhere" beside the cache. Opening through the link with
         // O_CREAT would make it, which the last check of the loop looks for.
         stdfs::create_symlink(lock.parent_path().parent_path() / "elsewhere", lock);
       },
       {"a symbolic link is not followed"}},
      {"a FIFO in the lock's place",
       [](const stdfs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
       {"is not a regular file"}},
      {"a folder in the lock's place",
       [](const stdfs::path& lock) { stdfs::create_directory(lock); },
       {"cannot open"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const CacheRootLocksOn on;
    holder.reset();
    const auto root = dir / "cache";
    // A leftover folder that must still be there afterwards: a refused root is not tidied up
    // either.
    stdfs::create_directories(root / "hub/.zorv-removing-x");
    c.plant(root / kCacheRootLockName);
    // Taken after planting, so the planted entry is expected and anything added or removed shows.
    const auto before = names_in(root);
    const auto refused = cache_root_refusal(root);
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_TRUE(refused->starts_with("the model cache " + root.string() + " is not used: "))
        << *refused;
    for (const auto& part : c.refusal_says) {
      EXPECT_NE(refused->find(part), std::string::npos) << c.name << ": " << *refused;
    }
    EXPECT_EQ(names_in(root), before) << c.name;
    EXPECT_EQ(names_in(root / "hub"), std::set<std::string>{".zorv-removing-x"}) << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere")) << c.name;
  }
}

// The replacement of a hand-over starts while the old generation still holds the cache: refused
// until the old one lets go, then taken on the next ask.
TEST(CacheRootLock, ARootLetGoByItsHolderIsTakenOnTheNextAsk) {
  test::TempDir dir;
  const CacheRootLocksOn on;
  stdfs::create_directories(dir / "cache");
  const auto lock = dir / "cache" / kCacheRootLockName;
  auto holder = std::make_optional<OtherHolder>(lock, "4242\n");
  EXPECT_TRUE(cache_root_refusal(dir / "cache").has_value());
  holder.reset();
  EXPECT_EQ(cache_root_refusal(dir / "cache"), std::nullopt);
  // The old pid must be gone entirely. Writing "77\n" over "4242\n" without truncating would leave
  // "77\n2\n".
  EXPECT_EQ(test::read_file(lock), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(free_to_lock(lock));
}

// Tools and tests that never turn locking on take nothing and make nothing; a root that is not
// there yet is made and held at once, so that a second worker starting later finds it held.
TEST(CacheRootLock, NothingIsMadeWithoutLockingAndAMissingRootIsMadeHeld) {
  test::TempDir dir;
  // Also switches locking off, which the next four checks depend on.
  release_cache_root_locks_for_tests();
  stdfs::create_directories(dir / "cache");
  EXPECT_EQ(cache_root_refusal(dir / "cache"), std::nullopt);
  EXPECT_TRUE(stdfs::is_empty(dir / "cache"));
  EXPECT_EQ(cache_root_refusal(dir / "missing"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
  const CacheRootLocksOn on;
  // The parent is missing too, so the whole path has to be made.
  EXPECT_EQ(cache_root_refusal(dir / "missing/cache"), std::nullopt);
  EXPECT_EQ(names_in(dir / "missing/cache"), std::set<std::string>{std::string(kCacheRootLockName)});
  EXPECT_FALSE(free_to_lock(dir / "missing/cache" / kCacheRootLockName));
}

}  // namespace
}  // namespace zorv
