// The verification marker and weights manifest readers: a text that reads must write back to a
// text that reads to the same record, and the marker checks must answer for any record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache/weights_verify.h"
#include "common/json/json.h"

namespace {

const std::filesystem::path kFuzzMarkerFilesDir = "/nonexistent-zorv-fuzz-snapshot";

void check_manifest(const zorv::cache::WeightsManifest& manifest) {
  (void)zorv::cache::check_weights_manifest_paths(manifest);
  (void)zorv::cache::check_weights_manifest_consistency(manifest);
  const auto value = zorv::cache::write_weights_manifest_json(manifest);
  auto again = zorv::json::read<zorv::cache::WeightsManifest>(value);
  if (!again || !(*again == manifest)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = zorv::json::parse_as<zorv::cache::WeightsManifest>(text)) {
    check_manifest(*manifest);
  }
  auto marker = zorv::cache::parse_verification_marker(text);
  if (!marker) return 0;
  const std::string written = zorv::cache::write_verification_marker_text(*marker);
  auto again = zorv::cache::parse_verification_marker(written);
  if (!again || !(*again == *marker)) std::abort();
  check_manifest(marker->manifest);
  // Nothing exists under the files directory, so a marker can never prove it.
  if (!marker->manifest.files.empty() &&
      zorv::cache::match_verification_marker(*marker, marker->manifest, kFuzzMarkerFilesDir)) {
    std::abort();
  }
  return 0;
}
