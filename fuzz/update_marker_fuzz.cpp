// The update marker reader (workerd-update.json). Whatever reads must write back to a text that
// reads to the same marker and writes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handover/update_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto marker = zorv::handover::decode_update_marker(text);
  if (!marker) return 0;
  const std::string written = zorv::handover::encode_update_marker(*marker);
  auto again = zorv::handover::decode_update_marker(written);
  if (!again || !(*again == *marker)) std::abort();
  if (zorv::handover::encode_update_marker(*again) != written) std::abort();
  return 0;
}
