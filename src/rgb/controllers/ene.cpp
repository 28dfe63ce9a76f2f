/*
 * Drives two kinds of ASUS light controller over I2C. The ENE part reaches 16-bit registers by
 * first sending a pointer and then the data: read_layout finds the LED count and colour bases, and
 * the controller built from that layout uses them for colours, effects and snapshots.
 * direct_active_ remembers whether the chip was left in direct mode, so repeated colour changes
 * write only the colours. The Aura part has four byte registers, three for colour and one for
 * mode, and needs no pointer or apply step. Both put a tag on their snapshots and check it before
 * restoring.
 */
#include "rgb/controllers/ene.h"

#include <algorithm>
#include <array>

#include "common/text/text.h"

namespace zorv::rgb {

namespace {

// Each driver uses its tag both when it makes a snapshot and when it restores one, so changing a
// value makes restore stop accepting snapshots stored earlier.
constexpr std::uint8_t kEneTag = 0xE0;
constexpr std::uint8_t kAuraTag = 0xA0;

// ENE register numbers.
constexpr std::uint16_t kEneNameBase = 0x1000;
constexpr std::uint16_t kEneConfigBase = 0x1C00;
// This register and the next three are consecutive. snapshot reads them as one run of four bytes,
// and restore relies on that order: direct switch, mode, speed, direction.
constexpr std::uint16_t kEneDirectMode = 0x8020;
constexpr std::uint16_t kEneMode = 0x8021;
constexpr std::uint16_t kEneSpeed = 0x8022;
constexpr std::uint16_t kEneDirection = 0x8023;
constexpr std::uint16_t kEneApply = 0x80A0;
// ENE bus commands: set the register pointer, write a byte, write a block, read a byte.
constexpr std::uint8_t kEneSetPointer = 0x00;
constexpr std::uint8_t kEneWriteByte = 0x01;
constexpr std::uint8_t kEneWriteBlock = 0x03;
constexpr std::uint8_t kEneReadByte = 0x81;

// These parts keep their colours at the 0x8100 and 0x8160 bases and take the LED count from
// configuration byte 0x03 instead of 0x02.
constexpr std::array<std::string_view, 7> kEneWideCount{
    "AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
    "AUMA0-E6K5-0008", "AUMA0-E6K5-1113", "AUMA0-E6K5-1114"};
// These parts use the same high bases as the list above but keep the LED count in byte 0x02. A
// part in neither list gets the default bases of EneLayout.
constexpr std::array<std::string_view, 5> kEneHighBases{
    "AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105", "AUMA0-E6K5-0104", "ROG STRIX ARION"};

// The three flags have to agree with the parameter form that apply_effect demands. "rainbow", with
// true, false, true, needs SpeedDirection, while "breathing", with only the first set, needs
// Speed.
constexpr std::array<RgbEffectDescriptor, 10> kEneEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"flashing", "Flashing", 1, 1, true, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, false, false},
    {"rainbow", "Rainbow", 0, 0, true, false, true},
    {"chase-fade", "Chase Fade", 1, 1, true, false, true},
    {"chase", "Chase", 1, 1, true, false, true},
    {"random-flicker", "Random Flicker", 0, 0, true, false, false},
}};

constexpr std::array<RgbEffectDescriptor, 6> kAuraEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"flashing", "Flashing", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, false, false},
}};

