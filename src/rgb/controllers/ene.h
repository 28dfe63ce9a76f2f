// The two ASUS drivers: the ENE SMBus controller (16-bit registers behind a register pointer, a
// self-describing configuration table, per-LED colour registers) and the older Aura
// direct-register controller (four byte registers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rgb/color.h"

namespace zorv::rgb {

// What an ENE chip's name and configuration registers say about its LEDs.
struct EneLayout {
  std::string part_number;
  std::size_t zones = 1;  // 1 to 64
  std::uint16_t direct_base = 0x8000;
  std::uint16_t effect_base = 0x8010;

  bool operator==(const EneLayout&) const = default;
};

// Chooses the register bases and LED count from the part number and the configuration table.
EneLayout ene_layout_for(std::string_view part_number, std::span<const std::uint8_t, 64> config);

class EneController final : public RgbController {
 public:
  EneController(std::unique_ptr<I2cDevice> device, std::uint8_t address, EneLayout layout);

  // Reads the name and configuration registers (80 register reads) and derives the layout.
  static RgbResult<EneLayout> read_layout(I2cDevice& device, std::uint8_t address);
  // Registers 0xA0..0xAF answer 0x00..0x0F.
  static bool signature_answers(I2cDevice& device, std::uint8_t address);

  std::string_view id() const override;
  std::string_view name() const override;
  std::size_t zone_count() const override { return layout_.zones; }
  std::string_view restore_capability() const override;
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> off() override;
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

  const EneLayout& layout() const { return layout_; }

 private:
  RgbResult<void> write_register(std::uint16_t reg, std::uint8_t value);
  RgbResult<void> write_block(std::uint16_t reg, std::span<const std::uint8_t, 3> bytes);
  RgbResult<void> write_color(std::uint16_t reg, RgbColor color);

  std::unique_ptr<I2cDevice> device_;
  std::uint8_t address_;
  EneLayout layout_;
  // This driver put the chip in direct mode last; someone else's switch is not repeated.
  bool direct_active_ = false;
};

class AuraDirectController final : public RgbController {
 public:
  AuraDirectController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  // Registers 0x20 and 0x21 hold the magic 0x1589.
  static bool signature_answers(I2cDevice& device, std::uint8_t address);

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

 private:
  RgbResult<void> write_register(std::uint8_t reg, std::uint8_t value);
  RgbResult<void> write_color_and_mode(RgbColor color, std::uint8_t mode);

  std::unique_ptr<I2cDevice> device_;
  std::uint8_t address_;
};

}  // namespace zorv::rgb
