// The private model metadata reader: a document that reads must write back to a text that reads
// to the same record, and the coherence check must answer for any revision.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache/private_metadata.h"
#include "common/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto metadata = zorv::json::parse_as<zorv::cache::PrivateModelMetadata>(text);
  if (!metadata) return 0;
  const std::string written = zorv::cache::write_private_model_metadata(*metadata);
  auto again = zorv::json::parse_as<zorv::cache::PrivateModelMetadata>(written);
  if (!again || !(*again == *metadata)) std::abort();
  (void)zorv::cache::validate_private_metadata(*metadata, metadata->handle,
                                               metadata->manifest.root_sha256);
  return 0;
}
