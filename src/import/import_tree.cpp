/*
 * Opens folders by walking down from "/" through fs::TreeDir without following a link, and builds
 * the stat, rename and hard-link steps on the handles this gives. A step on a single entry opens
 * the entry's parent first and then works with that descriptor and the bare name, so a folder
 * swapped higher up afterwards cannot redirect it. The rename and link steps stat what they opened
 * and what stands at the new name, because both act on entries that others may change meanwhile.
 * Failures travel as fs::Error until fs_error_text words them.
 */
#include "import/import_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "import/probe_fs.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

// The path below "/" (an empty text for "/" itself), or why it is not an absolute path.
fs::Result<std::string> below_root(const fs::TreeDir& root, const stdfs::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected(
        fs::Error::invalid_input("walk " + path.string() + ": not an absolute path"));
  }
  return root.rel_of(path);
}

// Renames a folder without replacing anything that stands at the new name (a folder planted
// there is not taken over), also where the file system cannot say "no replace". 0, or -1 with
// errno.
int folder_rename(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return fs::rename_no_replace_at(from_dir, from.c_str(), to_dir, to.c_str());
}

}  // namespace

fs::Result<fs::TreeDir> open_link_free_dir(const stdfs::path& dir) {
  auto root = fs::TreeDir::open_root("/");
  if (!root) return std::unexpected(std::move(root.error()));
  auto rel = below_root(*root, dir);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return root->open_dir(*rel);
}

fs::Result<fs::TreeDir> make_link_free_dirs(const stdfs::path& dir, mode_t mode) {
  auto root = fs::TreeDir::open_root("/");
  if (!root) return std::unexpected(std::move(root.error()));
  auto rel = below_root(*root, dir);
  if (!rel) return std::unexpected(std::move(rel.error()));
  // Making the folders gives no handle, so the path is walked again. That second walk refuses a
  // link that took a folder's place since.
  if (auto made = root->make_dirs(*rel, mode); !made)
    return std::unexpected(std::move(made.error()));
  return root->open_dir(*rel);
}

fs::Result<LinkFreeEntry> open_link_free_parent(const stdfs::path& path) {
  // Normalised as text only, without touching the disk: "/hub/a/../b" gives the parent "/hub" and
  // the name "b". "/" and a path with a trailing slash, such as "/hub/b/", have no last name and
  // are refused.
  const stdfs::path normal = path.lexically_normal();
  if (!normal.has_relative_path() || !normal.has_filename()) {
    return std::unexpected(fs::Error::invalid_input("walk " + path.string() + ": names no entry"));
  }
  auto dir = open_link_free_dir(normal.parent_path());
  if (!dir) return std::unexpected(std::move(dir.error()));
  return LinkFreeEntry{std::move(*dir), normal.filename().string()};
}

fs::Result<std::optional<struct ::stat>> link_free_stat(const stdfs::path& path) {
  using Out = std::optional<struct ::stat>;
  const stdfs::path normal = path.lexically_normal();
  // "/" has no parent to look it up in, so it is statted through its own handle with an empty
  // name.
  if (!normal.has_relative_path()) {
    auto root = open_link_free_dir(normal);
    if (!root) return std::unexpected(std::move(root.error()));
    return root->stat("");
  }
  auto entry = open_link_free_parent(normal);
  if (!entry) {
    // A missing folder on the way means the entry is missing too, so it is no error. Other
    // failures, a link on the way among them, stay errors.
    if (entry.error().not_found()) return Out{};
    return std::unexpected(std::move(entry.error()));
  }
  return entry->dir.stat(entry->name);
}

fs::Result<void> move_link_free_folder(const stdfs::path& from, const stdfs::path& to) {
  auto src = open_link_free_parent(from);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = open_link_free_parent(to);
  if (!dst) return std::unexpected(std::move(dst.error()));
  auto folder = src->dir.open_dir(src->name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  struct ::stat moving {};
  // Taken from the open folder, so the device and inode belong to the very folder that was checked
  // and not to whatever bears its name later.
  if (::fstat(folder->fd(), &moving) != 0) {
    return std::unexpected(fs::Error::from_errno(errno, "stat " + from.string()));
  }
  if (folder_rename(src->dir.fd(), src->name, dst->dir.fd(), dst->name) != 0) {
    return std::unexpected(
        fs::Error::from_errno(errno, "rename " + from.string() + " to " + to.string()));
  }
  // The rename goes by name, so the entry could have been exchanged after it was opened. If inode
  // 40 was opened and inode 52 stands at the new name, the entry is renamed back, again without
  // replacing anything, and the move fails.
  auto arrived = dst->dir.stat(dst->name);
  if (arrived && *arrived && (**arrived).st_dev == moving.st_dev &&
      (**arrived).st_ino == moving.st_ino && S_ISDIR((**arrived).st_mode)) {
    return {};
  }
  (void)folder_rename(dst->dir.fd(), dst->name, src->dir.fd(), src->name);
  return std::unexpected(fs::Error{
      fs::TreeErrc::kLinkInPath,
      "move " + from.string() + ": it was replaced while it was moved, and is left there"});
}

fs::Result<LinkedFile> hard_link_source_file(const fs::TreeDir& source, std::string_view rel,
                                             const stdfs::path& target) {
  auto file = source.open_resolved(rel, O_RDONLY, fs::TreeDir::AbsoluteLinks::kBelowPath);
  if (!file) return std::unexpected(std::move(file.error()));
  auto at = open_link_free_parent(target);
  if (!at) return std::unexpected(std::move(at.error()));
  LinkedFile out{};
  // Must come before linkat, which changes the inode's change time.
  if (::fstat(file->get(), &out.opened) != 0) {
    return std::unexpected(fs::Error::from_errno(errno, "stat " + std::string(rel)));
  }
  // Through the descriptor: the inode linked is the one open_resolved checked.
  const std::string proc = "/proc/self/fd/" + std::to_string(file->get());
  // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open
  // file instead of that entry. An existing target makes linkat fail and is never replaced.
  if (::linkat(AT_FDCWD, proc.c_str(), at->dir.fd(), at->name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(fs::Error::from_errno(errno, "link " + target.string()));
  }
  auto linked = at->dir.stat(at->name);
  if (!linked) return std::unexpected(std::move(linked.error()));
  if (!*linked) {
    return std::unexpected(fs::Error::from_errno(ENOENT, "stat " + target.string()));
  }
  out.linked = **linked;
  return out;
}

std::string fs_error_text(const fs::Error& error) {
  const auto& category = error.code.category();
  // Only in these two categories is the value an errno number that os_error_text can word. In
  // another category the number means something else, so the message is used.
  if (category == std::system_category() || category == std::generic_category()) {
    return os_error_text(error.code.value());
  }
  return error.message;
}

}  // namespace zorv::model_import
