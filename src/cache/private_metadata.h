// ".zorv-private.json", the metadata a private (raw-weights) model keeps in its repository folder:
// its handle, its weights manifest and its architecture figures; the checks that decide whether a
// folder's metadata can be trusted for a repository id and revision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cache/weights_manifest.h"
#include "common/json/read.h"

namespace zorv::cache {

inline constexpr std::size_t kPrivateMetadataMaxBytes = std::size_t{64} << 20;

struct PrivateModelArchitecture {
  std::optional<std::int64_t> num_attention_heads;
  std::optional<std::int64_t> num_key_value_heads;
  std::optional<std::int64_t> max_position_embeddings;
  std::optional<std::int64_t> hidden_size;
  std::optional<std::int64_t> num_hidden_layers;
  bool operator==(const PrivateModelArchitecture&) const = default;
};

constexpr auto json_record(json::Tag<PrivateModelArchitecture>) {
  using A = PrivateModelArchitecture;
  return json::record<A>("PrivateModelArchitecture", json::Unknown::kIgnore,
                         json::field("numAttentionHeads", &A::num_attention_heads),
                         json::field("numKeyValueHeads", &A::num_key_value_heads),
                         json::field("maxPositionEmbeddings", &A::max_position_embeddings),
                         json::field("hiddenSize", &A::hidden_size),
                         json::field("numHiddenLayers", &A::num_hidden_layers));
}

struct PrivateModelMetadata {
  std::uint32_t version = 1;
  std::string handle;
  WeightsManifest manifest;
  PrivateModelArchitecture architecture;
  bool operator==(const PrivateModelMetadata&) const = default;
};

constexpr auto json_record(json::Tag<PrivateModelMetadata>) {
  using M = PrivateModelMetadata;
  return json::record<M>("PrivateModelMetadata", json::Unknown::kIgnore,
                         json::field("version", &M::version, json::kRequired),
                         json::field("handle", &M::handle, json::kRequired),
                         json::field("manifest", &M::manifest, json::kRequired),
                         json::field("architecture", &M::architecture, json::kRequired));
}

// The document as written: two-space indentation, keys in record order.
std::string write_private_model_metadata(const PrivateModelMetadata& metadata);

// Whether the metadata is coherent for the repository id and revision (a "zorv/<slug>" id, a
// consistent manifest whose root digest is the revision, canonical private paths, architecture
// figures in range).
bool validate_private_metadata(const PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view revision);
// The same check for readers that only need the verdict (the inventory walks).
inline bool check_private_manifest_path(const PrivateModelMetadata& metadata,
                                        std::string_view repo_id, std::string_view revision) {
  return validate_private_metadata(metadata, repo_id, revision);
}

// Reads and checks the repository's metadata and that every listed file is in the snapshot, inside
// the repository, with its listed length. Blocks (file reads); none on any failure.
std::optional<PrivateModelMetadata> read_private_model_metadata(
    const std::filesystem::path& repo_dir, std::string_view repo_id, std::string_view revision);

}  // namespace zorv::cache
