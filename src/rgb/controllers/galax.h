// The Galax/KFA2 drivers: two generations of byte-register banks that read back.
#pragma once

#include <cstdint>
#include <memory>

#include "rgb/controllers/driver.h"

namespace zorv::rgb {

// Restores a saved state register by register, so it overrides snapshot and restore with real
// reads and writes. The constructor hands the device's ownership to the base class.
class GalaxV1Controller final : public KindDriver {
 public:
  GalaxV1Controller(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  // Register 0x00 holds 0x27 or 0x30.
  static bool signature_answers(I2cDevice& device, std::uint8_t address);

  std::size_t zone_count() const override { return 1; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  // Writes black in the static mode, so the mode register changes too. restore also falls back on
  // this for a short payload.
  RgbResult<void> off() override { return set_color(kBlack); }
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;
};

// Differs from v1 in having speed, level and external-sync registers, which its snapshot includes.
class GalaxV2Controller final : public KindDriver {
 public:
  GalaxV2Controller(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  // Register 0x00 holds 0x80.
  static bool signature_answers(I2cDevice& device, std::uint8_t address);

  std::size_t zone_count() const override { return 1; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  // Not the same as the "off" effect: this writes black with mode 0x01, while the effect writes
  // mode 0x19 and does not blacken the colour registers.
  RgbResult<void> off() override { return set_color(kBlack); }
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;
};

}  // namespace zorv::rgb
