// The blocking LED jobs: one effect, an effect batch, locate and clear. Every job holds the LED
// hardware lock for its whole run, so jobs of all sessions drive the cards one after another.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/module.h"
#include "rgb/discover/adapters.h"
#include "rgb/i2c_device.h"
#include "rgb/led/led_target.h"
#include "rgb/led/lighting_state.h"

namespace zorv::rgb {

// The locate colour: 80 % white.
inline constexpr RgbColor kLocateColor{204, 204, 204};

using LedJobResult = std::expected<boost::json::value, ModuleError>;

// NoController -> Unavailable and InvalidColor -> BadPayload with the carried text; I2c and
// Unsupported -> Failed with the full display text.
ModuleError led_module_error(const RgbError& error);

// The card's controller, unless the GPU (or another index of the same card) is being located.
std::expected<std::unique_ptr<RgbController>, ModuleError> prepare_led_card(
    const LightingState& state, const LedTarget& target, const I2cOpener& open = open_i2c_device);
// The same over an adapter listing already read (a batch's, shared by its cards).
std::expected<std::unique_ptr<RgbController>, ModuleError> prepare_led_card(
    const LightingState& state, const LedTarget& target, std::span<const GpuI2cAdapter> adapters,
    const I2cOpener& open);

// Checks and applies the effect and records it as the GPU's last effect.
std::expected<boost::json::object, ModuleError> apply_led_effect_to_card(
    RgbController& controller, std::uint32_t gpu_index, const LedEffectRequest& request,
    const LightingState& state);

LedJobResult apply_led_effect_job(const LedTarget& target, const LedEffectRequest& request,
                                  const std::filesystem::path& manifest_path,
                                  const LightingState& state,
                                  const I2cOpener& open = open_i2c_device);

// The batch: targets of one card are prepared and driven once, by one thread; every card's
// effect starts together after all prepared cards reached a barrier. Never fails as a whole.
boost::json::value run_led_session(std::span<const LedTarget> targets,
                                   const LedEffectRequest& request,
                                   const std::filesystem::path& manifest_path,
                                   const LightingState& state,
                                   const I2cOpener& open = open_i2c_device);

LedJobResult start_led_locate(const LedTarget& target,
                              const std::optional<LedEffectRequest>& restore_effect,
                              const std::filesystem::path& manifest_path,
                              const LightingState& state, const I2cOpener& open = open_i2c_device);

// Ends a locate; the caller holds the hardware lock.
LedJobResult stop_led_locate(const LightingState& state, std::uint32_t gpu_index);

// The clear job: stop_led_locate under the hardware lock.
LedJobResult clear_led_locate_job(const LightingState& state, std::uint32_t gpu_index);

}  // namespace zorv::rgb
