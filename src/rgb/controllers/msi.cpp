/*
 * Drives an MSI card's lighting by register writes over I2C, with one class covering two chip
 * generations that differ in effect list, prefix register and pacing. Colour changes, effects and
 * restores begin with 0x00 in the prefix register and finish with the mode register, so colours,
 * brightness and speed are in place before the final mode is set. The first failed transfer ends
 * an operation and returns its error, leaving earlier writes in the chip. Only the first
 * generation reads its registers for a snapshot; a second-generation snapshot is a placeholder
 * that restore() answers by going black.
 */
#include "rgb/controllers/msi.h"

#include <algorithm>
#include <array>
#include <thread>

namespace zorv::rgb {

namespace {

constexpr std::uint8_t kMsiTag = 0x33;
constexpr std::uint8_t kMsiMode = 0x22;
constexpr std::uint8_t kMsiBrightness = 0x36;
constexpr std::uint8_t kMsiSpeed = 0x38;
constexpr std::uint8_t kMsiOption = 0x46;
constexpr std::uint8_t kMsiModeOff = 0x01;
constexpr std::uint8_t kMsiModeStatic = 0x13;
constexpr std::uint8_t kMsiModeV2Unlock = 0x1C;
// Follows each successful second-generation write made through write_register() or write_color4().
// A second-generation set_color() makes seven such writes, so it blocks for at least 140 ms.
constexpr auto kMsiWritePause = std::chrono::milliseconds(20);

// Red, green and blue registers of zones 0, 1 and 2, in snapshot order.
constexpr std::array<std::array<std::uint8_t, 3>, 3> kMsiZoneRegisters{{
    {0x30, 0x31, 0x32},
    {0x27, 0x28, 0x29},
    {0x2A, 0x2B, 0x2C},
}};

constexpr std::array<RgbEffectDescriptor, 20> kMsiV1Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 3, false, true, false},
    {"rainbow", "Rainbow", 0, 0, true, true, false},
    {"raindrop", "Raindrop", 1, 3, true, true, false},
    {"magic", "Magic", 0, 0, true, true, false},
    {"patrolling", "Patrolling", 1, 3, true, true, false},
    {"streaming", "Streaming", 0, 0, true, true, false},
    {"lightning", "Lightning", 0, 0, true, true, false},
    {"wave", "Wave", 1, 3, true, true, false},
    {"meteor", "Meteor", 1, 3, true, true, false},
    {"stack", "Stack", 1, 3, true, true, false},
    {"rhythm", "Rhythm", 1, 3, true, true, false},
    {"flowing", "Flowing", 1, 3, true, true, false},
    {"whirling", "Whirling", 1, 3, true, true, false},
    {"twisting", "Twisting", 1, 3, true, true, false},
    {"laminating", "Laminating", 1, 3, true, true, false},
    {"fade-in", "Fade In", 1, 3, true, true, false},
    {"breathing", "Breathing", 1, 3, true, true, false},
    {"flashing", "Flashing", 1, 3, true, true, false},
    {"double-flashing", "Double Flashing", 1, 3, true, true, false},
}};

constexpr std::array<RgbEffectDescriptor, 16> kMsiV2Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, true},
    {"magic", "Magic", 0, 0, true, true, false},
    {"color-cycle", "Color Cycle", 1, 3, true, true, false},
    {"patrolling", "Patrolling", 1, 3, true, true, false},
    {"streaming", "Streaming", 0, 0, true, true, false},
    {"lightning", "Lightning", 0, 0, true, true, false},
    {"wave", "Wave", 1, 3, true, true, true},
    {"meteor", "Meteor", 1, 3, true, true, false},
    {"flowing", "Flowing", 1, 3, true, true, false},
    {"whirling", "Whirling", 1, 3, true, true, false},
    {"fade-in", "Fade In", 1, 2, true, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"flashing", "Flashing", 1, 3, true, true, false},
    {"double-flashing", "Double Flashing", 1, 3, true, true, false},
}};

