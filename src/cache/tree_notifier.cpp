#include "cache/tree_notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cache/hub_layout.h"
#include "common/async/detached_job.h"
#include "common/async/task.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"

namespace zorv::cache {

namespace {

// Every kind of change counts the same to the callers; IN_CLOSE_WRITE and IN_OPEN add nothing
// that IN_MODIFY, IN_ATTRIB and IN_CREATE do not already say.
constexpr std::uint32_t kTreeNotifierMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                            IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string tree_notifier_errno_text(std::string_view what, const std::filesystem::path& path,
                                     int err) {
  // Appended piece by piece: GCC 12 at -O3 misreads `"literal" + std::string&&` inlined here as
  // an overlapping copy of absurd size, and warns.
  std::string out(what);
  if (!path.empty()) {
    out += ' ';
    out += path.native();
  }
  out += ": ";
  out += std::error_code(err, std::system_category()).message();
  return out;
}

std::string tree_notifier_error_text(std::string_view what, const std::filesystem::path& path,
                                     std::error_code ec) {
  if (ec.category() == std::system_category())
    return tree_notifier_errno_text(what, path, ec.value());
  std::string out(what);
  out += ' ';
  out += path.native();
  out += ": ";
  out += ec.message();
  return out;
}

// Gone or replaced by something that is not a directory between the listing and the watch.
bool tree_entry_vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

}  // namespace

std::expected<std::shared_ptr<TreeNotifier>, std::string> TreeNotifier::create(
    std::shared_ptr<FileChangeChannel> changes) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(tree_notifier_errno_text("inotify_init1", {}, errno));
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(inotify_fd);
    return std::unexpected(tree_notifier_errno_text("eventfd", {}, err));
  }
  // The last owner is usually a task on a runtime thread; the join waits for the thread to leave
  // poll(2) and exit, which is prompt but no business of a runtime thread: the notifier is
  // destroyed on the blocking pool.
  std::shared_ptr<TreeNotifier> notifier(
      new TreeNotifier(inotify_fd, wake_fd, std::move(changes)), [](TreeNotifier* dropped) {
        dropped->stop();
        async::post_detached_blocking([owned = std::unique_ptr<TreeNotifier>(dropped)] {});
      });
  try {
    notifier->thread_ = async::spawn_thread(std::string(kTreeNotifierThreadName),
                                            [raw = notifier.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the notifier thread: ") + e.what());
  }
  return notifier;
}

TreeNotifier::TreeNotifier(int inotify_fd, int wake_fd, std::shared_ptr<FileChangeChannel> changes)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), changes_(std::move(changes)) {}

TreeNotifier::~TreeNotifier() {
  stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // cannot happen: the thread holds no reference to its notifier
    } else {
      thread_.join();
    }
  }
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

void TreeNotifier::stop() noexcept {
  stopping_.store(true);
  const std::uint64_t one = 1;
  // A full counter (impossible at one write per stop) would still leave the descriptor readable.
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  changes_->close();
}

std::expected<void, std::string> TreeNotifier::watch_recursive(const std::filesystem::path& root,
                                                               TreeWatchScope scope) {
  {
    std::lock_guard lock(dirs_mutex_);
    top_ = root;
    scope_ = std::move(scope);
  }
  return add_tree(root, true);
}

std::size_t TreeNotifier::watch_count() const {
  std::lock_guard lock(dirs_mutex_);
  return dirs_.size();
}

