// The PNY drivers (Palit boards share the first): the Turing-Ada register controller, the
// Lovelace controller taking 8-byte packets, and the ARGB Epic-X controller addressing each LED of
// its channels. None can be read back.
#pragma once

#include <cstdint>
#include <memory>

#include "rgb/controllers/driver.h"

namespace zorv::rgb {

class PnyTuringController final : public KindDriver {
 public:
  PnyTuringController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  std::size_t zone_count() const override { return 1; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override { return tag_only(); }
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_as_off(snapshot);
  }
  RgbResult<void> off() override { return set_color(kBlack); }
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

 private:
  RgbResult<void> write_static(RgbColor color, std::uint8_t brightness);
  // Bytes e0, e1, ... go to registers 0xE0, 0xE1, ...
  RgbResult<void> write_effect_block(std::span<const std::uint8_t> block);
};

class PnyLovelaceController final : public KindDriver {
 public:
  PnyLovelaceController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  std::size_t zone_count() const override { return 3; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override { return tag_only(); }
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_as_off(snapshot);
  }
  RgbResult<void> off() override;
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;
};

class PnyEpicXController final : public KindDriver {
 public:
  // `four_zones`: the board has the fourth, single-LED channel and two more LEDs on the second.
  PnyEpicXController(std::unique_ptr<I2cDevice> device, std::uint8_t address, bool four_zones);

  std::size_t zone_count() const override { return four_zones_ ? 4 : 3; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override { return tag_only(); }
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_as_off(snapshot);
  }
  RgbResult<void> off() override { return set_color(kBlack); }
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

 private:
  RgbResult<void> set_mode(std::uint8_t mode, std::uint8_t speed, std::uint8_t level);

  bool four_zones_;
};

}  // namespace zorv::rgb