// Maps an effect id to the mode byte of each generation. The same id can need different bytes:
// wave is 0x1F on the first generation and 0x08 on the second.
struct MsiModeRow {
  std::string_view id;
  std::uint8_t mode_v1;  // 0: not on the first generation
  std::uint8_t mode_v2;  // 0: not on the second generation
  // On the first generation true means all three zones are written. On the second it is consulted
  // after the ids with their own colour layout, and then means zone 0 alone.
  bool writes_colors;
};

// The first matching row wins.
constexpr std::array<MsiModeRow, 21> kMsiModes{{
    {"static", 0x13, 0x13, true},
    {"rainbow", 0x08, 0x08, false},
    {"rainbow-wave", 0x08, 0x08, false},
    {"wave", 0x1F, 0x08, true},
    {"raindrop", 0x1A, 0x1A, true},
    {"magic", 0x07, 0x07, false},
    {"color-cycle", 0x07, 0x07, true},
    {"patrolling", 0x05, 0x05, true},
    {"streaming", 0x06, 0x06, false},
    {"lightning", 0x15, 0x15, false},
    {"meteor", 0x16, 0x16, true},
    {"stack", 0x0D, 0x0D, true},
    {"rhythm", 0x0B, 0, true},
    {"flowing", 0x09, 0x09, true},
    {"whirling", 0x0F, 0x0F, true},
    {"twisting", 0x11, 0x11, true},
    {"laminating", 0x1D, 0x1D, true},
    {"fade-in", 0x14, 0x14, true},
    {"breathing", 0x04, 0x04, true},
    {"flashing", 0x02, 0x02, true},
    {"double-flashing", 0x03, 0x03, true},
}};

}  // namespace

