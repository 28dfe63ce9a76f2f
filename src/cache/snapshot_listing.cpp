#include "cache/snapshot_listing.h"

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

bool entry_is_internal(std::string_view rel) {
  std::size_t start = 0;
  while (true) {
    const auto end = rel.find('/', start);
    if (rel.substr(start, end - start).starts_with(kInternalComponentPrefix)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The names of the folder `rel` of the repository, bytewise ascending.
WeightsResult<std::vector<std::string>> read_snapshot_dir_names(const fs::TreeDir& repo,
                                                                const std::string& rel) {
  auto entries = repo.list(rel);
  if (!entries) return std::unexpected(snapshot_io("read model snapshot", entries.error().code));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());  // bytewise: std::string compares as unsigned chars
  return names;
}

bool same_mtime(const struct ::stat& a, const struct ::stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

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
  if (!entries || entries->size() != marker->manifest.files.size()) return std::nullopt;
  auto ordered = ordered_by_path(std::move(*entries));
  auto files = marker->manifest.files;
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ordered[i].path != files[i].path || ordered[i].size != files[i].size) return std::nullopt;
  }
  return ModelSnapshotListing{std::move(ordered), std::move(marker->manifest)};
}

}  // namespace

WeightsResult<void> walk_model_snapshot(const fs::TreeDir& repo, const std::string& dir_rel,
                                        const std::string& prefix, unsigned depth,
                                        std::vector<SnapshotFileEntry>& out) {
  if (depth > kSnapshotMaxDepth) {
    return std::unexpected(WeightsError::unusable("model snapshot exceeds the maximum depth of " +
                                                  std::to_string(kSnapshotMaxDepth)));
  }
  auto names = read_snapshot_dir_names(repo, dir_rel);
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
    if (entry_is_internal(rel)) continue;
    auto st = repo.stat(entry);
    if (!st || !*st) {
      const auto code =
          st ? std::make_error_code(std::errc::no_such_file_or_directory) : st.error().code;
      return std::unexpected(snapshot_io("inspect model snapshot entry", code));
    }
    if (S_ISDIR((*st)->st_mode)) {
      if (auto sub = walk_model_snapshot(repo, entry, rel, depth + 1, out); !sub) return sub;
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
    if (!S_ISREG(resolved->st.st_mode)) {
      return std::unexpected(
          WeightsError::unusable("unsupported non-file model snapshot entry \"" + rel + "\""));
    }
    if (out.size() >= kSnapshotMaxFiles) {
      return std::unexpected(WeightsError::unusable("model snapshot exceeds the limit of " +
                                                    std::to_string(kSnapshotMaxFiles) + " files"));
    }
    out.push_back(
        {rel, repo.path() / resolved->rel, static_cast<std::uint64_t>(resolved->st.st_size)});
  }
  return {};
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
    if (e.size > kManifestSizeLimit - total) {
      return std::unexpected(
          WeightsError::unusable("model snapshot size exceeds the protocol limit"));
    }
    total += e.size;
  }

  const HashProgress quiet = [](std::uint64_t) -> WeightsResult<void> { return {}; };
  WeightsManifest manifest;
  manifest.files.reserve(entries->size());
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
    if (after.st_size != before.st_size || !same_mtime(after, before)) {
      return std::unexpected(
          WeightsError::unusable("model file \"" + e.path + "\" changed while it was hashed"));
    }
    manifest.files.push_back({e.path, std::move(*digest), e.size});
  }
  manifest.version = 1;
  manifest.total_size = total;
  manifest.root_sha256 = compute_weights_root_hash(manifest.files);
  write_weights_marker_or_warn(repo_dir, snapshot_dir, manifest, node_id);
  return ModelSnapshotListing{std::move(*entries), std::move(manifest)};
}

boost::asio::awaitable<WeightsResult<ModelSnapshotListing>> build_model_snapshot_listing(
    std::filesystem::path repo_dir, std::filesystem::path snapshot_dir, std::string node_id) {
  auto job = async::blocking(
      [repo_dir = std::move(repo_dir), snapshot_dir = std::move(snapshot_dir),
       node_id = std::move(node_id)]() -> WeightsResult<ModelSnapshotListing> {
        return list_model_snapshot(repo_dir, snapshot_dir, node_id);
      },
      [](std::string what) -> WeightsResult<ModelSnapshotListing> {
        return std::unexpected(WeightsError::task_failure(std::move(what)));
      });
  co_return co_await std::move(job);
}

}  // namespace zorv::cache
