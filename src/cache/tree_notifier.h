// A recursive file-change notifier over inotify: one directory tree, watched from a thread of its
// own, every change delivered as an item of a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// A change, or the text of a failure after which changes may have gone unreported (the kernel's
// queue overflowed, a new directory could not be watched).
using FileChangeItem = std::expected<FileChange, std::string>;
using FileChangeChannel = async::Channel<FileChangeItem>;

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

  // Watches `root` and every directory below it, symbolic links not followed below `root`;
  // directories that appear later are watched as they appear. Walks the tree: call it off the
  // runtime's threads. Fails when `root` or a directory below it cannot be watched or listed
  // (one that vanishes meanwhile is skipped).
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);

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

  const int inotify_fd_;
  const int wake_fd_;
  const std::shared_ptr<FileChangeChannel> changes_;
  std::atomic<bool> stopping_{false};
  // Watch descriptor -> the directory it watches. Held while a watch is added, so the thread
  // never meets a descriptor it cannot place.
  std::mutex dirs_mutex_;
  std::unordered_map<int, std::filesystem::path> dirs_;
  // The tree's top. Under dirs_mutex_.
  std::filesystem::path top_;
  std::thread thread_;
};

}  // namespace zorv::cache
