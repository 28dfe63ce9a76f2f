#include "cache/local_origin.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "cache/hub_layout.h"
#include "cache/weights_verify.h"
#include "common/fs/tree_dir.h"

namespace zorv::cache {

namespace {

// Deep enough for any real snapshot; a deeper tree is one that links into itself some other way.
constexpr unsigned kPathSnapshotMaxDepth = 64;

boost::json::value private_figure_json(const std::optional<std::int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

// The files of a snapshot, walked beneath its repository folder's descriptor: a link is resolved
// by the worker and followed only while it stays inside the repository (the snapshot's links into
// ../../blobs); anything but a folder or a regular file (a FIFO among them) is left out unopened.
struct PathSnapshotWalk {
  const fs::TreeDir& repo;
  OriginSnapshot& out;
  fs::LinkResolver links;
  std::set<std::pair<dev_t, ino_t>> visited;  // directories already walked

  // `dir` is where the folder lies in the repository, `shown` its path below the snapshot.
  std::expected<void, std::string> walk(const std::string& dir, const std::string& shown,
                                        const struct ::stat& dir_st, unsigned depth) {
    // A directory reached again (a link cycle, or a second link to one tree) is not walked again.
    if (!visited.insert({dir_st.st_dev, dir_st.st_ino}).second) return {};
    if (depth > kPathSnapshotMaxDepth) return {};
    auto entries = repo.list(dir);
    if (!entries) return std::unexpected("list origin snapshot: " + entries.error().message);
    for (const auto& e : *entries) {
      std::string at = join_tree_rel(dir, e.name);
      std::string rel = join_tree_rel(shown, e.name);
      struct ::stat st = e.st;
      if (S_ISLNK(st.st_mode)) {
        auto resolved = links.resolve(at);
        if (!resolved) continue;  // dangling, or leading out of the repository
        at = std::move(resolved->rel);
        st = resolved->st;
      }
      if (S_ISDIR(st.st_mode)) {
        if (auto sub = walk(at, rel, st, depth + 1); !sub) return sub;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      out.files.emplace_back(std::move(rel), size);
      out.total_bytes += size;
    }
    return {};
  }
};

}  // namespace

boost::json::value private_metadata_json(const PrivateModelMetadata& metadata) {
  boost::json::object architecture;
  architecture["numAttentionHeads"] =
      private_figure_json(metadata.architecture.num_attention_heads);
  architecture["numKeyValueHeads"] = private_figure_json(metadata.architecture.num_key_value_heads);
  architecture["maxPositionEmbeddings"] =
      private_figure_json(metadata.architecture.max_position_embeddings);
  architecture["hiddenSize"] = private_figure_json(metadata.architecture.hidden_size);
  architecture["numHiddenLayers"] = private_figure_json(metadata.architecture.num_hidden_layers);
  boost::json::object o;
  o["version"] = metadata.version;
  o["handle"] = metadata.handle;
  o["manifest"] = write_weights_manifest_json(metadata.manifest);
  o["architecture"] = std::move(architecture);
  return o;
}

std::optional<boost::json::value> load_repo_private_metadata(const std::filesystem::path& repo_dir,
                                                             std::string_view repo_id,
                                                             std::string_view revision) {
  auto metadata = read_private_model_metadata(repo_dir, repo_id, revision);
  if (!metadata) return std::nullopt;
  return private_metadata_json(*metadata);
}

std::vector<OriginRepoSummary> list_path_origin_repos(const std::filesystem::path& host_path,
                                                      std::size_t maximum) {
  std::vector<OriginRepoSummary> out;
  const auto hub = host_path / "hub";
  auto names = list_hub_repo_dirs(hub);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (out.size() >= maximum) break;
    const auto repo_dir = hub / name;
    if (!is_repo_dir_complete(repo_dir)) continue;
    auto repo_id = hub_folder_to_repo_id(name);
    if (!repo_id) continue;
    auto revision = read_repo_ref(repo_dir);
    OriginRepoSummary summary;
    if (repo_id->starts_with("zorv/")) {
      if (!revision) continue;
      summary.private_metadata = load_repo_private_metadata(repo_dir, *repo_id, *revision);
      if (!summary.private_metadata) continue;
    }
    summary.repo_id = std::move(*repo_id);
    summary.revision = revision.value_or("");
    summary.size_bytes = sum_dir_tree_size(repo_dir, 0);
    out.push_back(std::move(summary));
  }
  return out;
}

std::expected<std::optional<OriginSnapshot>, std::string> list_path_origin_snapshot(
    const std::filesystem::path& host_path, std::string_view repo_id) {
  const auto repo_dir = build_hf_repo_dir(host_path, repo_id);
  // Walked from the origin's folder: a linked hub or repository folder holds nothing.
  auto place = open_repo_place(repo_dir);
  if (!place || !place->rel.empty()) return std::optional<OriginSnapshot>{};
  const fs::TreeDir& repo = place->repo;
  if (!is_repo_dir_complete(repo, "")) return std::optional<OriginSnapshot>{};
  auto revision = read_repo_ref(repo, "");
  if (!revision) return std::optional<OriginSnapshot>{};
  OriginSnapshot snapshot;
  snapshot.revision = *revision;
  const std::string snapshot_rel = "snapshots/" + *revision;
  auto top = repo.stat(snapshot_rel);
  if (!top || !*top || !S_ISDIR((*top)->st_mode)) return std::optional<OriginSnapshot>{};
  PathSnapshotWalk walk{
      repo, snapshot, fs::LinkResolver(repo, fs::TreeDir::AbsoluteLinks::kBelowPath), {}};
  if (auto walked = walk.walk(snapshot_rel, "", **top, 0); !walked) {
    return std::unexpected(walked.error());
  }
  return std::optional<OriginSnapshot>{std::move(snapshot)};
}

}  // namespace zorv::cache
