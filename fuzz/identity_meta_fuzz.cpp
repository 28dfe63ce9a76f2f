// identity.json through the IdentityMeta reader; what it accepts must survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = zorv::read_identity_meta_json(text);
  if (!meta) {
    if (meta.error().message.empty()) std::abort();
    return 0;
  }
  auto again = zorv::read_identity_meta_json(zorv::write_identity_meta_json(*meta));
  if (!again || !(*again == *meta)) std::abort();
  return 0;
}
