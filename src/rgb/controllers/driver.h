// What the simpler drivers share: the device and address they were probed at, their kind's names,
// writes that stop at the first failure, and the restore of drivers that cannot read their chip
// back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "rgb/color.h"

namespace zorv::rgb {

class KindDriver : public RgbController {
 public:
  std::string_view id() const override { return kind_info(kind_).id; }
  std::string_view name() const override { return kind_info(kind_).name; }
  std::string_view restore_capability() const override { return kind_info(kind_).restore; }

 protected:
  KindDriver(RgbControllerKind kind, std::unique_ptr<I2cDevice> device, std::uint8_t address)
      : kind_(kind), device_(std::move(device)), address_(address) {}

  std::uint8_t tag() const { return kind_info(kind_).snapshot_tag; }
  // One write message of `bytes`.
  RgbResult<void> send(std::span<const std::uint8_t> bytes) {
    return device_->write(address_, bytes);
  }
  RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) {
    return send(std::span(bytes.begin(), bytes.size()));
  }
  // Two-byte register writes [register, value], in order, up to the first failure.
  RgbResult<void> write_registers(
      std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes) {
    for (const auto& [reg, value] : writes) {
      if (auto ok = send({reg, value}); !ok) return ok;
    }
    return {};
  }
  RgbResult<std::uint8_t> read_register(std::uint8_t reg) {
    return read_rgb_register(*device_, address_, reg);
  }
  // The snapshot of a chip that cannot be read back: the tag alone.
  RgbSnapshot tag_only() const { return tag_snapshot(tag(), {}); }
  // Restore of such a chip: a snapshot of its own switches the lights off.
  RgbResult<void> restore_as_off(std::span<const std::uint8_t> snapshot) {
    if (auto payload = check_snapshot_tag(snapshot, tag()); !payload) {
      return std::unexpected(payload.error());
    }
    return off();
  }

  RgbControllerKind kind_;
  std::unique_ptr<I2cDevice> device_;
  std::uint8_t address_;
};

// Something answers a read of register 0x00: the presence check of several vendors' chips.
inline bool register_zero_answers(I2cDevice& device, std::uint8_t address) {
  const std::uint8_t reg[1] = {0x00};
  return device.write_then_read(address, reg, 1).has_value();
}

// The request's parameters when they have form P, else the unexpected-form error.
template <class P>
RgbResult<P> expect_form(const RgbEffectRequest& request) {
  if (const auto* p = std::get_if<P>(&request.params)) return *p;
  return std::unexpected(unexpected_form(request));
}

// A speed or brightness clamped to 0..100.
inline unsigned percent(std::uint8_t value) { return value > 100 ? 100u : value; }

}  // namespace zorv::rgb
