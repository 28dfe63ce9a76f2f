// A recursive file-change notifier over inotify: one directory tree, watched from a thread of its
// own, every change delivered as an item of a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/async/channel.h"

namespace zorv::cache {

// The name the notifier's thread carries (what /proc/<pid>/task/<tid>/comm shows).
inline constexpr std::string_view kTreeNotifierThreadName = "tree-notify";

// One change: the entry created, written, changed in its attributes, removed or moved (from or
// to), or the watched directory itself when it was removed or moved away.
struct FileChange {
  std::vector<std::filesystem::path> paths;
};

// A failure after which changes may have gone unreported. The kernel's queue overflowing loses
// events but leaves every watch in place; a folder that could not be watched, or the top removed or
// moved away, leaves the watch incomplete for good (`watch_lost`): the owner starts over.
struct FileChangeFailure {
  std::string text;
  bool watch_lost = false;
};
using FileChangeItem = std::expected<FileChange, FileChangeFailure>;
using FileChangeChannel = async::Channel<FileChangeItem>;

// Which folders of a tree are watched. A folder's subfolders are only considered when it is.
struct TreeWatchScope {
  // Whether the folder `rel` below the top ("/"-separated, never empty) is watched. Null: every
  // folder.
  std::function<bool(std::string_view rel)> watched;
  // Watches held at most, the top's included: one more is a failure. inotify's limit is per user
  // and shared by every daemon of that user.
  std::size_t max_watches = std::numeric_limits<std::size_t>::max();
};

class TreeNotifier {
 public:
  // Opens the kernel's notification queue and starts the thread that feeds `changes`. A full
  // channel holds the thread back; the kernel keeps queueing meanwhile and reports its own
  // overflow, which arrives as a failure item. The thread closes the channel when it ends. When
  // the last owner lets the notifier go it is stopped at once and destroyed (its thread joined)
  // on the blocking pool.
  static std::expected<std::shared_ptr<TreeNotifier>, std::string> create(
      std::shared_ptr<FileChangeChannel> changes);

  // Stops and joins the thread (it waits in poll(2) beside a wake-up descriptor, so this is
  // prompt) and closes the descriptors.
  ~TreeNotifier();
  TreeNotifier(const TreeNotifier&) = delete;
  TreeNotifier& operator=(const TreeNotifier&) = delete;

  // Watches `root` and the directories below it that `scope` takes, symbolic links not followed
  // below `root`; such directories that appear later are watched as they appear, and the watches
  // of those that leave (removed, or moved out of a watched folder) are given back. Walks the
  // tree: call it off the runtime's threads. Fails when `root` or a directory below it cannot be
  // watched or listed (one that vanishes meanwhile is skipped), or past the scope's limit.
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root,
                                                   TreeWatchScope scope = {});

  // Watches held now.
  std::size_t watch_count() const;

  // Makes the thread end soon and closes the channel; a walk in progress gives up. Never blocks.
  void stop() noexcept;

 private:
  TreeNotifier(int inotify_fd, int wake_fd, std::shared_ptr<FileChangeChannel> changes);

  void run();
  // False when the thread is to end.
  bool drain_events();
  bool handle_event(int wd, std::uint32_t mask, std::string_view name);
  bool deliver(FileChangeItem item);
  std::expected<void, std::string> add_tree(const std::filesystem::path& top, bool top_required);
  // Gives back the watches of `dir` and of every directory below it. Under dirs_mutex_.
  void drop_tree(const std::filesystem::path& dir);

  const int inotify_fd_;
  const int wake_fd_;
  const std::shared_ptr<FileChangeChannel> changes_;
  std::atomic<bool> stopping_{false};
  // Watch descriptor -> the directory it watches. Held while a watch is added, so the thread
  // never meets a descriptor it cannot place.
  mutable std::mutex dirs_mutex_;
  std::unordered_map<int, std::filesystem::path> dirs_;
  // The tree's top and what is watched of it. Under dirs_mutex_.
  std::filesystem::path top_;
  TreeWatchScope scope_;
  int top_wd_ = -1;
  std::thread thread_;
};

}  // namespace zorv::cache
