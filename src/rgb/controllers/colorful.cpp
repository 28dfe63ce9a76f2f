/*
 * Drives a one-zone light controller by sending whole frames that end in a checksum.
 * colorful_frame builds the frame for both the handshake probe and the colour write, and the
 * single effect, "direct", checks its parameters and then goes through set_color.
 */
#include "rgb/controllers/colorful.h"

#include <array>

namespace zorv::rgb {

namespace {

constexpr std::array<RgbEffectDescriptor, 1> kColorfulEffects{{
    {"direct", "Direct", 1, 1, false, false, false},
}};

}  // namespace

std::vector<std::uint8_t> colorful_frame(std::span<const std::uint8_t> payload) {
  unsigned sum = 0;
  for (auto b : payload) sum += b;
  std::vector<std::uint8_t> frame(payload.begin(), payload.end());
  // The handshake AA EF 81 02 sums to 0x021C, so 1C 02 is appended; an empty payload gives 00 00.
  frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  frame.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
  return frame;
}

ColorfulController::ColorfulController(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::Colorful, std::move(device), address) {}

bool ColorfulController::signature_answers(I2cDevice& device, std::uint8_t address) {
  const std::uint8_t hello[4] = {0xAA, 0xEF, 0x81, 0x02};
  if (!device.write(address, colorful_frame(hello))) return false;
  auto reply = device.read(address, 4);
  // The size test stands before the comparisons, so a reply of fewer than three bytes is refused
  // without being indexed.
  return reply && reply->size() >= 3 && (*reply)[0] == 0xAA && (*reply)[1] == 0xEF &&
         (*reply)[2] == 0x81;
}

std::span<const RgbEffectDescriptor> ColorfulController::effects() const {
  return kColorfulEffects;
}

RgbResult<void> ColorfulController::set_color(RgbColor c) {
  const std::uint8_t payload[9] = {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, c.r, c.g, c.b};
  return send(colorful_frame(payload));
}

RgbResult<void> ColorfulController::apply_effect(const RgbEffectRequest& request) {
  if (request.effect != "direct") return std::unexpected(unexpected_form(request));
  if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
  return set_color(color_at(request.colors, 0));
}

}  // namespace zorv::rgb
