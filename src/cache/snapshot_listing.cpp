#include "cache/snapshot_listing.h"

#include <dirent.h>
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

// `inner` is `outer` or lies below it, compared component by component.
bool snapshot_path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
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

WeightsResult<std::vector<std::string>> read_snapshot_dir_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(snapshot_io("read model snapshot", snapshot_errno()));
  std::vector<std::string> names;
  errno = 0;
  while (auto* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    return std::unexpected(snapshot_io("read model snapshot", {err, std::system_category()}));
  }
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

WeightsResult<void> walk_model_snapshot(const std::filesystem::path& dir,
                                        const std::filesystem::path& base,
                                        const std::filesystem::path& root, unsigned depth,
                                        std::vector<SnapshotFileEntry>& out) {
  if (depth > kSnapshotMaxDepth) {
    return std::unexpected(WeightsError::unusable("model snapshot exceeds the maximum depth of " +
                                                  std::to_string(kSnapshotMaxDepth)));
  }
  auto names = read_snapshot_dir_names(dir);
  if (!names) return std::unexpected(names.error());
  const std::string prefix = base.native() + (base.native().ends_with('/') ? "" : "/");
  for (const auto& name : *names) {
    const auto entry = dir / name;
    if (!entry.native().starts_with(prefix)) {
      return std::unexpected(WeightsError::unusable("model snapshot entry escaped its root"));
    }
    const std::string rel = entry.native().substr(prefix.size());
    if (!text::is_valid_utf8(rel)) {
      return std::unexpected(WeightsError::unusable("model snapshot path is not valid UTF-8"));
    }
    if (auto ok = validate_canonical_relative_path(rel, "model snapshot file path"); !ok) {
      return std::unexpected(WeightsError::invalid_input(ok.error()));
    }
    if (entry_is_internal(rel)) continue;
    struct ::stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      return std::unexpected(snapshot_io("inspect model snapshot entry", snapshot_errno()));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto sub = walk_model_snapshot(entry, base, root, depth + 1, out); !sub) return sub;
      continue;
    }
    std::error_code ec;
    auto resolved = std::filesystem::canonical(entry, ec);
    if (ec) return std::unexpected(snapshot_io("resolve model snapshot file " + rel, ec));
    if (!snapshot_path_within(resolved, root)) {
      return std::unexpected(
          WeightsError::unusable("model snapshot file \"" + rel + "\" resolves outside its repository"));
    }
    if (::stat(resolved.c_str(), &st) != 0) {
      return std::unexpected(snapshot_io("inspect model snapshot file " + rel, snapshot_errno()));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          WeightsError::unusable("unsupported non-file model snapshot entry \"" + rel + "\""));
    }
    if (out.size() >= kSnapshotMaxFiles) {
      return std::unexpected(WeightsError::unusable("model snapshot exceeds the limit of " +
                                                    std::to_string(kSnapshotMaxFiles) + " files"));
    }
    out.push_back({rel, std::move(resolved), static_cast<std::uint64_t>(st.st_size)});
  }
  return {};
}

WeightsResult<std::vector<SnapshotFileEntry>> resolve_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir) {
  std::error_code ec;
  const auto repo = std::filesystem::canonical(repo_dir, ec);
  if (ec) return std::unexpected(snapshot_io("resolve model repository", ec));
  const auto snapshot = std::filesystem::canonical(snapshot_dir, ec);
  if (ec) return std::unexpected(snapshot_io("resolve model snapshot", ec));
  if (!snapshot_path_within(snapshot, repo)) {
    return std::unexpected(WeightsError::unusable("model snapshot resolves outside its repository"));
  }
  std::vector<SnapshotFileEntry> out;
  if (auto ok = walk_model_snapshot(snapshot, snapshot, repo, 0, out); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

WeightsResult<ModelSnapshotListing> list_model_snapshot(const std::filesystem::path& repo_dir,
                                                        const std::filesystem::path& snapshot_dir,
                                                        const std::string& node_id) {
  if (auto proven = listing_from_marker(repo_dir, snapshot_dir)) return std::move(*proven);

  auto entries = resolve_model_snapshot(repo_dir, snapshot_dir);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) {
    return std::unexpected(WeightsError::unusable("model snapshot contains no transferable files"));
  }
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    if (e.size > kManifestSizeLimit - total) {
      return std::unexpected(WeightsError::unusable("model snapshot size exceeds the protocol limit"));
    }
    total += e.size;
  }

  const HashProgress quiet = [](std::uint64_t) -> WeightsResult<void> { return {}; };
  WeightsManifest manifest;
  manifest.files.reserve(entries->size());
  for (const auto& e : *entries) {
    struct ::stat before {};
    if (::stat(e.resolved.c_str(), &before) != 0) {
      return std::unexpected(snapshot_io("inspect model file " + e.path + " before hashing", snapshot_errno()));
    }
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != e.size) {
      return std::unexpected(WeightsError::unusable("model file \"" + e.path + "\" changed before hashing"));
    }
    auto digest = hash_file_with_progress(e.resolved, quiet);
    if (!digest) return std::unexpected(digest.error());
    struct ::stat after {};
    if (::stat(e.resolved.c_str(), &after) != 0) {
      return std::unexpected(snapshot_io("inspect model file " + e.path + " after hashing", snapshot_errno()));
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
