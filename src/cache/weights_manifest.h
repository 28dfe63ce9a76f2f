// A model's weights manifest: every file with its size and SHA-256, the total size and one root
// digest over the list; its JSON form and its self-checks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"

namespace zorv::cache {

struct ManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ManifestFile&) const = default;
};

constexpr auto json_record(json::Tag<ManifestFile>) {
  return json::record<ManifestFile>(
      "ManifestFile", json::Unknown::kIgnore, json::field("path", &ManifestFile::path, json::kRequired),
      json::field("sha256", &ManifestFile::sha256, json::kRequired),
      json::field("size", &ManifestFile::size, json::kRequired));
}

struct WeightsManifest {
  std::uint32_t version = 1;
  std::vector<ManifestFile> files;
  std::uint64_t total_size = 0;
  std::string root_sha256;
  bool operator==(const WeightsManifest&) const = default;
};

constexpr auto json_record(json::Tag<WeightsManifest>) {
  return json::record<WeightsManifest>(
      "WeightsManifest", json::Unknown::kIgnore,
      json::field("version", &WeightsManifest::version, json::kRequired),
      json::field("files", &WeightsManifest::files, json::kRequired),
      json::field("total_size", &WeightsManifest::total_size, json::kRequired),
      json::field("root_sha256", &WeightsManifest::root_sha256, json::kRequired));
}

// 64 characters, each 0-9 or a-f.
bool is_sha256_hex(std::string_view s);

// SHA-256 over "path\nsha256\nsize\n" of every file in bytewise path order, lower-case hex.
std::string compute_weights_root_hash(const std::vector<ManifestFile>& files);
// The sizes add up without overflow to total_size and the root hash matches.
bool check_weights_manifest_consistency(const WeightsManifest& manifest);
// The first path that is not canonical, as "invalid weights manifest file path: …".
std::expected<void, std::string> check_weights_manifest_paths(const WeightsManifest& manifest);

}  // namespace zorv::cache
