#include "gateway/file_pieces.h"

#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace zorv::gateway {

namespace {

// cachestat(2) (Linux 6.5), declared here: the C library's headers may predate it.
constexpr long kCachestatSyscall = 451;
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

std::atomic<bool> cachestat_missing{false};

// File systems whose cached pages are read without asking their storage again.
constexpr std::array<unsigned long, 8> kLocalFileSystems = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
    0x2FC12FC1,  // zfs
    0xCA451A4E,  // bcachefs
    0x858458F6,  // ramfs
};

}  // namespace

bool cached_pages_read_locally(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  for (const unsigned long local : kLocalFileSystems) {
    if (type == local) return true;
  }
  return false;
}

std::optional<bool> range_in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  if (cachestat_missing.load(std::memory_order_relaxed)) return std::nullopt;
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first = offset / page;
  const std::uint64_t pages = (offset + length - 1) / page - first + 1;
  CachestatRange range{first * page, pages * page};
  Cachestat stat{};
  if (::syscall(kCachestatSyscall, fd, &range, &stat, 0u) != 0) {
    // ENOSYS before Linux 6.5; EPERM from a seccomp filter that does not know the call.
    if (errno == ENOSYS || errno == EPERM) cachestat_missing.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return stat.nr_cache >= pages;
}

bool FilePieces::at_hand(std::uint64_t offset, std::uint64_t length) const {
  return local_ && range_in_page_cache(file_->get(), offset, length).value_or(false);
}

http::FileRange FilePieces::piece(std::uint64_t offset, std::size_t length) const {
  if (at_hand(offset, length)) return http::FileRange{file_->get(), offset, length};
  return http::FileRange{file_->get(), offset, length, share_, file_};
}

}  // namespace zorv::gateway
