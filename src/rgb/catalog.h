// The built-in board catalog: which controller kind to expect at which i2c address, by the
// card's PCI subsystem ids.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "rgb/color.h"

namespace zorv::rgb {

struct RgbBoardCatalogEntry {
  std::string_view description;
  std::uint64_t zones_hint;  // informational only; the driver's zone count is authoritative
  std::uint16_t subsystem_vendor;
  std::uint16_t subsystem_device;  // 0: any board of the vendor (a "vendor" row)
  std::uint8_t address;
  RgbControllerKind kind;
  bool validated;  // confirmed on real hardware

  bool exact_board() const { return subsystem_device != 0; }
};

// The rows in their fixed order.
std::span<const RgbBoardCatalogEntry> rgb_board_catalog();

}  // namespace zorv::rgb
