/*
 * Holds a cached view of the file system against the system's own answers. A temporary tree of
 * folders, files and links is built, and paths in it are resolved both by the view and by
 * realpath, stat and lstat; path, metadata and error code must agree. The view can learn of an
 * entry from a listing, from a single lookup or from a folder declared canonical, and the answers
 * must not depend on which came first. Other tests fix the order of listings, the refusal of paths
 * that pass through a link, and the plain text helpers for paths.
 */
#include "import/probe_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

// realpath(3) as the reference.
std::expected<std::string, int> reference_resolve(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here after it is
  // copied. On failure errno is returned at once, before another call can change it, so that it
  // can be compared directly with the view's error.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::unexpected(errno);
  std::string out(r);
  std::free(r);
  return out;
}

TEST(ProbeFsTest, ResolvesLikeRealpath) {
  zorv::test::TempDir tmp;
  // The temporary folder may itself be reached through a link. Without the canonical form the view
  // would meet that link on the way and refuse paths that are meant to resolve.
  const stdfs::path root = stdfs::canonical(tmp.path());
  stdfs::create_directories(root / "repo/blobs");
  stdfs::create_directories(root / "repo/snapshots/rev/sub");
  stdfs::create_directories(root / "real/inner");
  std::ofstream(root / "repo/blobs/b1") << "1";
  std::ofstream(root / "real/inner/f") << "22";
  // Takes the target first, as symlink does, and stores its text unchanged. A relative target
  // counts from the folder that holds the link: "../../blobs/b1" in repo/snapshots/rev leads to
  // repo/blobs/b1.
  auto link = [&](const std::string& target, const std::string& at) {
    stdfs::create_symlink(target, root / at);
  };
  link("../../blobs/b1", "repo/snapshots/rev/plain");
  link("../../../blobs/b1", "repo/snapshots/rev/sub/nested");
  link("plain", "repo/snapshots/rev/chain");  // a link to a link
  link((root / "repo/blobs/b1").string(), "repo/snapshots/rev/abs");
  link("../real", "repo/dirlink");  // a folder link on the way
  // Needs a second link halfway: repo/dirlink leads to real, so the path ends at real/inner/f.
  link("../../dirlink/inner/f", "repo/snapshots/rev/through");
  link("../../dirlink/inner/../inner/./f", "repo/snapshots/rev/dots");
  link("missing", "repo/snapshots/rev/dangling");
  link("loop-b", "repo/snapshots/rev/loop-a");
  link("loop-a", "repo/snapshots/rev/loop-b");
  // b1 is a regular file, so nothing can be looked up beneath it, not even ".". Dropping the "."
  // as mere text would wrongly turn the second link into a valid path to b1.
  link("../../blobs/b1/x", "repo/snapshots/rev/notdir");
  link("../../blobs/b1/.", "repo/snapshots/rev/notdir-dot");
  // The last two targets lead upwards: one to "/", outside the folders listed below, the other
  // from rev to repo/snapshots.
  link("/", "repo/snapshots/rev/to-root");
  link("..", "repo/snapshots/rev/up");
  const std::vector<std::string> cases = {
      "repo/snapshots/rev/plain",
      "repo/snapshots/rev/sub/nested",
      "repo/snapshots/rev/chain",
      "repo/snapshots/rev/abs",
      "repo/snapshots/rev/through",
      "repo/snapshots/rev/dots",
      "repo/snapshots/rev/dangling",
      "repo/snapshots/rev/loop-a",
      "repo/snapshots/rev/notdir",
      "repo/snapshots/rev/notdir-dot",
      "repo/snapshots/rev/to-root",
      "repo/snapshots/rev/up",
      "repo/dirlink",
      "repo/blobs/b1",
      "repo/snapshots/rev/sub",
      "repo/nothing-here",
  };
  // Twice over one view: first with nothing listed, then again from what it remembers; over a
  // view that listed every folder first; and over one told that repo/ is canonical. The path alone
  // comes first, so that resolve() must complete what it left at the type.
  ProbeFs lazy;
  ProbeFs listed;
  ProbeFs seeded;
  // This is a promise the view relies on. It holds because root is canonical and repo is a real
  // folder, not a link.
  seeded.set_canonical_dir((root / "repo").string());
  for (const auto* dir : {"", "/repo", "/repo/blobs", "/repo/snapshots", "/repo/snapshots/rev",
                          "/repo/snapshots/rev/sub", "/real", "/real/inner"}) {
    ASSERT_TRUE(listed.list(root.string() + dir).has_value()) << dir;
    ASSERT_TRUE(seeded.list(root.string() + dir).has_value()) << dir;
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& rel : cases) {
      const std::string path = (root / rel).string();
      const auto expected = reference_resolve(path);
      for (ProbeFs* fs : {&lazy, &listed, &seeded}) {
        // A walk asks through the entry its listing gave; the answer is the path's.
        if (fs != &lazy) {
          // The lazy view is left out, since listing the parent would give it the knowledge it is
          // meant to lack. For repo/nothing-here the listing works but no entry matches, so that
          // path is checked just by the calls below.
          auto entries = fs->list(parent_path(path));
          if (entries) {
            for (const auto& e : **entries) {
              if (e.name != base_name(path)) continue;
              const auto by_entry = fs->resolve(path, e);
              // Success must agree before either value is read; the line below may then rely on
              // both being there.
              ASSERT_EQ(by_entry.has_value(), expected.has_value()) << rel;
              if (expected) {
                EXPECT_EQ((*by_entry)->path, *expected) << rel;
              }
              if (e.meta.is_symlink()) {
                EXPECT_EQ(fs->readlink(path, e), fs->readlink(path)) << rel;
              }
            }
          }
        }
        const auto path_only = fs->real_path(path);
        ASSERT_EQ(path_only.has_value(), expected.has_value()) << rel;
        if (expected) {
          EXPECT_EQ(*path_only, *expected) << rel;
        }
        const auto got = fs->resolve(path);
        if (expected) {
          ASSERT_TRUE(got.has_value()) << rel << ": " << os_error_text(got.error());
          EXPECT_EQ((*got)->path, *expected) << rel;
          struct ::stat st {};
          // stat follows links, so the metadata compared here is that of the final target and not
          // that of the link.
          ASSERT_EQ(::stat(path.c_str(), &st), 0);
          EXPECT_EQ((*got)->meta.mode, st.st_mode) << rel;
          EXPECT_EQ((*got)->meta.size, static_cast<std::uint64_t>(st.st_size)) << rel;
          EXPECT_EQ((*got)->meta.device, st.st_dev) << rel;
        } else {
          ASSERT_FALSE(got.has_value()) << rel << " resolved to " << (*got)->path;
          // The kind of failure counts too: a missing target, a loop and a step below a regular
          // file have different error codes.
          EXPECT_EQ(got.error(), expected.error()) << rel;
        }
      }
    }
  }
}