// The register's high byte goes out first, so 0x8160 becomes 00 81 60.
std::array<std::uint8_t, 3> ene_pointer_to(std::uint16_t reg) {
  return {kEneSetPointer, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
}

// A read takes two transactions: the pointer is set, then the read command fetches one byte from
// there. The pointer is chip state, so another access between the two would change which register
// is read.
RgbResult<std::uint8_t> ene_read_register(I2cDevice& device, std::uint8_t address,
                                          std::uint16_t reg) {
  if (auto ok = device.write(address, ene_pointer_to(reg)); !ok) {
    return std::unexpected(ok.error());
  }
  const std::uint8_t read_cmd[1] = {kEneReadByte};
  auto in = device.write_then_read(address, read_cmd, 1);
  if (!in) return std::unexpected(in.error());
  // A transfer that succeeds but returns no bytes counts as the value 0, not as an error.
  return in->empty() ? std::uint8_t{0} : in->front();
}

// The chip's scale runs from fast (0) to slow (4).
std::uint8_t ene_speed(std::uint8_t speed) {
  // Speeds above 100 count as 100, which also keeps the unsigned subtraction from wrapping.
  const unsigned inverted = speed > 100 ? 0u : 100u - speed;
  // Adding 50 rounds to the nearest step: speed 100 gives 0, speed 30 gives 330 / 100 = 3, and
  // speed 0 gives 4.
  return static_cast<std::uint8_t>((inverted * 4 + 50) / 100);
}

// Links an effect id to the chip's mode number. "direct" has no row because it is a separate
// switch register, which apply_effect handles before it searches this table.
struct EneModeRow {
  std::string_view id;
  std::uint8_t mode;
  bool with_direction;  // form SpeedDirection, else Speed; "off" and "static" take None
};

constexpr std::array<EneModeRow, 9> kEneModes{{
    {"off", 0, false},
    {"static", 1, false},
    {"breathing", 2, false},
    {"flashing", 3, false},
    {"spectrum-cycle", 4, false},
    {"rainbow", 5, true},
    {"chase-fade", 7, true},
    {"chase", 9, true},
    {"random-flicker", 13, false},
}};

}  // namespace

EneLayout ene_layout_for(std::string_view part_number, std::span<const std::uint8_t, 64> config) {
  EneLayout layout;
  layout.part_number = std::string(part_number);
  // Byte 0x02 is the count unless the part is in the wide-count list, which replaces it below.
  std::uint8_t count = config[0x02];
  if (std::ranges::find(kEneWideCount, part_number) != kEneWideCount.end()) {
    layout.direct_base = 0x8100;
    layout.effect_base = 0x8160;
    count = config[0x03];
  } else if (std::ranges::find(kEneHighBases, part_number) != kEneHighBases.end()) {
    layout.direct_base = 0x8100;
    layout.effect_base = 0x8160;
  }
  // Keeps zones within 1 to 64, which the loops and the snapshot size rely on: a count of 0
  // becomes 1 and a count of 200 becomes 64.
  layout.zones = count == 0 ? 1 : std::min<std::size_t>(count, 64);
  return layout;
}

EneController::EneController(std::unique_ptr<I2cDevice> device, std::uint8_t address,
                             EneLayout layout)
    : device_(std::move(device)), address_(address), layout_(std::move(layout)) {}

bool EneController::signature_answers(I2cDevice& device, std::uint8_t address) {
  for (unsigned r = 0xA0; r <= 0xAF; ++r) {
    const std::uint8_t out[1] = {static_cast<std::uint8_t>(r)};
    auto in = device.write_then_read(address, out, 1);
    // The expected value is the register plus 0x60 cut to eight bits: 0xA0 gives 0x100, hence
    // 0x00, and 0xAF gives 0x0F. One failed read or wrong byte ends the probe.
    if (!in || in->size() != 1 || in->front() != static_cast<std::uint8_t>(r + 0x60)) return false;
  }
  return true;
}

// Any failed read abandons the whole layout, so the caller never gets one built from a partly read
// table.
RgbResult<EneLayout> EneController::read_layout(I2cDevice& device, std::uint8_t address) {
  std::array<std::uint8_t, 16> name{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto v = ene_read_register(device, address, static_cast<std::uint16_t>(kEneNameBase + i));
    if (!v) return std::unexpected(v.error());
    name[i] = *v;
  }
  std::array<std::uint8_t, 64> config{};
  for (std::size_t i = 0; i < config.size(); ++i) {
    auto v = ene_read_register(device, address, static_cast<std::uint16_t>(kEneConfigBase + i));
    if (!v) return std::unexpected(v.error());
    config[i] = *v;
  }
  // The name ends at the first zero byte; without one, all 16 bytes are used.
  const auto nul = std::ranges::find(name, std::uint8_t{0});
  std::string part(name.begin(), nul);
  // A name that is not valid UTF-8 becomes empty. It then matches neither part list, so the layout
  // falls back to the default bases and the count in byte 0x02.
  if (!text::is_valid_utf8(part)) part.clear();
  return ene_layout_for(part, config);
}

