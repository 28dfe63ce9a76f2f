/*
 * Turns a model snapshot folder into a list of files and a manifest of their SHA-256 digests. A
 * listing first tries the verification marker in the repository folder; if that no longer matches,
 * it opens the repository, walks the snapshot beneath that handle, hashes each file found and
 * writes a new marker. The walk carries one folder budget and one output list through its
 * recursion, so the limits hold for the whole tree and not per folder. Failures come back as
 * WeightsError and end the listing, so a partial one is not returned.
 */
#include "cache/snapshot_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "common/text/text.h"

namespace zorv::cache {

namespace {

std::error_code snapshot_errno() { return {errno, std::system_category()}; }

WeightsError snapshot_io(std::string label, std::error_code ec) {
  return WeightsError::io(std::move(label), ec);
}

// True when any component of the path starts with the internal prefix, not just the last. For
// "a/b" the loop tests "a" (start 0, end 1), then "b" (start 2, end npos); substr clips the
// oversized count to the rest of the string.
bool entry_is_internal(std::string_view rel) {
  std::size_t start = 0;
  while (true) {
    const auto end = rel.find('/', start);
    if (rel.substr(start, end - start).starts_with(kInternalComponentPrefix)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// What one walk may still take in: file entries (the listing's own limit) and folders (each one
// walked costs an open and a read, so their number is bounded as well).
struct SnapshotBudget {
  // Passed by reference through the recursion, so it counts folders over the whole walk. Files
  // need no counter here, since the size of the output list serves as one.
  std::size_t folders = kSnapshotMaxFolders;
};

WeightsError too_many_files() {
  return WeightsError::unusable("model snapshot exceeds the limit of " +
                                std::to_string(kSnapshotMaxFiles) + " files");
}

WeightsError too_many_folders() {
  return WeightsError::unusable("model snapshot exceeds the limit of " +
                                std::to_string(kSnapshotMaxFolders) + " folders");
}

// Whether a name read from the open folder `dir_fd` is a folder (readdir's type, or an lstat on
// file systems that do not give one). Nothing is followed.
std::expected<bool, std::error_code> names_folder(int dir_fd, const fs::DirReader::Name& name) {
  // A link is reported as DT_LNK and so is no folder here, even if it points to one; it takes a
  // file slot.
  if (name.type != DT_UNKNOWN) return name.type == DT_DIR;
  struct ::stat st {};
  if (::fstatat(dir_fd, std::string(name.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;  // removed since: the walk's own stat reports it
    return std::unexpected(snapshot_errno());
  }
  return S_ISDIR(st.st_mode);
}

// Reads the open folder once, keeping the names in `names` when it is given. Every entry that is
// neither a folder nor internal becomes a listed file or fails the listing, so more of them than
// `file_slots` fail it now, before anything is kept or inspected; folders take from the budget.
WeightsResult<void> scan_snapshot_dir(int dir_fd, std::size_t file_slots, std::size_t folder_slots,
                                      std::vector<std::string>* names) {
  auto reader = fs::DirReader::open(dir_fd);
  if (!reader) return std::unexpected(snapshot_io("read model snapshot", reader.error()));
  std::size_t files = 0;
  std::size_t folders = 0;
  while (true) {
    auto name = reader->next_name();
    if (!name) return std::unexpected(snapshot_io("read model snapshot", name.error()));
    if (!*name) return {};
    const auto& n = **name;
    if (!n.name.starts_with(kInternalComponentPrefix)) {
      auto folder = names_folder(reader->fd(), n);
      if (!folder) return std::unexpected(snapshot_io("read model snapshot", folder.error()));
      // Only the counter of the entry's own kind is raised, and it is raised before the
      // comparison: with 2 file slots the second file passes (2 > 2 is false) and the third fails.
      // With no slots left the first one fails.
      if (*folder ? ++folders > folder_slots : ++files > file_slots) {
        return std::unexpected(*folder ? too_many_folders() : too_many_files());
      }
    }
    // Internal names are kept too although they were not counted; the walk drops them later.
    if (names != nullptr) names->emplace_back(n.name);
  }
}

// The names of the folder `rel` of the repository, bytewise ascending. A folder wider than the
// budget is refused after one pass that keeps no name; only a folder within it is read again and
// held.
WeightsResult<std::vector<std::string>> read_snapshot_dir_names(const fs::TreeDir& repo,
                                                                const std::string& rel,
                                                                std::size_t file_slots,
                                                                SnapshotBudget& budget) {
  auto dir = repo.open_dir(rel);
  if (!dir) return std::unexpected(snapshot_io("read model snapshot", dir.error().code));
  if (auto ok = scan_snapshot_dir(dir->fd(), file_slots, budget.folders, nullptr); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<std::string> names;
  // The limits are applied again because the folder may have grown since the first pass.
  if (auto ok = scan_snapshot_dir(dir->fd(), file_slots, budget.folders, &names); !ok) {
    return std::unexpected(ok.error());
  }
  std::sort(names.begin(), names.end());  // bytewise: std::string compares as unsigned chars
  return names;
}

// Orders by whole path, which differs from the order of the walk. The walk sorts names within each
// folder and so gives "a/b" before "a.txt"; compared as whole paths "a.txt" comes first, because
// '.' (0x2E) sorts below '/' (0x2F).
std::vector<SnapshotFileEntry> ordered_by_path(std::vector<SnapshotFileEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return entries;
}

// The listing the marker still proves, if any; any failure here only means hashing.
std::optional<ModelSnapshotListing> listing_from_marker(const std::filesystem::path& repo_dir,
                                                        const std::filesystem::path& snapshot_dir) {
  auto marker = read_verification_marker(repo_dir);
  if (!marker || !match_verification_marker(*marker, marker->manifest, snapshot_dir)) {
    return std::nullopt;
  }
  auto entries = resolve_model_snapshot(repo_dir, snapshot_dir);
  // The equal count is what lets the loop below index both lists with one variable, and it catches
  // files added or removed since the marker was written.
  if (!entries || entries->size() != marker->manifest.files.size()) return std::nullopt;
  auto ordered = ordered_by_path(std::move(*entries));
  auto files = marker->manifest.files;
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  // Only paths and sizes are compared. The digests are taken over from the marker without reading
  // any file, on the strength of the match made above.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ordered[i].path != files[i].path || ordered[i].size != files[i].size) return std::nullopt;
  }
  // The sorted copy served the comparison alone; the manifest goes out with its files in their
  // stored order.
  return ModelSnapshotListing{std::move(ordered), std::move(marker->manifest)};
}

}  // namespace

namespace {

// Two paths run in parallel: dir_rel is relative to the repository and used for access, prefix is
// relative to the snapshot and used for reporting. With dir_rel "snapshots/r1/sub", prefix "sub"
// and name "a.bin", the entry looked up is "snapshots/r1/sub/a.bin" and the path listed is
// "sub/a.bin". On failure, out may already hold entries.
WeightsResult<void> walk_snapshot_dir(const fs::TreeDir& repo, const std::string& dir_rel,
                                      const std::string& prefix, unsigned depth,
                                      std::vector<SnapshotFileEntry>& out, SnapshotBudget& budget) {
  // The walk starts at depth 0, so a folder exactly kSnapshotMaxDepth levels down is still read
  // and the next level fails. This also bounds the recursion.
  if (depth > kSnapshotMaxDepth) {
    return std::unexpected(WeightsError::unusable("model snapshot exceeds the maximum depth of " +
                                                  std::to_string(kSnapshotMaxDepth)));
  }
  // The min keeps the unsigned subtraction from wrapping when the caller's list is already over
  // the limit. With a limit of 10, a list of 4 leaves 6 slots and a list of 12 leaves 0.
  const std::size_t file_slots = kSnapshotMaxFiles - std::min(out.size(), kSnapshotMaxFiles);
  auto names = read_snapshot_dir_names(repo, dir_rel, file_slots, budget);
  if (!names) return std::unexpected(names.error());
  // The worker follows the snapshot's links itself, and only while they stay in the repository;
  // one resolver for the folder, so its links into the same blobs folder cost a stat each.
  fs::LinkResolver links(repo, fs::TreeDir::AbsoluteLinks::kBelowPath);
  for (const auto& name : *names) {
    const std::string rel = join_tree_rel(prefix, name);
    const std::string entry = join_tree_rel(dir_rel, name);
    if (!text::is_valid_utf8(rel)) {
      return std::unexpected(WeightsError::unusable("model snapshot path is not valid UTF-8"));
    }
    if (auto ok = validate_canonical_relative_path(rel, "model snapshot file path"); !ok) {
      return std::unexpected(WeightsError::invalid_input(ok.error()));
    }
    // This comes after the path checks, so an internal name that is not valid UTF-8 still fails
    // the listing.
    if (entry_is_internal(rel)) continue;
    auto st = repo.stat(entry);
    // The name was read from the folder a moment ago, so an entry now missing was removed during
    // the walk. It fails the listing instead of being left out silently.
    if (!st || !*st) {
      const auto code =
          st ? std::make_error_code(std::errc::no_such_file_or_directory) : st.error().code;
      return std::unexpected(snapshot_io("inspect model snapshot entry", code));
    }
    if (S_ISDIR((*st)->st_mode)) {
      // The scan compared only one folder's own children with the budget; their subfolders draw on
      // it as well. With 3 left, a folder of 3 children passes the scan, but if the first child
      // holds one subfolder, that takes the second unit and the third child fails here.
      if (budget.folders == 0) return std::unexpected(too_many_folders());
      --budget.folders;
      if (auto sub = walk_snapshot_dir(repo, entry, rel, depth + 1, out, budget); !sub) return sub;
      continue;
    }
    auto resolved = links.resolve(entry);
    if (!resolved) {
      if (resolved.error().code == fs::TreeErrc::kOutsideTree) {
        return std::unexpected(WeightsError::unusable("model snapshot file \"" + rel +
                                                      "\" resolves outside its repository"));
      }
      return std::unexpected(
          snapshot_io("resolve model snapshot file " + rel, resolved.error().code));
    }
    // Judged after links are resolved: a target that is a folder, socket or FIFO fails the listing
    // and is not skipped.
    if (!S_ISREG(resolved->st.st_mode)) {
      return std::unexpected(
          WeightsError::unusable("unsupported non-file model snapshot entry \"" + rel + "\""));
    }
    // The slots were worked out before this loop, and subfolders walked since then may have filled
    // the list, so the limit is tested again for each file.
    if (out.size() >= kSnapshotMaxFiles) return std::unexpected(too_many_files());
    // The path keeps the name in the snapshot, while the second field is where its links lead. Two
    // names for the same blob give two entries, each with the full size.
    out.push_back(
        {rel, repo.path() / resolved->rel, static_cast<std::uint64_t>(resolved->st.st_size)});
  }
  return {};
}

}  // namespace

// Each call starts with a full folder budget, but entries already in out count towards the file
// limit.
WeightsResult<void> walk_model_snapshot(const fs::TreeDir& repo, const std::string& dir_rel,
                                        const std::string& prefix, unsigned depth,
                                        std::vector<SnapshotFileEntry>& out) {
  SnapshotBudget budget;
  return walk_snapshot_dir(repo, dir_rel, prefix, depth, out, budget);
}

namespace {

// The repository folder opened without links and the snapshot folder resolved beneath it.
struct OpenedSnapshot {
  fs::TreeDir repo;
  std::string snapshot_rel;
};

WeightsResult<OpenedSnapshot> open_model_snapshot(const std::filesystem::path& repo_dir,
                                                  const std::filesystem::path& snapshot_dir) {
  auto place = open_cache_place(repo_dir);
  if (!place) return std::unexpected(snapshot_io("resolve model repository", place.error().code));
  auto repo = place->base.open_dir(place->rel);
  if (!repo) return std::unexpected(snapshot_io("resolve model repository", repo.error().code));
  // Gives the snapshot's path relative to the repository handle, on which all later access is
  // based; a path without one is refused.
  auto rel = repo->rel_of(snapshot_dir);
  if (!rel) {
    return std::unexpected(
        WeightsError::unusable("model snapshot resolves outside its repository"));
  }
  auto resolved = repo->resolve_inner_links(*rel, fs::TreeDir::AbsoluteLinks::kBelowPath);
  if (!resolved) {
    if (resolved.error().code == fs::TreeErrc::kOutsideTree) {
      return std::unexpected(
          WeightsError::unusable("model snapshot resolves outside its repository"));
    }
    return std::unexpected(snapshot_io("resolve model snapshot", resolved.error().code));
  }
  // The handle moves into the result because the walk and the later opening of files for hashing
  // both go through it.
  return OpenedSnapshot{std::move(*repo), std::move(*resolved)};
}

WeightsResult<std::vector<SnapshotFileEntry>> walk_opened_snapshot(const OpenedSnapshot& opened) {
  std::vector<SnapshotFileEntry> out;
  if (auto ok = walk_model_snapshot(opened.repo, opened.snapshot_rel, "", 0, out); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace

// Opens and walks without hashing. An empty snapshot gives an empty list here, whereas
// list_model_snapshot refuses it.
WeightsResult<std::vector<SnapshotFileEntry>> resolve_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir) {
  auto opened = open_model_snapshot(repo_dir, snapshot_dir);
  if (!opened) return std::unexpected(opened.error());
  return walk_opened_snapshot(*opened);
}

WeightsResult<ModelSnapshotListing> list_model_snapshot(const std::filesystem::path& repo_dir,
                                                        const std::filesystem::path& snapshot_dir,
                                                        const std::string& node_id) {
  if (auto proven = listing_from_marker(repo_dir, snapshot_dir)) return std::move(*proven);

  auto opened = open_model_snapshot(repo_dir, snapshot_dir);
  if (!opened) return std::unexpected(opened.error());
  auto entries = walk_opened_snapshot(*opened);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) {
    return std::unexpected(WeightsError::unusable("model snapshot contains no transferable files"));
  }
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    // Comparing with the room left avoids an overflowing sum: with a limit of 100 and a total of
    // 90, a size of 20 fails because 20 > 10. The total never passes the limit, so the subtraction
    // cannot wrap. Running before the hash loop, this refuses an oversized snapshot before its
    // files are read.
    if (e.size > kManifestSizeLimit - total) {
      return std::unexpected(
          WeightsError::unusable("model snapshot size exceeds the protocol limit"));
    }
    total += e.size;
  }

  const HashProgress quiet = [](std::uint64_t) -> WeightsResult<void> { return {}; };
  WeightsManifest manifest;
  manifest.files.reserve(entries->size());
  // Filled in step with manifest.files, so the same index means the same file in both when the
  // marker is written.
  std::vector<FileIdentity> hashed;
  for (const auto& e : *entries) {
    // Opened once beneath the repository (never blocking: a FIFO is refused before any I/O
    // open); both checks and the hash see the same file.
    auto rel = opened->repo.rel_of(e.resolved);
    if (!rel) return std::unexpected(snapshot_io("open model file " + e.path, rel.error().code));
    auto fd = opened->repo.open_file(*rel, O_RDONLY);
    if (!fd) {
      if (fd.error().code == fs::TreeErrc::kNotRegularFile) {
        return std::unexpected(
            WeightsError::unusable("model file \"" + e.path + "\" changed before hashing"));
      }
      return std::unexpected(snapshot_io("open model file " + e.path, fd.error().code));
    }
    struct ::stat before {};
    if (::fstat(fd->get(), &before) != 0) {
      return std::unexpected(
          snapshot_io("inspect model file " + e.path + " before hashing", snapshot_errno()));
    }
    // The size must still be the one the walk saw, because the total and the manifest entry are
    // built from that value.
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != e.size) {
      return std::unexpected(
          WeightsError::unusable("model file \"" + e.path + "\" changed before hashing"));
    }
    auto digest = hash_open_file_with_progress(fd->get(), e.resolved.string(), quiet);
    if (!digest) return std::unexpected(digest.error());
    struct ::stat after {};
    if (::fstat(fd->get(), &after) != 0) {
      return std::unexpected(
          snapshot_io("inspect model file " + e.path + " after hashing", snapshot_errno()));
    }
    // Both identities come from the same descriptor, taken on either side of the hash, so a
    // difference means the digest may cover a mix of old and new content.
    if (file_identity_of(after) != file_identity_of(before)) {
      return std::unexpected(
          WeightsError::unusable("model file \"" + e.path + "\" changed while it was hashed"));
    }
    manifest.files.push_back({e.path, std::move(*digest), e.size});
    hashed.push_back(file_identity_of(before));
  }
  manifest.version = 1;
  manifest.total_size = total;
  // Needs the complete file list, so it follows the loop.
  manifest.root_sha256 = compute_weights_root_hash(manifest.files);
  // Nothing is returned to check, so the listing is handed out whether or not the marker was
  // stored. It must run before the manifest is moved into the result.
  write_weights_marker_or_warn(repo_dir, snapshot_dir, manifest, node_id, hashed);
  return ModelSnapshotListing{std::move(*entries), std::move(manifest)};
}

// Runs the blocking listing through async::blocking. The arguments are taken by value and moved
// into the job, so it does not depend on the caller's strings and paths.
boost::asio::awaitable<WeightsResult<ModelSnapshotListing>> build_model_snapshot_listing(
    std::filesystem::path repo_dir, std::filesystem::path snapshot_dir, std::string node_id) {
  auto job = async::blocking(
      [repo_dir = std::move(repo_dir), snapshot_dir = std::move(snapshot_dir),
       node_id = std::move(node_id)]() -> WeightsResult<ModelSnapshotListing> {
        return list_model_snapshot(repo_dir, snapshot_dir, node_id);
      },
      [](std::string what) -> WeightsResult<ModelSnapshotListing> {
        // Wraps a failure of the task itself in the same result type, so the awaiting caller
        // handles it like a failed listing.
        return std::unexpected(WeightsError::task_failure(std::move(what)));
      });
  co_return co_await std::move(job);
}

}  // namespace zorv::cache
