/*
 * Writes a private model's metadata as JSON text, and reads it back only when the record, the
 * requested id and revision, and the files on disk agree. A read goes from the repository folder's
 * descriptor to the metadata text, the parsed record, validate_private_metadata and last the
 * snapshot folder. The checks on the record come before the disk walk, so that walk works on a
 * bounded list of canonical paths. A failure at any of these steps gives the same empty result,
 * with no reason attached.
 */
#include "cache/private_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "cache/hub_layout.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "common/json/json.h"

namespace zorv::cache {

namespace {

// Integers below 2^53 = 9007199254740992 are exact as doubles, so sizes under this bound survive
// JSON readers that hold numbers that way.
constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;
constexpr std::size_t kPrivateMaxFiles = 100000;

// The empty test has to come first: front() and back() on an empty view are undefined. "a-b.c"
// passes; "A", "-a" and "a--b" fail.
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
    // For the last component `end` is npos and the count is huge; substr cuts it at the end of the
    // path.
    if (path.substr(start, end - start).starts_with(kInternalComponentPrefix)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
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
  // The revision is the manifest's root digest. Being hex, it is also a single path component when
  // the reader appends it to "snapshots/".
  if (m.root_sha256 != revision || !is_sha256_hex(revision)) return false;
  if (!check_weights_manifest_consistency(m) || m.total_size >= kTwoPow53) return false;
  const auto& a = metadata.architecture;
  if (!architecture_in_range(a.num_attention_heads) ||
      !architecture_in_range(a.num_key_value_heads) ||
      !architecture_in_range(a.max_position_embeddings) || !architecture_in_range(a.hidden_size) ||
      !architecture_in_range(a.num_hidden_layers)) {
    return false;
  }
  // The views point into `metadata`, which outlives the set.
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
  // The repository folder is walked from its cache root and read beneath its own descriptor: a
  // link or FIFO as the metadata is refused before it is opened, and the snapshot's links are
  // resolved by the worker, inside the repository only.
  auto place = open_cache_place(repo_dir);
  if (!place) return std::nullopt;
  auto opened = place->base.open_dir(place->rel);
  if (!opened) return std::nullopt;
  const fs::TreeDir& repo = *opened;
  auto text = repo.read_file(kPrivateMetadataName, kPrivateMetadataMaxBytes);
  if (!text) return std::nullopt;
  auto metadata = json::parse_as<PrivateModelMetadata>(*text);
  if (!metadata) return std::nullopt;
  if (!validate_private_metadata(*metadata, repo_id, revision)) return std::nullopt;
  const std::string snapshot = "snapshots/" + std::string(revision);
  auto snapshot_st = repo.stat(snapshot);
  if (!snapshot_st || !*snapshot_st || !S_ISDIR((*snapshot_st)->st_mode)) return std::nullopt;
  fs::LinkResolver links(repo, fs::TreeDir::AbsoluteLinks::kBelowPath);
  for (const auto& f : metadata->manifest.files) {
    // A snapshot entry may be a link, so kind and length are taken from the file it resolves to.
    // The contents are not hashed here.
    auto resolved = links.resolve(join_tree_rel(snapshot, f.path));
    if (!resolved || !S_ISREG(resolved->st.st_mode) ||
        static_cast<std::uint64_t>(resolved->st.st_size) != f.size) {
      return std::nullopt;
    }
  }
  return std::move(*metadata);
}

}  // namespace zorv::cache
