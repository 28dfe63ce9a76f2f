// The MSI driver, in two generations chosen at probe time: the first-generation chip, whose
// registers read back, and the second-generation ITE9 chip, which needs a pause after every write
// and cannot be read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "rgb/color.h"

namespace zorv::rgb {

// Blocks the calling thread; tests hand in a simulated clock.
using RgbSleep = std::function<void(std::chrono::milliseconds)>;
RgbSleep real_sleep();

class MsiController final : public RgbController {
 public:
  MsiController(std::unique_ptr<I2cDevice> device, std::uint8_t address, bool second_generation,
                RgbSleep sleep = real_sleep());

  // Something answers a read of the mode register.
  static bool presence_answers(I2cDevice& device, std::uint8_t address);

  std::string_view id() const override;
  std::string_view name() const override;
  std::size_t zone_count() const override { return 1; }
  std::string_view restore_capability() const override;
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> off() override;
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

  bool second_generation() const { return second_generation_; }

 private:
  RgbControllerKind kind() const;
  std::uint8_t prefix() const;
  // [register, value]; the second generation pauses after it.
  RgbResult<void> write_register(std::uint8_t reg, std::uint8_t value);
  // [register, value] without the pause (restore).
  RgbResult<void> write_plain(std::uint8_t reg, std::uint8_t value);
  // [register, blue, green, red]; the second generation pauses after it.
  RgbResult<void> write_color4(std::uint8_t reg, RgbColor color);
  RgbResult<void> write_zone(std::size_t zone, RgbColor color);

  std::unique_ptr<I2cDevice> device_;
  std::uint8_t address_;
  bool second_generation_;
  RgbSleep sleep_;
};

}  // namespace zorv::rgb
