// The pieces of an open file that a response body sends (peer model files, LAN registry blobs),
// all as file ranges that the server sends without copying them through user space where it can
// (sendfile on a plain connection). A piece whose pages the kernel already holds, of a file on a
// local file system, is sent from a runtime thread: it waits for no disk. Any other piece, and
// every piece where the kernel cannot tell (no cachestat before Linux 6.5), is moved only in jobs
// of the listener's share of the blocking pool: a disk that hangs (a dying one, a hard NFS mount
// under the cache) holds threads of that share, never a runtime thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/async/pool_share.h"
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

  // Whether the `length` bytes at `offset` are in the page cache of a local file system.
  bool at_hand(std::uint64_t offset, std::uint64_t length) const;

  // The `length` bytes at `offset`: bound to the share unless they are at hand. A range past the
  // end of the file fails when the server sends it, which closes the connection.
  http::FileRange piece(std::uint64_t offset, std::size_t length) const;

 private:
  std::shared_ptr<const fs::Fd> file_;
  bool local_;
  async::PoolShare* share_;
};

}  // namespace zorv::gateway
