// Finding a card's RGB controller: the catalog candidates for its PCI ids, the probe that tries
// them on an adapter, and discovery per card over its adapters. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/color.h"
#include "rgb/discover/adapters.h"
#include "rgb/error.h"
#include "rgb/i2c_device.h"

namespace zorv::rgb {

enum class MatchedBy : std::uint8_t { ExactBoard = 0, VendorCatalog = 1, PciSlotFallback = 2 };
std::string_view matched_by_name(MatchedBy by);

// One thing to try on an adapter: a controller kind at an address.
struct RgbProbeCandidate {
  bool validated = false;
  MatchedBy matched_by = MatchedBy::ExactBoard;
  RgbControllerKind kind = RgbControllerKind::EneGpu;
  std::uint8_t address = 0;

  // validated | matched_by << 8 | kind << 16 | address << 24
  std::uint32_t packed() const;
  bool operator==(const RgbProbeCandidate&) const = default;
};

struct RgbProbeResult {
  std::unique_ptr<RgbController> controller;
  MatchedBy matched_by;
  IdentifiedBy identified_by;
  bool validated;
};

// The catalog rows matching `ids`, then the self-identifying fallback pairs not yet among them.
std::vector<RgbProbeCandidate> catalog_probe_set(const PciIds& ids);

// Tries the candidates in order; the first whose check passes builds its driver on `device`.
// When none answers, the device is handed back.
std::expected<RgbProbeResult, std::unique_ptr<I2cDevice>> probe_rgb_controller(
    std::unique_ptr<I2cDevice> device, bool subsystem_device_known,
    std::span<const RgbProbeCandidate> candidates);

// The controller of the card at `pci_bdf` (normalized sysfs form), probed adapter by adapter, or
// NoController "<bdf>: <reason>".
RgbResult<RgbProbeResult> diagnose_rgb_discovery(std::string_view pci_bdf,
                                                 const I2cOpener& open = open_i2c_device);
// The same over an adapter listing already read: a batch lists sysfs once for all its cards.
RgbResult<RgbProbeResult> diagnose_rgb_discovery(std::string_view pci_bdf,
                                                 std::span<const GpuI2cAdapter> adapters,
                                                 const I2cOpener& open);

}  // namespace zorv::rgb
