// Finding a card's RGB controller: its i2c adapters and PCI ids in sysfs, the catalog candidates
// for those ids, the probe that tries them on an adapter, and discovery per card. Blocking.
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
#include "rgb/error.h"
#include "rgb/i2c_device.h"

namespace zorv::rgb {

struct GpuI2cAdapter {
  std::uint32_t bus;        // N of i2c-N and /dev/i2c-N
  std::string pci_address;  // dddd:bb:dd.f as written in the sysfs path

  bool operator==(const GpuI2cAdapter&) const = default;
};

struct PciIds {
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;

  bool operator==(const PciIds&) const = default;
};

// A sysfs id file's text: trimmed, one lower-case "0x" removed, base 16, at most 16 bits.
std::optional<std::uint16_t> parse_sysfs_hex_id(std::string_view text);

// The adapters under /sys/bus/i2c/devices whose nearest PCI device is an NVIDIA or AMD one, in
// directory order. Never fails: what cannot be read is skipped.
std::vector<GpuI2cAdapter> list_gpu_i2c_adapters();
PciIds read_pci_ids(std::string_view pci_address);
std::optional<std::uint16_t> read_pci_vendor(std::string_view pci_address);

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

}  // namespace zorv::rgb
