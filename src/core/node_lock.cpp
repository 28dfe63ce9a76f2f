/*
 * Takes an exclusive lock on one file and keeps the locked descriptor for as long as some handle
 * shares it. acquire_node_lock opens the file, locks it, checks the inode and records the pid, in
 * that order, and builds a NodeLock only at the end. Copies of a NodeLock share one mutex-guarded
 * slot, so a descriptor filled in through one copy is seen by the others. read_lock_holder parses
 * the line that record_node_lock_holder writes.
 */
#include "core/node_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/env/host_root.h"

namespace zorv {

namespace {

constexpr mode_t kLockMode = 0644;

StartupError unavailable(const std::filesystem::path& path, fs::Error error) {
  return StartupError::NodeLockUnavailable{path, std::move(error)};
}

// Checks the locked inode itself (through the descriptor), repairing the bits when only they
// differ.
fs::Result<void> check_lock_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(fs::Error::from_errno(errno, "cannot inspect the lock file"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fs::Error::invalid_data("lock inode is not a regular file"));
  }
  // A count of 0 means the name was removed after the open, so another starter could create and
  // lock a new file beside this one. A count of 2 or more means the inode has another name.
  if (st.st_nlink != 1) {
    return std::unexpected(
        fs::Error::invalid_data("lock inode must have exactly one filesystem link"));
  }
  // The mask also covers the setuid, setgid and sticky bits. A file created under umask 077 comes
  // out as 0600, for example, and is set to 0644 here.
  if ((st.st_mode & 07777) != kLockMode) {
    if (::fchmod(fd, kLockMode) != 0) {
      return std::unexpected(
          fs::Error::from_errno(errno, "cannot set the lock file's permission bits to 0644"));
    }
    if (::fstat(fd, &st) != 0) {
      return std::unexpected(fs::Error::from_errno(errno, "cannot inspect the lock file"));
    }
    if ((st.st_mode & 07777) != kLockMode) {
      return std::unexpected(fs::Error::invalid_data("lock inode mode must be 0644"));
    }
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(
        fs::Error::invalid_data("lock inode must be owned by root or the current user"));
  }
  return {};
}

}  // namespace

std::filesystem::path node_lock_path() {
  return env::fixed_path("/run/lock/gpu-zorvane-worker.lock");
}

NodeLock::NodeLock(std::filesystem::path path)
    : path_(std::move(path)), slot_(std::make_shared<Slot>()) {}

NodeLock::NodeLock(std::filesystem::path path, fs::Fd fd) : NodeLock(std::move(path)) {
  // Needs no mutex: no other copy shares the new slot yet.
  slot_->fd = std::move(fd);
}

NodeLock NodeLock::empty(std::filesystem::path path) { return NodeLock(std::move(path)); }

void NodeLock::fill(fs::Fd fd) const {
  std::lock_guard lock(slot_->mutex);
  slot_->fd = std::move(fd);
}

void NodeLock::adopt(const NodeLock& other) const {
  // With a shared slot the move would go from the slot to itself, and held() could briefly report
  // false.
  if (other.slot_ == slot_) return;
  fs::Fd fd;
  {
    // The two mutexes are taken one after the other, never together, so two locks adopting from
    // each other cannot deadlock.
    std::lock_guard lock(other.slot_->mutex);
    fd = std::move(other.slot_->fd);
  }
  fill(std::move(fd));
}

bool NodeLock::held() const {
  std::lock_guard lock(slot_->mutex);
  return static_cast<bool>(slot_->fd);
}

fs::Result<void> record_node_lock_holder(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return std::unexpected(fs::Error::from_errno(errno, "cannot inspect the lock descriptor"));
  }
  // Truncating a read-only descriptor fails with EINVAL; such a lock simply has no recorded holder.
  if ((flags & O_ACCMODE) == O_RDONLY) return {};

  // The duplicate shares the open file description, so closing it leaves the flock in place while
  // `fd` stays open. The minimum of 3 keeps it off the standard streams.
  int raw = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (raw < 0) {
    return std::unexpected(fs::Error::from_errno(errno, "cannot duplicate the lock descriptor"));
  }
  fs::Fd dup(raw);
  auto fail = [](const char* what) -> fs::Result<void> {
    return std::unexpected(fs::Error::from_errno(errno, what));
  };
  if (::ftruncate(dup.get(), 0) != 0) return fail("cannot truncate the lock file");
  // Truncating does not move the file offset; writing at an old offset would put zero bytes before
  // the pid.
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return fail("cannot seek in the lock file");
  std::string line = fmt::format("{}\n", ::getpid());
  if (int error = fs::write_all(dup.get(), line); error != 0) {
    // write_all returns its error code, while `fail` reads errno.
    errno = error;
    return fail("cannot write the holder's pid to the lock file");
  }
  return fs::fsync_fd(dup.get(), "the lock file");
}

std::optional<long> read_lock_holder(int fd) {
  char buffer[32];
  // pread leaves the offset shared with the writer's descriptor alone.
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  long pid = 0;
  std::size_t digits = 0;
  for (; digits < static_cast<std::size_t>(got) && buffer[digits] >= '0' && buffer[digits] <= '9';
       ++digits) {
    pid = pid * 10 + (buffer[digits] - '0');
    // Checked after each digit, so `pid` stays small enough for the next multiplication by ten.
    if (pid > 0x7fffffff) return std::nullopt;
  }
  if (digits == 0 || pid == 0) return std::nullopt;
  // "4711\n" gives 4711, and so does "4711" at the end of the data, but "4711x" is refused.
  if (digits < static_cast<std::size_t>(got) && buffer[digits] != '\n') return std::nullopt;
  return pid;
}

std::expected<NodeLock, StartupError> acquire_node_lock(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(
        unavailable(path, fs::Error::invalid_input("node lock path has no parent directory")));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(unavailable(
        path, fs::Error::from_errno(ec.value(),
                                    fmt::format("cannot create directory {}", parent.string()))));
  }

  int raw = fs::open_retry(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
  // The file may exist without being writable for this user. A read-only descriptor can still
  // carry the lock, though no pid is then recorded.
  if (raw < 0 && errno == EACCES) {
    raw = fs::open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (raw < 0) {
    // Saved at once, before a later call can change errno.
    int err = errno;
    const char* what = err == ELOOP ? "cannot open the lock file (a symbolic link is not followed)"
                                    : "cannot open the lock file";
    return std::unexpected(unavailable(path, fs::Error::from_errno(err, what)));
  }
  fs::Fd fd(raw);

  auto locked = fs::try_lock_exclusive(fd.get());
  if (!locked) return std::unexpected(unavailable(path, std::move(locked.error())));
  if (*locked == fs::LockResult::kWouldBlock) {
    return std::unexpected(StartupError::NodeLockHeld{path});
  }

  // Checked only once the lock is held, so two starters never both pass.
  if (auto checked = check_lock_inode(fd.get()); !checked) {
    return std::unexpected(unavailable(path, std::move(checked.error())));
  }
  // Runs after the lock is won, so a starter that loses never overwrites the holder's pid. A
  // permission_denied failure is tolerated, as the pid line is not needed for the lock itself.
  if (auto recorded = record_node_lock_holder(fd.get());
      !recorded && recorded.error().code != std::errc::permission_denied) {
    return std::unexpected(unavailable(path, std::move(recorded.error())));
  }
  return NodeLock(path, std::move(fd));
}

}  // namespace zorv
