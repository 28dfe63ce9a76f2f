#include "cache/local_origin.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "cache/hub_layout.h"
#include "cache/weights_verify.h"

namespace zorv::cache {

namespace {

// Deep enough for any real snapshot; a deeper tree is one that links into itself some other way.
constexpr unsigned kPathSnapshotMaxDepth = 64;

boost::json::value private_figure_json(const std::optional<std::int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

struct PathSnapshotWalk {
  const std::filesystem::path& root;
  OriginSnapshot& out;
  std::set<std::pair<dev_t, ino_t>> visited;  // directories already walked

  std::expected<void, std::string> walk(const std::filesystem::path& dir, unsigned depth) {
    struct stat dir_st{};
    if (::stat(dir.c_str(), &dir_st) == 0) {
      // A directory reached again (a link cycle, or a second link to one tree) is not walked again.
      if (!visited.insert({dir_st.st_dev, dir_st.st_ino}).second) return {};
    }
    if (depth > kPathSnapshotMaxDepth) return {};
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected("list origin snapshot: " + ec.message());
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) return std::unexpected("list origin snapshot: " + ec.message());
      const auto& path = it->path();
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) continue;  // dangling link and the like
      if (S_ISDIR(st.st_mode)) {
        if (auto sub = walk(path, depth + 1); !sub) return sub;
        continue;
      }
      std::string rel = path.lexically_relative(root).generic_string();
      std::replace(rel.begin(), rel.end(), '\\', '/');
      const auto size = static_cast<std::uint64_t>(st.st_size);
      out.files.emplace_back(std::move(rel), size);
      out.total_bytes += size;
    }
    if (ec) return std::unexpected("list origin snapshot: " + ec.message());
    return {};
  }
};

}  // namespace

boost::json::value private_metadata_json(const PrivateModelMetadata& metadata) {
  boost::json::object architecture;
  architecture["numAttentionHeads"] = private_figure_json(metadata.architecture.num_attention_heads);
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
  if (!is_repo_dir_complete(repo_dir)) return std::optional<OriginSnapshot>{};
  auto revision = read_repo_ref(repo_dir);
  if (!revision) return std::optional<OriginSnapshot>{};
  OriginSnapshot snapshot;
  snapshot.revision = *revision;
  const auto snapshot_dir = repo_dir / "snapshots" / *revision;
  PathSnapshotWalk walk{snapshot_dir, snapshot, {}};
  if (auto walked = walk.walk(snapshot_dir, 0); !walked) return std::unexpected(walked.error());
  return std::optional<OriginSnapshot>{std::move(snapshot)};
}

}  // namespace zorv::cache
