// The node lock: an exclusive flock on a fixed file that keeps a second worker generation from
// acting as the host's agent. Held for the life of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/fs/fs.h"
#include "core/startup_error.h"

namespace zorv {

// "/run/lock/gpu-zorvane-worker.lock" (under ZORV_TEST_ROOT in tests).
std::filesystem::path node_lock_path();

// The held lock. Copies share one slot; the descriptor (and with it the lock) is released when the
// last copy goes away.
class NodeLock {
 public:
  // A lock whose slot holds no descriptor yet: a hand-over replacement fills it once the old
  // generation has let go.
  static NodeLock empty(std::filesystem::path path);
  NodeLock(std::filesystem::path path, fs::Fd fd);

  const std::filesystem::path& path() const { return path_; }
  // Puts the locked descriptor into the shared slot (closing one that was there).
  void fill(fs::Fd fd) const;
  // Moves the descriptor of `other` (a lock taken later) into this lock's slot.
  void adopt(const NodeLock& other) const;
  // Whether the slot holds a descriptor.
  bool held() const;

 private:
  struct Slot {
    std::mutex mutex;
    fs::Fd fd;
  };
  explicit NodeLock(std::filesystem::path path);

  std::filesystem::path path_;
  std::shared_ptr<Slot> slot_;
};

// Takes the lock at `path` without waiting: NodeLockHeld when another open file holds it,
// NodeLockUnavailable for every other failure (including a lock file in the wrong state).
std::expected<NodeLock, StartupError> acquire_node_lock(const std::filesystem::path& path);

// Writes "<pid>\n" into the lock file through a duplicate of `fd` and flushes it. A read-only
// descriptor (the file could not be opened for writing) is left alone: the lock stands without a
// recorded holder.
fs::Result<void> record_node_lock_holder(int fd);

// The pid a holder recorded in the lock file open at `fd` (its first line), if it is one.
std::optional<long> read_lock_holder(int fd);

}  // namespace zorv
