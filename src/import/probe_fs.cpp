/*
 * Answers lstat, readlink, realpath and stat questions about absolute paths from a cache that
 * fills as it is asked. A path is first turned into a Node, taken from its folder's listing when
 * that was read and from singles_ otherwise; the Node then collects metadata, link text and
 * resolution as callers need them. Listing a folder before asking about its entries therefore
 * saves system calls, though no call requires it. Resolution recurses over parents and link
 * targets, component by component. Failures are mostly remembered like answers, so a view shows
 * the tree as first seen, not as it is now.
 */
#include "import/probe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/fs/tree_dir.h"

namespace zorv::model_import {

namespace {

// As the kernel and realpath(3) bound a chain of links.
constexpr int kMaxLinkHops = 40;

FileMeta meta_of(const struct ::stat& st) {
  return FileMeta{st.st_mode, static_cast<std::uint64_t>(st.st_size), st.st_dev};
}

// The errno a refused walk stands for.
Errno walk_errno(const std::error_code& ec) {
  // Only system errors carry a usable errno. A link met on the way becomes ELOOP, which is also
  // what the kernel reports when a link is refused, and any other refusal of the walk becomes
  // EINVAL.
  if (ec.category() == std::system_category()) return ec.value();
  if (ec == fs::TreeErrc::kLinkInPath) return ELOOP;
  return EINVAL;
}

// An absolute path as a path below "/" ("" for "/" itself); none for a relative one.
std::optional<std::string_view> below_slash(std::string_view path) {
  // The slashes at both ends go, so "//a/b/" gives "a/b" and "/" gives "". The result is a view
  // into the argument and must not outlive it.
  if (path.empty() || path.front() != '/') return std::nullopt;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// readlinkat(2) into a string: the text, or the errno of the failure.
std::expected<std::string, Errno> read_link_at(int dirfd, const char* name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
  // errno is read at once, before another call can overwrite it.
  if (n < 0) return std::unexpected(errno);
  // No path the kernel resolves is this long.
  if (static_cast<std::size_t>(n) == sizeof buf) return std::unexpected(ENAMETOOLONG);
  // readlinkat writes no terminating NUL, so the length has to come from its return value.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// What the view remembers of one path. The three errors are separate because they come from
// separate steps: error from lstat, link_error from reading the link's text, resolve_error from
// following it. An entry can have good metadata and still fail to resolve, as a dangling link
// does.
struct ProbeFs::Node {
  FileMeta meta;
  Errno error = 0;
  Errno link_error = 0;
  Errno resolve_error = 0;
  // Cleared by complete(), which reads the rest at most once.
  bool partial = false;  // only the type is known
  bool link_read = false;
  // Set for a remembered failure too: then resolve_error is non-zero and resolution stays null.
  bool resolved = false;
  std::string_view link_target;  // in its folder's text, or in owned_links_
  Resolved* resolution = nullptr;
};

// One folder as read once. It lives behind a unique_ptr in dirs_, so its address, and the views
// and node pointers handed out from it, survive a rehash of the map.
struct ProbeFs::Dir {
  Errno error = 0;
  // Tells a folder that opened but failed while being read from one that could not be opened.
  bool error_on_entry = false;
  // Every name, then every link text, one after the other; never grows once listed, so the views
  // into it stay valid.
  std::string text;
  std::vector<Entry> entries;
  // Sized once before pointers to its elements are stored in entries; growing it later would leave
  // Entry::node dangling.
  std::vector<Node> nodes;  // parallel to entries
};

ProbeFs::ProbeFs() : slash_(fs::open_retry("/", O_PATH | O_DIRECTORY)) {}
// Defined here because destroying the maps of unique_ptr needs Node and Dir complete, and the
// header only declares them.
ProbeFs::~ProbeFs() = default;

// Unlike the class's own method of this name, this follows links through the C library and
// remembers nothing. With a null buffer realpath allocates the result, hence the free().
std::expected<std::string, Errno> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string os_error_text(Errno err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The slash is added only when missing, so "/" and "a" give "/a", not "//a".
void join_path_into(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  join_path_into(out, dir, name);
  return out;
}

// Trailing slashes are dropped first: "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives
// ".". Apart from the literals, the result is a prefix view of the argument, which resolve_node()
// relies on when it shortens a path in place.
std::string_view parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "/a/b/" gives "b", while "/" gives an empty name, so callers handle the root before asking for a
// name to look up.
std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool path_text_within(std::string_view path, std::string_view base) {
  if (!path.starts_with(base)) return false;
  if (path.size() == base.size() || base == "/") return true;
  // The next character must be a separator, or "/a/bc" would count as lying below "/a/b": the
  // prefix matches, but the character at index 4 is "c".
  return path[base.size()] == '/';
}

int ProbeFs::open_dir_link_free(std::string_view dir, Errno& err) const {
  const auto rel = below_slash(dir);
  if (!rel) {
    err = EINVAL;
    return -1;
  }
  if (!slash_) {
    err = EBADF;
    return -1;
  }
  auto fd = fs::open_dir_below(slash_.get(), *rel);
  if (!fd) {
    err = walk_errno(fd.error());
    return -1;
  }
  // Ownership passes to the caller, who must close the descriptor or put it in an Fd.
  return fd->release();
}

// The descriptor returned stays owned by the view. Callers must not close it, and should use it
// before the next call, which may replace it with another folder's.
int ProbeFs::parent_fd(std::string_view path, Errno& err) {
  const std::string_view parent = parent_path(path);
  if (parent_fd_of_last_ && parent == parent_of_last_) return parent_fd_of_last_.get();
  const int fd = open_dir_link_free(parent, err);
  if (fd < 0) return -1;
  // Replaced only after a successful open, so a failed walk leaves the previous folder and its
  // name still matching.
  parent_fd_of_last_.reset(fd);
  parent_of_last_.assign(parent);
  return fd;
}

Errno ProbeFs::lstat_link_free(std::string_view path, struct ::stat& st) {
  Errno err = 0;
  const auto rel = below_slash(path);
  if (!rel) return EINVAL;
  // "/" has no parent to look it up in, so it is read through its own descriptor.
  if (rel->empty()) return ::fstat(slash_.get(), &st) == 0 ? 0 : errno;
  const int dir = parent_fd(path, err);
  if (dir < 0) return err;
  // base_name() has removed any trailing slash, which would otherwise make the kernel follow a
  // final link despite the flag. The copy into a string supplies the terminating NUL a view lacks.
  return ::fstatat(dir, std::string(base_name(path)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : errno;
}

std::expected<std::string, Errno> ProbeFs::readlink_link_free(std::string_view path) {
  Errno err = 0;
  const auto rel = below_slash(path);
  if (!rel || rel->empty()) return std::unexpected(EINVAL);
  const int dir = parent_fd(path, err);
  if (dir < 0) return std::unexpected(err);
  return read_link_at(dir, std::string(base_name(path)).c_str());
}

// Reads a folder in two passes: raw entries go into the shared scratch buffers, then the sorted
// result is copied into a Dir of its own. A failure of the folder itself ends up in Dir::error
// with no entries; a failure on one name stays with that name and the listing goes on.
std::unique_ptr<ProbeFs::Dir> ProbeFs::read_dir(std::string_view dir) {
  auto d = std::make_unique<Dir>();
  Errno open_error = 0;
  const int fd = open_dir_link_free(dir, open_error);
  if (fd < 0) {
    d->error = open_error;
    return d;
  }
  if (dirents_.empty()) dirents_.resize(std::size_t{64} << 10);
  scratch_text_.clear();
  scratch_entries_.clear();
  char link[PATH_MAX];
  while (d->error == 0) {
    const ssize_t got = ::getdents64(fd, dirents_.data(), dirents_.size());
    if (got < 0) {
      d->error = errno;
      d->error_on_entry = true;
      break;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct ::dirent64*>(dirents_.data() + at);
      // Records vary in length, so the step is the record's own size. It is taken before the "."
      // and ".." check, as skipping without advancing would loop forever.
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      RawEntry r;
      // Offsets, not views: scratch_text_ may reallocate while names and link texts are still
      // being appended.
      r.name_at = scratch_text_.size();
      r.name_size = name.size();
      scratch_text_.append(name);
      // A walk needs the size and device of regular files only: for folders and links the type
      // the folder gives is enough until somebody asks for more.
      bool stat_needed = true;
      // File systems may report no type at all; such entries fall through to the fstatat below, as
      // regular files do.
      if (e->d_type == DT_DIR || e->d_type == DT_LNK) {
        r.meta.mode = e->d_type == DT_DIR ? S_IFDIR : S_IFLNK;
        r.partial = true;
        stat_needed = false;
      }
      if (r.meta.is_symlink()) {
        // The walks read every link's text: read it here, relative to the open folder.
        const ssize_t n = ::readlinkat(fd, e->d_name, link, sizeof link);
        if (n < 0 && errno == EINVAL) {
          stat_needed = true;  // replaced by something else since the folder was read
        } else if (n < 0) {
          r.link_error = errno;
        } else if (static_cast<std::size_t>(n) == sizeof link) {
          r.link_error = ENAMETOOLONG;  // no path the kernel resolves is this long
        } else {
          r.link_at = scratch_text_.size();
          r.link_size = static_cast<std::size_t>(n);
          scratch_text_.append(link, r.link_size);
        }
      }
      if (stat_needed) {
        r.partial = false;
        struct ::stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          r.meta = meta_of(st);
        } else {
          r.error = errno;
        }
        // Reached by a link whose type the folder did not give: only the stat has shown it to be
        // one, so its text is still unread.
        if (r.error == 0 && r.meta.is_symlink() && r.link_size == 0 && r.link_error == 0) {
          const ssize_t n = ::readlinkat(fd, e->d_name, link, sizeof link);
          if (n < 0 || static_cast<std::size_t>(n) == sizeof link) {
            r.link_error = n < 0 ? errno : ENAMETOOLONG;
          } else {
            r.link_at = scratch_text_.size();
            r.link_size = static_cast<std::size_t>(n);
            scratch_text_.append(link, r.link_size);
          }
        }
      }
      scratch_entries_.push_back(r);
    }
  }
  ::close(fd);
  if (d->error != 0) return d;

  d->text = scratch_text_;  // one allocation of the exact size; views into it from here on
  const std::string_view text(d->text);
  auto name_of = [&](const RawEntry& r) { return text.substr(r.name_at, r.name_size); };
  // child_node() and node() find names by binary search, which needs this same bytewise order.
  std::sort(scratch_entries_.begin(), scratch_entries_.end(),
            [&](const RawEntry& a, const RawEntry& b) { return name_of(a) < name_of(b); });
  d->entries.reserve(scratch_entries_.size());
  d->nodes.resize(scratch_entries_.size());
  for (std::size_t i = 0; i < scratch_entries_.size(); ++i) {
    const RawEntry& r = scratch_entries_[i];
    Node& n = d->nodes[i];
    d->entries.push_back(Entry{name_of(r), r.meta, r.error, &n});
    n.meta = r.meta;
    n.error = r.error;
    n.partial = r.partial;
    if (r.error == 0 && r.meta.is_symlink()) {
      // Marks the text as read even when reading failed, so readlink_of() returns link_error
      // without trying again.
      n.link_read = true;
      n.link_error = r.link_error;
      n.link_target = text.substr(r.link_at, r.link_size);
    }
  }
  return d;
}

std::expected<const std::vector<ProbeFs::Entry>*, Errno> ProbeFs::list(std::string_view dir) {
  auto it = dirs_.find(dir);
  // A failed listing is stored as well, so asking again gives the same errno without touching the
  // folder.
  if (it == dirs_.end()) it = dirs_.emplace(std::string(dir), read_dir(dir)).first;
  if (it->second->error != 0) return std::unexpected(it->second->error);
  return &it->second->entries;
}

bool ProbeFs::failed_on_entry(std::string_view dir) const {
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second->error_on_entry;
}

// Never reads a folder: it returns null for one not listed yet or listed with an error, and
// callers then fall back to single lookups. The four recent slots are overwritten in turn, oldest
// first.
ProbeFs::Dir* ProbeFs::listed_dir(std::string_view dir) {
  for (const auto& r : recent_dirs_) {
    if (r.dir != nullptr && r.path == dir) return r.dir;
  }
  auto it = dirs_.find(dir);
  if (it == dirs_.end() || it->second->error != 0) return nullptr;
  // Keys of an unordered_map stay where they are as it grows.
  recent_dirs_[next_recent_++ % recent_dirs_.size()] = RecentDir{it->first, it->second.get()};
  return it->second.get();
}

ProbeFs::Node* ProbeFs::child_node(std::string_view dir, std::string_view name) {
  if (Dir* d = listed_dir(dir)) {
    const auto& entries = d->entries;
    auto pos = std::lower_bound(entries.begin(), entries.end(), name,
                                [](const Entry& e, std::string_view n) { return e.name < n; });
    if (pos != entries.end() && pos->name == name) return pos->node;
  }
  // Also reached when the folder is listed but lacks the name; the single lookup then asks the
  // file system itself.
  return node(join_path(dir, name));
}

ProbeFs::Node* ProbeFs::complete(Node* n, std::string_view path) {
  if (n->partial && n->error == 0) {
    // Cleared before the read, so a failure is kept in error and not retried.
    n->partial = false;
    struct ::stat st;
    if (const Errno err = lstat_link_free(path, st); err == 0) {
      n->meta = meta_of(st);
    } else {
      n->error = err;
    }
  }
  return n;
}

// Prefers the listing's node, so facts learned through a walk and through a direct question meet
// in one place. Only paths no listing knows get a node in singles_, where a missing path is
// remembered with its errno.
ProbeFs::Node* ProbeFs::node(std::string_view path) {
  if (path != "/") {
    if (Dir* d = listed_dir(parent_path(path))) {
      const std::string_view name = base_name(path);
      const auto& entries = d->entries;
      auto pos = std::lower_bound(entries.begin(), entries.end(), name,
                                  [](const Entry& e, std::string_view n) { return e.name < n; });
      if (pos != entries.end() && pos->name == name) return pos->node;
    }
  }
  auto it = singles_.find(path);
  if (it == singles_.end()) {
    auto n = std::make_unique<Node>();
    const std::string text(path);
    struct ::stat st {};
    if (const Errno err = lstat_link_free(text, st); err == 0) {
      n->meta = meta_of(st);
    } else {
      n->error = err;
    }
    it = singles_.emplace(text, std::move(n)).first;
  }
  return it->second.get();
}

std::expected<FileMeta, Errno> ProbeFs::lstat(std::string_view path) {
  const Node* n = complete(node(path), path);
  if (n->error != 0) return std::unexpected(n->error);
  return n->meta;
}

// Leaves a partial node partial, since the type is already right; lstat() would cost a system call
// here.
std::expected<mode_t, Errno> ProbeFs::type_of(std::string_view path) {
  const Node* n = node(path);
  if (n->error != 0) return std::unexpected(n->error);
  return n->meta.mode & S_IFMT;
}

std::expected<std::string_view, Errno> ProbeFs::real_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(EINVAL);
  Node* n = node(path);
  if (n->error != 0) return std::unexpected(n->error);
  int links = 0;
  // Calls resolve_node() directly, not resolve_of(), so a result with only its type known is not
  // completed.
  auto r = resolve_node(path, n, links);
  if (!r) return std::unexpected(r.error());
  return std::string_view((*r)->path);
}

std::expected<std::string_view, Errno> ProbeFs::readlink(std::string_view path) {
  return readlink_of(path, node(path));
}

std::expected<std::string_view, Errno> ProbeFs::readlink(std::string_view path,
                                                         const Entry& entry) {
  return readlink_of(path, entry.node != nullptr ? entry.node : node(path));
}

std::expected<std::string_view, Errno> ProbeFs::readlink_of(std::string_view path, Node* n) {
  if (n->error != 0) return std::unexpected(n->error);
  if (!n->meta.is_symlink()) return std::unexpected(EINVAL);
  if (!n->link_read) {
    n->link_read = true;
    auto text = readlink_link_free(path);
    if (text) {
      // A deque does not move its strings when it grows at the end, so views of earlier texts stay
      // valid, even of short ones stored inside the string object.
      n->link_target = owned_links_.emplace_back(std::move(*text));
    } else {
      n->link_error = text.error();
    }
  }
  if (n->link_error != 0) return std::unexpected(n->link_error);
  return n->link_target;
}

std::expected<const ProbeFs::Resolved*, Errno> ProbeFs::resolve(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(EINVAL);
  return resolve_of(path, node(path));
}

std::expected<const ProbeFs::Resolved*, Errno> ProbeFs::resolve(std::string_view path,
                                                                const Entry& entry) {
  if (path.empty() || path.front() != '/') return std::unexpected(EINVAL);
  return resolve_of(path, entry.node != nullptr ? entry.node : node(path));
}

std::expected<const ProbeFs::Resolved*, Errno> ProbeFs::resolve_of(std::string_view path, Node* n) {
  if (n->error != 0) return std::unexpected(n->error);
  int links = 0;
  auto r = resolve_node(path, n, links);
  if (!r) return std::unexpected(r.error());
  Resolved* out = *r;
  if (out->type_only) {
    // A canonical path: lstat is stat here.
    struct ::stat st;
    if (const Errno err = lstat_link_free(out->path, st); err != 0) return std::unexpected(err);
    // Written into the shared Resolved, so later callers reaching it through the same node find it
    // complete.
    out->meta = meta_of(st);
    out->type_only = false;
  }
  return out;
}

std::expected<FileMeta, Errno> ProbeFs::stat(std::string_view path) {
  auto r = resolve(path);
  if (!r) return std::unexpected(r.error());
  return (*r)->meta;
}

// Resolves the parent folder first, then appends the name or, for a link, walks its target from
// there. For "/r/s/x" linking to "../b/f", cur goes from "/r/s" to "/r", "/r/b" and "/r/b/f".
// `links` is shared by the whole recursion and counts the links followed for one question; those
// already resolved are answered from their node and add nothing.
std::expected<ProbeFs::Resolved*, Errno> ProbeFs::resolve_node(std::string_view path, Node* n,
                                                               int& links) {
  using Result = std::expected<Resolved*, Errno>;
  if (n->resolved) {
    if (n->resolve_error != 0) return std::unexpected(n->resolve_error);
    return n->resolution;
  }
  auto done = [this, n](std::string resolved, FileMeta meta, bool type_only = false) -> Result {
    n->resolved = true;
    n->resolution = &resolutions_.emplace_back(Resolved{std::move(resolved), meta, type_only});
    return n->resolution;
  };
  // A loop error depends on how many hops led here; everything else belongs to the path.
  auto failed = [n](Errno err) -> Result {
    // Remembering ELOOP would make a link that was merely met late in a long chain fail for good,
    // even when asked for directly.
    if (err != ELOOP) {
      n->resolved = true;
      n->resolve_error = err;
    }
    return std::unexpected(err);
  };
  if (path == "/") return done("/", complete(n, path)->meta);
  // A folder whose own listing named it keeps the type it gave until somebody asks for more.
  if (path == canonical_dir_ && !n->meta.is_symlink()) {
    return done(std::string(path), n->meta, n->partial);
  }

  // The folder the entry sits in, resolved (and remembered) first.
  const std::string_view parent = parent_path(path);
  Resolved* parent_resolved = last_parent_resolved_;
  if (parent_resolved == nullptr || parent != last_parent_) {
    Node* parent_node = node(parent);
    // Whether the parent is a folder is all that matters here, so its node may stay partial.
    if (parent_node->error != 0) return failed(parent_node->error);
    auto r = resolve_node(parent, parent_node, links);
    if (!r) return failed(r.error());
    parent_resolved = *r;
    // Stored after the recursive call, because that call overwrites the same pair with the
    // parent's own parent.
    last_parent_.assign(parent);
    last_parent_resolved_ = parent_resolved;
  }
  if (!parent_resolved->meta.is_dir()) return failed(ENOTDIR);
  if (!n->meta.is_symlink()) {
    return done(join_path(parent_resolved->path, base_name(path)), n->meta, n->partial);
  }

  // This count is what ends a cycle. A link naming itself finds its node still unresolved,
  // recurses, and is refused on the 41st hop.
  if (++links > kMaxLinkHops) return std::unexpected(ELOOP);
  auto target = readlink_of(path, n);
  if (!target) return failed(target.error());
  if (target->empty()) return failed(ENOENT);

  std::string cur;
  cur.reserve(parent_resolved->path.size() + target->size() + 2);
  // An absolute target starts again at the root; a relative one starts at the resolved folder
  // holding the link, not at the path the caller spelled.
  cur = target->front() == '/' ? std::string_view("/") : std::string_view(parent_resolved->path);
  std::optional<FileMeta> cur_meta;  // known when the last step named an entry
  Node* last = nullptr;              // that entry, when its metadata may still be partial
  std::string_view rest = *target;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Whatever follows a component that is not a folder ("file/.", "file/x") fails.
    if (cur_meta && !cur_meta->is_dir()) return failed(ENOTDIR);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // cur holds no links at this point, so cutting its last component gives the real parent:
      // "/a/b" becomes "/a", "/a" becomes "/", and "/" stays as it is.
      cur.resize(parent_path(cur).size());
      cur_meta.reset();
      last = nullptr;
      continue;
    }
    Node* c = child_node(cur, comp);
    if (c->error != 0) return failed(c->error);
    if (c->meta.is_symlink()) {
      auto r = resolve_node(join_path(cur, comp), c, links);
      if (!r) return failed(r.error());
      // The nested link is replaced by its resolved path, so the remaining components, ".."
      // included, apply to where it leads.
      cur = (*r)->path;
      cur_meta = (*r)->meta;
      last = nullptr;  // resolved, so complete
    } else {
      if (cur.back() != '/') cur.push_back('/');
      cur.append(comp);
      cur_meta = c->meta;
      last = c;
    }
  }
  // Without cur_meta the target ended on a step that named no entry, such as "..", so the path
  // reached is looked up now. With `last` set, its metadata may hold only the type. Either way the
  // result is complete, which is why done() is called without type_only.
  if (!cur_meta || last != nullptr) {
    Node* at = last != nullptr ? last : node(cur);
    complete(at, cur);
    if (at->error != 0) return failed(at->error);
    cur_meta = at->meta;
  }
  return done(std::move(cur), *cur_meta);
}

}  // namespace zorv::model_import