std::expected<void, std::string> TreeNotifier::add_tree(const std::filesystem::path& top,
                                                        bool top_required) {
  std::filesystem::path tree_top;
  TreeWatchScope scope;
  {
    std::lock_guard lock(dirs_mutex_);
    tree_top = top_;
    scope = scope_;
  }
  // Where `top` lies below the tree's top: "" for the top itself.
  std::string top_rel;
  if (top != tree_top) {
    top_rel = top.lexically_relative(tree_top).generic_string();
    if (top_rel.empty() || top_rel.starts_with("..")) return {};
    if (scope.watched && !scope.watched(top_rel)) return {};
  }
  // Every folder is opened from the descriptor of the folder that holds the tree's top (a cache
  // root, for a hub) without following a link: a folder an engine swaps for a link is neither
  // watched nor listed. Nothing holds the top itself open, so its removal is still reported.
  auto place = open_cache_place(tree_top);
  if (!place) {
    if (!top_required) return {};
    return std::unexpected(tree_notifier_error_text("cannot watch", tree_top, place.error().code));
  }
  struct Pending {
    std::filesystem::path dir;
    std::string rel;  // below the tree's top
  };
  std::vector<Pending> pending{{top, top_rel}};
  for (bool is_top = true; !pending.empty(); is_top = false) {
    if (stopping_.load()) return {};
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const std::filesystem::path& dir = next.dir;
    auto rel = place->base.rel_of(dir);
    if (!rel) continue;
    auto dir_fd = fs::open_dir_below(place->base.fd(), *rel);
    if (!dir_fd) {
      const bool vanished = dir_fd.error().category() == fs::tree_category() ||
                            tree_entry_vanished(dir_fd.error().value());
      if (vanished && !(is_top && top_required)) continue;
      return std::unexpected(tree_notifier_error_text("cannot watch", dir, dir_fd.error()));
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(dir_fd->get());
    {
      std::lock_guard lock(dirs_mutex_);
      if (dirs_.size() >= scope.max_watches) {
        return std::unexpected(
            fmt::format("cannot watch {}: the limit of {} watched folders is reached", dir.native(),
                        scope.max_watches));
      }
      const int wd = ::inotify_add_watch(inotify_fd_, proc.c_str(), kTreeNotifierMask);
      if (wd < 0) {
        const int err = errno;
        if (tree_entry_vanished(err) && !(is_top && top_required)) continue;
        std::string text = tree_notifier_errno_text("cannot watch", dir, err);
        if (err == ENOSPC) text += " (the user's inotify watch limit is reached)";
        return std::unexpected(std::move(text));
      }
      // A directory moved within the tree keeps its descriptor: the watch is re-pointed here.
      dirs_[wd] = dir;
      if (dir == tree_top) top_wd_ = wd;
    }
    // Names first, and only a folder the scope takes costs a look of its own: a wide folder of
    // files, or of folders nobody watches, is read once and kept nowhere.
    auto reader = fs::DirReader::open(dir_fd->get());
    if (!reader)
      return std::unexpected(tree_notifier_error_text("cannot list", dir, reader.error()));
    for (;;) {
      auto entry = reader->next_name();
      if (!entry)
        return std::unexpected(tree_notifier_error_text("cannot list", dir, entry.error()));
      if (!*entry) break;
      if ((*entry)->type != DT_DIR && (*entry)->type != DT_UNKNOWN) continue;
      std::string child_rel = fs::join_rel(next.rel, (*entry)->name);
      if (scope.watched && !scope.watched(child_rel)) continue;
      pending.push_back({dir / (*entry)->name, std::move(child_rel)});
      // Each of them needs a watch: past the limit the walk need not go on.
      if (pending.size() > scope.max_watches) {
        return std::unexpected(
            fmt::format("cannot watch {}: the limit of {} watched folders is reached", dir.native(),
                        scope.max_watches));
      }
    }
  }
  return {};
}

void TreeNotifier::drop_tree(const std::filesystem::path& dir) {
  const std::string& prefix = dir.native();
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    const std::string& p = it->second.native();
    const bool below =
        p.starts_with(prefix) && (p.size() == prefix.size() || p[prefix.size()] == '/');
    if (below && it->first != top_wd_) {
      // Its IN_IGNORED finds no entry and is dropped.
      (void)::inotify_rm_watch(inotify_fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeNotifier::run() {
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(std::unexpected(
          FileChangeFailure{tree_notifier_errno_text("poll file-change events", {}, errno), true}));
      break;
    }
    if (stopping_.load() || fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents == 0) continue;
      deliver(std::unexpected(FileChangeFailure{"file-change queue failed", true}));
      break;
    }
    if (!drain_events()) break;
  }
  changes_->close();
}

bool TreeNotifier::drain_events() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      deliver(std::unexpected(
          FileChangeFailure{tree_notifier_errno_text("read file-change events", {}, errno), true}));
      return false;
    }
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name_at = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      // The name is padded with NULs to its length.
      const std::string_view name(name_at, ::strnlen(name_at, event.len));
      if (!handle_event(event.wd, event.mask, name)) return false;
      if (stopping_.load()) return false;
    }
  }
}

bool TreeNotifier::handle_event(int wd, std::uint32_t mask, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    return deliver(std::unexpected(FileChangeFailure{
        "file-change notifications were lost: the kernel's event queue overflowed", false}));
  }
  std::filesystem::path dir;
  bool top = false;
  {
    std::lock_guard lock(dirs_mutex_);
    const auto found = dirs_.find(wd);
    if (found == dirs_.end()) return true;
    top = wd == top_wd_;
    if ((mask & IN_IGNORED) != 0) {
      // The watch is gone (its directory was removed); the removal itself was reported.
      dirs_.erase(found);
      if (!top) return true;
      top_wd_ = -1;
      return deliver(std::unexpected(
          FileChangeFailure{"the watched folder " + top_.native() + " is gone", true}));
    }
    dir = found->second;
  }
  std::filesystem::path path = name.empty() ? dir : dir / name;
  const bool is_dir = (mask & IN_ISDIR) != 0;
  if (is_dir && (mask & IN_MOVED_FROM) != 0) {
    // Moved out of this folder: whether it went elsewhere in the tree (its IN_MOVED_TO watches it
    // again) or out of it, its watches no longer follow a path of the tree.
    std::lock_guard lock(dirs_mutex_);
    drop_tree(path);
  }
  if (is_dir && (mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    if (auto added = add_tree(path, false); !added) {
      if (!deliver(std::unexpected(FileChangeFailure{std::move(added.error()), true})))
        return false;
    }
  }
  if (!deliver(FileChange{{std::move(path)}})) return false;
  if (top && (mask & IN_MOVE_SELF) != 0) {
    // The watch follows the folder wherever it went, under paths that are no longer its.
    std::string text;
    {
      std::lock_guard lock(dirs_mutex_);
      text = "the watched folder " + top_.native() + " was moved away";
    }
    return deliver(std::unexpected(FileChangeFailure{std::move(text), true}));
  }
  return true;
}

bool TreeNotifier::deliver(FileChangeItem item) {
  return changes_->send_blocking(std::move(item)) == async::SendResult::kQueued;
}

}  // namespace zorv::cache
