// Walk-safe writing of a tree that comes from outside (a shared origin, a referenced cache, the
// cache itself written into an origin) into a directory of ours. Everything is created, opened and
// removed relative to directory handles opened without following a link, so no component of a
// path being written can be a link, whatever the tree held before or the source names: a link
// planted by one entry cannot redirect the writing of the next. A link's target is checked against
// the real directory the link sits in, and a removal never follows a link.
//
// Blocking: call from the blocking pool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"

namespace zorv::cache {

// Deepest directory level a tree from outside may have below its root.
inline constexpr unsigned kSafeTreeMaxDepth = 32;

// One component of a path: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// The first name a listing holds more than once; a directory never does, so a listing that does
// comes from a server (or file system) that cannot be trusted with the shape of its tree.
std::optional<std::string> find_repeated_name(std::span<const std::string> names);

// "<dir>: the listing names \"<name>\" twice" (dir "." for the root).
std::string repeated_name_text(std::string_view dir, std::string_view name);

using SafeTreeEntry = fs::TreeEntry;

// The entries of an open directory ("." and ".." left out), refused when one name repeats.
// `label` names the directory in the failure.
std::expected<std::vector<SafeTreeEntry>, std::string> list_dir_entries(int dir_fd,
                                                                        std::string_view label);

// Opens the directory `rel` ("/" separated plain names; "" is `root_fd` itself) below `root_fd`
// one component at a time with O_NOFOLLOW | O_DIRECTORY: a link anywhere on the way fails with
// ELOOP or ENOTDIR.
std::expected<fs::Fd, std::error_code> open_dir_beneath(int root_fd, std::string_view rel);
// Opens the file `rel` below `root_fd` for reading, no component (the file included) a link.
std::expected<fs::Fd, std::error_code> open_file_beneath(int root_fd, std::string_view rel);

// Removes `name` in `dir_fd` and, for a directory, everything below it, never following a link
// (a link is removed itself). A missing name counts as removed.
std::error_code remove_tree_at(int dir_fd, std::string_view name);
// remove_tree_at for a path: its parent is opened by path (it is ours), the last component is not
// followed.
std::error_code remove_tree(const std::filesystem::path& path);

// Moves `from` to `to` in one directory (both plain names), replacing whatever `to` held: the
// old tree is removed with remove_tree_at first.
std::error_code replace_tree_at(int dir_fd, std::string_view from, std::string_view to);

// A directory tree being written. The root is opened once; every operation walks from it.
class TreeWriter {
 public:
  // Opens `root` (made when `create` and missing): its parent by path (a directory of ours or the
  // operator's), the root itself with O_NOFOLLOW, so a link in its place is refused.
  static std::expected<TreeWriter, std::string> open(const std::filesystem::path& root,
                                                     bool create);

  int root_fd() const { return root_.get(); }
  const std::filesystem::path& root_path() const { return root_path_; }

  // Makes the directory `rel` and any missing parent. A file or link in the place of one of them
  // is removed first (the tree being written is ours; the source decides its shape).
  std::expected<void, std::string> make_dirs(std::string_view rel) const;
  // The directory `rel`, which must exist as a real directory.
  std::expected<fs::Fd, std::string> open_dir(std::string_view rel) const;
  // Opens the file `rel` with `flags` (O_NOFOLLOW and O_CLOEXEC added). With O_CREAT a link or
  // directory in its place is removed first; its parent must exist.
  std::expected<fs::Fd, std::string> open_file(std::string_view rel, int flags,
                                               mode_t mode = 0644) const;
  // lstat of `rel`; none when it does not exist.
  std::expected<std::optional<struct ::stat>, std::string> stat_entry(std::string_view rel) const;
  // Creates the link `rel` -> `target` after checking the target against the depth of the real
  // directory it sits in; whatever held the name is removed first.
  std::expected<void, std::string> make_link(std::string_view rel, std::string_view target) const;
  // Hard-links `name` of `source_dir_fd` (not followed) as `rel`; the errno when the file system
  // refuses (the caller copies then).
  std::error_code hard_link(int source_dir_fd, std::string_view name, std::string_view rel) const;
  // Removes `rel` and everything below it, never following a link.
  std::expected<void, std::string> remove(std::string_view rel) const;
  // Every link of the whole tree checked again against its real directory: a tree left by an
  // earlier attempt may hold links no listing of this one named.
  std::expected<void, std::string> check_links() const;

 private:
  TreeWriter(fs::Fd root, std::filesystem::path path)
      : root_(std::move(root)), root_path_(std::move(path)) {}
  std::expected<std::pair<fs::Fd, std::string>, std::string> parent_of(std::string_view rel) const;

  fs::Fd root_;
  std::filesystem::path root_path_;
};

}  // namespace zorv::cache
