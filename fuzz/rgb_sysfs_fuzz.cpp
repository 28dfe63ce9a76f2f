// The lighting layer's readers of file input: a sysfs PCI id file, and the colour texts of
// effect requests and stored effects. An id that parses must print back to the same number, and a
// colour that parses must be six hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rgb/color.h"
#include "rgb/discover/adapters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto id = zorv::rgb::parse_sysfs_hex_id(text)) {
    char round_trip[16];
    std::snprintf(round_trip, sizeof round_trip, "0x%04x\n", *id);
    if (zorv::rgb::parse_sysfs_hex_id(round_trip) != id) std::abort();
  }
  if (const auto color = zorv::rgb::parse_hex_color(text)) {
    if (text.size() != 6) std::abort();
  } else if (color.error().kind != zorv::rgb::RgbError::Kind::InvalidColor) {
    std::abort();
  }
  return 0;
}
