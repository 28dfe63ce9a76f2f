// The EVGA drivers: Pascal and Turing boards keep their lighting in byte registers that read back
// (Turing's only between an unlock and a lock sequence); Ampere boards take length-prefixed
// packets and cannot be read back; GP102 boards answer at a fixed address.
#pragma once

#include <cstdint>
#include <memory>

#include "rgb/controllers/driver.h"

namespace zorv::rgb {

class EvgaPascalController final : public KindDriver {
 public:
  EvgaPascalController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  std::size_t zone_count() const override { return 1; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> off() override;
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

 private:
  RgbResult<void> write_color(RgbColor color);
};

class EvgaTuringController final : public KindDriver {
 public:
  EvgaTuringController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

  std::size_t zone_count() const override { return 1; }
  RgbResult<void> set_color(RgbColor color) override;
  RgbResult<RgbSnapshot> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> off() override;
  std::span<const RgbEffectDescriptor> effects() const override;
  RgbResult<void> apply_effect(const RgbEffectRequest& request) override;

 private:
  struct Program {
    std::uint8_t mode;
    RgbColor first;
    RgbColor second;
    std::uint8_t level;
    bool timed = false;
    unsigned period = 0;  // the chip's timers are written as 10 * period
    bool single = false;  // the second colour gets no time of its own
  };
  RgbResult<void> unlock();
  RgbResult<void> lock();
  RgbResult<void> program(const Program& p);
};

class EvgaAmpereController final : public KindDriver {
 public:
  EvgaAmpereController(std::unique_ptr<I2cDevice> device, std::uint8_t address);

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
  RgbResult<void> unlock();
  RgbResult<void> commit(std::uint8_t mode);
};

class EvgaGp102Controller final : public KindDriver {
 public:
  // The GP102 controller always answers at 0x4A, whatever address it was probed at.
  explicit EvgaGp102Controller(std::unique_ptr<I2cDevice> device);

  // Register 0x04 holds 0x91 or 0x1F.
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

// Ampere's 6-byte firmware read at 0xB1 succeeds.
bool evga_ampere_firmware_answers(I2cDevice& device, std::uint8_t address);

}  // namespace zorv::rgb
