/*
 * Exercises the lock file that admits one worker process per node: creating it, repairing its
 * mode, refusing unsuitable files and releasing it. Whether the lock is taken is observed by
 * opening the file again and trying to lock that separate descriptor, which conflicts even inside
 * one process. The holder's pid is read back from the file as text. Only the read-only case needs
 * a child process, because it gives up its privileges for good.
 */
#include "core/node_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

std::string pid_line() { return std::to_string(::getpid()) + "\n"; }

// The mask keeps the setuid, setgid and sticky bits too, so 04644 is told apart from 0644.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Whether another open file description could take the lock now.
bool lock_is_free(const stdfs::path& path) {
  // A fresh open is essential: a duplicate of the holder's descriptor would share its lock and
  // report it as free. A lock gained by this probe ends with fd on return.
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  auto r = fs::try_lock_exclusive(fd.get());
  return r && *r == fs::LockResult::kLocked;
}

std::string unavailable_text(const stdfs::path& path, const std::string& error) {
  return "cannot acquire the gpu-zorvane-worker node lock at " + path.string() + ": " + error;
}

TEST(NodeLock, PathSitsUnderTheTestRoot) {
  test::ScopedEnv root("ZORV_TEST_ROOT", "/tmp/zorv-root");
  EXPECT_EQ(node_lock_path(), "/tmp/zorv-root/run/lock/gpu-zorvane-worker.lock");
}

TEST(NodeLock, CreatesMissingDirectoryAndFileAndRecordsThePid) {
  TempDir root;
  test::ScopedEnv env("ZORV_TEST_ROOT", root.path().string());
  auto path = node_lock_path();
  // Makes sure that it is the acquisition, not the fixture, that creates the directory.
  ASSERT_FALSE(stdfs::exists(path.parent_path()));

  auto lock = acquire_node_lock(path);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), path);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(test::read_file(path), pid_line());
  EXPECT_FALSE(lock_is_free(path));
}

TEST(NodeLock, SecondAcquisitionIsRefusedAtOnceAndThePidStays) {
  TempDir dir;
  auto path = dir / "lock";
  // The old content is longer than any pid line, so the exact match below shows that the file was
  // truncated and not just overwritten at the front.
  dir.write("lock", "99999999\nstale holder\n");
  auto first = acquire_node_lock(path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(test::read_file(path), pid_line());

  auto second = acquire_node_lock(path);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().is<StartupError::NodeLockHeld>());
  // Differs from the exit code 1 of an unavailable lock, so a caller can tell a running worker
  // from a broken lock file.
  EXPECT_EQ(second.error().exit_code(), 75);
  EXPECT_EQ(
      second.error().to_string(),
      "another gpu-zorvane-worker process is already running (node lock: " + path.string() + ")");
  EXPECT_EQ(test::read_file(path), pid_line());

  // Copies share the descriptor: the lock goes only with the last one.
  std::optional<NodeLock> original(std::move(*first));
  std::optional<NodeLock> copy = *original;
  original.reset();
  EXPECT_FALSE(lock_is_free(path));
  copy.reset();
  EXPECT_TRUE(lock_is_free(path));
  EXPECT_TRUE(acquire_node_lock(path));
}

TEST(NodeLock, RepairsPermissionBits) {
  TempDir dir;
  auto path = dir.write("lock", "");
  // Covers modes that are too narrow, too wide, setuid and without owner write. The lock is
  // released at the end of each round, or the next acquisition would be refused as held.
  for (mode_t bad : {0600, 0666, 04644, 0444}) {
    SCOPED_TRACE(testing::Message() << std::oct << bad);
    ASSERT_EQ(::chmod(path.c_str(), bad), 0);
    auto lock = acquire_node_lock(path);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(mode_of(path), 0644u);
  }
}

