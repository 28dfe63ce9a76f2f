#include "cache/tree_notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/cache/tree_notifier_threads.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
using async::test_util::run_until;

// Collects what a notifier delivers, driven by a test's io_context.
class NotifierFeed {
 public:
  explicit NotifierFeed(std::size_t capacity = 1024)
      : changes_(std::make_shared<FileChangeChannel>(capacity)) {}

  std::shared_ptr<FileChangeChannel> channel() const { return changes_; }

  // Receives until an item names `path` (true) or until a failure item when `path` is empty.
  ::testing::AssertionResult wait_for(const stdfs::path& path) {
    return run_until(io_, [&] {
      while (auto item = changes_->try_receive()) {
        if (!*item) {
          errors_.push_back(item->error().text);
          lost_ = lost_ || item->error().watch_lost;
          if (path.empty()) return true;
          continue;
        }
        for (const auto& p : (*item)->paths) {
          seen_.push_back(p);
          if (!path.empty() && p == path) return true;
        }
      }
      return false;
    });
  }

  const std::vector<stdfs::path>& seen() const { return seen_; }
  const std::vector<std::string>& errors() const { return errors_; }
  bool lost() const { return lost_; }

 private:
  test::TestIo io_;
  std::shared_ptr<FileChangeChannel> changes_;
  std::vector<stdfs::path> seen_;
  std::vector<std::string> errors_;
  bool lost_ = false;
};

// Waits until the notifier holds `n` watches (a removal's watches go when its events are read).
::testing::AssertionResult run_until_count(const TreeNotifier& notifier, std::size_t n) {
  test::TestIo io;
  return run_until(io, [&] { return notifier.watch_count() == n; });
}

