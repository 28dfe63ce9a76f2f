/*
 * Deletes the selected model units from a source folder, after checking that the folder still
 * matches what an earlier probe reported. A raw source is one unit and goes as a whole; in a
 * folder of repositories the units can share files and blobs, so removal may go file by file. Both
 * ways compare first and remove afterwards: a mismatch found while comparing leaves the disk as it
 * was, while a failure during removal does not bring back what already went. Folders to be changed
 * are opened from "/" without following links, and entries are removed relative to the opened
 * parent. Units found already gone are reported apart from the deleted ones.
 */
#include "import/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "cache/hub_layout.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "host/path_policy.h"
#include "import/import_tree.h"
#include "import/operation.h"
#include "import/plan.h"
#include "import/probe_fs.h"
#include "import/request_checks.h"
#include "import/source.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

// Deep enough for any tree the probe accepted (16 levels below a repository or a raw folder).
inline constexpr unsigned kMaxCleanupRemovalDepth = 64;

// Refusals and system failures raised here take this kind; bad_payload is kept for a request that
// contradicts itself.
ModuleError cleanup_error(std::string text) { return ModuleError::failed(std::move(text)); }

// Linux file names are bytes and need not be UTF-8, so a path passes through here before it goes
// into an error text.
std::string cleanup_path_text(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

using fs::Fd;

// The errno a refused walk stands for (ELOOP for a link on the way).
Errno cleanup_errno(const std::error_code& ec) {
  // System codes keep their errno, because callers test for ENOENT to tell a folder that is gone
  // from one that cannot be opened.
  if (ec.category() == std::system_category()) return ec.value();
  if (ec == fs::TreeErrc::kLinkInPath) return ELOOP;
  return EINVAL;
}

// The folder at `path` (absolute), opened as a directory walked from "/": no component of its
// path, the last one included, is a link.
std::expected<Fd, Errno> open_dir_nofollow(const stdfs::path& path) {
  auto root = fs::TreeDir::open_root("/");
  if (!root) return std::unexpected(cleanup_errno(root.error().code));
  auto rel = root->rel_of(path);
  // A relative path is refused with EINVAL instead of being read against the working directory.
  if (!rel || !path.is_absolute()) return std::unexpected(EINVAL);
  auto fd = fs::open_dir_below(root->fd(), *rel);
  if (!fd) return std::unexpected(cleanup_errno(fd.error()));
  return std::move(*fd);
}

// `path` with its links resolved by the worker from "/" (absolute targets followed), as
// realpath(3) would name it, without the kernel following anything.
std::optional<stdfs::path> resolve_from_root(const stdfs::path& path) {
  // A failure at any step gives none, which the reference search reads as a link to something
  // other than its target.
  auto root = fs::TreeDir::open_root("/");
  if (!root) return std::nullopt;
  auto rel = root->rel_of(path);
  if (!rel) return std::nullopt;
  auto resolved = root->resolve_inner_links(*rel, fs::TreeDir::AbsoluteLinks::kBelowPath);
  if (!resolved) return std::nullopt;
  return stdfs::path("/") / *resolved;
}

// What it takes to tell whether two entries lie on one mount. The device number alone misses a
// bind mount of a folder from the same file system; the mount id sets it apart. A mount_id of 0
// means that no id was reported.
struct MountOf {
  std::uint64_t mount_id = 0;
  dev_t device = 0;
  mode_t mode = 0;
};

// Describes the entry itself: a link in the last place is not followed and an automount point is
// not triggered, so looking at a tree does not change what is mounted in it. The mode therefore
// says "link" for a link to a folder, and the callers rely on that.
std::expected<MountOf, Errno> mount_of(int dirfd, const char* name) {
  struct ::statx stx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID,
              &stx) != 0) {
    // Without statx (a seccomp filter answering ENOSYS or EPERM) the device alone tells mounts
    // apart.
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
    struct ::stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
      return std::unexpected(errno);
    }
    return MountOf{0, st.st_dev, st.st_mode};
  }
  MountOf out;
  // A kernel that does not know this mask bit leaves it unset. With 0 on both sides of a
  // comparison the device number decides.
  out.mount_id = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
  out.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out.mode = stx.stx_mode;
  return out;
}

// Both values have to match. Ids 41 and 57 on one device, as with a bind mount, are different
// mounts; ids 0 and 0 on one device count as the same.
bool same_mount(const MountOf& a, const MountOf& b) {
  return a.mount_id == b.mount_id && a.device == b.device;
}

