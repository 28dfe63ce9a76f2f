/*
 * Drives two generations of register-based lighting chips over I2C; in both, the colour sits in
 * registers 0x02 to 0x04 and further registers choose the mode. signature_answers tests register
 * 0x00 and is static, so it needs no controller object. An effect request is looked up by id in a
 * local table, its parameter form is checked, and then colour, any speed and level, and the mode
 * are written in that order. snapshot and restore share one register list per generation, so a
 * byte's position in the payload is what ties it to its register.
 */
#include "rgb/controllers/galax.h"

#include <algorithm>
#include <array>

namespace zorv::rgb {

namespace {

// The ids must match those in kGalaxV1Modes, because apply_effect rejects an id it does not find
// there.
constexpr std::array<RgbEffectDescriptor, 4> kGalaxV1Effects{{
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"cycle-breathing", "Cycle Breathing", 0, 0, false, false, false},
}};

// The first two flags are true in exactly the rows where kGalaxV2Modes asks for the
// SpeedBrightness form, so the two tables have to change together.
constexpr std::array<RgbEffectDescriptor, 5> kGalaxV2Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, true, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"rainbow", "Rainbow", 0, 0, true, true, false},
    {"external-sync", "External Sync", 0, 0, false, false, false},
}};

// Registers a snapshot reads and a restore writes back, in order.
constexpr std::array<std::uint8_t, 5> kGalaxV1Saved{0x02, 0x03, 0x04, 0x05, 0x06};
// The mode register 0x30 comes last, so a restore puts colour, speed and level back before the
// mode. The order is also the payload layout: index 3 belongs to 0x21.
constexpr std::array<std::uint8_t, 8> kGalaxV2Saved{0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};

RgbResult<std::uint8_t> galax_id(I2cDevice& device, std::uint8_t address) {
  return read_rgb_register(device, address, 0x00);
}

}  // namespace

// ---- v1 ----

GalaxV1Controller::GalaxV1Controller(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::GalaxV1, std::move(device), address) {}

// A failed read counts as no match, not as an error.
bool GalaxV1Controller::signature_answers(I2cDevice& device, std::uint8_t address) {
  auto id = galax_id(device, address);
  return id && (*id == 0x27 || *id == 0x30);
}

std::span<const RgbEffectDescriptor> GalaxV1Controller::effects() const { return kGalaxV1Effects; }

// Registers 0x05 and 0x06 get the same values as the "static" row in apply_effect, so a running
// animation is replaced along with its colour.
RgbResult<void> GalaxV1Controller::set_color(RgbColor c) {
  return write_registers({{0x02, c.r}, {0x03, c.g}, {0x04, c.b}, {0x05, 0x00}, {0x06, 0x01}});
}

RgbResult<RgbSnapshot> GalaxV1Controller::snapshot() {
  std::array<std::uint8_t, kGalaxV1Saved.size()> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto v = read_register(kGalaxV1Saved[i]);
    // One failed read drops the whole snapshot, so a partly filled payload is never returned.
    if (!v) return std::unexpected(v.error());
    bytes[i] = *v;
  }
  return tag_snapshot(tag(), bytes);
}

RgbResult<void> GalaxV1Controller::restore(std::span<const std::uint8_t> snapshot) {
  // The tag is checked before the first write, so a rejected snapshot leaves the registers as they
  // were.
  auto payload = check_snapshot_tag(snapshot, tag());
  if (!payload) return std::unexpected(payload.error());
  // Fewer than five bytes cannot fill the list, so the light goes dark instead. Extra bytes are
  // accepted and ignored.
  if (payload->size() < kGalaxV1Saved.size()) return off();
  for (std::size_t i = 0; i < kGalaxV1Saved.size(); ++i) {
    if (auto ok = write_registers({{kGalaxV1Saved[i], (*payload)[i]}}); !ok) return ok;
  }
  return {};
}

RgbResult<void> GalaxV1Controller::apply_effect(const RgbEffectRequest& request) {
  struct GalaxV1Row {
    std::string_view id;
    std::uint8_t option;
    std::uint8_t mode;
  };
  // The last two effects share option 0x84 and differ in the mode byte alone, so both registers
  // must be written.
  static constexpr std::array<GalaxV1Row, 4> kGalaxV1Modes{{
      {"static", 0x00, 0x01},
      {"breathing", 0x04, 0x00},
      {"rainbow", 0x84, 0x02},
      {"cycle-breathing", 0x84, 0x40},
  }};
  const auto row = std::ranges::find(kGalaxV1Modes, request.effect, &GalaxV1Row::id);
  if (row == kGalaxV1Modes.end()) return std::unexpected(unexpected_form(request));
  if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
  // Without exactly one colour, registers 0x02 to 0x04 keep what was last written there.
  if (request.colors.size() == 1) {
    const auto c = request.colors.front();
    if (auto ok = write_registers({{0x02, c.r}, {0x03, c.g}, {0x04, c.b}}); !ok) return ok;
  }
  return write_registers({{0x05, row->option}, {0x06, row->mode}});
}

