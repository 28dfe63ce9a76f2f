// The walk-safe writer against trees that try to make it write outside: links left where a
// directory, a file or a link goes, a link planted by one step meant to redirect the next, links
// out of the tree from an earlier attempt, and removals across links.
#include "cache/safe_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

// A tree root beside an "outside" directory holding one file: nothing the writer does may change
// the outside.
struct SafeTreeFixture {
  test::TempDir dir;
  stdfs::path root = dir / "cache/hub/repo.staging";
  stdfs::path outside = dir / "outside";

  SafeTreeFixture() {
    stdfs::create_directories(root);
    stdfs::create_directories(outside);
    dir.write("outside/keep", "keep");
  }
  TreeWriter writer() {
    auto w = TreeWriter::open(root, true);
    EXPECT_TRUE(w) << w.error();
    return std::move(*w);
  }
  void expect_outside_intact() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep"});
    EXPECT_EQ(test::read_file(outside / "keep"), "keep");
  }
};

TEST(SafeTree, LinksInTheWayAreReplacedNeverWrittenThrough) {
  SafeTreeFixture f;
  auto w = f.writer();
  // Left by an earlier attempt: a link where a directory goes, one where a file goes.
  stdfs::create_directories(f.root / "snapshots");
  stdfs::create_symlink(f.outside, f.root / "snapshots/rev");
  stdfs::create_symlink(f.outside / "keep", f.root / "config.json");

  ASSERT_TRUE(w.make_dirs("snapshots/rev/sub"));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(f.root / "snapshots/rev")));
  auto file = w.open_file("config.json", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(::write(file->get(), "{}", 2), 2);
  EXPECT_EQ(test::read_file(f.root / "config.json"), "{}");
  // The same for a link whose target is a directory in place of a file, and for the tree's root.
  stdfs::create_symlink(f.outside, f.root / "snapshots/rev/sub/w.bin");
  ASSERT_TRUE(w.open_file("snapshots/rev/sub/w.bin", O_WRONLY | O_CREAT));
  stdfs::remove_all(f.root);
  stdfs::create_symlink(f.outside, f.root);
  auto reopened = TreeWriter::open(f.root, true);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(f.root)));
  EXPECT_FALSE(TreeWriter::open(f.root.parent_path() / "missing", false));
  f.expect_outside_intact();
}

// A tree opened below the cache root: a hub that is a link is refused, whatever it leads to;
// a link in the tree's own place is replaced.
TEST(SafeTree, OpenedInATreeTheWayThereFollowsNoLink) {
  SafeTreeFixture f;
  auto cache = fs::TreeDir::open_root(f.dir / "cache");
  ASSERT_TRUE(cache);
  auto made = TreeWriter::open_in(*cache, "hub/new.staging", true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->root_path(), f.dir / "cache/hub/new.staging");
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(f.dir / "cache/hub/new.staging")));
  stdfs::create_symlink(f.outside, f.dir / "cache/hub/linked.staging");
  ASSERT_TRUE(TreeWriter::open_in(*cache, "hub/linked.staging", true));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(f.dir / "cache/hub/linked.staging")));

  stdfs::rename(f.dir / "cache/hub", f.dir / "hub.moved");
  stdfs::create_directories(f.outside / "repo.staging");
  stdfs::create_symlink(f.outside, f.dir / "cache/hub");
  for (const bool create : {true, false}) {
    auto refused = TreeWriter::open_in(*cache, "hub/repo.staging", create);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("cache/hub"), std::string::npos) << refused.error();
    EXPECT_FALSE(TreeWriter::open_in(*cache, "hub/other", create));
  }
  stdfs::remove(f.outside / "repo.staging");
  f.expect_outside_intact();
}

