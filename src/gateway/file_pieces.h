// The pieces of an open file that a response body sends (peer model files, LAN registry blobs).
// A piece whose pages the kernel already holds, of a file on a local file system, goes to the
// server as a file range (sendfile on a plain connection): sending it waits for no disk. Any other
// piece is read on the blocking pool, within the listener's share, at most 1 MiB at a time: a
// read that hangs (a dying disk, a hard NFS mount under the cache) holds one of that share's
// threads, never a runtime thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/async/pool_share.h"
#include "common/fs/chunk_pool.h"
#include "common/fs/fs.h"
#include "common/http/message.h"

namespace zorv::gateway {

// Whether the file system of the open file `fd` answers a read of pages it holds without asking
// the file's storage: a local one (ext4, xfs, btrfs, tmpfs...). A network file system may ask its
// server again on any read. Blocking (fstatfs): call from the pool.
bool cached_pages_read_locally(int fd);

// Whether all pages of the `length` bytes at `offset` of `fd` are in the page cache; none where
// the kernel cannot tell (no cachestat).
std::optional<bool> range_in_page_cache(int fd, std::uint64_t offset, std::uint64_t length);

class FilePieces {
 public:
  // `local`: cached_pages_read_locally of the file, found when it was opened.
  FilePieces(std::shared_ptr<const fs::Fd> file, bool local, async::PoolShare& share)
      : file_(std::move(file)), local_(local), share_(&share) {}

  // Whether the `length` bytes at `offset` go out as a file range: nothing in them waits.
  bool at_hand(std::uint64_t offset, std::uint64_t length) const;

  // The piece at `offset`: `length` bytes as a file range when at hand, else at most 1 MiB read
  // on the pool (fewer at the end of the file, none past it). Its bytes stay valid until the
  // next call. An error names what failed.
  boost::asio::awaitable<std::expected<http::BodyChunk, std::string>> piece(std::uint64_t offset,
                                                                            std::size_t length);

 private:
  std::shared_ptr<const fs::Fd> file_;
  bool local_;
  async::PoolShare* share_;
  // Shared with the read job: a job whose await was dropped still writes into it.
  std::shared_ptr<fs::ChunkBuffer> buffer_;
};

}  // namespace zorv::gateway
