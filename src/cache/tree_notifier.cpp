#include "cache/tree_notifier.h"

#include <fcntl.h>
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

std::expected<void, std::string> TreeNotifier::watch_recursive(const std::filesystem::path& root) {
  {
    std::lock_guard lock(dirs_mutex_);
    top_ = root;
  }
  return add_tree(root, true);
}

std::expected<void, std::string> TreeNotifier::add_tree(const std::filesystem::path& top,
                                                        bool top_required) {
  std::filesystem::path tree_top;
  {
    std::lock_guard lock(dirs_mutex_);
    tree_top = top_;
  }
  // Every folder is opened from the descriptor of the folder that holds the tree's top (a cache
  // root, for a hub) without following a link: a folder an engine swaps for a link is neither
  // watched nor listed. Nothing holds the top itself open, so its removal is still reported.
  auto place = open_cache_place(tree_top);
  if (!place) {
    if (!top_required) return {};
    return std::unexpected(tree_notifier_error_text("cannot watch", tree_top, place.error().code));
  }
  std::vector<std::filesystem::path> pending{top};
  for (bool is_top = true; !pending.empty(); is_top = false) {
    if (stopping_.load()) return {};
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    // Every folder is opened beneath the top without following a link (a folder an engine swaps
    // for a link is neither watched nor listed), and watched through that descriptor.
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
      const int wd = ::inotify_add_watch(inotify_fd_, proc.c_str(), kTreeNotifierMask);
      if (wd < 0) {
        const int err = errno;
        if (tree_entry_vanished(err) && !(is_top && top_required)) continue;
        return std::unexpected(tree_notifier_errno_text("cannot watch", dir, err));
      }
      // A directory moved within the tree keeps its descriptor: the watch is re-pointed here.
      dirs_[wd] = dir;
    }
    // One entry at a time: only the folders are kept, however wide the folder is.
    auto reader = fs::DirReader::open(dir_fd->get());
    if (!reader)
      return std::unexpected(tree_notifier_error_text("cannot list", dir, reader.error()));
    while (true) {
      auto entry = reader->next();
      if (!entry)
        return std::unexpected(tree_notifier_error_text("cannot list", dir, entry.error()));
      if (!*entry) break;
      if (S_ISDIR((*entry)->st.st_mode)) pending.push_back(dir / (*entry)->name);
    }
  }
  return {};
}

void TreeNotifier::run() {
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(std::unexpected(tree_notifier_errno_text("poll file-change events", {}, errno)));
      break;
    }
    if (stopping_.load() || fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents == 0) continue;
      deliver(std::unexpected(std::string("file-change queue failed")));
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
      deliver(std::unexpected(tree_notifier_errno_text("read file-change events", {}, errno)));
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
    return deliver(std::unexpected(
        std::string("file-change notifications were lost: the kernel's event queue overflowed")));
  }
  std::filesystem::path dir;
  {
    std::lock_guard lock(dirs_mutex_);
    const auto found = dirs_.find(wd);
    if (found == dirs_.end()) return true;
    if ((mask & IN_IGNORED) != 0) {
      // The watch is gone (its directory was removed); the removal itself was reported.
      dirs_.erase(found);
      return true;
    }
    dir = found->second;
  }
  std::filesystem::path path = name.empty() ? dir : dir / name;
  if ((mask & IN_ISDIR) != 0 && (mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    if (auto added = add_tree(path, false); !added) {
      if (!deliver(std::unexpected(std::move(added.error())))) return false;
    }
  }
  return deliver(FileChange{{std::move(path)}});
}

bool TreeNotifier::deliver(FileChangeItem item) {
  return changes_->send_blocking(std::move(item)) == async::SendResult::kQueued;
}

}  // namespace zorv::cache
