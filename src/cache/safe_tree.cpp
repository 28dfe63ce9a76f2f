/*
 * Lists, opens, creates, links and removes the entries of a directory tree through open
 * descriptors rather than full paths. A TreeWriter keeps its root open; most of its methods split
 * a relative path into parent and last name, open the parent below the root and act on the last
 * name there. Creating operations remove an entry of the wrong kind, or for links whatever stands
 * there, so the tree must belong to the writer. Parents are created only by make_dirs, which
 * therefore has to run before files or links are put into new folders. check_links is for the
 * filled tree and applies the target check that make_link makes up front.
 */
#include "cache/safe_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "cache/link_target.h"
#include "common/text/text.h"

namespace zorv::cache {

namespace {

namespace stdfs = std::filesystem;

// O_NOFOLLOW makes a link in the last position fail instead of opening its target. Callers test
// for both ELOOP and ENOTDIR, because a link may give either and a plain file gives ENOTDIR.
constexpr int kSafeDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Call it straight after the failing system call, before anything else can change errno.
std::error_code safe_errno() { return {errno, std::system_category()}; }

std::string safe_errno_text(int err) { return std::system_category().message(err); }

// A name as it may appear in a message: control characters escaped, at most 256 bytes.
std::string safe_shown(std::string_view s) {
  // The cut comes before the escaping, so 256 counts bytes of the raw name; the escaped text can
  // be longer.
  std::string out;
  text::append_escaped(out, text::truncate_utf8(s, 256), text::kSafeText);
  return out;
}

// The plain names of `rel`; none when one is not plain.
std::optional<std::vector<std::string_view>> safe_components(std::string_view rel) {
  // The pieces are views into the buffer behind `rel`, which has to outlive them.
  std::vector<std::string_view> out;
  // An empty path names the root itself and gives an empty list, which is different from the
  // nullopt of a bad path.
  if (rel.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto slash = rel.find('/', start);
    const auto piece =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // Empty pieces are refused here too, so "/a", "a//b" and "a/" all give nullopt.
    if (!is_plain_name(piece)) return std::nullopt;
    out.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Gives make_dirs a descriptor it can close while descending, leaving the writer's root open.
fs::Fd safe_dup(int fd) { return fs::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Walks depth first. `depth` counts the folders between the root and `dir_fd`, so a link at
// "a/b/l" is checked with depth 2, the same figure make_link gets from its three components less
// one. Each level keeps its descriptor open during the recursion, so the depth limit bounds open
// descriptors as well. `rel` is the path from the root, used for messages and handed to the link
// check.
std::expected<void, std::string> check_links_below(int dir_fd, const std::string& rel,
                                                   unsigned depth) {
  if (depth > kSafeTreeMaxDepth) {
    return std::unexpected(
        fmt::format("{}: tree deeper than {} levels", safe_shown(rel), kSafeTreeMaxDepth));
  }
  auto entries = list_dir_entries(dir_fd, rel.empty() ? "." : rel);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    const std::string path = fs::join_rel(rel, e.name);
    if (S_ISLNK(e.st.st_mode)) {
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(dir_fd, e.name.c_str(), buf, sizeof(buf));
      if (n < 0)
        return std::unexpected(fmt::format("{}: {}", safe_shown(path), safe_errno_text(errno)));
      // readlinkat does not end the text with a NUL, so the target is taken by its length `n`.
      if (auto ok = check_link_target_at_depth(path, depth, std::string_view(buf, n)); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    } else if (S_ISDIR(e.st.st_mode)) {
      // The entry may have changed since it was listed. If a link has taken the folder's place,
      // this open fails instead of leaving the tree.
      fs::Fd sub(fs::openat_retry(dir_fd, e.name, kSafeDirFlags));
      if (!sub)
        return std::unexpected(fmt::format("{}: {}", safe_shown(path), safe_errno_text(errno)));
      if (auto ok = check_links_below(sub.get(), path, depth + 1); !ok) return ok;
    }
  }
  return {};
}

std::string not_plain(std::string_view rel) {
  return fmt::format("{}: not a plain relative path", safe_shown(rel));
}

}  // namespace

// Accepts exactly one path component. A NUL is refused because c_str() would end the name there:
// "a", NUL, "b" would reach the kernel as "a".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos &&
         name.find('\0') == name.npos;
}

// Sorting puts equal names side by side: "b", "a", "b" becomes "a", "b", "b" and yields "b". Only
// views are sorted, so the caller's order is kept, and the result is a copy that does not depend
// on `names`.
std::optional<std::string> find_repeated_name(std::span<const std::string> names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  const auto it = std::adjacent_find(sorted.begin(), sorted.end());
  if (it == sorted.end()) return std::nullopt;
  return std::string(*it);
}

std::string repeated_name_text(std::string_view dir, std::string_view name) {
  return fmt::format("{}: the listing names \"{}\" twice", safe_shown(dir.empty() ? "." : dir),
                     safe_shown(name));
}

// A repeated name fails the whole listing, so callers can take each name as one entry. `label` is
// used in messages only.
std::expected<std::vector<SafeTreeEntry>, std::string> list_dir_entries(int dir_fd,
                                                                        std::string_view label) {
  auto out = fs::list_entries(dir_fd);
  if (!out) return std::unexpected(fmt::format("{}: {}", safe_shown(label), out.error().message()));
  std::vector<std::string> names;
  names.reserve(out->size());
  for (const auto& e : *out) names.push_back(e.name);
  if (auto twice = find_repeated_name(names)) {
    return std::unexpected(repeated_name_text(label, *twice));
  }
  return std::move(*out);
}

std::expected<fs::Fd, std::error_code> open_dir_beneath(int root_fd, std::string_view rel) {
  return fs::open_dir_below(root_fd, rel);
}

std::expected<fs::Fd, std::error_code> open_file_beneath(int root_fd, std::string_view rel) {
  return fs::open_regular_below(root_fd, rel, O_RDONLY);
}

// Callers here use it on names that may not exist and go on only when no error comes back, so a
// missing name has to count as success.
std::error_code remove_tree_at(int dir_fd, std::string_view name) {
  return fs::remove_tree_below(dir_fd, name);
}

std::error_code remove_tree(const stdfs::path& path) {
  const auto name = path.filename().string();
  // A bare name needs "." as its parent: opening an empty path fails with ENOENT, which the check
  // below would take for nothing to remove.
  const auto parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  // Links in the parent path are followed, as there is no O_NOFOLLOW; only the last name is
  // handled relative to a descriptor.
  fs::Fd dir(fs::open_retry(parent.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir) return errno == ENOENT ? std::error_code{} : safe_errno();
  return remove_tree_at(dir.get(), name);
}

// The two names must differ, since `to` is removed before `from` is renamed. The steps are not
// atomic: for a moment nothing stands at `to`, and if the rename fails the old tree is already
// gone while `from` is still in place.
std::error_code replace_tree_at(int dir_fd, std::string_view from, std::string_view to) {
  if (!is_plain_name(from) || !is_plain_name(to)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // The removal is needed because a rename cannot replace a folder that still has entries.
  if (auto ec = remove_tree_at(dir_fd, to)) return ec;
  if (::renameat(dir_fd, std::string(from).c_str(), dir_fd, std::string(to).c_str()) != 0) {
    return safe_errno();
  }
  return {};
}

std::expected<TreeWriter, std::string> TreeWriter::open(const stdfs::path& root, bool create) {
  // A path with a trailing slash, such as "a/b/", has an empty filename and is refused by the
  // plain-name test.
  const auto name = root.filename().string();
  const auto parent = root.has_parent_path() ? root.parent_path() : stdfs::path(".");
  if (!is_plain_name(name))
    return std::unexpected(fmt::format("{}: not a directory name", safe_shown(root.string())));
  // Links in the parent path are followed here. open_in instead reaches the parent below an open
  // tree.
  fs::Fd dir(fs::open_retry(parent.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir)
    return std::unexpected(
        fmt::format("{}: {}", safe_shown(parent.string()), safe_errno_text(errno)));
  return open_at(dir.get(), name, root, create);
}

std::expected<TreeWriter, std::string> TreeWriter::open_in(const fs::TreeDir& tree,
                                                           std::string_view rel, bool create) {
  const auto [dir_rel, name] = fs::split_rel(rel);
  const stdfs::path root = tree.path() / std::string(rel);
  if (!is_plain_name(name) || !fs::is_plain_relative(dir_rel))
    return std::unexpected(fmt::format("{}: not a directory name", safe_shown(root.string())));
  auto dir = fs::open_dir_below(tree.fd(), dir_rel);
  if (!dir) {
    const auto parent = dir_rel.empty() ? tree.path() : tree.path() / std::string(dir_rel);
    return std::unexpected(
        fmt::format("{}: {}", safe_shown(parent.string()), dir.error().message()));
  }
  return open_at(dir->get(), std::string(name), root, create);
}

// errno carries the state from step to step: a failed open falls through to the removal, then to
// the creation, then to the error text. Without `create` nothing on disk is changed, and a missing
// folder is an error.
std::expected<TreeWriter, std::string> TreeWriter::open_at(int parent_fd, const std::string& name,
                                                           stdfs::path root, bool create) {
  fs::Fd fd(fs::openat_retry(parent_fd, name, kSafeDirFlags));
  if (!fd && create && (errno == ENOTDIR || errno == ELOOP)) {
    // A file or link where the tree goes: it is ours to replace, never to follow.
    if (auto ec = remove_tree_at(parent_fd, name)) {
      return std::unexpected(fmt::format("{}: {}", safe_shown(root.string()), ec.message()));
    }
    // The removal may have left another value in errno; ENOENT leads into the creation below.
    errno = ENOENT;
  }
  if (!fd && create && errno == ENOENT) {
    // EEXIST is accepted because another process may have made the entry in between. The open that
    // follows, with the same flags, decides whether it is a directory.
    if (::mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("create {}: {}", safe_shown(root.string()), safe_errno_text(errno)));
    }
    fd.reset(fs::openat_retry(parent_fd, name, kSafeDirFlags));
  }
  if (!fd) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return std::unexpected(fmt::format("{}: not a directory (a link or file is in its place)",
                                         safe_shown(root.string())));
    }
    return std::unexpected(fmt::format("{}: {}", safe_shown(root.string()), safe_errno_text(err)));
  }
  return TreeWriter(std::move(fd), std::move(root));
}

// Descends one component at a time, opening each folder from the descriptor of the one before. For
// "a/b/c" with a file at "a/b", it opens "a", removes the file, makes "b" as a folder and then
// makes "c". A failure part way leaves the folders made so far. An empty path succeeds and does
// nothing.
std::expected<void, std::string> TreeWriter::make_dirs(std::string_view rel) const {
  const auto parts = safe_components(rel);
  if (!parts) return std::unexpected(not_plain(rel));
  // The same limit as in check_links_below, so a folder chain made here is not too deep for the
  // later check.
  if (parts->size() > kSafeTreeMaxDepth) {
    return std::unexpected(
        fmt::format("{}: tree deeper than {} levels", safe_shown(rel), kSafeTreeMaxDepth));
  }
  fs::Fd cur = safe_dup(root_.get());
  if (!cur) return std::unexpected(fmt::format("{}: {}", safe_shown(rel), safe_errno_text(errno)));
  std::string done;
  for (const auto part : *parts) {
    done = fs::join_rel(done, part);
    fs::Fd next(fs::openat_retry(cur.get(), part, kSafeDirFlags));
    // A file or link in the way is removed, and errno is set so that the creation below runs, as
    // in open_at.
    if (!next && (errno == ENOTDIR || errno == ELOOP)) {
      if (auto ec = remove_tree_at(cur.get(), part)) {
        return std::unexpected(fmt::format("replace {}: {}", safe_shown(done), ec.message()));
      }
      errno = ENOENT;
    }
    if (!next && errno == ENOENT) {
      if (::mkdirat(cur.get(), std::string(part).c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(
            fmt::format("create dir {}: {}", safe_shown(done), safe_errno_text(errno)));
      }
      next.reset(fs::openat_retry(cur.get(), part, kSafeDirFlags));
    }
    if (!next)
      return std::unexpected(
          fmt::format("open dir {}: {}", safe_shown(done), safe_errno_text(errno)));
    // The assignment releases the previous level, so depth does not add open descriptors.
    cur = std::move(next);
  }
  return {};
}

std::expected<fs::Fd, std::string> TreeWriter::open_dir(std::string_view rel) const {
  auto fd = open_dir_beneath(root_.get(), rel);
  if (!fd)
    return std::unexpected(
        fmt::format("open dir {}: {}", safe_shown(rel.empty() ? "." : rel), fd.error().message()));
  return std::move(*fd);
}

// The name only has meaning together with the descriptor, so keep the pair alive until the *at
// call is done. The parent must exist already; it is not created.
std::expected<std::pair<fs::Fd, std::string>, std::string> TreeWriter::parent_of(
    std::string_view rel) const {
  const auto [dir, name] = fs::split_rel(rel);
  if (!is_plain_name(name)) return std::unexpected(not_plain(rel));
  auto parent = open_dir(dir);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return std::pair{std::move(*parent), std::string(name)};
}

std::expected<fs::Fd, std::string> TreeWriter::open_file(std::string_view rel, int flags,
                                                         mode_t mode) const {
  auto parent = parent_of(rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const auto& [dir, name] = *parent;
  auto fd = fs::open_regular_below(dir.get(), name, flags, mode);
  // Only an open with O_CREAT may replace what is there; a plain read of a link or folder reports
  // the error and removes nothing.
  if (!fd && (flags & O_CREAT) &&
      (fd.error() == fs::TreeErrc::kLinkInPath || fd.error() == fs::TreeErrc::kNotRegularFile ||
       fd.error() == std::errc::is_a_directory)) {
    // The tree being written is ours: whatever stands where a file goes is replaced.
    if (auto ec = remove_tree_at(dir.get(), name)) {
      return std::unexpected(fmt::format("replace {}: {}", safe_shown(rel), ec.message()));
    }
    // The one retry: if something takes the name again after the removal, the error is returned.
    fd = fs::open_regular_below(dir.get(), name, flags, mode);
  }
  if (!fd)
    return std::unexpected(fmt::format("open {}: {}", safe_shown(rel), fd.error().message()));
  return std::move(*fd);
}

// There are three outcomes: an error text, an empty optional when the entry or a folder above it
// is missing, and the entry's own status. A link is described as a link. The parent is opened
// directly rather than through parent_of, whose text error would hide the code that tells a
// missing folder from other failures.
std::expected<std::optional<struct ::stat>, std::string> TreeWriter::stat_entry(
    std::string_view rel) const {
  using Out = std::optional<struct ::stat>;
  const auto [dir, name] = fs::split_rel(rel);
  if (!is_plain_name(name)) return std::unexpected(not_plain(rel));
  auto parent = open_dir_beneath(root_.get(), dir);
  if (!parent) {
    if (parent.error() == std::errc::no_such_file_or_directory) return Out{};
    return std::unexpected(
        fmt::format("open dir {}: {}", safe_shown(dir), parent.error().message()));
  }
  struct ::stat st {};
  if (::fstatat(parent->get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Out{};
    return std::unexpected(fmt::format("stat {}: {}", safe_shown(rel), safe_errno_text(errno)));
  }
  return Out{st};
}

// The target is checked before anything is removed, so a refused link leaves the existing entry
// untouched. The target is stored as given.
std::expected<void, std::string> TreeWriter::make_link(std::string_view rel,
                                                       std::string_view target) const {
  const auto parts = safe_components(rel);
  if (!parts || parts->empty()) {
    return std::unexpected(not_plain(rel));
  }
  // The parent is opened below without following a link: its depth is the real one.
  if (auto inside = check_link_target_at_depth(rel, parts->size() - 1, target); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  auto parent = parent_of(rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const auto& [dir, name] = *parent;
  // symlinkat fails with EEXIST on a taken name, so the old entry has to go first.
  if (auto ec = remove_tree_at(dir.get(), name)) {
    return std::unexpected(fmt::format("replace {}: {}", safe_shown(rel), ec.message()));
  }
  if (::symlinkat(std::string(target).c_str(), dir.get(), name.c_str()) != 0) {
    return std::unexpected(
        fmt::format("create link {}: {}", safe_shown(rel), safe_errno_text(errno)));
  }
  return {};
}

// Returns an error code rather than text, so a caller can tell linkat failures apart, for instance
// EXDEV when source and tree are on different file systems. Any failure to open the parent, even a
// missing one, comes back as invalid_argument.
std::error_code TreeWriter::hard_link(int source_dir_fd, std::string_view name,
                                      std::string_view rel) const {
  auto parent = parent_of(rel);
  if (!parent) return std::make_error_code(std::errc::invalid_argument);
  const auto& [dir, leaf] = *parent;
  // linkat does not replace an existing name. If it then fails, the old entry is already gone.
  if (auto ec = remove_tree_at(dir.get(), leaf)) return ec;
  // No AT_SYMLINK_FOLLOW: a link in the source is linked as the link, never its target.
  if (::linkat(source_dir_fd, std::string(name).c_str(), dir.get(), leaf.c_str(), 0) != 0) {
    return safe_errno();
  }
  return {};
}

std::expected<void, std::string> TreeWriter::remove(std::string_view rel) const {
  // An empty path has no plain last name, so the writer's own root cannot be removed this way.
  const auto [dir, name] = fs::split_rel(rel);
  if (!is_plain_name(name)) return std::unexpected(not_plain(rel));
  auto parent = open_dir_beneath(root_.get(), dir);
  if (!parent) {
    // A missing parent holds nothing to remove.
    if (parent.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(
        fmt::format("open dir {}: {}", safe_shown(dir), parent.error().message()));
  }
  if (auto ec = remove_tree_at(parent->get(), name)) {
    return std::unexpected(fmt::format("remove {}: {}", safe_shown(rel), ec.message()));
  }
  return {};
}

// Run it once the tree is filled: links brought in by hard_link have not had their targets
// checked.
std::expected<void, std::string> TreeWriter::check_links() const {
  return check_links_below(root_.get(), "", 0);
}

}  // namespace zorv::cache
