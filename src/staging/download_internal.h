// What the two ways of downloading a ranged file share: the single stream
// (download_stream.cpp), the parallel parts (download_parallel.cpp) and the choice between them
// (chunked.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fs.h"
#include "staging/chunked.h"

namespace zorv::staging::download_detail {

inline constexpr std::string_view kChunkedTarget = "gpu_zorvane_worker::modules::staging::chunked";
// Each part reads the socket into one buffer of this size and hands it to pwrite whole.
inline constexpr std::size_t kDownloadChunkBytes = 2u << 20;
// Page-aligned, so that a chunk can be written with O_DIRECT.
inline constexpr std::size_t kDirectAlign = 4096;

using ChunkBuffer = std::shared_ptr<std::uint8_t[]>;
ChunkBuffer make_chunk_buffer(std::size_t n);
// Drops these holds on the blocking pool: a last one unmaps its buffer, which is not a runtime
// thread's work.
void release_chunk_buffers(std::vector<ChunkBuffer> buffers);

// A descriptor shared by an attempt's jobs. Whoever drops the last hold (an attempt that ended, an
// aborted download) may be on the runtime, so it is closed on the blocking pool: a close can wait
// for the file system to write the file's delayed blocks (ext4 does for a file it truncated).
std::shared_ptr<fs::Fd> closed_on_pool(fs::Fd fd);

// Writes all of `len` bytes at `offset`; 0 or the errno.
int pwrite_all(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset);

// Writes `n` bytes from `p` at `at`, where p is as far past an aligned address as `at` is past an
// aligned offset: the aligned middle goes around the page cache where the file system takes
// O_DIRECT (`direct` >= 0; no copy into the cache, nor a page to allocate and zero for every
// 4 KiB), the unaligned ends and whatever O_DIRECT refuses through `fd`. 0 or the errno.
int write_part_chunk(int fd, int direct, const std::uint8_t* p, std::size_t n, std::uint64_t at);

std::string errno_text(int err);

// Empties the partial file (and its sidecar) on the blocking pool; the sink counts nothing of it.
boost::asio::awaitable<std::expected<void, std::string>> restart_partial_file(
    const RangedDownloadRequest& req);

// One stream from the partial file's length on, resumed after a failure within the retry budget.
boost::asio::awaitable<RangedDownloadResult> download_single_stream(
    const RangedDownloadRequest& req);

struct ParallelResult {
  bool fall_back = false;  // the source ignores ranges: download it as one stream
  RangedDownloadResult result;
};

// `parts` parts fetched at most `connections` at once into the preallocated file, the digest
// followed as the bytes arrive and the resume sidecar saved as they do.
boost::asio::awaitable<ParallelResult> download_parallel(const RangedDownloadRequest& req,
                                                         std::uint64_t parts,
                                                         std::uint64_t connections);

}  // namespace zorv::staging::download_detail