// The names in an opened folder ("." and ".." left out); the fd stays the caller's.
std::expected<std::vector<std::string>, Errno> names_in(int dirfd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a copy is handed
  // over. The copy shares its read position with the original: a second listing through the same
  // descriptor would start where the first ended, so each opened folder is listed once.
  const int copy = ::dup(dirfd);
  if (copy < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  // The list is complete before the caller acts on it, so removing entries cannot disturb the
  // reading.
  std::vector<std::string> names;
  // readdir returns null at the end of the folder and on an error alike. Only errno tells them
  // apart, so it is cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  return names;
}

// What refuses a clean-up before it removes anything: an entry on another mount, or one the host
// path policy denies.
std::optional<std::string> foreign_entry(int dirfd, const stdfs::path& dir, const MountOf& root,
                                         unsigned depth, std::optional<Errno>& failure) {
  // The top folder is depth 1, so a folder at depth 64 is still read and one at 65 ends the walk.
  // The return value carries only a refusal; a walk that could not finish is told through failure,
  // and callers must look at both.
  if (depth > kMaxCleanupRemovalDepth) {
    failure = ELOOP;
    return std::nullopt;
  }
  auto names = names_in(dirfd);
  if (!names) {
    failure = names.error();
    return std::nullopt;
  }
  for (const auto& name : *names) {
    const stdfs::path path = dir / name;
    auto mount = mount_of(dirfd, name.c_str());
    if (!mount) {
      // An entry that went away between the listing and this look is nothing to refuse.
      if (mount.error() == ENOENT) continue;
      failure = mount.error();
      return std::nullopt;
    }
    // Tested before the walk goes deeper, so the contents of another mount are not even listed.
    if (!same_mount(*mount, root)) {
      return cleanup_path_text(path) + " is another mount inside the source";
    }
    if (host::host_path_browse_verdict(path).kind == host::HostPathVerdictKind::kDenied) {
      return cleanup_path_text(path) + " is denied by the host path policy";
    }
    // Files and links end here; what a link points to is not part of this tree and is not walked.
    if (!S_ISDIR(mount->mode)) continue;
    // If the folder was replaced by a link since mount_of looked at it, O_NOFOLLOW makes the open
    // fail instead of leading the walk elsewhere.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      failure = errno;
      return std::nullopt;
    }
    const Fd child(fd);
    if (auto found = foreign_entry(child.get(), path, root, depth + 1, failure)) return found;
    // A failure in a subfolder has to end the walk. Going on to the next name would count an
    // unread subtree as checked.
    if (failure) return std::nullopt;
  }
  return std::nullopt;
}

// Empties the opened folder `dirfd` (on `root`'s mount) and everything below it.
std::expected<void, std::string> empty_dir_at(int dirfd, const stdfs::path& dir,
                                              const MountOf& root, unsigned depth) {
  // The limit and the starting depth match those of foreign_entry, so a tree that passed that walk
  // unchanged is not given up for its depth when it is half removed.
  if (depth > kMaxCleanupRemovalDepth) {
    return std::unexpected(cleanup_path_text(dir) + ": " + os_error_text(ELOOP));
  }
  auto names = names_in(dirfd);
  if (!names) return std::unexpected(cleanup_path_text(dir) + ": " + os_error_text(names.error()));
  for (const auto& name : *names) {
    const stdfs::path path = dir / name;
    auto mount = mount_of(dirfd, name.c_str());
    if (!mount) {
      if (mount.error() == ENOENT) continue;
      return std::unexpected(cleanup_path_text(path) + ": " + os_error_text(mount.error()));
    }
    // Checked before anything went; this only holds the line against a mount made since.
    if (!same_mount(*mount, root)) {
      return std::unexpected(cleanup_path_text(path) + " is another mount inside the source");
    }
    // The mode is that of the entry itself, so a link to a folder takes the other branch: the link
    // is unlinked and its target stays.
    if (S_ISDIR(mount->mode)) {
      const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(cleanup_path_text(path) + ": " + os_error_text(errno));
      }
      const Fd child(fd);
      // The contents go first, because AT_REMOVEDIR removes only an empty folder. The first error
      // ends the whole removal, and the entries removed before it are not restored.
      if (auto emptied = empty_dir_at(child.get(), path, root, depth + 1); !emptied) {
        return emptied;
      }
      // An entry that somebody else removed in the meantime is in the wanted state, so ENOENT
      // counts as success.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(cleanup_path_text(path) + ": " + os_error_text(errno));
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(cleanup_path_text(path) + ": " + os_error_text(errno));
    }
  }
  return {};
}

// Removes the entry `name` of the opened folder `parent` itself (a link is not followed).
std::expected<void, Errno> unlink_entry(const stdfs::path& path) {
  auto parent = open_dir_nofollow(path.parent_path());
  if (!parent) return std::unexpected(parent.error());
  const std::string name = path.filename().string();
  struct ::stat st {};
  // unlinkat needs AT_REMOVEDIR for a folder and refuses it for anything else, hence this look
  // first. A folder goes only when it is empty. ENOENT is handed to the caller, since a missing
  // snapshot entry is an error there and a missing blob is not.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  if (::unlinkat(parent->get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

bool name_selected(const std::set<std::string>& selected, const std::string& id) {
  return selected.contains(id);
}

// A unit as the probe gave it, without its modes.
bool same_unit_apart_from_modes(ProbeImportUnit a, ProbeImportUnit b) {
  // Both are copies, so the caller's units keep their modes, and the equality covers what is left.
  a.modes = {};
  b.modes = {};
  return a == b;
}

// What reconciling one repository found, held back until every repository has been checked. folder
// stays empty when the repository is gone; plan stays empty then too, and also when only an
// emptied snapshot was found. fully_listed is true only when all units are selected and the probe
// listed the whole root: the folder then goes in one piece, otherwise file by file.
struct CleanupRepositoryRecord {
  std::string hf_repo;
  std::optional<std::string> folder;
  std::optional<RepositoryPlan> plan;
  std::vector<std::string> present_selected_ids;
  std::vector<std::string> absent_selected_ids;
  bool fully_listed = false;
  std::string revision;
};

}  // namespace