void notifier_touch_new(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// Directories made after the watch began are watched too: a nested tree made in one go, a tree
// moved in from outside, and a directory renamed inside the tree, whose changes then carry the
// new path.
TEST(TreeNotifier, FollowsDirectoriesAsTheyAppearAndMove) {
  test::TempDir dir;
  const auto root = dir / "root";
  stdfs::create_directories(root / "old/deep");
  NotifierFeed feed;
  auto notifier = TreeNotifier::create(feed.channel());
  ASSERT_TRUE(notifier) << notifier.error();
  ASSERT_TRUE((*notifier)->watch_recursive(root));

  // Present before the watch, two levels down.
  notifier_touch_new(root / "old/deep/f0");
  EXPECT_TRUE(feed.wait_for(root / "old/deep/f0"));

  // Whether b and c were found by walking a or reported on a's and b's watches, both happened
  // before a change made afterwards is read.
  stdfs::create_directories(root / "a/b/c");
  notifier_touch_new(root / "s");
  EXPECT_TRUE(feed.wait_for(root / "s"));
  notifier_touch_new(root / "a/b/c/f1");
  EXPECT_TRUE(feed.wait_for(root / "a/b/c/f1"));

  stdfs::create_directories(dir / "outside/x/y");
  stdfs::rename(dir / "outside/x", root / "x");
  EXPECT_TRUE(feed.wait_for(root / "x"));
  notifier_touch_new(root / "x/y/f2");
  EXPECT_TRUE(feed.wait_for(root / "x/y/f2"));

  stdfs::rename(root / "a", root / "z");
  EXPECT_TRUE(feed.wait_for(root / "z"));
  notifier_touch_new(root / "z/b/c/f3");
  EXPECT_TRUE(feed.wait_for(root / "z/b/c/f3"));

  // Removing the watched directory itself is reported with its own path, then as the end of the
  // watch.
  EXPECT_TRUE(feed.errors().empty()) << feed.errors().front();
  stdfs::remove_all(root);
  EXPECT_TRUE(feed.wait_for(root));
  ASSERT_TRUE(feed.wait_for({}));
  EXPECT_TRUE(feed.lost());
  EXPECT_EQ(feed.errors().front(), "the watched folder " + root.string() + " is gone");
}

// Only the folders the scope takes are watched, whatever else a folder moved in holds; a folder
// that leaves gives its watches back, moved out of the tree or removed; past the limit the watch
// fails at start, and a folder made later that would need more ends it.
TEST(TreeNotifier, ScopeAndLimitBoundTheWatches) {
  test::TempDir dir;
  const auto root = dir / "root";
  stdfs::create_directories(root / "keep/deep/deeper");
  NotifierFeed feed;
  auto notifier = TreeNotifier::create(feed.channel());
  ASSERT_TRUE(notifier) << notifier.error();
  // Two levels below the root.
  const auto two_levels = [](std::string_view rel) {
    return std::count(rel.begin(), rel.end(), '/') < 2;
  };
  ASSERT_TRUE((*notifier)->watch_recursive(root, {.watched = two_levels, .max_watches = 8}));
  EXPECT_EQ((*notifier)->watch_count(), 3u);  // root, keep, keep/deep

  // 300 folders, each with one inside: of them only the folder moved in is within the scope.
  const auto wide = dir / "outside/wide";
  for (int i = 0; i < 300; ++i) stdfs::create_directories(wide / std::to_string(i) / "sub");
  stdfs::rename(wide, root / "keep/wide");
  ASSERT_TRUE(feed.wait_for(root / "keep/wide"));
  EXPECT_EQ((*notifier)->watch_count(), 4u);
  stdfs::rename(root / "keep/wide", dir / "outside/gone");
  ASSERT_TRUE(feed.wait_for(root / "keep/wide"));
  EXPECT_EQ((*notifier)->watch_count(), 3u);

  // A watched folder and the one below it leave the tree together, come back and are removed.
  stdfs::rename(root / "keep", dir / "outside/keep");
  ASSERT_TRUE(feed.wait_for(root / "keep"));
  EXPECT_EQ((*notifier)->watch_count(), 1u);
  stdfs::rename(dir / "outside/keep", root / "back");
  ASSERT_TRUE(feed.wait_for(root / "back"));
  EXPECT_EQ((*notifier)->watch_count(), 3u);
  notifier_touch_new(root / "back/deep/f");
  ASSERT_TRUE(feed.wait_for(root / "back/deep/f"));
  stdfs::remove_all(root / "back");
  ASSERT_TRUE(feed.wait_for(root / "back"));
  ASSERT_TRUE(run_until_count(**notifier, 1u));
  EXPECT_TRUE(feed.errors().empty()) << feed.errors().front();

  // Eight folders fit; the ninth ends the watch.
  for (int i = 0; i < 7; ++i) {
    stdfs::create_directory(root / ("d" + std::to_string(i)));
    ASSERT_TRUE(feed.wait_for(root / ("d" + std::to_string(i))));
  }
  EXPECT_EQ((*notifier)->watch_count(), 8u);
  stdfs::create_directory(root / "one-too-many");
  ASSERT_TRUE(feed.wait_for({}));
  EXPECT_TRUE(feed.lost());
  EXPECT_EQ(feed.errors().front(), "cannot watch " + (root / "one-too-many").string() +
                                       ": the limit of 8 watched folders is reached");

  NotifierFeed second;
  auto small = TreeNotifier::create(second.channel());
  ASSERT_TRUE(small) << small.error();
  const auto refused = (*small)->watch_recursive(root, {.watched = nullptr, .max_watches = 4});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the limit of 4 watched folders is reached"), std::string::npos)
      << refused.error();
}

// A receiver that falls behind: the thread waits on the full channel, the kernel's queue
// overflows, and the overflow arrives as a failure item once the receiver catches up.
TEST(TreeNotifier, KernelQueueOverflowArrivesAsFailure) {
  test::TempDir dir;
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 16384;
  limit_file >> limit;
  ASSERT_LT(limit, 200000u) << "the kernel queues too many events for this test to fill";
  NotifierFeed feed(1);
  auto notifier = TreeNotifier::create(feed.channel());
  ASSERT_TRUE(notifier) << notifier.error();
  ASSERT_TRUE((*notifier)->watch_recursive(dir.path()));
  // The thread has taken up to one read's worth out of the kernel's queue before it waits.
  for (std::size_t i = 0; i < limit + 8192; ++i)
    notifier_touch_new(dir / ("f" + std::to_string(i)));
  ASSERT_TRUE(feed.wait_for({}));
  EXPECT_NE(feed.errors().front().find("overflowed"), std::string::npos) << feed.errors().front();
}

// Setup failures name the path; dropping the notifier ends its thread at once and closes the
// channel, also while its thread waits for room in a full channel.
TEST(TreeNotifier, FailuresAndStop) {
  test::TempDir dir;
  ASSERT_TRUE(test_threads::no_tree_notifier_threads_left());
  const std::size_t before = 0;
  {
    auto changes = std::make_shared<FileChangeChannel>(1);
    auto notifier = TreeNotifier::create(changes);
    ASSERT_TRUE(notifier) << notifier.error();
    EXPECT_TRUE(test_threads::tree_notifier_threads_become(before + 1));

    const auto missing = (*notifier)->watch_recursive(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().find("cannot watch " + (dir / "missing").string() + ": "), 0u)
        << missing.error();
    const auto file = dir.write("file", "x");
    const auto not_dir = (*notifier)->watch_recursive(file);
    ASSERT_FALSE(not_dir);
    EXPECT_NE(not_dir.error().find("Not a directory"), std::string::npos) << not_dir.error();

    ASSERT_TRUE((*notifier)->watch_recursive(dir.path()));
    // Two changes: one queued, the thread stuck on the second.
    notifier_touch_new(dir / "a");
    notifier_touch_new(dir / "b");
    test::TestIo io;
    ASSERT_TRUE(run_until(io, [&] { return changes->size() == 1; }));
    notifier->reset();
    EXPECT_TRUE(test_threads::tree_notifier_threads_become(before));
    EXPECT_TRUE(changes->closed());
  }
}

}  // namespace
}  // namespace zorv::cache
