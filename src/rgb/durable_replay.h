// Durable lighting effects: the records kept in the `ledEffects` list of the worker local state
// file, and their re-application at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"
#include "gpu/records.h"
#include "rgb/lighting_state.h"

namespace zorv::rgb {

struct PersistedLedEffect {
  std::optional<std::string> gpu_uuid;
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::string effect;
  std::vector<std::string> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<std::string> direction;

  bool operator==(const PersistedLedEffect&) const = default;
};

constexpr auto json_record(json::Tag<PersistedLedEffect>) {
  using json::field;
  return json::record<PersistedLedEffect>(
      "PersistedLedEffect", json::Unknown::kIgnore,
      field("gpuUuid", &PersistedLedEffect::gpu_uuid, json::kSkipIfNone),
      field("pciBdf", &PersistedLedEffect::pci_bdf, json::kRequired),
      field("gpuName", &PersistedLedEffect::gpu_name, json::kRequired),
      field("vendor", &PersistedLedEffect::vendor, json::kRequired),
      field("effect", &PersistedLedEffect::effect, json::kRequired),
      field("colors", &PersistedLedEffect::colors, json::kSkipIfEmpty),
      field("speed", &PersistedLedEffect::speed, json::kSkipIfNone),
      field("brightness", &PersistedLedEffect::brightness, json::kSkipIfNone),
      field("direction", &PersistedLedEffect::direction, json::kSkipIfNone));
}

// Reads one `ledEffects` element and validates it: identity trimmed and lower-cased, no locate,
// colours as rrggbb, speed and brightness at most 100. The error is the text to show.
std::expected<PersistedLedEffect, std::string> read_persisted_led_effect(
    const boost::json::value& v);

// "expected 6 hex digits without '#', got ..." unless `text` is six hexadecimal digits.
std::expected<void, std::string> check_hex_color(std::string_view text);

// An NVML PCI bus id ("00000000:17:00.0") in the sysfs form dddd:bb:dd.f, lower case.
std::expected<std::string, std::string> normalize_pci_bdf(std::string_view text);

// The UUID a card's lighting is remembered under: the parent's for a MIG instance, trimmed and
// lower-cased; none when absent or blank.
std::optional<std::string> led_identity_uuid(const gpu::GpuInventoryEntry& entry);

// Puts an effect on the card at a normalized PCI address.
using LedEffectApplier =
    std::function<std::expected<void, std::string>(const std::string& pci_bdf,
                                                   const LedEffectRequest& request)>;

// Until lighting drivers exist, no card has a controller: every effect fails with
// "no controllable RGB controller for <address>: ...".
LedEffectApplier no_lighting_controller();

// Re-applies the durable effects recorded beside `manifest_path` to the GPUs of `inventory` with
// the same identity. Holds the worker-state lock while reading. Returns the number of effects
// actually applied, or the text of a state file that could not be read.
std::expected<std::size_t, std::string> replay_durable_led_effects(
    const LightingState& state, std::span<const gpu::GpuInventoryEntry> inventory,
    const std::filesystem::path& manifest_path,
    const LedEffectApplier& apply = no_lighting_controller());

// The start-up step: the replay on the blocking pool, its outcome logged.
boost::asio::awaitable<void> run_durable_led_replay(LightingState state,
                                                    std::vector<gpu::GpuInventoryEntry> inventory,
                                                    std::filesystem::path manifest_path);

}  // namespace zorv::rgb