RgbSleep real_sleep() {
  // Drivers run on blocking threads, never on runtime threads.
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

MsiController::MsiController(std::unique_ptr<I2cDevice> device, std::uint8_t address,
                             bool second_generation, RgbSleep sleep)
    : device_(std::move(device)),
      address_(address),
      second_generation_(second_generation),
      sleep_(std::move(sleep)) {}

// Any byte read back counts, whatever its value, so this shows that something is there but not
// which generation it is.
bool MsiController::presence_answers(I2cDevice& device, std::uint8_t address) {
  const std::uint8_t out[1] = {kMsiMode};
  return device.write_then_read(address, out, 1).has_value();
}

RgbControllerKind MsiController::kind() const {
  return second_generation_ ? RgbControllerKind::MsiGpuV2 : RgbControllerKind::MsiGpu;
}
// This register takes 0x00 ahead of the other writes in set_color(), restore() and apply_effect().
std::uint8_t MsiController::prefix() const { return second_generation_ ? 0x2E : 0x26; }

std::string_view MsiController::id() const { return kind_info(kind()).id; }
std::string_view MsiController::name() const { return kind_info(kind()).name; }
std::string_view MsiController::restore_capability() const { return kind_info(kind()).restore; }
std::span<const RgbEffectDescriptor> MsiController::effects() const {
  if (second_generation_) return kMsiV2Effects;
  return kMsiV1Effects;
}

RgbResult<void> MsiController::write_plain(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t data[2] = {reg, value};
  return device_->write(address_, data);
}

RgbResult<void> MsiController::write_register(std::uint8_t reg, std::uint8_t value) {
  auto ok = write_plain(reg, value);
  if (ok && second_generation_) sleep_(kMsiWritePause);
  return ok;
}

// Packs a whole colour behind one register number, unlike write_zone(), which spends three
// registers on it. The numbers overlap: 0x27 to 0x29 are the red, green and blue of zone 1 there,
// and three separate colour slots here.
RgbResult<void> MsiController::write_color4(std::uint8_t reg, RgbColor color) {
  const std::uint8_t data[4] = {reg, color.b, color.g, color.r};
  auto ok = device_->write(address_, data);
  if (ok && second_generation_) sleep_(kMsiWritePause);
  return ok;
}

// `zone` indexes kMsiZoneRegisters unchecked and must be 0 to 2.
RgbResult<void> MsiController::write_zone(std::size_t zone, RgbColor color) {
  const auto& regs = kMsiZoneRegisters[zone];
  if (auto ok = write_register(regs[0], color.r); !ok) return ok;
  if (auto ok = write_register(regs[1], color.g); !ok) return ok;
  return write_register(regs[2], color.b);
}

// Static colour at level 100 in zone 0's registers; zones 1 and 2 keep what they held.
RgbResult<void> MsiController::set_color(RgbColor color) {
  if (auto ok = write_register(prefix(), 0x00); !ok) return ok;
  if (second_generation_) {
    if (auto ok = write_register(kMsiMode, kMsiModeV2Unlock); !ok) return ok;
  }
  if (auto ok = write_zone(0, color); !ok) return ok;
  if (auto ok = write_register(kMsiBrightness, 0x64); !ok) return ok;
  return write_register(kMsiMode, kMsiModeStatic);
}

// Black in static mode, whereas the "off" effect switches to mode 0x01 and leaves the colour
// registers alone.
RgbResult<void> MsiController::off() { return set_color(kBlack); }

RgbResult<RgbSnapshot> MsiController::snapshot() {
  if (second_generation_) {
    // No register is read here. The one-byte payload is too short for restore(), which then falls
    // back to off().
    const std::uint8_t none[1] = {0x00};
    return tag_snapshot(kMsiTag, none);
  }
  std::array<std::uint8_t, 9> zones{};
  std::size_t n = 0;
  for (const auto& zone : kMsiZoneRegisters) {
    for (auto reg : zone) {
      auto v = read_rgb_register(*device_, address_, reg);
      if (!v) return std::unexpected(v.error());
      zones[n++] = *v;
    }
  }
  std::array<std::uint8_t, 3> settings{};  // mode, brightness, speed
  const std::uint8_t setting_regs[3] = {kMsiMode, kMsiBrightness, kMsiSpeed};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = read_rgb_register(*device_, address_, setting_regs[i]);
    if (!v) return std::unexpected(v.error());
    settings[i] = *v;
  }
  // Thirteen payload bytes: the 0x01 marker, mode, brightness, speed, then nine colour bytes.
  // restore() relies on these positions, so a change here needs the same change there.
  std::vector<std::uint8_t> bytes{0x01, settings[0], settings[1], settings[2]};
  bytes.insert(bytes.end(), zones.begin(), zones.end());
  return tag_snapshot(kMsiTag, bytes);
}

RgbResult<void> MsiController::restore(std::span<const std::uint8_t> snapshot) {
  auto payload = check_snapshot_tag(snapshot, kMsiTag);
  if (!payload) return std::unexpected(payload.error());
  const auto& p = *payload;
  // Also guards the fixed indexes below: the highest is p[12], the blue of zone 2.
  if (p.size() < 13 || p[0] != 0x01) return off();
  if (auto ok = write_plain(prefix(), 0x00); !ok) return ok;
  std::size_t i = 4;
  for (const auto& zone : kMsiZoneRegisters) {
    for (auto reg : zone) {
      if (auto ok = write_plain(reg, p[i++]); !ok) return ok;
    }
  }
  if (auto ok = write_plain(kMsiSpeed, p[3]); !ok) return ok;
  if (auto ok = write_plain(kMsiBrightness, p[2]); !ok) return ok;
  return write_plain(kMsiMode, p[1]);
}

