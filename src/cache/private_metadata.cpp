#include "cache/private_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "cache/hub_layout.h"
#include "common/fs/fs.h"
#include "common/json/json.h"

namespace zorv::cache {

namespace {

constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;
constexpr std::size_t kPrivateMaxFiles = 100000;

bool is_private_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(slug.front()) || !alnum(slug.back())) return false;
  for (char c : slug) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return slug.find("--") == std::string_view::npos && slug.find("..") == std::string_view::npos;
}

bool architecture_in_range(const std::optional<std::int64_t>& v) {
  return !v || (*v >= 1 && *v <= 2147483647);
}

bool has_internal_component(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    if (path.substr(start, end - start).starts_with(kInternalComponentPrefix)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string write_private_model_metadata(const PrivateModelMetadata& metadata) {
  return json::to_pretty(json::to_value(metadata));
}

bool validate_private_metadata(const PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view revision) {
  if (metadata.version != 1 || metadata.handle != repo_id) return false;
  if (!repo_id.starts_with("zorv/") || !is_private_slug(repo_id.substr(5))) return false;
  const WeightsManifest& m = metadata.manifest;
  if (m.version != 1 || m.files.empty() || m.files.size() > kPrivateMaxFiles) return false;
  if (m.root_sha256 != revision || !is_sha256_hex(revision)) return false;
  if (!check_weights_manifest_consistency(m) || m.total_size >= kTwoPow53) return false;
  const auto& a = metadata.architecture;
  if (!architecture_in_range(a.num_attention_heads) ||
      !architecture_in_range(a.num_key_value_heads) ||
      !architecture_in_range(a.max_position_embeddings) || !architecture_in_range(a.hidden_size) ||
      !architecture_in_range(a.num_hidden_layers)) {
    return false;
  }
  std::set<std::string_view> seen;
  for (const auto& f : m.files) {
    if (!validate_canonical_relative_path(f.path, "private manifest file path")) return false;
    if (has_internal_component(f.path)) return false;
    if (!is_sha256_hex(f.sha256) || f.size >= kTwoPow53) return false;
    if (!seen.insert(f.path).second) return false;
  }
  return true;
}

std::optional<PrivateModelMetadata> read_private_model_metadata(
    const std::filesystem::path& repo_dir, std::string_view repo_id, std::string_view revision) {
  const auto file = repo_dir / kPrivateMetadataName;
  // A link is not followed: the metadata must be the folder's own file.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = fs::read_file(file, kPrivateMetadataMaxBytes);
  if (!text) return std::nullopt;
  auto metadata = json::parse_as<PrivateModelMetadata>(*text);
  if (!metadata) return std::nullopt;
  if (!validate_private_metadata(*metadata, repo_id, revision)) return std::nullopt;
  std::error_code ec;
  const auto root = std::filesystem::canonical(repo_dir, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) return std::nullopt;
  const auto snapshot = repo_dir / "snapshots" / std::string(revision);
  if (!std::filesystem::is_directory(snapshot, ec)) return std::nullopt;
  for (const auto& f : metadata->manifest.files) {
    const auto resolved = std::filesystem::canonical(snapshot / f.path, ec);
    if (ec || !is_inside(resolved, root)) return std::nullopt;
    struct stat fst {};
    if (::stat(resolved.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) ||
        static_cast<std::uint64_t>(fst.st_size) != f.size) {
      return std::nullopt;
    }
  }
  return std::move(*metadata);
}

}  // namespace zorv::cache