// Walks the tree without changing it and refuses it for an entry on another mount or one that the
// path policy denies. A missing root passes, as does a file or a link, since nothing lies below
// them. The root's own mount is the reference, so a root that is itself a mount point passes here;
// remove_cleanup_tree refuses it by comparing it with its parent.
CleanupOutcome<void> check_cleanup_tree_mounts(const stdfs::path& root) {
  auto parent = open_dir_nofollow(root.parent_path());
  if (!parent) {
    return std::unexpected(
        cleanup_error("cannot inspect cleanup source: " + os_error_text(parent.error())));
  }
  const std::string name = root.filename().string();
  auto mount = mount_of(parent->get(), name.c_str());
  if (!mount) {
    if (mount.error() == ENOENT) return {};
    return std::unexpected(
        cleanup_error("cannot inspect cleanup source: " + os_error_text(mount.error())));
  }
  if (!S_ISDIR(mount->mode)) return {};
  const int fd =
      ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(cleanup_error("cannot inspect cleanup source: " + os_error_text(errno)));
  }
  const Fd dir(fd);
  std::optional<Errno> failure;
  if (auto found = foreign_entry(dir.get(), root, *mount, 1, failure)) {
    return std::unexpected(
        cleanup_error("model-folder cleanup refused before removing anything: " + *found));
  }
  // No finding together with a failure means that part of the tree went unseen, which must not
  // count as a pass.
  if (failure) {
    return std::unexpected(
        cleanup_error("cannot inspect cleanup source: " + os_error_text(*failure)));
  }
  return {};
}

// Removes the entry whatever its type: a folder is emptied from the bottom up and then removed, a
// file or a link is unlinked itself. A missing entry is a success, but a missing parent folder is
// an error.
CleanupOutcome<void> remove_cleanup_tree(const stdfs::path& path) {
  auto parent = open_dir_nofollow(path.parent_path());
  if (!parent) return std::unexpected(cleanup_error(os_error_text(parent.error())));
  const std::string name = path.filename().string();
  // The name "." stands for the opened parent itself and gives the mount that the target is
  // compared with.
  auto parent_mount = mount_of(parent->get(), ".");
  if (!parent_mount) return std::unexpected(cleanup_error(os_error_text(parent_mount.error())));
  auto mount = mount_of(parent->get(), name.c_str());
  if (!mount) {
    if (mount.error() == ENOENT) return {};
    return std::unexpected(cleanup_error(os_error_text(mount.error())));
  }
  if (S_ISDIR(mount->mode)) {
    // A folder whose mount differs from its parent's is a mount point. Emptying it would wipe what
    // is mounted there, and the mount point itself could not be removed afterwards.
    if (!same_mount(*mount, *parent_mount)) {
      return std::unexpected(
          cleanup_error(cleanup_path_text(path) + " is another mount inside the source"));
    }
    const int fd =
        ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(cleanup_error(os_error_text(errno)));
    const Fd dir(fd);
    if (auto emptied = empty_dir_at(dir.get(), path, *mount, 1); !emptied) {
      return std::unexpected(cleanup_error(std::move(emptied.error())));
    }
    if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(cleanup_error(os_error_text(errno)));
    }
    return {};
  }
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(cleanup_error(os_error_text(errno)));
  }
  return {};
}

// Decides whether a source that is gone may be reported as already deleted. There is no folder
// left to resolve, so the canonical path from the probe is classified against the current roots.
// It must still be authorised, have the ownership it had at the probe, and not be merely
// referenced; otherwise a changed manifest could turn any missing path into a success.
CleanupOutcome<void> check_absent_cleanup_source(const std::optional<Manifest>& manifest,
                                                 const ProbeModelFolderResponse& expected) {
  const CacheAuthorizationRoots roots = cache_authorization_roots(manifest);
  auto primary = real_path(roots.primary.string());
  if (!primary) {
    return std::unexpected(
        cleanup_error("cannot resolve primary cache folder: " + os_error_text(primary.error())));
  }
  const PathAuthorization auth =
      classify_path_authorization(roots, expected.canonical_path, *primary);
  if (!auth.authorised || auth.ownership != expected.source_ownership ||
      auth.ownership == SourceOwnership::kReferenced) {
    return std::unexpected(
        cleanup_error("absent cleanup source is no longer authorized by its probed roots"));
  }
  return {};
}

