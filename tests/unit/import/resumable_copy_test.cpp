/*
 * Exercises copying a file into a staging folder so that a later attempt can go on from the bytes
 * already there, plus two helpers that verify and clear destination folders. Most tests write a
 * source under dir_/src, leave something or nothing at the target, reserve disk space and run one
 * copy. They then compare the target's bytes and the reservation's remaining count, which shows
 * how much was really written. A kept prefix is used only if a planned digest or the source's own
 * name can check the result. The disk floor test mounts a tmpfs and so needs the right to mount.
 */
#include "import/resumable_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "common/crypto/crypto.h"
#include "common/fs/tree_dir.h"
#include "support/test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The same seed gives the same bytes in each run. Random content also makes a chunk written at the
// wrong offset show up, which a repeated byte would hide.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = gen();
    // The last step takes only what is left: for 3 MiB + 123 bytes, 123 is 15 * 8 + 3, so the
    // final copy is 3 bytes and does not run past the string.
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return out;
}

void write_bytes(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  // Truncating means a second call replaces the file, which the interrupted copy uses to let its
  // source grow to full length.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

std::string sha256_hex(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

// Git names a blob by the SHA-1 of "blob <size>", a NUL byte and then the content.
std::string git_blob_id(std::string_view bytes) {
  crypto::Sha1 sha1;
  const std::string header = "blob " + std::to_string(bytes.size());
  // The extra byte is the NUL that std::string keeps behind its last character. For 100 bytes of
  // content the header is 8 characters and 9 bytes are hashed.
  sha1.update(std::string_view(header.data(), header.size() + 1));
  sha1.update(bytes);
  return crypto::hex(sha1.finish());
}

// Sources live in dir_/src and targets mostly in dir_/staging. The copies made through copy()
// share op_, so once a test cancels it, later copies in that test are cancelled too.
class ResumableCopyTest : public ::testing::Test {
 protected:
  // Returns null after a failed reservation, with the failure already recorded. An ASSERT cannot
  // be used here because it returns without a value.
  std::unique_ptr<cache::DiskReservation> reserve(std::uint64_t bytes) {
    auto r = cache::reserve_disk_space(dir_ / "staging", bytes);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::move(*r) : nullptr;
  }
  // Copies `source`, a file of the source folder dir_/src.
  ImportResultOf<cache::FileIdentity> copy(const stdfs::path& source, const stdfs::path& target,
                                           std::uint64_t planned,
                                           cache::DiskReservation& reservation,
                                           std::optional<std::string_view> sha256 = std::nullopt) {
    // Purely textual, so a link in the path is not resolved: dir_/src/model.bin becomes model.bin,
    // the form the copy expects next to an opened source tree.
    const auto rel = source.lexically_relative(dir_ / "src").string();
    return resumable_copy_file(src_tree(), rel, target, planned,
                               CopyStep{&op_, nullptr, "copying", planned}, reservation, sha256);
  }
  // Opens the folder anew for each copy and creates it first, since opening a missing root would
  // make value() throw.
  fs::TreeDir src_tree() {
    stdfs::create_directories(dir_ / "src");
    return fs::TreeDir::open_root(dir_ / "src").value();
  }

  zorv::test::TempDir dir_;
  ImportOperation op_{ImportModelFolderPayload{}};
};

TEST_F(ResumableCopyTest, FreshCopiesWithAndWithoutADigest) {
  // The odd 123 bytes make the file end in a part that is not a whole MiB.
  const std::string data = random_bytes(3 * kMiB + 123, 1);
  const auto source = dir_ / "src" / "model.bin";
  write_bytes(source, data);
  for (const bool with_digest : {false, true}) {
    const auto target = dir_ / "staging" / (with_digest ? "a" : "b");
    stdfs::create_directories(target.parent_path());
    auto reservation = reserve(data.size());
    // The copy gets a string_view into this string, so it has to be a named variable that outlives
    // the call.
    const std::string digest = sha256_hex(data);
    auto done = copy(source, target, data.size(), *reservation,
                     with_digest ? std::optional<std::string_view>(digest) : std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(zorv::test::read_file(target), data);
    // Every written byte left the ledger as it landed.
    EXPECT_EQ(reservation->remaining(), 0u);
  }
}

TEST_F(ResumableCopyTest, ResumesFromTheKeptPrefixWhenSomethingChecksIt) {
  const std::string data = random_bytes(3 * kMiB, 2);
  struct Case {
    const char* name;
    std::string source_name;
    bool planned_digest;
    std::string kept;            // what an earlier attempt left at the target
    std::uint64_t copied_bytes;  // what this attempt writes
  };
  // One flipped bit in the kept bytes. If the copy went on from them, the final comparison with
  // the source would fail.
  std::string corrupt = data.substr(0, 2 * kMiB);
  corrupt[10] ^= 1;
  // Where 2 of 3 MiB are kept and can be checked, only 1 MiB is written. The check comes from the
  // planned digest or from a source name that is the content's sha256 or git blob id. A target
  // longer than planned is no prefix and is written from the start; a complete one costs no bytes.
  const std::vector<Case> cases = {
      {"planned digest", "model.bin", true, data.substr(0, 2 * kMiB), kMiB},
      {"sha256 blob name", sha256_hex(data), false, data.substr(0, 2 * kMiB), kMiB},
      {"git blob name", git_blob_id(data), false, data.substr(0, 2 * kMiB), kMiB},
      // Nothing can check the prefix: it is copied again, corrupt or not.
      {"plain name", "model.bin", false, corrupt, 3 * kMiB},
      {"longer than planned", "model.bin", true, data + "extra", 3 * kMiB},
      {"whole already", "model.bin", true, data, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir_ / "src" / c.source_name;
    write_bytes(source, data);
    const auto target = dir_ / "staging" / c.name;
    write_bytes(target, c.kept);
    auto reservation = reserve(data.size());
    const std::string digest = sha256_hex(data);
    auto done = copy(source, target, data.size(), *reservation,
                     c.planned_digest ? std::optional<std::string_view>(digest) : std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(zorv::test::read_file(target), data);
    // The reservation covers the whole file, so what is missing from it is what this attempt
    // wrote: with 2 MiB kept, 2 MiB stay reserved and the difference is 1 MiB.
    EXPECT_EQ(data.size() - reservation->remaining(), c.copied_bytes);
    stdfs::remove(source);
  }
}

TEST_F(ResumableCopyTest, ACheckedPrefixThatDiffersRemovesTheTarget) {
  const std::string data = random_bytes(2 * kMiB + 5, 3);
  std::string kept = data.substr(0, kMiB);
  kept[100] ^= 0x40;
  // The digest comes once from the plan and once from the source's name alone; both ways must end
  // in the same error.
  for (const bool planned : {true, false}) {
    const auto source = dir_ / "src" / sha256_hex(data);
    write_bytes(source, data);
    const auto target = dir_ / "staging" / "file";
    write_bytes(target, kept);
    auto reservation = reserve(data.size());
    const std::string digest = sha256_hex(data);
    auto done = copy(source, target, data.size(), *reservation,
                     planned ? std::optional<std::string_view>(digest) : std::nullopt);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), ImportError::Kind::kIntegrityFailure);
    EXPECT_EQ(done.error().display(),
              "copied file " + target.string() + " does not match its planned sha256");
    // If the bad prefix stayed, each later attempt would resume from it and fail again.
    EXPECT_FALSE(stdfs::exists(target));
    // The next attempt starts from nothing and succeeds.
    ASSERT_TRUE(copy(source, target, data.size(), *reserve(data.size()), digest).has_value());
    EXPECT_EQ(zorv::test::read_file(target), data);
  }
}

TEST_F(ResumableCopyTest, ShortSourceCancellationAndLinksInTheWay) {
  const std::string data = random_bytes(2 * kMiB + 7, 4);
  const auto source = dir_ / "src" / "model.bin";
  write_bytes(source, data);

  // A source shorter than planned: what it had is kept for the next attempt.
  const auto target = dir_ / "staging" / "short";
  stdfs::create_directories(target.parent_path());
  // The plan asks for 10 bytes more than the source holds. The temporary reservation lives until
  // the end of the statement, so it is held for the whole copy.
  auto short_copy = copy(source, target, data.size() + 10, *reserve(data.size() + 10));
  ASSERT_FALSE(short_copy.has_value());
  EXPECT_EQ(short_copy.error().display(),
            "copy source " + source.string() + " ended before its planned size");
  EXPECT_EQ(stdfs::file_size(target), data.size());

  // A link planted at the target is replaced; nothing is written through it.
  const auto victim = dir_ / "victim";
  write_bytes(victim, "keep");
  const auto linked = dir_ / "staging" / "linked";
  // Opening this path for writing in the ordinary way would follow the link and overwrite the
  // victim.
  stdfs::create_symlink(victim, linked);
  ASSERT_TRUE(copy(source, linked, data.size(), *reserve(data.size())).has_value());
  EXPECT_FALSE(stdfs::is_symlink(linked));
  EXPECT_EQ(zorv::test::read_file(linked), data);
  EXPECT_EQ(zorv::test::read_file(victim), "keep");

  // A cancelled operation stops before the first chunk.
  cancel_import_operation(op_);
  auto cancelled = copy(source, dir_ / "staging" / "cancelled", data.size(), *reserve(0));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ImportError::Kind::kCancelled);
}

// A copy cut short resumes from what reached the target, checked against the blob's name: the
// first attempt reads a source that holds only the first 3 MiB so far.
TEST_F(ResumableCopyTest, AnInterruptedCopyResumesFromTheStagedLength) {
  const std::string data = random_bytes(8 * kMiB, 5);
  const auto source = dir_ / "src" / sha256_hex(data);
  const std::size_t fed = 3 * kMiB;
  write_bytes(source, std::string_view(data).substr(0, fed));
  const auto target = dir_ / "staging" / "model";
  stdfs::create_directories(target.parent_path());
  // The full 8 MiB are planned although the source has only 3, so the copy runs out of input.
  auto cut = copy(source, target, data.size(), *reserve(data.size()));
  ASSERT_FALSE(cut.has_value());
  // The kind is the same as for a digest mismatch, but here the target is kept: the kind alone
  // does not tell whether there is something to resume from.
  EXPECT_EQ(cut.error().kind(), ImportError::Kind::kIntegrityFailure);
  ASSERT_EQ(stdfs::file_size(target), fed);

  write_bytes(source, data);
  auto reservation = reserve(data.size());
  ASSERT_TRUE(copy(source, target, data.size(), *reservation).has_value());
  EXPECT_EQ(zorv::test::read_file(target), data);
  // 8 MiB less the 3 already staged: the second attempt writes 5 MiB.
  EXPECT_EQ(data.size() - reservation->remaining(), data.size() - fed);
}

// The source is a tree others write: a file it names that became a link out of it, a FIFO or a
// device is refused before anything opens it for reading; a link inside it is followed there.
TEST_F(ResumableCopyTest, SourceEntriesAreReadOnlyInsideTheSourceAndOnlyAsRegularFiles) {
  const std::string data = random_bytes(kMiB + 3, 8);
  write_bytes(dir_ / "src" / "blobs" / "real", data);
  // Same bytes and size as the file inside, so a copy that followed a link out would look perfect.
  // Only the place of the file can get it refused.
  write_bytes(dir_ / "host-file", data);
  stdfs::create_directories(dir_ / "src" / "snap");
  stdfs::create_symlink("../blobs/real", dir_ / "src" / "snap" / "inner");
  // An absolute link is not refused for being absolute; what counts is that it ends inside the
  // source.
  stdfs::create_symlink(dir_ / "src" / "blobs" / "real", dir_ / "src" / "snap" / "absolute-inner");
  stdfs::create_symlink(dir_ / "host-file", dir_ / "src" / "snap" / "absolute-out");
  stdfs::create_symlink("../../host-file", dir_ / "src" / "snap" / "relative-out");
  // Here the link is a folder in the middle of the path, not the last component, so checking the
  // final name alone would miss it.
  stdfs::create_directory_symlink(dir_.path(), dir_ / "src" / "dir-out");
  // Opening a FIFO for reading blocks while it has no writer, so without an early refusal this
  // test would hang.
  ASSERT_EQ(::mkfifo((dir_ / "src" / "snap" / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* rel;
    bool copied;
  } cases[] = {
      {"snap/inner", true},         {"snap/absolute-inner", true}, {"snap/absolute-out", false},
      {"snap/relative-out", false}, {"dir-out/host-file", false},  {"snap/fifo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto target = dir_ / "staging" / "out";
    // Without this, the result of an accepted case would still be there when a refused one checks
    // that nothing was written.
    stdfs::remove(target);
    stdfs::create_directories(target.parent_path());
    // The source folder as the import opens it: along a path without a link.
    auto done = resumable_copy_file(src_tree(), c.rel, target, data.size(),
                                    CopyStep{&op_, nullptr, "copying", 0}, *reserve(data.size()),
                                    std::nullopt);
    ASSERT_EQ(done.has_value(), c.copied) << (done ? "copied" : done.error().display());
    if (c.copied) {
      EXPECT_EQ(zorv::test::read_file(target), data);
    } else {
      EXPECT_EQ(done.error().kind(), ImportError::Kind::kIoFailure);
      EXPECT_NE(done.error().display().find(c.rel), std::string::npos) << done.error().display();
      // An empty file may remain after a refusal, but no content may have reached it.
      EXPECT_FALSE(stdfs::exists(target) && stdfs::file_size(target) > 0);
    }
  }
  EXPECT_EQ(zorv::test::read_file(dir_ / "host-file"), data);
}

// A 150 MiB file system: a reservation that would leave less than 100 MiB is refused, and a copy
// whose writing meets the floor stops before the chunk that would cross it.
TEST_F(ResumableCopyTest, TheDiskFloorOnASmallFileSystem) {
  const auto mnt = dir_ / "mnt";
  stdfs::create_directories(mnt);
  // Checked before the guard below exists, so a mount that failed is never unmounted.
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=150m"), 0)
      << "cannot mount a tmpfs for the test: " << std::strerror(errno);
  // The guard also runs when an ASSERT leaves the test early. As a local it is destroyed before
  // dir_, so the mount is gone when the temporary folder is removed; MNT_DETACH lets that work
  // even if a file there is still open.
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  // 150 - 51 leaves 99 MiB, one short of the floor. 51 * 1048576 is the 53477376 in the message.
  auto refused = cache::reserve_disk_space(mnt / "staging", 51 * kMiB);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "not enough usable disk space on " + mnt.string() +
                                 ": the transfer needs 53477376 bytes and GPU Zorvane must leave "
                                 "100 MiB free");

  const std::string data = random_bytes(60 * kMiB, 6);
  const auto source = dir_ / "src" / "big.bin";
  write_bytes(source, data);
  // Reserving nothing succeeds, which leaves the floor to be met during the writing: 60 MiB do not
  // fit into the roughly 50 that may be used.
  auto reservation = cache::reserve_disk_space(mnt, 0);
  ASSERT_TRUE(reservation.has_value()) << reservation.error();
  const auto target = mnt / "big.bin";
  auto done = resumable_copy_file(src_tree(), "big.bin", target, data.size(),
                                  CopyStep{&op_, nullptr, "", 0}, **reservation, std::nullopt);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), ImportError::Kind::kIoFailure);
  EXPECT_EQ(done.error().display(),
            "disk reserve exhausted on " + mnt.string() + ": GPU Zorvane must leave 100 MiB free");
  const auto usable = cache::usable_disk_bytes(mnt);
  ASSERT_TRUE(usable.has_value());
  // One MiB of tolerance is allowed below the floor. The target being shorter than the source
  // shows that the copy stopped on the way.
  EXPECT_GE(*usable + kMiB, 100 * kMiB);
  EXPECT_LT(stdfs::file_size(target), data.size());
}

TEST(DestinationTreeTest, CountsRegularFilesOnlyAndRefusesDeepTrees) {
  zorv::test::TempDir dir;
  write_bytes(dir / "repo" / "blobs" / "a", std::string(100, 'a'));
  write_bytes(dir / "repo" / "snapshots" / "r" / "sub" / "b", std::string(20, 'b'));
  // Following this link would count the 100 bytes of blobs/a twice and give 220 instead of 120.
  stdfs::create_symlink("../../blobs/a", dir / "repo" / "snapshots" / "r" / "a");
  auto total = verify_destination_tree(dir / "repo");
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 120u);

  stdfs::path deep = dir / "deep";
  // Sixteen folders below the root are still accepted; the file written next lies in a seventeenth
  // and turns the same tree into a refusal.
  for (int i = 0; i < 16; ++i) deep /= "d";
  write_bytes(deep / "f", "x");
  EXPECT_EQ(verify_destination_tree(dir / "deep").value_or(0), 1u);
  write_bytes(deep / "d" / "f", "y");
  auto refused = verify_destination_tree(dir / "deep");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "destination tree is too deep to verify");
}

TEST(StaleEntryTest, RemovesFoldersFilesAndLinksButNotTheirTargets) {
  zorv::test::TempDir dir;
  write_bytes(dir / "keep" / "f", "k");
  write_bytes(dir / "folder" / "inner" / "f", "x");
  stdfs::create_directory_symlink(dir / "keep", dir / "folder" / "link");
  stdfs::create_directory_symlink(dir / "keep", dir / "link");
  // The folder holds a link to "keep" and the second entry is such a link itself, so following
  // either would delete the kept file. A missing entry counts as removed.
  for (const char* name : {"folder", "link", "missing"}) {
    EXPECT_TRUE(remove_stale_import_entry(dir / name).has_value()) << name;
    // symlink_status looks at the entry itself; a check that followed links would report a
    // leftover dangling link as absent.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(zorv::test::read_file(dir / "keep" / "f"), "k");
}

}  // namespace
}  // namespace zorv::model_import