RgbResult<void> MsiController::apply_effect(const RgbEffectRequest& request) {
  const auto& id = request.effect;
  if (id == "off" && std::holds_alternative<effect_params::None>(request.params)) {
    if (auto ok = write_register(prefix(), 0x00); !ok) return ok;
    return write_register(kMsiMode, kMsiModeOff);
  }
  const bool form_ok =
      std::holds_alternative<effect_params::Brightness>(request.params) ||
      std::holds_alternative<effect_params::SpeedBrightness>(request.params) ||
      std::holds_alternative<effect_params::SpeedBrightnessDirection>(request.params);
  if (!form_ok) return std::unexpected(unexpected_form(request));
  // Dereferencing relies on the three forms accepted above all carrying a brightness. Larger
  // values are capped at 100, which keeps 100 - brightness from wrapping in the level formula
  // below.
  const unsigned brightness = std::min<unsigned>(*brightness_of(request.params), 100);
  const auto direction = direction_of(request.params);
  const std::uint8_t m = direction == RgbDirection::Left ? 2 : 0;

  const auto row = std::ranges::find(kMsiModes, id, &MsiModeRow::id);
  const std::uint8_t mode =
      row == kMsiModes.end() ? 0 : (second_generation_ ? row->mode_v2 : row->mode_v1);
  // Covers both an unknown id and one the generation lacks, such as rhythm on the second. Testing
  // before the first write leaves the chip untouched on refusal, and a nonzero mode also proves
  // that `row` points into the table.
  if (mode == 0) {
    return std::unexpected(RgbError::unsupported("effect " + id + " is not available on MSI GPU"));
  }

  if (auto ok = write_register(prefix(), 0x00); !ok) return ok;
  unsigned floor = 0;
  const auto& colors = request.colors;
  if (!second_generation_) {
    if (row->writes_colors) {
      for (std::size_t z = 0; z < 3; ++z) {
        if (auto ok = write_zone(z, color_at(colors, z)); !ok) return ok;
      }
    }
  } else {
    if (auto ok = write_register(kMsiMode, kMsiModeV2Unlock); !ok) return ok;
    std::optional<std::uint8_t> option;
    if (id == "rainbow-wave") option = m;
    // Bit 0 tells wave from rainbow-wave, as both run mode 0x08. A leftward wave gets 2 | 1 = 3, a
    // leftward rainbow-wave gets 2.
    if (id == "wave") option = static_cast<std::uint8_t>(m | 1);
    if (id == "color-cycle") option = 0x01;
    if (id == "magic") option = 0x00;
    if (option) {
      if (auto ok = write_register(kMsiOption, *option); !ok) return ok;
    }
    if (id == "color-cycle" || id == "wave") {
      for (std::uint8_t slot = 0; slot < 3; ++slot) {
        auto ok = write_color4(static_cast<std::uint8_t>(0x27 + slot), color_at(colors, slot));
        if (!ok) return ok;
      }
    } else if (id == "breathing" || id == "fade-in") {
      if (auto ok = write_color4(0x27, color_at(colors, 0)); !ok) return ok;
      if (auto ok = write_color4(0x28, color_at(colors, 1)); !ok) return ok;
    } else if (row->writes_colors) {
      if (auto ok = write_zone(0, color_at(colors, 0)); !ok) return ok;
    }
    floor = 20;
  }
  // Maps 0..100 linearly onto floor..100, rounded. With the floor of 20, brightness 0 gives 20 and
  // 50 gives (5000 + 1000 + 50) / 100 = 60; with floor 0 the value passes through unchanged.
  const auto level =
      static_cast<std::uint8_t>((100 * brightness + floor * (100 - brightness) + 50) / 100);
  if (auto ok = write_register(kMsiBrightness, level); !ok) return ok;
  if (const auto speed = speed_of(request.params)) {
    constexpr std::array<std::uint8_t, 3> kMsiSpeedSteps{0x04, 0x02, 0x01};
    const unsigned s = std::min<unsigned>(*speed, 100);
    // Rounds to one of three steps, where a smaller byte stands for a higher speed: 0 to 24 picks
    // 0x04, 25 to 74 picks 0x02 and 75 to 100 picks 0x01.
    if (auto ok = write_register(kMsiSpeed, kMsiSpeedSteps[(2 * s + 50) / 100]); !ok) return ok;
  }
  return write_register(kMsiMode, mode);
}

}  // namespace zorv::rgb
