// The Colorful iGame driver: checksummed frames, no read-back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rgb/controllers/driver.h"

namespace zorv::rgb {

// The payload followed by the 16-bit sum of its bytes, low byte first.
std::vector<std::uint8_t> colorful_frame(std::span<const std::uint8_t> payload);

class ColorfulController final : public KindDriver {
 public:
  ColorfulController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  // The handshake frame AA EF 81 02 is answered with a reply starting AA EF 81.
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
};

}  // namespace zorv::rgb
