// A FUSE file system of a test's own: bindfs mirrors a folder at a mount point. FUSE (like NFS)
// answers renameat2's RENAME_NOREPLACE with EINVAL, which a cache on such a mount meets.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zorv::test {

class BindfsMount {
 public:
  // Mirrors `source` at `at` (both made with their parents); mounted() says whether that worked,
  // error() why not.
  BindfsMount(std::filesystem::path source, std::filesystem::path at) : path_(std::move(at)) {
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(path_);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("bindfs", "bindfs", source.c_str(), path_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
      error_ = "cannot run bindfs";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      error_ = "bindfs is not installed (scripts/install-deps test installs it)";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error_ = "bindfs failed with status " + std::to_string(status);
    } else {
      mounted_ = true;
    }
  }
  ~BindfsMount() {
    // The bindfs process ends with its mount.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zorv::test
