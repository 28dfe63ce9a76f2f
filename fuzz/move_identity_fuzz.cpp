// The move record a crashed move leaves beside its staging folder: a record that reads must write
// back to a text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "import/import_staging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto identity = zorv::model_import::parse_move_identity(text);
  if (!identity) return 0;
  const auto again = zorv::model_import::parse_move_identity(
      zorv::model_import::write_move_identity_text(*identity));
  if (!again || !(*again == *identity)) std::abort();
  return 0;
}
