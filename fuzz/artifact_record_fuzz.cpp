// The executable digest record (worker-artifact.json in the runtime directory). Whatever reads must
// write back to a text that reads to the same record and writes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "startup/artifact_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = zorv::decode_artifact_record(text);
  if (!record) return 0;
  const std::string written = zorv::encode_artifact_record(*record);
  auto again = zorv::decode_artifact_record(written);
  if (!again || !(*again == *record)) std::abort();
  if (zorv::encode_artifact_record(*again) != written) std::abort();
  return 0;
}