// ---- v2 ----

GalaxV2Controller::GalaxV2Controller(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::GalaxV2, std::move(device), address) {}

bool GalaxV2Controller::signature_answers(I2cDevice& device, std::uint8_t address) {
  auto id = galax_id(device, address);
  return id && *id == 0x80;
}

std::span<const RgbEffectDescriptor> GalaxV2Controller::effects() const { return kGalaxV2Effects; }

// Register 0x2D is set here as well, so a level left by an earlier effect does not carry over. The
// speed registers 0x21 and 0x22 are left alone.
RgbResult<void> GalaxV2Controller::set_color(RgbColor c) {
  return write_registers(
      {{0x02, c.r}, {0x03, c.g}, {0x04, c.b}, {0x27, 0x00}, {0x30, 0x01}, {0x2D, 0x64}});
}

RgbResult<RgbSnapshot> GalaxV2Controller::snapshot() {
  std::array<std::uint8_t, kGalaxV2Saved.size()> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto v = read_register(kGalaxV2Saved[i]);
    if (!v) return std::unexpected(v.error());
    bytes[i] = *v;
  }
  return tag_snapshot(tag(), bytes);
}

RgbResult<void> GalaxV2Controller::restore(std::span<const std::uint8_t> snapshot) {
  auto payload = check_snapshot_tag(snapshot, tag());
  if (!payload) return std::unexpected(payload.error());
  // The size must match exactly here, unlike v1: a longer payload also ends in off().
  if (payload->size() != kGalaxV2Saved.size()) return off();
  for (std::size_t i = 0; i < kGalaxV2Saved.size(); ++i) {
    if (auto ok = write_registers({{kGalaxV2Saved[i], (*payload)[i]}}); !ok) return ok;
  }
  return {};
}

RgbResult<void> GalaxV2Controller::apply_effect(const RgbEffectRequest& request) {
  struct GalaxV2Row {
    std::string_view id;
    std::uint8_t mode;
    std::uint8_t external_sync;
    bool speed_brightness;  // form SpeedBrightness and both written, else form None
  };
  // "static" and "external-sync" share mode 0x01; the value for register 0x27 tells them apart.
  static constexpr std::array<GalaxV2Row, 5> kGalaxV2Modes{{
      {"off", 0x19, 0, false},
      {"static", 0x01, 0, true},
      {"breathing", 0x02, 0, true},
      {"rainbow", 0x16, 0, true},
      {"external-sync", 0x01, 1, false},
  }};
  const auto row = std::ranges::find(kGalaxV2Modes, request.effect, &GalaxV2Row::id);
  if (row == kGalaxV2Modes.end()) return std::unexpected(unexpected_form(request));
  // Stays empty for rows without speed and brightness, which later skips registers 0x21, 0x22 and
  // 0x2D.
  std::optional<effect_params::SpeedBrightness> inputs;
  if (row->speed_brightness) {
    auto p = expect_form<effect_params::SpeedBrightness>(request);
    if (!p) return std::unexpected(p.error());
    inputs = *p;
  } else if (auto p = expect_form<effect_params::None>(request); !p) {
    return std::unexpected(p.error());
  }
  if (request.colors.size() == 1) {
    const auto c = request.colors.front();
    if (auto ok = write_registers({{0x02, c.r}, {0x03, c.g}, {0x04, c.b}}); !ok) return ok;
  }
  if (inputs) {
    // Maps 0 to 100 onto 0 to 9, rounded to nearest: 50 gives (450 + 50) / 100 = 5.
    const auto speed = static_cast<std::uint8_t>((percent(inputs->speed) * 9 + 50) / 100);
    // Maps 0 to 100 onto 1 to 3, so the level never reaches zero: 0 gives 150 / 100 = 1, 50 gives
    // 250 / 100 = 2 and 100 gives 350 / 100 = 3.
    const auto level = static_cast<std::uint8_t>((percent(inputs->brightness) * 2 + 150) / 100);
    if (auto ok = write_registers({{0x21, speed}, {0x22, speed}, {0x2D, level}}); !ok) return ok;
  }
  // Register 0x27 is written for every effect, which clears external sync when another effect
  // follows it.
  return write_registers({{0x27, row->external_sync}, {0x30, row->mode}});
}

}  // namespace zorv::rgb