TEST(SafeTree, ALinkJustMadeCannotRedirectTheNextStep) {
  SafeTreeFixture f;
  auto w = f.writer();
  ASSERT_TRUE(w.make_dirs("snapshots/rev"));
  // The origin's attack in writer steps: L a link to the root, then names below L.
  ASSERT_TRUE(w.make_link("snapshots/rev/L", "../.."));
  auto below = w.make_link("snapshots/rev/L/up", "../../..");
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().find("snapshots/rev/L"), std::string::npos) << below.error();
  EXPECT_FALSE(w.open_file("snapshots/rev/L/victim", O_WRONLY | O_CREAT));
  EXPECT_FALSE(w.remove("snapshots/rev/L/keep"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.root / "up")));
  // Making L a directory replaces the link; the same link text is now judged from L's depth.
  ASSERT_TRUE(w.make_dirs("snapshots/rev/L"));
  ASSERT_TRUE(w.make_link("snapshots/rev/L/up", "../../.."));
  auto out = w.make_link("snapshots/rev/L/out", "../../../..");
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error(),
      "refusing symbolic link snapshots/rev/L/out -> ../../../..: target leaves the repository");
  EXPECT_TRUE(w.check_links());
  f.expect_outside_intact();
}

TEST(SafeTree, CheckLinksFindsWhatAnEarlierAttemptLeft) {
  struct Case {
    std::string link, target;
    bool confined;
  } cases[] = {
      {"snapshots/rev/model.bin", "../../blobs/b1", true},
      {"up", "../../..", false},
      {"snapshots/rev/abs", "/etc", false},
      {"snapshots/rev/climb", "sub/../../..", false},
  };
  for (const auto& c : cases) {
    SafeTreeFixture f;
    auto w = f.writer();
    stdfs::create_directories((f.root / c.link).parent_path());
    stdfs::create_symlink(c.target, f.root / c.link);
    auto checked = w.check_links();
    EXPECT_EQ(checked.has_value(), c.confined) << c.link;
    if (!checked) {
      EXPECT_TRUE(checked.error().starts_with("refusing symbolic link " + c.link + " -> "))
          << checked.error();
    }
  }
}

TEST(SafeTree, RemovalsNeverFollowALink) {
  SafeTreeFixture f;
  auto w = f.writer();
  stdfs::create_directories(f.root / "a/b");
  stdfs::create_symlink(f.outside, f.root / "a/b/out");
  stdfs::create_symlink(f.outside, f.root / "a/link");
  ASSERT_TRUE(w.remove("a"));
  EXPECT_FALSE(stdfs::exists(f.root / "a"));
  // A missing entry, or one below a missing directory, counts as removed.
  EXPECT_TRUE(w.remove("a/b/c"));
  stdfs::create_symlink(f.outside, f.dir / "cache/hub/repo");
  EXPECT_FALSE(remove_tree(f.dir / "cache/hub/repo"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.dir / "cache/hub/repo")));
  // Publishing replaces a link in the destination's place, not what it points at.
  stdfs::create_symlink(f.outside, f.dir / "cache/hub/repo");
  const int hub = ::open((f.dir / "cache/hub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(hub, 0);
  EXPECT_FALSE(replace_tree_at(hub, "repo.staging", "repo"));
  ::close(hub);
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(f.dir / "cache/hub/repo")));
  f.expect_outside_intact();
}

TEST(SafeTree, ReadingBeneathARootRefusesLinksOnTheWay) {
  SafeTreeFixture f;
  f.dir.write("cache/hub/repo.staging/d/f", "data");
  stdfs::create_symlink(f.outside, f.root / "via");
  stdfs::create_symlink(f.outside / "keep", f.root / "d/l");
  const int root = ::open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  EXPECT_TRUE(open_file_beneath(root, "d/f"));
  EXPECT_FALSE(open_file_beneath(root, "via/keep"));
  EXPECT_FALSE(open_file_beneath(root, "d/l"));
  EXPECT_FALSE(open_file_beneath(root, "d"));
  EXPECT_FALSE(open_dir_beneath(root, "d/../.."));
  ::close(root);
}

TEST(SafeTree, NamesAndRepeatedNames) {
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_name(bad)) << bad;
  }
  EXPECT_TRUE(is_plain_name("model.safetensors"));
  const std::vector<std::string> once = {"b", "a", "c"};
  EXPECT_EQ(find_repeated_name(once), std::nullopt);
  const std::vector<std::string> twice = {"L", "config.json", "L"};
  EXPECT_EQ(find_repeated_name(twice), "L");
  EXPECT_EQ(repeated_name_text("snapshots/rev", "L"),
            "snapshots/rev: the listing names \"L\" twice");
}

}  // namespace
}  // namespace zorv::cache