std::string_view EneController::id() const { return kind_info(RgbControllerKind::EneGpu).id; }
std::string_view EneController::name() const { return kind_info(RgbControllerKind::EneGpu).name; }
std::string_view EneController::restore_capability() const {
  return kind_info(RgbControllerKind::EneGpu).restore;
}
std::span<const RgbEffectDescriptor> EneController::effects() const { return kEneEffects; }

RgbResult<void> EneController::write_register(std::uint16_t reg, std::uint8_t value) {
  // The high pointer byte is fixed at 0x80, so this reaches only registers 0x8000 to 0x80FF and
  // ignores the high byte of reg. Colour registers at 0x8100 and above must go through
  // write_block, which sends the full pointer.
  const std::uint8_t pointer[3] = {kEneSetPointer, 0x80, static_cast<std::uint8_t>(reg)};
  if (auto ok = device_->write(address_, pointer); !ok) return ok;
  const std::uint8_t data[2] = {kEneWriteByte, value};
  return device_->write(address_, data);
}

RgbResult<void> EneController::write_block(std::uint16_t reg,
                                           std::span<const std::uint8_t, 3> bytes) {
  if (auto ok = device_->write(address_, ene_pointer_to(reg)); !ok) return ok;
  // The 0x03 after the command is the number of data bytes, which the fixed-size span guarantees.
  const std::uint8_t data[5] = {kEneWriteBlock, 0x03, bytes[0], bytes[1], bytes[2]};
  return device_->write(address_, data);
}

RgbResult<void> EneController::write_color(std::uint16_t reg, RgbColor color) {
  // The chip takes red, blue, green: a colour of r 1, g 2, b 3 is sent as 01 03 02.
  const std::uint8_t rbg[3] = {color.r, color.b, color.g};
  return write_block(reg, rbg);
}

RgbResult<void> EneController::set_color(RgbColor color) {
  // The switch to direct mode is made once and then remembered. The flag is set only after both
  // writes succeed, so a failed switch is tried again on the next call.
  if (!direct_active_) {
    if (auto ok = write_register(kEneDirectMode, 1); !ok) return ok;
    if (auto ok = write_register(kEneApply, 1); !ok) return ok;
    direct_active_ = true;
  }
  for (std::size_t i = 0; i < layout_.zones; ++i) {
    // Each LED occupies three registers: with a base of 0x8100, zone 2 starts at 0x8106.
    const auto reg = static_cast<std::uint16_t>(layout_.direct_base + 3 * i);
    if (auto ok = write_color(reg, color); !ok) return ok;
  }
  return {};
}

// Turning off means black in direct mode, unlike the "off" effect, which selects mode 0 and clears
// the direct switch.
RgbResult<void> EneController::off() { return set_color(kBlack); }

// The payload is the four control registers, then the effect colours, then the direct colours, 4 +
// 6 * zones bytes in all: 52 for 8 zones. restore cuts it up by the same offsets, so the two must
// change together.
RgbResult<RgbSnapshot> EneController::snapshot() {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 + 6 * layout_.zones);
  auto read_run = [&](std::uint16_t first, std::size_t count) -> RgbResult<void> {
    for (std::size_t i = 0; i < count; ++i) {
      auto v = ene_read_register(*device_, address_, static_cast<std::uint16_t>(first + i));
      // One failed read gives up the snapshot, so a partial one is never returned.
      if (!v) return std::unexpected(v.error());
      bytes.push_back(*v);
    }
    return {};
  };
  if (auto ok = read_run(kEneDirectMode, 4); !ok) return std::unexpected(ok.error());
  if (auto ok = read_run(layout_.effect_base, 3 * layout_.zones); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = read_run(layout_.direct_base, 3 * layout_.zones); !ok) {
    return std::unexpected(ok.error());
  }
  return tag_snapshot(kEneTag, bytes);
}

