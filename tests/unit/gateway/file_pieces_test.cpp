// The pieces of a served file: file ranges, bound to the listener's share of the blocking pool
// unless they are known to be in the page cache.
#include "gateway/file_pieces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/test_support.h"

namespace zorv::gateway {
namespace {

std::string patterned_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return out;
}

// A file of `bytes` written through the page cache, then (when `evict`) flushed and dropped from
// it, so that a read has to go to the disk.
std::shared_ptr<const fs::Fd> served_file(const test::TempDir& dir, const std::string& bytes,
                                          bool evict) {
  const auto path = dir.write("served.bin", bytes);
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  if (evict) {
    EXPECT_EQ(::fdatasync(fd.get()), 0);
    EXPECT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  }
  return std::make_shared<const fs::Fd>(std::move(fd));
}

// Every piece is a file range; only one whose pages the kernel is known to hold, of a local file,
// is free of the share. The others keep the file open for the share's jobs.
TEST(FilePiecesTest, OnlyPiecesKnownToBeInThePageCacheGoWithoutTheShare) {
  test::TempDir dir;
  const std::string bytes = patterned_bytes(3 * 1024 * 1024 + 17);
  auto file = served_file(dir, bytes, /*evict=*/true);
  ASSERT_TRUE(cached_pages_read_locally(file->get()));  // the test's temporary folder is local
  async::PoolShare share("file-pieces", 1);
  const FilePieces local(file, true, share);
  const FilePieces remote(file, /*local=*/false, share);

  // Out of the page cache, or where the kernel cannot tell: within the share.
  const auto cached = range_in_page_cache(file->get(), 0, bytes.size());
  EXPECT_NE(cached, std::optional<bool>(true));
  EXPECT_FALSE(local.at_hand(0, bytes.size()));
  const http::FileRange out = local.piece(1024, 2 * 1024 * 1024);
  EXPECT_EQ(out.fd, file->get());
  EXPECT_EQ(out.offset, 1024u);
  EXPECT_EQ(out.length, 2u * 1024 * 1024);
  EXPECT_EQ(out.share, &share);
  EXPECT_EQ(out.owner, file) << "keeps the file open for a job that outlives the body";

  // Read back in: free of the share where the kernel can tell, never for a file elsewhere.
  std::string sink(bytes.size(), '\0');
  ASSERT_EQ(::pread(file->get(), sink.data(), sink.size(), 0), static_cast<ssize_t>(sink.size()));
  if (cached.has_value()) {
    EXPECT_TRUE(local.at_hand(0, bytes.size()));
    const http::FileRange in = local.piece(0, bytes.size());
    EXPECT_EQ(in.share, nullptr);
    EXPECT_EQ(in.length, bytes.size());
  }
  EXPECT_FALSE(remote.at_hand(0, bytes.size()));
  EXPECT_EQ(remote.piece(0, bytes.size()).share, &share);
}

}  // namespace
}  // namespace zorv::gateway
