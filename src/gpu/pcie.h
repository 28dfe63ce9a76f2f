// The PCIe path of each GPU as the kernel reports it: Advanced Error Reporting counters read
// from sysfs, keyed by the GPU's normalized PCI address.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gpu/backend.h"

namespace zorv::gpu {

inline constexpr const char* kPciDevicesRoot = "/sys/bus/pci/devices";

// dddd:bb:dd.f in lower case from an NVML bus id; none when it has fewer than three
// colon-separated parts or a character outside hex digits, ':' and '.'.
std::optional<std::string> normalize_pci_bdf(const std::optional<std::string>& bus_id);

// One AER counter file: {"available": true, "total": <sum>, "details": {<non-zero counters>}}.
// A line counts when its second word is an unsigned 64-bit integer; the total saturates.
boost::json::object parse_aer_counters(std::string_view text);

// {"available": true, "gpus": [...]}: one element per inventory entry (blocking: small sysfs
// reads).
boost::json::object pcie_read_aer(GpuBackend& backend, const std::filesystem::path& sysfs_root);

struct AerTotals {
  std::optional<std::uint32_t> correctable;
  std::optional<std::uint32_t> nonfatal;
  std::optional<std::uint32_t> fatal;

  bool operator==(const AerTotals&) const = default;
};

// The summed counters of the GPUs in `indices` (empty: all) whose device directory exists; none
// when no counter was readable.
std::optional<AerTotals> pcie_aer_totals(GpuBackend& backend,
                                         std::span<const std::uint32_t> indices,
                                         const std::filesystem::path& sysfs_root = kPciDevicesRoot);

}  // namespace zorv::gpu
