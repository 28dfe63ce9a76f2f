/*
 * Drives three kinds of PNY lighting chip, each with its own byte layout but the same flow:
 * apply_effect() checks that the request's parameters have the form the effect takes, scales them
 * to the chip's ranges and sends registers or packets. A request with an unknown effect or the
 * wrong form is refused before anything is written. Sequences over zones, channels and LEDs stop
 * at the first failure, so the parts already reached keep their new state. Speeds and brightnesses
 * go through percent() first, but the scale sent differs by chip and effect, and some effects want
 * a duration in place of a speed.
 */
#include "rgb/controllers/pny.h"

#include <algorithm>
#include <array>

namespace zorv::rgb {

namespace {

constexpr std::array<RgbEffectDescriptor, 4> kPnyTuringEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, false, false},
    {"strobe", "Strobe", 1, 1, true, true, false},
}};

constexpr std::array<RgbEffectDescriptor, 6> kLovelaceEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"wave", "Wave", 0, 0, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
}};

constexpr std::array<RgbEffectDescriptor, 7> kEpicXEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"neon", "Neon", 0, 0, true, true, false},
    {"infinity", "Infinity", 0, 0, true, true, false},
    {"streamer", "Streamer", 0, 0, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
}};

// Epic-X channels and their LED counts.
constexpr std::uint8_t kEpicXFront = 0x04;
constexpr std::uint8_t kEpicXSide = 0x02;
constexpr std::uint8_t kEpicXLogo = 0x0F;
constexpr std::uint8_t kEpicXFrontLeds = 24;

// The chips count durations: the inverted speed, scaled to `top`.
std::uint8_t inverted_speed(unsigned speed, unsigned top) {
  // `speed` must not exceed 100, or the unsigned subtraction wraps. Speed 100 gives 0, speed 0
  // gives `top`, and speed 50 with a `top` of 25 gives (1250 + 50) / 100 = 13.
  return static_cast<std::uint8_t>(((100 - speed) * top + 50) / 100);
}

// Scales a percentage to a full byte with rounding: 50 becomes (12750 + 50) / 100 = 128, and 100
// becomes 255. An input of 101 would already overflow the byte.
std::uint8_t level_of(unsigned brightness) {
  return static_cast<std::uint8_t>((brightness * 255 + 50) / 100);
}

}  // namespace

// ---- Turing-Ada ----

PnyTuringController::PnyTuringController(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::PnyGpu, std::move(device), address) {}

std::span<const RgbEffectDescriptor> PnyTuringController::effects() const {
  return kPnyTuringEffects;
}

// `brightness` is a percentage here, written as it stands and not stretched to 255; set_color()
// passes 0x64, which is 100.
RgbResult<void> PnyTuringController::write_static(RgbColor c, std::uint8_t brightness) {
  // The chip takes the colour red, blue, green.
  return write_registers(
      {{0xE0, 0x00}, {0x60, 0x01}, {0x6C, c.r}, {0x6E, c.b}, {0x6D, c.g}, {0x6F, brightness}});
}

// Each byte is a write of its own in rising register order, so the first byte, at 0xE0, lands
// before the parameters that follow. A block can hold at most 32 bytes, since 0xE0 + 32 no longer
// fits in a register number.
RgbResult<void> PnyTuringController::write_effect_block(std::span<const std::uint8_t> block) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (auto ok = write_registers({{static_cast<std::uint8_t>(0xE0 + i), block[i]}}); !ok) {
      return ok;
    }
  }
  return {};
}

RgbResult<void> PnyTuringController::set_color(RgbColor c) { return write_static(c, 0x64); }

RgbResult<void> PnyTuringController::apply_effect(const RgbEffectRequest& request) {
  const auto& id = request.effect;
  const auto c = color_at(request.colors, 0);
  if (id == "off") {
    if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
    // Clears 0x60, whereas off() in the header writes black through write_static() and leaves 0x60
    // at 0x01.
    return write_registers({{0xE0, 0x00}, {0x60, 0x00}});
  }
  if (id == "static") {
    auto p = expect_form<effect_params::Brightness>(request);
    if (!p) return std::unexpected(p.error());
    return write_static(c, static_cast<std::uint8_t>(percent(p->brightness)));
  }
  if (id == "color-cycle") {
    auto p = expect_form<effect_params::Speed>(request);
    if (!p) return std::unexpected(p.error());
    const std::uint8_t block[4] = {0x01, 0x00, static_cast<std::uint8_t>(percent(p->speed)), 0x1F};
    return write_effect_block(block);
  }
  if (id == "strobe") {
    auto p = expect_form<effect_params::SpeedBrightness>(request);
    if (!p) return std::unexpected(p.error());
    // Lands in 0xE0 to 0xE8. Speed is stretched to a byte by level_of(), so 50 arrives as 128 in
    // 0xE2, while brightness stays a percentage in 0xE7. The colour is in red, green, blue order
    // here, unlike in write_static().
    const std::uint8_t block[9] = {0x02,
                                   0x00,
                                   level_of(percent(p->speed)),
                                   0x00,
                                   c.r,
                                   c.g,
                                   c.b,
                                   static_cast<std::uint8_t>(percent(p->brightness)),
                                   0x05};
    return write_effect_block(block);
  }
  return std::unexpected(unexpected_form(request));
}

// ---- Lovelace ----

PnyLovelaceController::PnyLovelaceController(std::unique_ptr<I2cDevice> device,
                                             std::uint8_t address)
    : KindDriver(RgbControllerKind::PnyLovelace, std::move(device), address) {}

