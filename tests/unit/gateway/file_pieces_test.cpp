// The pieces of a served file: straight from the page cache as a file range, read within the
// listener's share of the blocking pool otherwise.
#include "gateway/file_pieces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "common/async/runtime.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::gateway {
namespace {

using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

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

using PieceOutcome = std::expected<http::BodyChunk, std::string>;

TEST(FilePiecesTest, CachedPiecesGoAsFileRangesAndOthersAreReadOnThePool) {
  test::TestIo io;
  test::TempDir dir;
  const std::string bytes = patterned_bytes(3 * 1024 * 1024 + 17);
  auto file = served_file(dir, bytes, /*evict=*/true);
  ASSERT_TRUE(cached_pages_read_locally(file->get()));  // the test's temporary folder is local
  async::PoolShare share("file-pieces", 1);
  FilePieces pieces(file, true, share);

  // Out of the page cache (on a kernel that can tell): read on the pool, at most 1 MiB.
  const auto cached = range_in_page_cache(file->get(), 0, bytes.size());
  EXPECT_NE(cached, std::optional<bool>(true));
  EXPECT_FALSE(pieces.at_hand(0, bytes.size()));
  auto [reading, read] = start(io.get_executor(), pieces.piece(0, bytes.size()));
  ASSERT_TRUE(run_until(io, [&] { return read->done; }));
  ASSERT_TRUE(read->value && read->value->has_value()) << (read->value ? read->value->error() : "");
  const http::BodyChunk& piece = **read->value;
  EXPECT_FALSE(piece.file);
  EXPECT_EQ(std::string(piece.bytes.data(), piece.bytes.size()), bytes.substr(0, 1024 * 1024));

  // That read brought its pages in: now they go as a file range, whole.
  if (cached.has_value()) {
    EXPECT_TRUE(pieces.at_hand(0, 1024 * 1024));
    auto [again, ranged] = start(io.get_executor(), pieces.piece(0, 1024 * 1024));
    ASSERT_TRUE(run_until(io, [&] { return ranged->done; }));
    ASSERT_TRUE(ranged->value && ranged->value->has_value());
    ASSERT_TRUE((*ranged->value)->file);
    EXPECT_EQ((*ranged->value)->file->fd, file->get());
    EXPECT_EQ((*ranged->value)->file->offset, 0u);
    EXPECT_EQ((*ranged->value)->file->length, 1024u * 1024u);
  }

  // The last bytes, then nothing past the end.
  auto [tail_task, tail] = start(io.get_executor(), pieces.piece(3 * 1024 * 1024, 1024 * 1024));
  ASSERT_TRUE(run_until(io, [&] { return tail->done; }));
  ASSERT_TRUE(tail->value && tail->value->has_value());
  const http::BodyChunk& last = **tail->value;
  const std::size_t last_size = last.file ? last.file->length : last.bytes.size();
  EXPECT_EQ(last_size, 17u);
  auto [past_task, past] = start(io.get_executor(), pieces.piece(bytes.size(), 4096));
  ASSERT_TRUE(run_until(io, [&] { return past->done; }));
  ASSERT_TRUE(past->value && past->value->has_value());
  EXPECT_FALSE((*past->value)->file);
  EXPECT_EQ((*past->value)->bytes.size(), 0u);
}

// A file system that may ask its storage again on any read (a network one) is always read on the
// pool, within the share: while the share is taken, the piece waits for it.
TEST(FilePiecesTest, PiecesOfANonLocalFileWaitForTheirShare) {
  test::TestIo io;
  test::TempDir dir;
  const std::string bytes = patterned_bytes(4096);
  auto file = served_file(dir, bytes, /*evict=*/false);
  async::PoolShare share("file-pieces", 1);
  FilePieces pieces(file, /*local=*/false, share);
  EXPECT_FALSE(pieces.at_hand(0, bytes.size()));

  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto [holder, held] =
      start(io.get_executor(), async::blocking(share, [released] { released.wait(); }));
  ASSERT_TRUE(run_until(io, [&] { return share.held() == 1; }));
  auto [reading, read] = start(io.get_executor(), pieces.piece(0, bytes.size()));
  run_briefly(io);
  EXPECT_FALSE(read->done);
  release->set_value();
  ASSERT_TRUE(run_until(io, [&] { return read->done && held->done; }));
  ASSERT_TRUE(read->value && read->value->has_value());
  EXPECT_FALSE((*read->value)->file);
  EXPECT_EQ(std::string((*read->value)->bytes.data(), (*read->value)->bytes.size()), bytes);
}

}  // namespace
}  // namespace zorv::gateway