// Climbs from start towards stop and removes each folder that has become empty; stop itself stays.
// With stop s, start s/a/b and another file in s/a, the empty b goes, a answers that it is not
// empty, and the climb ends without an error. When start equals stop nothing happens.
CleanupOutcome<void> remove_empty_cleanup_dirs(const stdfs::path& start, const stdfs::path& stop) {
  stdfs::path current = start;
  // The second test keeps the climb from running on above stop when start does not lie below it.
  while (current != stop && path_is_within(current, stop)) {
    auto parent = open_dir_nofollow(current.parent_path());
    // A parent that cannot be opened and a folder that cannot be removed share one error value.
    // ENOENT from either leads on to the next level up, since a folder that is already gone may
    // have left an empty parent.
    int err = parent ? 0 : parent.error();
    if (parent && ::unlinkat(parent->get(), current.filename().c_str(), AT_REMOVEDIR) != 0) {
      err = errno;
    }
    // POSIX lets rmdir report a folder that still has entries with either of these codes.
    if (err == ENOTEMPTY || err == EEXIST) return {};
    if (err != 0 && err != ENOENT) {
      return std::unexpected(cleanup_error("cannot remove empty cleanup directory " +
                                           cleanup_path_text(current) + ": " + os_error_text(err)));
    }
    current = current.parent_path();
  }
  return {};
}

// Searches a tree of snapshots, depth first, for a link that resolves to exactly this target, and
// stops at the first hit. A missing folder holds no reference. Errors are kept apart from false,
// because the caller deletes the blob on false.
CleanupOutcome<bool> snapshot_tree_references(const stdfs::path& folder, const stdfs::path& target,
                                              unsigned depth) {
  // The first call passes 0, and a folder at the limit itself is still read. Too deep is an error
  // and not a no: a link that was not read might still need the blob.
  if (depth > kMaxSnapshotReferenceDepth) {
    return std::unexpected(cleanup_error("snapshot tree exceeds the maximum depth of " +
                                         std::to_string(kMaxSnapshotReferenceDepth)));
  }
  auto dir = open_dir_nofollow(folder);
  if (!dir) {
    if (dir.error() == ENOENT) return false;
    return std::unexpected(
        cleanup_error("cannot inspect snapshot references: " + os_error_text(dir.error())));
  }
  auto names = names_in(dir->get());
  if (!names) {
    return std::unexpected(
        cleanup_error("cannot inspect snapshot references: " + os_error_text(names.error())));
  }
  for (const auto& name : *names) {
    struct ::stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(
          cleanup_error("cannot inspect snapshot reference: " + os_error_text(errno)));
    }
    const stdfs::path path = folder / name;
    if (S_ISLNK(st.st_mode)) {
      // The paths are compared after full resolution, so target must be given in resolved form as
      // well. A link to a folder is compared but not walked.
      auto resolved = resolve_from_root(path);
      if (resolved && *resolved == target) return true;
    } else if (S_ISDIR(st.st_mode)) {
      auto found = snapshot_tree_references(path, target, depth + 1);
      // An error ends the search just as a hit does; only a clear no lets the loop go on.
      if (!found || *found) return found;
    }
  }
  return false;
}

// True when the tree holds nothing but folders at any depth; a single file or link makes it false,
// even a link to nothing. A missing folder is an error, unlike in snapshot_tree_references, so the
// caller cannot take a snapshot that is not there for one that was emptied.
CleanupOutcome<bool> snapshot_tree_is_empty(const stdfs::path& folder) {
  auto fail = [](Errno err) {
    return std::unexpected(
        cleanup_error("cannot inspect residual active snapshot: " + os_error_text(err)));
  };
  auto dir = open_dir_nofollow(folder);
  if (!dir) return fail(dir.error());
  auto names = names_in(dir->get());
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    struct ::stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return false;
    auto empty = snapshot_tree_is_empty(folder / name);
    if (!empty || !*empty) return empty;
  }
  return true;
}

