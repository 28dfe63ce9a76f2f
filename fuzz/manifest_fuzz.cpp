// The node manifest reader. What it accepts must write back to a text that reads to the same
// record and writes to the same bytes, through the file text and through the in-memory form the
// patch uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = zorv::parse_manifest_text(text);
  if (!manifest) {
    if (manifest.error().message.empty()) std::abort();
    return 0;
  }
  const std::string written = zorv::manifest_json_text(*manifest);
  auto again = zorv::parse_manifest_text(written);
  if (!again || !(*again == *manifest)) std::abort();
  if (zorv::manifest_json_text(*again) != written) std::abort();
  auto from_value = zorv::manifest_from_value(zorv::manifest_to_value(*manifest));
  if (!from_value || !(*from_value == *manifest)) std::abort();
  return 0;
}