RgbResult<void> EneController::restore(std::span<const std::uint8_t> snapshot) {
  auto payload = check_snapshot_tag(snapshot, kEneTag);
  if (!payload) return std::unexpected(payload.error());
  // The next check would refuse such a payload too; this one only gives it a more exact message.
  if (payload->size() <= 3) return std::unexpected(RgbError::unsupported("ENE snapshot too short"));
  const std::size_t colors = 3 * layout_.zones;
  // The length is checked before the payload is cut up or anything is written, so a short snapshot
  // leaves the chip as it was and the subspans below stay in range.
  if (payload->size() < 2 * colors + 4) {
    return std::unexpected(RgbError::unsupported("ENE snapshot is incomplete"));
  }
  const auto header = payload->first(4);
  const auto effect_colors = payload->subspan(4, colors);
  // A longer payload (another chip's snapshot) is cut at this chip's LEDs: bytes past them would
  // land in the chip's control registers.
  const auto direct_colors = payload->subspan(4 + colors, colors);
  // The bytes go back raw, three at a time. They were read in the chip's own red, blue, green
  // order, so passing them through write_color would swap two channels.
  auto write_blocks = [&](std::uint16_t base, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i + 3 <= data.size(); i += 3) {
      auto ok = write_block(static_cast<std::uint16_t>(base + i), data.subspan(i).first<3>());
      if (!ok) return ok;
    }
    return RgbResult<void>{};
  };
  // Both colour sets go in before the mode registers, and the apply register comes last, once
  // everything it follows is in place.
  if (auto ok = write_blocks(layout_.effect_base, effect_colors); !ok) return ok;
  if (auto ok = write_blocks(layout_.direct_base, direct_colors); !ok) return ok;
  if (auto ok = write_register(kEneMode, header[1]); !ok) return ok;
  if (auto ok = write_register(kEneSpeed, header[2]); !ok) return ok;
  if (auto ok = write_register(kEneDirection, header[3]); !ok) return ok;
  if (auto ok = write_register(kEneDirectMode, header[0]); !ok) return ok;
  if (auto ok = write_register(kEneApply, 1); !ok) return ok;
  // Takes the flag from the restored state: if the snapshot was in direct mode, the next set_color
  // skips the switch, otherwise it makes it again.
  direct_active_ = header[0] == 1;
  return {};
}

// The effect id and the parameter form are both checked before the first write, so a refused
// request changes nothing on the chip.
RgbResult<void> EneController::apply_effect(const RgbEffectRequest& request) {
  if (request.effect == "direct") {
    if (!std::holds_alternative<effect_params::None>(request.params)) {
      return std::unexpected(unexpected_form(request));
    }
    return set_color(color_at(request.colors, 0));
  }
  const auto row = std::ranges::find(kEneModes, request.effect, &EneModeRow::id);
  if (row == kEneModes.end()) return std::unexpected(unexpected_form(request));
  // Modes 0 and 1 are "off" and "static"; they send speed and direction as 0.
  const bool takes_none = row->mode <= 1;
  std::uint8_t speed = 0;
  std::uint8_t direction = 0;
  if (takes_none) {
    if (!std::holds_alternative<effect_params::None>(request.params)) {
      return std::unexpected(unexpected_form(request));
    }
  } else if (row->with_direction) {
    const auto* p = std::get_if<effect_params::SpeedDirection>(&request.params);
    if (p == nullptr) return std::unexpected(unexpected_form(request));
    speed = ene_speed(p->speed);
    // Any direction other than Right is sent as 0.
    direction = p->direction == RgbDirection::Right ? 1 : 0;
  } else {
    const auto* p = std::get_if<effect_params::Speed>(&request.params);
    if (p == nullptr) return std::unexpected(unexpected_form(request));
    speed = ene_speed(p->speed);
  }
  // Only the first colour is used, and it is copied to all zones. With no colours, the effect
  // registers keep what they hold.
  if (!request.colors.empty()) {
    for (std::size_t i = 0; i < layout_.zones; ++i) {
      const auto reg = static_cast<std::uint16_t>(layout_.effect_base + 3 * i);
      if (auto ok = write_color(reg, request.colors.front()); !ok) return ok;
    }
  }
  if (auto ok = write_register(kEneSpeed, speed); !ok) return ok;
  if (auto ok = write_register(kEneDirection, direction); !ok) return ok;
  if (auto ok = write_register(kEneMode, row->mode); !ok) return ok;
  // The direct switch must be cleared, as an earlier set_color may have left it on.
  if (auto ok = write_register(kEneDirectMode, 0); !ok) return ok;
  if (auto ok = write_register(kEneApply, 1); !ok) return ok;
  // Makes the next set_color enter direct mode again; without this it would write colours while
  // the chip still runs the effect.
  direct_active_ = false;
  return {};
}

