#include "gateway/file_pieces.h"

#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/async/runtime.h"
#include "common/fs/fs.h"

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

struct PieceRead {
  std::shared_ptr<fs::ChunkBuffer> buffer;
  std::size_t n = 0;
  int error = 0;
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

boost::asio::awaitable<std::expected<http::BodyChunk, std::string>> FilePieces::piece(
    std::uint64_t offset, std::size_t length) {
  if (at_hand(offset, length))
    co_return http::BodyChunk{{}, http::FileRange{file_->get(), offset, length}};
  const std::size_t n = std::min(length, fs::ChunkBuffer::capacity());
  auto reading = async::blocking(*share_, [file = file_, buffer = buffer_, offset, n]() mutable {
    // A fresh buffer may be a new mapping: taken here, off the runtime.
    if (!buffer) buffer = std::make_shared<fs::ChunkBuffer>(fs::chunk_pool().take());
    for (;;) {
      const ssize_t got = ::pread(file->get(), buffer->data(), n, static_cast<off_t>(offset));
      if (got >= 0) return PieceRead{std::move(buffer), static_cast<std::size_t>(got), 0};
      if (errno != EINTR) return PieceRead{std::move(buffer), 0, errno};
    }
  });
  PieceRead read = co_await std::move(reading);
  buffer_ = std::move(read.buffer);
  if (read.error != 0) {
    co_return std::unexpected("read the served file: " +
                              std::error_code(read.error, std::system_category()).message());
  }
  co_return http::BodyChunk{{buffer_->data(), read.n}, std::nullopt};
}

}  // namespace zorv::gateway
