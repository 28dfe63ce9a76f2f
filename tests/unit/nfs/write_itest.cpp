// The write-side procedures against nfs-ganesha of the test services, with the host's view of the
// export (and nfs-cat) as the independent reading.
#include "nfs/write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::cache::nfs {
namespace {

namespace stdfs = std::filesystem;
using test::NfsExportDir;
using test::nfs_test_config;
using test::run_nfs;
using test::TestIo;


// One chain of steps on a single session: later steps use the handles and names left by earlier
// ones, so their order matters.
TEST(NfsWriteGanesha, CreatesWritesRenamesAndRemoves) {
  test::require_nfs_ganesha();
  NfsExportDir dir;
  const auto config = nfs_test_config("export", dir.name());
  TestIo io;
  auto session = run_nfs(io, nfs_open_origin(config));
  ASSERT_TRUE(session) << session.error();
  // A copy, so it does not depend on the session, which is moved away at the end.
  const NfsFileHandle root = session->working_dir;

  auto created = run_nfs(io, nfs_proc_create(*session, root, "f.bin", NfsCreateHow::kGuarded, 0640));
  ASSERT_TRUE(created) << created.error();
  // The reply to an NFSv3 CREATE may leave out the file handle, hence an optional inside the
  // expected. The writes below dereference both layers.
  ASSERT_TRUE(*created);
  EXPECT_EQ(stdfs::status(dir.path() / "f.bin").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  // A guarded create fails on an existing name, while the unchecked one after it accepts the same
  // name.
  auto again = run_nfs(io, nfs_proc_create(*session, root, "f.bin", NfsCreateHow::kGuarded));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "nfs origin create f.bin: NFS3ERR_EXIST");
  auto unchecked = run_nfs(io, nfs_proc_create(*session, root, "f.bin", NfsCreateHow::kUnchecked));
  ASSERT_TRUE(unchecked) << unchecked.error();

  std::string data(300'000, '\0');
  // The period of 253 shares no factor with power-of-two write sizes, so a chunk written at the
  // wrong offset changes the content.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  std::uint64_t sent = 0;
  while (sent < data.size()) {
    // Offers at most write_size bytes. The server may take fewer, so `sent` moves by the count it
    // reports, and a count of 0 has to fail or the loop would never end.
    const auto n = std::min<std::uint64_t>(session->write_size, data.size() - sent);
    auto wrote = run_nfs(io, nfs_proc_write(*session, **created, sent,
                                            std::string_view(data).substr(sent, n)));
    ASSERT_TRUE(wrote) << wrote.error();
    ASSERT_GT(wrote->count, 0u);
    sent += wrote->count;
    // Below FILE_SYNC the server may still hold the data in memory, and COMMIT makes it durable.
    if (wrote->committed != NfsStableHow::kFileSync) {
      auto committed = run_nfs(io, nfs_proc_commit(*session, **created));
      ASSERT_TRUE(committed) << committed.error();
    }
  }
  // Unconditional, so a commit is covered even if each write above was already stable.
  auto committed = run_nfs(io, nfs_proc_commit(*session, **created));
  ASSERT_TRUE(committed) << committed.error();
  // A separate client reads the file back, so a mistake shared by this module's own write and read
  // paths cannot hide.
  auto cat = test::run_process(
      {"/usr/bin/nfs-cat", "nfs://127.0.0.1" + config.export_path + "/" + dir.name() + "/f.bin?version=3"});
  ASSERT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_TRUE(cat.out == data);

  auto made = run_nfs(io, nfs_proc_mkdir(*session, root, "d"));
  ASSERT_TRUE(made && *made) << (made ? "" : made.error());
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "d"));
  auto twice = run_nfs(io, nfs_proc_mkdir(*session, root, "d"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "nfs origin mkdir d: NFS3ERR_EXIST");

  // The target is stored as plain text and read back without being followed. The rename below
  // moves f.bin away, which leaves the link dangling but still removable.
  auto linked = run_nfs(io, nfs_proc_symlink(*session, **made, "l", "../f.bin"));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(stdfs::read_symlink(dir.path() / "d" / "l"), "../f.bin");

  // Moves the file into another directory, so both the parent handle and the name change.
  auto renamed = run_nfs(io, nfs_proc_rename(*session, root, "f.bin", **made, "g.bin"));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(stdfs::exists(dir.path() / "d" / "g.bin"));
  auto missing_rename = run_nfs(io, nfs_proc_rename(*session, root, "nope", root, "x"));
  ASSERT_FALSE(missing_rename);
  EXPECT_EQ(missing_rename.error(), "nfs origin rename nope → x: NFS3ERR_NOENT");

  auto not_empty = run_nfs(io, nfs_proc_rmdir(*session, root, "d"));
  ASSERT_FALSE(not_empty);
  // Only the start of the status is compared, which leaves the server its choice of code for a
  // directory that still has entries.
  EXPECT_TRUE(not_empty.error().starts_with("nfs origin rmdir d: NFS3ERR_")) << not_empty.error();
  // Empties "d" so that the second rmdir can succeed.
  for (const char* name : {"g.bin", "l"}) {
    auto removed = run_nfs(io, nfs_proc_remove(*session, **made, name));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(*removed) << name;
  }
  // Removing a name that is not there is a success holding false, unlike the rename of a missing
  // name above, which is an error. rmdir behaves the same way further down.
  auto gone = run_nfs(io, nfs_proc_remove(*session, **made, "g.bin"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto rmdir = run_nfs(io, nfs_proc_rmdir(*session, root, "d"));
  ASSERT_TRUE(rmdir && *rmdir);
  auto rmdir_again = run_nfs(io, nfs_proc_rmdir(*session, root, "d"));
  ASSERT_TRUE(rmdir_again);
  EXPECT_FALSE(*rmdir_again);

  auto stat = run_nfs(io, nfs_proc_fsstat(*session, root));
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_GT(stat->total_bytes, 0u);
  EXPECT_LE(stat->available_bytes, stat->total_bytes);
  run_nfs(io, nfs_close_origin(std::move(*session)));
}

// Opening the read-only export succeeds; the refusal comes with each modifying call, as
// NFS3ERR_ROFS.
TEST(NfsWriteGanesha, AReadOnlyExportRefusesWrites) {
  test::require_nfs_ganesha();
  NfsExportDir dir("export-ro");
  TestIo io;
  auto session = run_nfs(io, nfs_open_origin(nfs_test_config("export-ro", dir.name())));
  ASSERT_TRUE(session) << session.error();
  auto created =
      run_nfs(io, nfs_proc_create(*session, session->working_dir, "x", NfsCreateHow::kUnchecked));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "nfs origin create x: NFS3ERR_ROFS");
  auto made = run_nfs(io, nfs_proc_mkdir(*session, session->working_dir, "d"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "nfs origin mkdir d: NFS3ERR_ROFS");
}

}  // namespace
}  // namespace zorv::cache::nfs
