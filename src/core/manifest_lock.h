// The manifest lock: serialises every read-modify-write of the node manifest, within the process
// (a mutex) and with other processes (an exclusive flock on "<manifest>.lock" beside it). The
// command line's manifest subcommands and the controller's manifest patch both take it.
#pragma once

#include <filesystem>
#include <mutex>

#include "common/fs/fs.h"

namespace zorv {

// The lock file: the manifest's file name ("manifest.json" when it has none) with ".lock"
// appended, in the manifest's directory.
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest_path);

// Holds both locks. Dropping it releases the mutex, then closes the file (releasing the flock).
class ManifestLockGuard {
 public:
  ManifestLockGuard(fs::Fd file, std::unique_lock<std::mutex> held)
      : file_(std::move(file)), held_(std::move(held)) {}

 private:
  // Destroyed in reverse order: the mutex first, then the file.
  fs::Fd file_;
  std::unique_lock<std::mutex> held_;
};

// Takes the process-wide mutex, then opens (creating it with mode 0600; never truncated or
// removed) the lock file and waits for an exclusive flock on it. Blocks: call from the blocking
// pool. The error names the lock file and what failed.
fs::Result<ManifestLockGuard> manifest_lock_acquire(const std::filesystem::path& manifest_path);

}  // namespace zorv