TEST(ProbeFsTest, ListingIsSortedWithMetadataNotFollowed) {
  zorv::test::TempDir tmp;
  const stdfs::path root = stdfs::canonical(tmp.path());
  std::ofstream(root / "b") << "abc";
  stdfs::create_directories(root / "a");
  stdfs::create_symlink("b", root / "C");
  ProbeFs fs;
  auto entries = fs.list(root.string());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ((*entries)->size(), 3u);
  EXPECT_EQ((**entries)[0].name, "C");  // bytewise: upper case first
  // The link is described as a link although its target b is a regular file, since a listing does
  // not follow it.
  EXPECT_TRUE((**entries)[0].meta.is_symlink());
  EXPECT_TRUE((**entries)[1].meta.is_dir());
  EXPECT_EQ((**entries)[2].meta.size, 3u);
  EXPECT_EQ(fs.readlink((root / "C").string()), "b");
  EXPECT_EQ(fs.type_of((root / "a").string()), S_IFDIR);
  EXPECT_EQ(fs.type_of((root / "C").string()), S_IFLNK);
  EXPECT_EQ(fs.type_of((root / "b").string()), S_IFREG);
  EXPECT_EQ(fs.type_of((root / "missing").string()).error(), ENOENT);
  // The listing knows a folder's type; lstat() completes the rest.
  struct ::stat st {};
  ASSERT_EQ(::lstat((root / "a").c_str(), &st), 0);
  const auto a = fs.lstat((root / "a").string());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->device, st.st_dev);
  EXPECT_EQ(a->size, static_cast<std::uint64_t>(st.st_size));
  // The same code readlink(2) gives for something that exists but is no link; a missing path gives
  // ENOENT instead.
  EXPECT_EQ(fs.readlink((root / "b").string()).error(), EINVAL);
  EXPECT_EQ(fs.list((root / "missing").string()).error(), ENOENT);
  EXPECT_EQ(fs.lstat((root / "missing").string()).error(), ENOENT);
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// The view resolves links itself, from their text; a path handed to it with a link on the way (a
// folder of a source swapped for a link to a host folder) is refused, never followed by the kernel.
TEST(ProbeFsTest, APathWithALinkOnTheWayIsRefusedNotFollowed) {
  zorv::test::TempDir tmp;
  const stdfs::path root = stdfs::canonical(tmp.path());
  stdfs::create_directories(root / "host" / "inner");
  std::ofstream(root / "host" / "inner" / "secret") << "12345";
  stdfs::create_symlink("secret", root / "host" / "inner" / "link");
  stdfs::create_directories(root / "src");
  stdfs::create_directory_symlink(root / "host", root / "src" / "swapped");
  const std::string through = (root / "src" / "swapped" / "inner").string();
  ProbeFs fs;
  // There is no loop here. ELOOP says that a link was met before the last part of the path, and
  // the calls below must give the same answer.
  EXPECT_EQ(fs.list(through).error(), ELOOP);
  EXPECT_EQ(fs.lstat(through + "/secret").error(), ELOOP);
  EXPECT_EQ(fs.readlink(through + "/link").error(), ELOOP);
  EXPECT_EQ(fs.type_of(through + "/secret").error(), ELOOP);
  EXPECT_EQ(fs.real_path(through + "/secret").error(), ELOOP);
  // The link itself is read, and resolved by the view to where it leads.
  EXPECT_EQ(fs.readlink((root / "src" / "swapped").string()), (root / "host").string());
  EXPECT_EQ(fs.real_path((root / "src" / "swapped").string()), (root / "host").string());
}

TEST(ProbeFsTest, PathText) {
  EXPECT_TRUE(path_text_within("/a/b", "/a"));
  EXPECT_TRUE(path_text_within("/a", "/a"));
  EXPECT_TRUE(path_text_within("/a", "/"));
  // Whole path components are compared: "/ab" begins with the text "/a" but does not lie within
  // it.
  EXPECT_FALSE(path_text_within("/ab", "/a"));
  EXPECT_FALSE(path_text_within("/a", "/a/b"));
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  // The root is its own parent, so a loop that climbs with parent_path() has to stop there itself.
  EXPECT_EQ(parent_path("/"), "/");
  EXPECT_EQ(base_name("/a/b"), "b");
  EXPECT_EQ(join_path("/", "a"), "/a");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace zorv::model_import
