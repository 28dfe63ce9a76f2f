// A GPU as the LED jobs address it, an effect as the controller asks for it, and the check of
// that effect against what a card's controller offers.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"
#include "gpu/records.h"
#include "rgb/color.h"
#include "rgb/led/lighting_state.h"

namespace zorv::gpu {
class GpuBackend;
}

namespace zorv::rgb {

// A MIG instance is addressed as its physical card (its parent's UUID).
struct LedTarget {
  std::uint32_t gpu_index = 0;
  std::string pci_bdf;   // dddd:bb:dd.f, lower case
  std::string gpu_name;  // trimmed, lower case
  std::string vendor;    // trimmed, lower case
  std::optional<std::string> gpu_uuid;

  bool operator==(const LedTarget&) const = default;
};

// An NVML PCI bus id ("00000000:17:00.0") in the sysfs form dddd:bb:dd.f, lower case.
std::expected<std::string, std::string> normalize_pci_bdf(std::string_view text);

// The UUID a card's lighting is remembered under: the parent's for a MIG instance, trimmed and
// lower-cased; none when absent or blank.
std::optional<std::string> led_identity_uuid(const gpu::GpuInventoryEntry& entry);

// None when the entry has no usable PCI bus id.
std::optional<LedTarget> build_led_target(const gpu::GpuInventoryEntry& entry);

// The first entry whose PCI bus id normalizes to exactly `pci_bdf`.
std::optional<std::uint32_t> led_gpu_index_for_bdf(
    std::span<const gpu::GpuInventoryEntry> inventory, std::string_view pci_bdf);

// The target of `gpu_index` in an inventory already read.
std::expected<LedTarget, ModuleError> led_target_in(
    std::span<const gpu::GpuInventoryEntry> inventory, std::uint32_t gpu_index);

// Reads the inventory (blocking: NVML) and resolves `gpu_index` in it.
std::expected<LedTarget, ModuleError> resolve_led_target(gpu::GpuBackend& backend,
                                                         std::uint32_t gpu_index);

// The request's `effect`, `colors`, `direction`, `speed` and `brightness`; BadPayload texts.
std::expected<LedEffectRequest, ModuleError> parse_led_effect_request(const boost::json::value& v);

// The request as the driver takes it, when the controller offers the effect with exactly the
// given parameters; Unsupported otherwise.
RgbResult<RgbEffectRequest> check_led_effect_support(
    const LedEffectRequest& request, std::span<const RgbEffectDescriptor> descriptors);

}  // namespace zorv::rgb
