/*
 * Checks a weights manifest against itself: the sizes must add up to the declared total, the
 * sorted list must hash to the root digest, and the paths must be canonical. The path check is
 * separate from the consistency check, so a caller that needs both runs both.
 */
#include "cache/weights_manifest.h"

#include <algorithm>
#include <limits>

#include "cache/hub_layout.h"
#include "common/crypto/crypto.h"

namespace zorv::cache {

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string compute_weights_root_hash(const std::vector<ManifestFile>& files) {
  std::vector<const ManifestFile*> ordered;
  ordered.reserve(files.size());
  for (const auto& f : files) ordered.push_back(&f);
  // Pointers are sorted, so the caller's list keeps its order; entries with equal paths keep
  // theirs.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
  std::string text;
  for (const ManifestFile* f : ordered) {
    text += f->path;
    text += '\n';
    text += f->sha256;
    text += '\n';
    text += std::to_string(f->size);
    text += '\n';
  }
  const auto digest = crypto::sha256(text);
  return crypto::hex(digest);
}

bool check_weights_manifest_consistency(const WeightsManifest& manifest) {
  std::uint64_t sum = 0;
  for (const auto& f : manifest.files) {
    // Compared before adding, as the sum would wrap: with sum at 10, a size above 2^64 - 11 is
    // refused.
    if (f.size > std::numeric_limits<std::uint64_t>::max() - sum) return false;
    sum += f.size;
  }
  return sum == manifest.total_size &&
         compute_weights_root_hash(manifest.files) == manifest.root_sha256;
}

std::expected<void, std::string> check_weights_manifest_paths(const WeightsManifest& manifest) {
  for (const auto& f : manifest.files) {
    auto ok = validate_canonical_relative_path(f.path, "weights manifest file path");
    if (!ok) return ok;
  }
  return {};
}

}  // namespace zorv::cache
