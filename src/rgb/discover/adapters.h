// The GPU side of sysfs: the i2c adapters that belong to NVIDIA and AMD cards, and a card's PCI
// ids. Blocking (small sysfs reads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace zorv::rgb
