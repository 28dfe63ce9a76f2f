// The hand-over record reader (worker-handover.json), written by the other generation. What it
// accepts must encode to a text that reads back to the same record and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handover/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = zorv::handover::decode_handover_record(text);
  if (!record) {
    if (record.error().message.empty()) std::abort();
    return 0;
  }
  const std::string written = zorv::handover::encode_handover_record(*record);
  auto again = zorv::handover::decode_handover_record(written);
  if (!again || !(*again == *record)) std::abort();
  if (zorv::handover::encode_handover_record(*again) != written) std::abort();
  return 0;
}