std::span<const RgbEffectDescriptor> PnyLovelaceController::effects() const {
  return kLovelaceEffects;
}

// One packet per zone, with the zone number in the fourth byte; the effect packets below carry the
// inverted speed in that place.
RgbResult<void> PnyLovelaceController::set_color(RgbColor c) {
  for (std::uint8_t zone = 0; zone < 3; ++zone) {
    if (auto ok = send({0x02, 0x06, 0xFF, zone, 0x00, c.r, c.g, c.b}); !ok) return ok;
  }
  return {};
}

RgbResult<void> PnyLovelaceController::off() {
  return send({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
}

RgbResult<void> PnyLovelaceController::apply_effect(const RgbEffectRequest& request) {
  const auto& id = request.effect;
  const auto c = color_at(request.colors, 0);
  if (id == "off" || id == "static") {
    if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
    return id == "off" ? off() : set_color(c);
  }
  if (id == "breathing") {
    auto p = expect_form<effect_params::Speed>(request);
    if (!p) return std::unexpected(p.error());
    return send({0x02, 0x02, 0xFF, inverted_speed(percent(p->speed), 25), 0x00, c.r, c.g, c.b});
  }
  struct LovelaceRow {
    std::string_view id;
    std::uint8_t mode;
    // Duration byte sent at speed 0; at speed 50, color-cycle's 178 gives (8900 + 50) / 100 = 89.
    unsigned top;
    bool with_color;
  };
  static constexpr std::array<LovelaceRow, 3> kLovelaceModes{{
      {"color-cycle", 0x03, 178, false},
      {"wave", 0x04, 191, false},
      {"flashing", 0x05, 77, true},
  }};
  const auto row = std::ranges::find(kLovelaceModes, id, &LovelaceRow::id);
  if (row == kLovelaceModes.end()) return std::unexpected(unexpected_form(request));
  auto p = expect_form<effect_params::SpeedBrightness>(request);
  if (!p) return std::unexpected(p.error());
  const RgbColor shown = row->with_color ? c : kBlack;
  return send({0x02, row->mode, level_of(percent(p->brightness)),
               inverted_speed(percent(p->speed), row->top), 0x00, shown.r, shown.g, shown.b});
}

// ---- ARGB Epic-X ----

PnyEpicXController::PnyEpicXController(std::unique_ptr<I2cDevice> device, std::uint8_t address,
                                       bool four_zones)
    : KindDriver(RgbControllerKind::PnyArgbEpicX, std::move(device), address),
      four_zones_(four_zones) {}

std::span<const RgbEffectDescriptor> PnyEpicXController::effects() const { return kEpicXEffects; }

RgbResult<void> PnyEpicXController::set_color(RgbColor c) {
  const std::uint8_t side_leds = four_zones_ ? 19 : 17;
  // The logo must stay last: boards without that channel drop it by taking the first two entries.
  // set_mode() depends on the same order.
  const std::pair<std::uint8_t, std::uint8_t> channels[3] = {
      {kEpicXFront, kEpicXFrontLeds}, {kEpicXSide, side_leds}, {kEpicXLogo, 1}};
  // Every LED gets its own packet after one leading packet per channel, so a four-zone board takes
  // 3 + 24 + 19 + 1 = 47 packets and others take 2 + 24 + 17 = 43.
  for (const auto& [channel, leds] : std::span(channels, four_zones_ ? 3 : 2)) {
    if (auto ok = send({channel, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00}); !ok) return ok;
    for (std::uint8_t i = 0; i < leds; ++i) {
      if (auto ok = send({channel, 0x09, 0xFF, i, 0x00, c.r, c.g, c.b}); !ok) return ok;
    }
  }
  return {};
}

// The parameters come as speed then level, but the packet carries level before speed; swapping
// them at a call still compiles because both are bytes.
RgbResult<void> PnyEpicXController::set_mode(std::uint8_t mode, std::uint8_t speed,
                                             std::uint8_t level) {
  const std::uint8_t channels[3] = {kEpicXFront, kEpicXSide, kEpicXLogo};
  for (auto channel : std::span(channels, four_zones_ ? 3 : 2)) {
    if (auto ok = send({channel, mode, level, speed, 0x00, 0x00, 0x00, 0x00}); !ok) return ok;
  }
  return {};
}

RgbResult<void> PnyEpicXController::apply_effect(const RgbEffectRequest& request) {
  const auto& id = request.effect;
  if (id == "off" || id == "direct") {
    if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
    // The effect sends mode 0 once per channel, while off() in the header paints each LED black.
    return id == "off" ? set_mode(0, 0, 0) : set_color(color_at(request.colors, 0));
  }
  struct EpicXRow {
    std::string_view id;
    std::uint8_t mode;
    unsigned top;
  };
  static constexpr std::array<EpicXRow, 5> kEpicXModes{{
      {"spectrum-cycle", 3, 15},
      {"neon", 4, 95},
      {"infinity", 7, 95},
      {"streamer", 8, 95},
      {"rainbow-wave", 10, 95},
  }};
  const auto row = std::ranges::find(kEpicXModes, id, &EpicXRow::id);
  if (row == kEpicXModes.end()) return std::unexpected(unexpected_form(request));
  auto p = expect_form<effect_params::SpeedBrightness>(request);
  if (!p) return std::unexpected(p.error());
  return set_mode(row->mode, inverted_speed(percent(p->speed), row->top),
                  level_of(percent(p->brightness)));
}

}  // namespace zorv::rgb