AuraDirectController::AuraDirectController(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : device_(std::move(device)), address_(address) {}

bool AuraDirectController::signature_answers(I2cDevice& device, std::uint8_t address) {
  auto high = read_rgb_register(device, address, 0x20);
  if (!high) return false;
  auto low = read_rgb_register(device, address, 0x21);
  if (!low) return false;
  // The high byte comes from 0x20, so the chip must answer 0x15 there and 0x89 at 0x21.
  return ((*high << 8) | *low) == 0x1589;
}

std::string_view AuraDirectController::id() const {
  return kind_info(RgbControllerKind::AuraGpuDirect).id;
}
std::string_view AuraDirectController::name() const {
  return kind_info(RgbControllerKind::AuraGpuDirect).name;
}
std::string_view AuraDirectController::restore_capability() const {
  return kind_info(RgbControllerKind::AuraGpuDirect).restore;
}
std::span<const RgbEffectDescriptor> AuraDirectController::effects() const { return kAuraEffects; }

RgbResult<void> AuraDirectController::write_register(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t data[2] = {reg, value};
  return device_->write(address_, data);
}

// The mode goes last, so a failed colour write leaves the old mode in force.
RgbResult<void> AuraDirectController::write_color_and_mode(RgbColor color, std::uint8_t mode) {
  if (auto ok = write_register(0x04, color.r); !ok) return ok;
  if (auto ok = write_register(0x05, color.g); !ok) return ok;
  if (auto ok = write_register(0x06, color.b); !ok) return ok;
  return write_register(0x07, mode);
}

RgbResult<void> AuraDirectController::set_color(RgbColor color) {
  return write_color_and_mode(color, 0x01);
}

RgbResult<void> AuraDirectController::off() { return set_color(kBlack); }

// Reads 0x04 to 0x07, which hold red, green, blue and mode, the same order restore writes.
RgbResult<RgbSnapshot> AuraDirectController::snapshot() {
  std::uint8_t bytes[4];
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto v = read_rgb_register(*device_, address_, static_cast<std::uint8_t>(0x04 + i));
    if (!v) return std::unexpected(v.error());
    bytes[i] = *v;
  }
  return tag_snapshot(kAuraTag, bytes);
}

RgbResult<void> AuraDirectController::restore(std::span<const std::uint8_t> snapshot) {
  auto payload = check_snapshot_tag(snapshot, kAuraTag);
  if (!payload) return std::unexpected(payload.error());
  if (payload->size() < 4) return std::unexpected(RgbError::unsupported("Aura snapshot too short"));
  // Going upwards puts the mode register last, as write_color_and_mode does. Payload bytes past
  // the fourth are ignored.
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (auto ok = write_register(static_cast<std::uint8_t>(0x04 + i), (*payload)[i]); !ok) {
      return ok;
    }
  }
  return {};
}

RgbResult<void> AuraDirectController::apply_effect(const RgbEffectRequest& request) {
  if (!std::holds_alternative<effect_params::None>(request.params)) {
    return std::unexpected(unexpected_form(request));
  }
  const auto& id = request.effect;
  const RgbColor color = color_at(request.colors, 0);
  // There is no separate off mode here: black is written with mode 0x01, the one "direct" and
  // "static" share.
  if (id == "off") return set_color(kBlack);
  if (id == "direct" || id == "static") return write_color_and_mode(color, 0x01);
  if (id == "breathing") return write_color_and_mode(color, 0x02);
  if (id == "flashing") return write_color_and_mode(color, 0x03);
  // Only the mode is written, so the colour registers keep their last values.
  if (id == "spectrum-cycle") return write_register(0x07, 0x04);
  return std::unexpected(unexpected_form(request));
}

}  // namespace zorv::rgb