TEST(NodeLock, RefusesLockFilesInTheWrongState) {
  TempDir dir;
  auto hard = dir.write("hard", "");
  // A second name raises the link count to two, which is enough for a refusal.
  stdfs::create_hard_link(hard, dir / "hard2");
  auto symlink = dir / "symlink";
  stdfs::create_symlink(dir.write("target", "untouched"), symlink);
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    stdfs::path path;
    // The part after the common prefix that unavailable_text puts in front.
    std::string error;
  };
  const Case cases[] = {
      {hard, "lock inode must have exactly one filesystem link"},
      {symlink,
       "cannot open the lock file (a symbolic link is not followed): Too many levels of symbolic "
       "links"},
      {fifo, "lock inode is not a regular file"},
      {dir.path(), "cannot open the lock file: Is a directory"},
      {"lock-without-parent", "node lock path has no parent directory"},
  };
  // Each case must be reported as unavailable, not as held, since no other process has any of
  // these locks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto lock = acquire_node_lock(c.path);
    ASSERT_FALSE(lock);
    ASSERT_TRUE(lock.error().is<StartupError::NodeLockUnavailable>());
    EXPECT_EQ(lock.error().exit_code(), 1);
    EXPECT_EQ(lock.error().to_string(), unavailable_text(c.path, c.error));
  }
  // The refused hard link was locked only briefly; the symlink's target was never written.
  EXPECT_TRUE(lock_is_free(hard));
  EXPECT_EQ(test::read_file(hard), "");
  EXPECT_EQ(test::read_file(dir / "target"), "untouched");
  EXPECT_FALSE(stdfs::exists("lock-without-parent"));
}

TEST(NodeLock, RefusesAForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  auto path = dir.write("lock", "");
  ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
  auto lock = acquire_node_lock(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().to_string(),
            unavailable_text(path, "lock inode must be owned by root or the current user"));
  // The refusal must not leave the file locked behind it.
  EXPECT_TRUE(lock_is_free(path));
}

TEST(NodeLock, ReadOnlyDescriptorIsNotRecordedInto) {
  TempDir dir;
  auto path = dir.write("lock", "4242\n");
  fs::Fd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro);
  // Recording through a descriptor that cannot write counts as success and leaves the old pid in
  // place, so a reader who holds the lock does not fail here.
  EXPECT_TRUE(record_node_lock_holder(ro.get()));
  EXPECT_EQ(test::read_file(path), "4242\n");

  fs::Fd rw(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(rw);
  ASSERT_TRUE(record_node_lock_holder(rw.get()));
  EXPECT_EQ(test::read_file(path), pid_line());
  // The duplicate used for recording is closed again.
  EXPECT_EQ(::fcntl(rw.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// A user who may only read the lock file still gets the lock (open for reading after EACCES) and
// leaves the recorded holder alone.
TEST(NodeLock, ReadOnlyFallbackTakesTheLock) {
  TempDir dir;
  auto path = dir.write("lock", "4242\n");
  const bool root = ::geteuid() == 0;
  if (root) {
    // Root is never refused; acquire as an unprivileged user in a child, on a root-owned file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Others may read but not write, which forces the unprivileged child onto the read-only open.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  } else {
    // An owner without the write bit is refused a writable open just as a stranger would be.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // groups.
    if (root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(10);
    }
    // Without this check the child could take the ordinary writable path and the test would pass
    // without trying the fallback.
    if (::access(path.c_str(), W_OK) == 0) ::_exit(11);
    auto lock = acquire_node_lock(path);
    if (!lock) {
      auto text = lock.error().to_string() + "\n";
      (void)!::write(2, text.data(), text.size());
      ::_exit(lock.error().is<StartupError::NodeLockHeld>() ? 12 : 13);
    }
    ::_exit(lock->held() ? 0 : 14);
  }
  // The child leaves through _exit, so it neither runs the parent's test teardown nor deletes the
  // temp directory. Its code tells the failing step: 10 dropping privileges, 11 file still
  // writable, 12 lock held, 13 lock unavailable, 14 acquired but not held.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(path), "4242\n");
  // Without root the child owns the file and can still repair 0444 to 0644, although it opened it
  // for reading only.
  if (!root) {
    EXPECT_EQ(mode_of(path), 0644u);
  }
}

TEST(NodeLock, EmptyLockIsFilledLater) {
  TempDir dir;
  auto path = dir.write("lock", "");
  auto lock = NodeLock::empty(path);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.path(), path);

  auto copy = lock;
  {
    // An empty lock claims nothing, so an ordinary acquisition of the same path still succeeds.
    auto taken = acquire_node_lock(path);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(lock_is_free(path));
  }
  EXPECT_TRUE(lock_is_free(path));

  fs::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // The descriptor is locked before it is handed over; filling only has to take it in.
  ASSERT_EQ(fs::try_lock_exclusive(fd.get()), fs::LockResult::kLocked);
  // Filling through the copy also makes the earlier object held, because both share one slot.
  copy.fill(std::move(fd));
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(lock_is_free(path));
  auto refused = acquire_node_lock(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StartupError::NodeLockHeld>());
}

}  // namespace
}  // namespace zorv
