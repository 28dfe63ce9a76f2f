// A tmpfs of a test's own, small enough to fill to the last byte: the full disk of a test.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zorv::test {

class SmallTmpfs {
 public:
  // Mounts it at `at` (made with its parents); mounted() says whether that worked.
  explicit SmallTmpfs(std::filesystem::path at, const std::string& size = "512k")
      : path_(std::move(at)) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

  // Fills it to the last byte with one file.
  void fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> chunk(64 * 1024, '\0');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }
  // Gives the room back.
  void make_room() const { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return path_ / ".filler"; }

  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zorv::test
