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
#include <utility>
#include <vector>

#include "common/json/read.h"
#include "gpu/records.h"
#include "rgb/led/led_target.h"
#include "rgb/led/lighting_state.h"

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

// The record of a target and the effect applied to it, keys in the stored order; the identity
// trimmed and lower-cased. Locate is refused: it is transient.
std::expected<boost::json::value, std::string> encode_durable_led_effect(
    const LedTarget& target, const LedEffectRequest& request);

// Records each effect in the state file beside `manifest_path` under the worker-state lock: the
// first valid record of the same card is replaced in place, else the record is appended; elements
// that do not validate are left untouched. Nothing is written when nothing changed and the file
// is already private (0600).
std::expected<void, std::string> persist_durable_led_effects(
    const std::filesystem::path& manifest_path,
    std::span<const std::pair<LedTarget, LedEffectRequest>> items);
std::expected<void, std::string> save_durable_led_effect(const std::filesystem::path& manifest_path,
                                                         const LedTarget& target,
                                                         const LedEffectRequest& request);

// Puts an effect on the card at a normalized PCI address.
using LedEffectApplier = std::function<std::expected<void, std::string>(
    const std::string& pci_bdf, const LedEffectRequest& request)>;

// Opens the card's controller afresh, checks the effect against what it offers and applies it;
// failures are the lighting layer's display texts.
LedEffectApplier lighting_controller_applier(I2cOpener open = open_i2c_device);

// Re-applies the durable effects recorded beside `manifest_path` to the GPUs of `inventory` with
// the same identity. Holds the worker-state lock while reading. Returns the number of effects
// actually applied, or the text of a state file that could not be read.
std::expected<std::size_t, std::string> replay_durable_led_effects(
    const LightingState& state, std::span<const gpu::GpuInventoryEntry> inventory,
    const std::filesystem::path& manifest_path,
    const LedEffectApplier& apply = lighting_controller_applier());

// The start-up step: the replay on the blocking pool, its outcome logged.
boost::asio::awaitable<void> run_durable_led_replay(LightingState state,
                                                    std::vector<gpu::GpuInventoryEntry> inventory,
                                                    std::filesystem::path manifest_path,
                                                    I2cOpener open = open_i2c_device);

}  // namespace zorv::rgb
