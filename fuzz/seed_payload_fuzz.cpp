// The seeding command's payload, as an object or an array: reading never crashes, and a rejection
// always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "staging/seed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = zorv::json::parse_as<zorv::staging::SeedModelPayload>(text);
  if (!payload && payload.error().message.empty()) std::abort();
  return 0;
}
