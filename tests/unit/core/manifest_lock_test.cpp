/*
 * Checks that the manifest lock keeps out a second holder, through a lock file beside the manifest
 * and between threads of one process. A guard holds the lock until it is destroyed, so the tests
 * end a scope or move the guard away to release it. They then probe the lock file through
 * descriptors of their own.
 */
#include "core/manifest_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace zorv {
namespace {

TEST(ManifestLockTest, LockFileIsNamedAfterTheManifest) {
  EXPECT_EQ(manifest_lock_path("/etc/gpu-zorvane/manifest.json"),
            "/etc/gpu-zorvane/manifest.json.lock");
  EXPECT_EQ(manifest_lock_path("/srv/node.json"), "/srv/node.json.lock");
  // A path ending in a slash names no file, so the default manifest.json is filled in.
  EXPECT_EQ(manifest_lock_path("/srv/conf/"), "/srv/conf/manifest.json.lock");
}

// Another open file of the lock cannot take it while the guard lives; the file is created private
// and never truncated or removed.
TEST(ManifestLockTest, HoldsAnExclusiveFileLockUntilDropped) {
  test::TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto lock_file = dir / "manifest.json.lock";
  {
    auto guard = manifest_lock_acquire(manifest);
    ASSERT_TRUE(guard) << guard.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    fs::Fd other(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    // flock belongs to the open file, not to the process, so this separate open is refused even
    // here. LOCK_NB makes it fail at once instead of hanging the test.
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  // Known content in the lock file would be lost if the next acquire truncated or recreated it.
  dir.write("manifest.json.lock", "kept");
  {
    auto guard = manifest_lock_acquire(manifest);
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(test::read_file(lock_file), "kept");
  fs::Fd other(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

// A second holder in the process waits for the first, whatever the manifest path.
TEST(ManifestLockTest, SerialisesHoldersWithinTheProcess) {
  test::TempDir dir;
  std::atomic<bool> released{false};
  std::atomic<bool> second_saw_release{false};
  auto first = manifest_lock_acquire(dir / "manifest.json");
  ASSERT_TRUE(first);
  std::thread second([&] {
    auto guard = manifest_lock_acquire(dir / "other.json");
    second_saw_release = released.load();
  });
  // Must come before the guard is dropped. The second thread reads the flag while holding the
  // lock; set afterwards, the flag could still be false at that moment.
  released = true;
  { auto drop = std::move(*first); }
  second.join();
  EXPECT_TRUE(second_saw_release);
}

TEST(ManifestLockTest, RefusesALinkAtTheLocksName) {
  test::TempDir dir;
  // The link's target exists, so the refusal is due to the link itself and not to a dangling name.
  const auto target = dir.write("elsewhere", "");
  std::filesystem::create_symlink(target, dir / "manifest.json.lock");
  auto guard = manifest_lock_acquire(dir / "manifest.json");
  ASSERT_FALSE(guard);
  EXPECT_NE(guard.error().to_string().find("symbolic link"), std::string::npos);
}

}  // namespace
}  // namespace zorv
