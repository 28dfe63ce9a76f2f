// The Gigabyte RGB Fusion drivers. None of the three chips can be read back; each speaks in
// fixed-size command packets: 4 bytes (Fusion v1, sent a byte at a time), 8 bytes (Fusion 2) and
// 64 bytes (Fusion 2 on Blackwell boards).
#pragma once

#include <cstdint>
#include <memory>

#include "rgb/controllers/driver.h"

namespace zorv::rgb {

class FusionController final : public KindDriver {
 public:
  FusionController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  // The 0xAB handshake: the chip echoes 0xAB, then its version (0x10, 0x11, 0x12 or 0x14). The
  // chip at 0x48 cannot be read and passes once the handshake is written.
  static bool signature_answers(I2cDevice& device, std::uint8_t address);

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
  RgbResult<void> send_packet(std::span<const std::uint8_t, 4> packet);
};

class Fusion2Controller final : public KindDriver {
 public:
  Fusion2Controller(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  // The 8-byte handshake packet AB 00.. is answered with a reply starting 0xAB.
  static bool signature_answers(I2cDevice& device, std::uint8_t address);

  std::size_t zone_count() const override { return 5; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override { return tag_only(); }
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_as_off(snapshot);
  }
  RgbResult<void> off() override { return set_color(kBlack); }
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

 private:
  // The colour packet of zone z (1..5); `mode` is the second byte of the 0xB0 and 0xB1 packets.
  RgbResult<void> send_zone_color(std::uint8_t zone, std::uint8_t mode, RgbColor color);
};

class Fusion2BlackwellController final : public KindDriver {
 public:
  Fusion2BlackwellController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  // The 64-byte packet 10 01 00.. is answered with 01 01 01.
  static bool signature_answers(I2cDevice& device, std::uint8_t address);

  std::size_t zone_count() const override { return 6; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override { return tag_only(); }
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_as_off(snapshot);
  }
  RgbResult<void> off() override { return set_color(kBlack); }
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

 private:
  // One packet per zone 0..5: command, 0x01, mode, speed, brightness, colour, zone.
  RgbResult<void> send_all_zones(std::uint8_t command, std::uint8_t mode, std::uint8_t speed,
                                 std::uint8_t brightness, RgbColor color);
};

}  // namespace zorv::rgb