// Handles a source that is a single unit. If it is gone, its probed path is authorised again and
// the unit is reported as already absent; if it is there, it is probed anew, compared, checked for
// mounts and only then removed.
CleanupOutcome<CleanupResult> cleanup_raw_model_source(const std::optional<Manifest>& manifest,
                                                       const DeleteModelFolderUnitsPayload& request,
                                                       const std::set<std::string>& selected) {
  // front() below needs at least one unit.
  if (request.expected.units.empty()) {
    return std::unexpected(ModuleError::bad_payload("raw cleanup must select its only unit"));
  }
  const std::string id = request.expected.units.front().id;
  // The result has two layers: an error means that the look failed, an empty value that nothing is
  // there. Only the second may count as already deleted.
  auto there = link_free_stat(request.path);
  if (!there || !*there) {
    if (!there) {
      return std::unexpected(
          cleanup_error("cannot inspect cleanup source: " + fs_error_text(there.error())));
    }
    if (auto ok = check_absent_cleanup_source(manifest, request.expected); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Deleted ids come first, already absent ones second.
    return CleanupResult{{}, {id}};
  }
  auto fresh = validate_import_source(manifest, request.path, never_cancelled());
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // The whole probe answer is compared, not just the unit, so the request has to carry back
  // unaltered what the probe returned.
  if (*fresh != request.expected) {
    return std::unexpected(cleanup_error("model-folder cleanup source changed since the probe"));
  }
  if (!name_selected(selected, id)) {
    return std::unexpected(ModuleError::bad_payload("raw cleanup must select its only unit"));
  }
  // A mount inside the folder (a bind mount of a system tree, another file system) is not the
  // operator's model: nothing is removed while one is there.
  if (auto ok = check_cleanup_tree_mounts(request.path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto removed = remove_cleanup_tree(request.path); !removed) {
    return std::unexpected(
        cleanup_error("cannot remove raw model source: " + removed.error().to_string()));
  }
  return CleanupResult{{id}, {}};
}

// The first three steps only read, and step 4 works from the records they leave. When files are
// removed one by one, each is looked at once more just before it goes. An error in step 4 returns
// no result, so units deleted before it are not reported.
CleanupOutcome<CleanupResult> cleanup_model_folder_units(
    const std::optional<Manifest>& manifest, const DeleteModelFolderUnitsPayload& request,
    const std::set<std::string>& selected) {
  using Result = CleanupOutcome<CleanupResult>;
  const ProbeModelFolderResponse& expected = request.expected;
  const ImportCancelCheck go_on = never_cancelled();

  // Step 1: the source.
  auto source = real_path(request.path);
  if (!source) {
    if (source.error() == ENOENT) {
      if (auto ok = check_absent_cleanup_source(manifest, expected); !ok) {
        return Result(std::unexpect, std::move(ok.error()));
      }
      // A missing source is a success only when everything was to go. With 2 of 3 units selected,
      // the third should still be there, so its absence is an error.
      if (selected.size() != expected.units.size()) {
        return Result(std::unexpect,
                      cleanup_error("cleanup source disappeared while unselected units were "
                                    "expected to remain"));
      }
      return CleanupResult{{}, request.selected_unit_ids};
    }
    return Result(std::unexpect,
                  cleanup_error("cannot resolve cleanup source: " + os_error_text(source.error())));
  }
  // The requested path may run through links; what counts is that it still leads to the probed
  // folder. From here on only the resolved path is used.
  if (*source != expected.canonical_path) {
    return Result(std::unexpect,
                  cleanup_error("cleanup source no longer resolves to its probed path"));
  }
  const CacheAuthorizationRoots roots = cache_authorization_roots(manifest);
  auto primary = real_path(roots.primary.string());
  if (!primary) {
    return Result(std::unexpect, cleanup_error("cannot resolve primary cache folder: " +
                                               os_error_text(primary.error())));
  }
  // The device number of the primary cache is handed to the scan and the plan of each repository
  // below.
  struct ::stat primary_st {};
  if (::stat(primary->c_str(), &primary_st) != 0) {
    return Result(std::unexpect,
                  cleanup_error("cannot inspect primary cache: " + os_error_text(errno)));
  }
  const PathAuthorization auth = classify_path_authorization(roots, *source, *primary);
  // Ownership is worked out afresh from the current roots, so a change of the manifest since the
  // probe is caught here.
  if (!auth.authorised || auth.ownership != expected.source_ownership) {
    return Result(std::unexpect, cleanup_error("cleanup source ownership or authorized roots "
                                               "changed since the probe"));
  }
  // Matching the probe is not enough: a source that was referenced then and still is may be read
  // but not deleted.
  if (auth.ownership == SourceOwnership::kReferenced) {
    return Result(std::unexpect, cleanup_error(std::string(kReferencedReadOnlyReason)));
  }

  // Step 2: no repository folder appeared beside the probed ones.
  std::map<std::string, std::set<std::string>> probed_names;
  for (const auto& repo : expected.repositories) {
    // The source is itself the repository here, so there is no folder of siblings inside the
    // source to list.
    if (repo.source_relative_path == ".") continue;
    const stdfs::path joined = stdfs::path(*source) / repo.source_relative_path;
    if (joined.parent_path().empty() || joined.parent_path() == joined) {
      return Result(std::unexpect, cleanup_error("cleanup repository has no parent"));
    }
    // A path that ends in a slash has an empty file name, which could not match any listed entry.
    if (joined.filename().empty()) {
      return Result(std::unexpect, cleanup_error("cleanup repository has no name"));
    }
    probed_names[joined.parent_path().string()].insert(joined.filename().string());
  }
  for (const auto& [parent, names] : probed_names) {
    auto dir = open_dir_nofollow(parent);
    // A parent that is gone cannot hold a new repository; its probed ones are found missing in
    // step 3.
    if (!dir && dir.error() == ENOENT) continue;
    if (!dir) {
      return Result(std::unexpect, cleanup_error("cannot inspect cleanup repository parent: " +
                                                 os_error_text(dir.error())));
    }
    auto listed = names_in(dir->get());
    if (!listed) {
      return Result(std::unexpect, cleanup_error("cannot inspect cleanup repository: " +
                                                 os_error_text(listed.error())));
    }
    for (const auto& name : *listed) {
      // Only an additional repository is refused here, and names without the prefix are ignored.
      if (name.starts_with(cache::kRepoFolderPrefix) && !names.contains(name)) {
        return Result(std::unexpect,
                      cleanup_error("cleanup source contains a new repository since the probe"));
      }
    }
  }

  // Step 3: every probed repository reconciled before anything goes.
  std::vector<CleanupRepositoryRecord> records;
  for (const auto& repo : expected.repositories) {
    std::vector<std::string> chosen;
    for (const auto& id : repo.unit_ids) {
      if (name_selected(selected, id)) chosen.push_back(id);
    }
    // chosen is filtered from this same list, so equal sizes mean that every unit was selected.
    const bool all_selected = chosen.size() == repo.unit_ids.size();
    const std::string folder = repo.source_relative_path == "."
                                   ? *source
                                   : (stdfs::path(*source) / repo.source_relative_path).string();
    CleanupRepositoryRecord record;
    record.hf_repo = repo.hf_repo;
    record.revision = repo.revision;
    // Every folder on the way walked without a link: one swapped in is refused, not followed.
    auto there = link_free_stat(folder);
    if (!there || !*there) {
      if (!there) {
        return Result(std::unexpect,
                      cleanup_error("cannot inspect cleanup repository " + repo.hf_repo + ": " +
                                    fs_error_text(there.error())));
      }
      // The rule for the whole source holds for each repository too: its absence is fine only if
      // no unit was to stay.
      if (!all_selected) {
        return Result(std::unexpect,
                      cleanup_error("repository " + repo.hf_repo +
                                    " disappeared while unselected units were expected to remain"));
      }
      record.absent_selected_ids = chosen;
      records.push_back(std::move(record));
      continue;
    }
    if (!S_ISDIR((**there).st_mode)) {
      return Result(std::unexpect, cleanup_error("cleanup repository " + repo.hf_repo +
                                                 " is not a real directory"));
    }
    // Walked from "/" without a link, the folder's path is already its canonical form.
    const std::optional<std::string> canonical = stdfs::path(folder).lexically_normal().string();
    // The test needs the normalised path: with a source of /m, the text of /m/../x begins like a
    // path inside it, while its normal form /x does not.
    if (!path_text_within(*canonical, *source)) {
      return Result(std::unexpect, cleanup_error("cleanup repository " + repo.hf_repo +
                                                 " escaped the selected source"));
    }
    auto parsed = parse_repository_dir(stdfs::path(*canonical));
    if (!parsed) return Result(std::unexpect, std::move(parsed.error()));
    // The revision is part of the identity because removal goes to snapshots/<revision>; another
    // revision would mean other files than the ones chosen.
    if (parsed->hf_repo != repo.hf_repo || parsed->revision != repo.revision) {
      return Result(std::unexpect, cleanup_error("repository " + repo.hf_repo +
                                                 " changed identity since the cleanup probe"));
    }
    ProbeFs fs;
    fs.set_canonical_dir(*canonical);
    auto stats = scan_import_source(fs, *canonical, *source, primary_st.st_dev, false, go_on);
    if (!stats) return Result(std::unexpect, std::move(stats.error()));
    // Only growth is refused. Less content can be what an earlier clean-up left: with 12 GiB
    // probed, 8 GiB goes on to the comparison of units and 13 GiB ends here.
    if (stats->total_bytes > repo.size_bytes) {
      return Result(std::unexpect, cleanup_error("repository " + repo.hf_repo +
                                                 " contains new content since the cleanup probe"));
    }
    record.folder = *canonical;
    // Both conditions are needed before the folder may go in one piece. Otherwise unselected
    // units, or content that the probe did not list, would go with it.
    record.fully_listed = all_selected && repo.root_fully_listed;
    PlanInputs in{
        parsed->hf_repo,   parsed->revision, *canonical,         *source,
        primary_st.st_dev, auth.ownership,   stats->total_bytes, stats->has_absolute_symlink};
    auto plan = build_import_plan(in, fs, go_on);
    if (!plan) {
      // A plan that cannot be built is normally an error. The exception is a repository that was
      // to go completely and whose snapshot holds nothing but empty folders.
      if (!(all_selected && repo.root_fully_listed)) {
        return Result(std::unexpect, std::move(plan.error()));
      }
      auto empty = snapshot_tree_is_empty(stdfs::path(*canonical) / "snapshots" / repo.revision);
      // The error of the plan is returned even if the look at the snapshot failed, since it is
      // what stopped the reconciliation.
      if (!empty || !*empty) return Result(std::unexpect, std::move(plan.error()));
      // An emptied residue of an earlier clean-up: its units are gone, nothing of it is removed.
      std::sort(chosen.begin(), chosen.end());
      record.absent_selected_ids = std::move(chosen);
      record.fully_listed = false;
      records.push_back(std::move(record));
      continue;
    }
    // Coverage decides between removing the folder and removing single files, so a change in
    // either direction is refused.
    if (plan->repository.root_fully_listed != repo.root_fully_listed) {
      return Result(std::unexpect, cleanup_error("repository " + repo.hf_repo +
                                                 " root coverage changed since the cleanup probe"));
    }
    // Prepares the one case in which a unit unknown to the probe is tolerated: the repository had
    // only GGUF quantisations, all of them were selected, and no weights remain. The files left
    // over may then be planned as a unit that the probe did not list.
    bool only_quantisations = true;
    for (const auto& id : repo.unit_ids) {
      for (const auto& unit : expected.units) {
        if (unit.id == id && unit.kind != ImportUnitKind::kGgufQuant) only_quantisations = false;
      }
    }
    bool weights_left = false;
    for (const auto& file : plan->files) {
      // A projector is a GGUF file by name but no model of its own, so it does not count as
      // weights.
      if (is_weights_file_name(file.relative_path) ||
          (is_gguf_file_name(file.relative_path) && !is_mmproj_file_name(file.relative_path))) {
        weights_left = true;
      }
    }
    for (const auto& unit : plan->units) {
      if (std::find(repo.unit_ids.begin(), repo.unit_ids.end(), unit.id) != repo.unit_ids.end()) {
        continue;
      }
      // Outside that case an unknown unit is content that the request did not choose, and the
      // clean-up stops.
      if (!(all_selected && only_quantisations && !weights_left)) {
        return Result(std::unexpect, cleanup_error("repository " + repo.hf_repo +
                                                   " contains a new unit since the cleanup probe"));
      }
    }
    for (const auto& id : repo.unit_ids) {
      const auto probed = std::find_if(expected.units.begin(), expected.units.end(),
                                       [&](const ProbeImportUnit& u) { return u.id == id; });
      // An id without its unit is a contradiction inside the request, hence bad_payload and not a
      // failed clean-up.
      if (probed == expected.units.end()) {
        return Result(std::unexpect, ModuleError::bad_payload(
                                         "cleanup repository references an absent expected unit"));
      }
      const auto fresh = std::find_if(plan->units.begin(), plan->units.end(),
                                      [&](const ProbeImportUnit& u) { return u.id == id; });
      // A selected unit that is gone needs no work. An unselected one that is gone means that
      // something else changed the repository.
      if (fresh == plan->units.end()) {
        if (name_selected(selected, id)) {
          record.absent_selected_ids.push_back(id);
        } else {
          return Result(std::unexpect, cleanup_error("unselected cleanup unit " + id +
                                                     " disappeared since the probe"));
        }
        continue;
      }
      // Unselected units are compared as well, so a change in what is to stay also stops the
      // clean-up.
      if (!same_unit_apart_from_modes(*probed, *fresh)) {
        return Result(std::unexpect,
                      cleanup_error("cleanup unit " + id + " changed since the probe"));
      }
      if (name_selected(selected, id)) record.present_selected_ids.push_back(id);
    }
    // The binary search in step 4 needs the present ids in order.
    std::sort(record.present_selected_ids.begin(), record.present_selected_ids.end());
    std::sort(record.absent_selected_ids.begin(), record.absent_selected_ids.end());
    // Nothing of another mount goes with the repository.
    if (!record.present_selected_ids.empty()) {
      if (auto ok = check_cleanup_tree_mounts(*canonical); !ok) {
        return Result(std::unexpect, std::move(ok.error()));
      }
    }
    record.plan = std::move(*plan);
    records.push_back(std::move(record));
  }

  // Step 4: removal, record by record. The entries are looked at below the source folder, their
  // links resolved there by the worker.
  auto source_tree = open_link_free_dir(*source);
  if (!source_tree) {
    return Result(std::unexpect, cleanup_error("cannot inspect cleanup source: " +
                                               fs_error_text(source_tree.error())));
  }
  CleanupResult result;
  for (auto& record : records) {
    // Comes before the continue below, so a repository with nothing left to delete still reports
    // its absent units.
    for (const auto& id : record.absent_selected_ids) result.already_absent_unit_ids.push_back(id);
    if (record.present_selected_ids.empty()) continue;
    // The folder goes in one piece here, so no single blob has to be checked for other users.
    if (record.fully_listed) {
      if (!record.folder) {
        return Result(std::unexpect, cleanup_error("cleanup repository " + record.hf_repo +
                                                   " disappeared after reconciliation"));
      }
      if (auto removed = remove_cleanup_tree(*record.folder); !removed) {
        return Result(std::unexpect,
                      cleanup_error("cannot remove fully listed repository " + record.hf_repo +
                                    ": " + removed.error().to_string()));
      }
    } else {
      // Present ids are recorded only along with a folder and a plan; this guards the two
      // dereferences that follow.
      if (!record.plan || !record.folder) {
        return Result(std::unexpect, cleanup_error("repository " + record.hf_repo +
                                                   " has no selected files left to remove"));
      }
      const RepositoryPlan& plan = *record.plan;
      // A file that a unit left in place still uses (a projector, a shared config) stays: the
      // units that remain must stay whole.
      std::set<std::size_t> kept;
      // For example, the selected unit uses files 0 and 2 and a remaining one files 1 and 2:
      // indexes becomes {0, 2}, kept {1, 2}, and only file 0 is removed.
      std::vector<std::size_t> indexes;
      for (std::size_t u = 0; u < plan.unit_files.size(); ++u) {
        const auto& files = plan.unit_files[u].files;
        if (std::binary_search(record.present_selected_ids.begin(),
                               record.present_selected_ids.end(), plan.unit_files[u].id)) {
          indexes.insert(indexes.end(), files.begin(), files.end());
        } else {
          // An id that is not among the present selected ones counts as remaining, a tolerated new
          // unit included.
          kept.insert(files.begin(), files.end());
        }
      }
      // unique drops only equal neighbours, so the sort comes first. A file shared by two selected
      // units would otherwise come up twice, and the second time its missing entry would be an
      // error.
      std::sort(indexes.begin(), indexes.end());
      indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
      std::erase_if(indexes, [&](std::size_t index) { return kept.contains(index); });
      const stdfs::path folder = *record.folder;
      const stdfs::path snapshot = folder / "snapshots" / record.revision;
      const stdfs::path blobs = folder / "blobs";
      for (const std::size_t index : indexes) {
        if (index >= plan.files.size()) {
          return Result(std::unexpect, cleanup_error("cleanup unit references an absent file"));
        }
        const SnapshotFile& file = plan.files[index];
        const stdfs::path entry = snapshot / file.relative_path;
        const std::string shown = cleanup_path_text(entry);
        auto entry_rel = source_tree->rel_of(entry);
        if (!entry_rel) {
          return Result(std::unexpect, cleanup_error("cannot inspect cleanup entry " + shown +
                                                     ": " + fs_error_text(entry_rel.error())));
        }
        auto st = source_tree->stat(*entry_rel);
        // The plan was made in this same run, so an entry that is gone now means that something
        // else is changing the folder. It is an error and not an already absent unit.
        if (!st || !*st) {
          return Result(std::unexpect,
                        cleanup_error("cannot inspect cleanup entry " + shown + ": " +
                                      (st ? os_error_text(ENOENT) : fs_error_text(st.error()))));
        }
        const bool is_link = S_ISLNK((**st).st_mode);
        // The target has to be found before the entry is unlinked, because the link is what leads
        // to the blob.
        auto resolved_rel =
            source_tree->resolve_inner_links(*entry_rel, fs::TreeDir::AbsoluteLinks::kBelowPath);
        if (!resolved_rel) {
          return Result(std::unexpect, cleanup_error("cannot resolve cleanup entry " + shown +
                                                     ": " + fs_error_text(resolved_rel.error())));
        }
        auto target_st = source_tree->stat(*resolved_rel);
        if (!target_st || !*target_st) {
          return Result(std::unexpect,
                        cleanup_error("cannot inspect cleanup entry target " + shown + ": " +
                                      (target_st ? os_error_text(ENOENT)
                                                 : fs_error_text(target_st.error()))));
        }
        const auto resolved =
            std::optional<std::string>((source_tree->path() / *resolved_rel).string());
        // Path, type and size must all match the plan, so a link that now points elsewhere or a
        // blob of another length is refused before the unlink. The contents are not compared.
        if (*resolved != file.path || !S_ISREG((**target_st).st_mode) ||
            static_cast<std::uint64_t>((**target_st).st_size) != file.size) {
          return Result(std::unexpect,
                        cleanup_error("cleanup entry " + shown + " changed after reconciliation"));
        }
        // The snapshot entry goes before its blob. A stop between the two leaves a blob without a
        // user, not a link that points to nothing.
        if (auto removed = unlink_entry(entry); !removed) {
          return Result(std::unexpect, cleanup_error("cannot remove cleanup entry " + shown + ": " +
                                                     os_error_text(removed.error())));
        }
        // The climb ends at the snapshot folder, which stays even when it is empty.
        if (auto ok = remove_empty_cleanup_dirs(entry.parent_path(), snapshot); !ok) {
          return Result(std::unexpect, std::move(ok.error()));
        }
        // A plain file held its own content and is done with. A link is followed up only when its
        // target lies strictly below blobs; a target anywhere else stays.
        if (!is_link || !path_text_within(*resolved, blobs.string()) || *resolved == blobs) {
          continue;
        }
        // Asked after the entry is gone, so that it does not count itself. All snapshots are
        // searched, because another revision, or another name in this one, may use the same blob.
        auto referenced = snapshot_tree_references(folder / "snapshots", *resolved, 0);
        if (!referenced) return Result(std::unexpect, std::move(referenced.error()));
        if (*referenced) continue;
        const stdfs::path target(*resolved);
        if (auto removed = unlink_entry(target); !removed) {
          // A blob that is already gone is the wanted end, unlike a missing snapshot entry.
          if (removed.error() == ENOENT) continue;
          return Result(std::unexpect, cleanup_error("cannot remove unreferenced cleanup blob " +
                                                     cleanup_path_text(target) + ": " +
                                                     os_error_text(removed.error())));
        }
        if (auto ok = remove_empty_cleanup_dirs(target.parent_path(), blobs); !ok) {
          return Result(std::unexpect, std::move(ok.error()));
        }
      }
    }
    // Reached only after the removals of this record succeeded, so an id listed as deleted has
    // lost its files, apart from those shared with units that stay.
    for (const auto& id : record.present_selected_ids) result.deleted_unit_ids.push_back(id);
  }
  return result;
}

}  // namespace zorv::model_import
