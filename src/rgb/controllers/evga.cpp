/*
 * Drives four kinds of EVGA graphics card lighting, which differ mainly in how a change is sent.
 * The Pascal part writes plain colour and mode registers, while the Turing part wraps its register
 * writes between unlock and lock. The Ampere part sends length-prefixed messages: unlock, the
 * settings of one mode, then a commit that names the mode. The GP102 part uses one fixed write
 * sequence. Effect requests are checked for id and parameter form before anything is sent, and a
 * failed write ends the sequence with its error.
 */
#include "rgb/controllers/evga.h"

#include <algorithm>
#include <array>
#include <vector>

namespace zorv::rgb {

namespace {

// The constructor takes no address and always uses this one, while signature_answers probes
// whatever address it is given.
constexpr std::uint8_t kGp102Address = 0x4A;

constexpr std::array<RgbEffectDescriptor, 4> kPascalEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
}};

// The flags have to agree with the parameter forms in apply_effect: "static" and "spectrum-cycle"
// take Brightness, "breathing" and "flashing" take SpeedBrightness.
constexpr std::array<RgbEffectDescriptor, 5> kTuringEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"flashing", "Flashing", 1, 2, true, true, false},
}};

// The upper limit of seven colours for "color-cycle" and "color-stack" equals kAmpereListColors;
// raising it here alone would have no effect, because apply_effect cuts the list.
constexpr std::array<RgbEffectDescriptor, 9> kAmpereEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"color-cycle", "Color Cycle", 2, 7, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
    {"wave", "Wave", 1, 1, true, true, false},
    {"star", "Star", 0, 0, true, true, false},
    {"color-stack", "Color Stack", 2, 7, true, true, true},
}};

constexpr std::array<RgbEffectDescriptor, 2> kGp102Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
}};

// Turing registers read for a snapshot, in order: 0x19, 0x60..0x73, 0x74, 0x75.
constexpr std::array<std::uint8_t, 23> kTuringSnapshotRegisters = [] {
  std::array<std::uint8_t, 23> regs{};
  regs[0] = 0x19;
  // Fills slots 1 to 20: i = 0 gives 0x60 and i = 19 gives 0x73. restore pairs payload bytes with
  // this table by position, so a changed order would send stored values to the wrong registers.
  for (std::uint8_t i = 0; i < 20; ++i) regs[1 + i] = static_cast<std::uint8_t>(0x60 + i);
  regs[21] = 0x74;
  regs[22] = 0x75;
  return regs;
}();

// The Ampere colour list holds at most this many colours; more would overrun its duration bytes.
constexpr std::size_t kAmpereListColors = 7;

// Split a 16-bit value for registers and messages that take the low byte first: 20000 is 0x4E20,
// so lo gives 0x20 and hi gives 0x4E. Bits above the sixteenth are dropped.
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

}  // namespace

bool evga_ampere_firmware_answers(I2cDevice& device, std::uint8_t address) {
  const std::uint8_t reg[1] = {0xB1};
  auto firmware = device.write_then_read(address, reg, 6);
  // A reply of any other length counts as no answer; the content of the six bytes is not looked
  // at.
  return firmware && firmware->size() == 6;
}

// ---- Pascal ----

EvgaPascalController::EvgaPascalController(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::EvgaGpuV1, std::move(device), address) {}

std::span<const RgbEffectDescriptor> EvgaPascalController::effects() const {
  return kPascalEffects;
}

// Leaves the mode register 0x0C alone, so the caller has to follow with the mode it wants.
RgbResult<void> EvgaPascalController::write_color(RgbColor c) {
  return write_registers({{0x09, c.r}, {0x0A, c.g}, {0x0B, c.b}});
}

RgbResult<void> EvgaPascalController::set_color(RgbColor c) {
  if (auto ok = write_color(c); !ok) return ok;
  return write_registers({{0x0C, 0x01}});
}

// Only the mode is cleared; the colour registers keep their values.
RgbResult<void> EvgaPascalController::off() { return write_registers({{0x0C, 0x00}}); }

// Reads 0x09 to 0x0C: red, green, blue, mode.
RgbResult<RgbSnapshot> EvgaPascalController::snapshot() {
  std::array<std::uint8_t, 4> bytes{};
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto v = read_register(static_cast<std::uint8_t>(0x09 + i));
    if (!v) return std::unexpected(v.error());
    bytes[i] = *v;
  }
  return tag_snapshot(tag(), bytes);
}

RgbResult<void> EvgaPascalController::restore(std::span<const std::uint8_t> snapshot) {
  auto payload = check_snapshot_tag(snapshot, tag());
  if (!payload) return std::unexpected(payload.error());
  const auto& p = *payload;
  // A snapshot with the right tag but too few bytes switches the lights off instead of failing,
  // while a wrong tag is an error.
  if (p.size() < 4) return off();
  // The mode register comes last, after the colour it shows.
  return write_registers({{0x09, p[0]}, {0x0A, p[1]}, {0x0B, p[2]}, {0x0C, p[3]}});
}

RgbResult<void> EvgaPascalController::apply_effect(const RgbEffectRequest& request) {
  // No effect of this chip takes parameters, so the form is checked once, before the id.
  if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
  const auto& id = request.effect;
  if (id == "off") return off();
  if (id == "static") return set_color(color_at(request.colors, 0));
  if (id == "rainbow") return write_registers({{0x0C, 0x02}});
  if (id == "breathing") {
    // The colour has to be in place before the mode starts; "rainbow" has no colour and writes
    // only its mode.
    if (auto ok = write_color(color_at(request.colors, 0)); !ok) return ok;
    return write_registers({{0x0C, 0x05}});
  }
  return std::unexpected(unexpected_form(request));
}

// ---- Turing ----

EvgaTuringController::EvgaTuringController(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::EvgaGpuV2, std::move(device), address) {}

std::span<const RgbEffectDescriptor> EvgaTuringController::effects() const {
  return kTuringEffects;
}

RgbResult<void> EvgaTuringController::unlock() {
  // The four values go to the same register one after another, so their order matters and none of
  // them can be merged or dropped as a duplicate.
  return write_registers({{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}});
}

RgbResult<void> EvgaTuringController::lock() {
  return write_registers({{0x08, 0x01}, {0x0E, 0xF0}, {0x0E, 0xE0}});
}

// The shared path for effects and off: unlock, both colours with their level, the timing if there
// is any, the mode, then lock. The mode is written after the values it uses.
RgbResult<void> EvgaTuringController::program(const Program& p) {
  if (auto ok = unlock(); !ok) return ok;
  auto ok = write_registers({{0x6C, p.first.r},
                             {0x6D, p.first.g},
                             {0x6E, p.first.b},
                             {0x6F, p.level},
                             {0x70, p.second.r},
                             {0x71, p.second.g},
                             {0x72, p.second.b},
                             {0x73, p.level}});
  if (!ok) return ok;
  if (p.timed) {
    // The period is multiplied by ten and kept to 16 bits: a period of 125 gives 1250, or 0x04E2,
    // sent as E2 then 04.
    const unsigned t = (10 * p.period) & 0xFFFF;
    // With single set, the pairs at 0x64 and 0x62 are zeroed and the other three still get the
    // full time. "flashing" uses this, "breathing" does not.
    const unsigned z = p.single ? 0 : t;
    ok = write_registers({{0x74, lo(t)},
                          {0x75, hi(t)},
                          {0x64, lo(z)},
                          {0x65, hi(z)},
                          {0x68, lo(t)},
                          {0x69, hi(t)},
                          {0x62, lo(z)},
                          {0x63, hi(z)},
                          {0x66, lo(t)},
                          {0x67, hi(t)}});
    if (!ok) return ok;
  }
  if (auto mode_ok = write_registers({{0x60, p.mode}}); !mode_ok) return mode_ok;
  return lock();
}

// Writes the same registers and values, in the same order, as program would for mode 0x01 with a
// black second colour and level 100 (0x64).
RgbResult<void> EvgaTuringController::set_color(RgbColor c) {
  if (auto ok = unlock(); !ok) return ok;
  auto ok = write_registers({{0x6C, c.r},
                             {0x6D, c.g},
                             {0x6E, c.b},
                             {0x6F, 0x64},
                             {0x70, 0x00},
                             {0x71, 0x00},
                             {0x72, 0x00},
                             {0x73, 0x64},
                             {0x60, 0x01}});
  if (!ok) return ok;
  return lock();
}

// Mode 0 with black colours and level 0. The program is not timed, so the timing registers keep
// their old values.
RgbResult<void> EvgaTuringController::off() { return program({0x00, kBlack, kBlack, 0}); }

RgbResult<RgbSnapshot> EvgaTuringController::snapshot() {
  std::array<std::uint8_t, kTuringSnapshotRegisters.size()> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto v = read_register(kTuringSnapshotRegisters[i]);
    if (!v) return std::unexpected(v.error());
    bytes[i] = *v;
  }
  return tag_snapshot(tag(), bytes);
}

RgbResult<void> EvgaTuringController::restore(std::span<const std::uint8_t> snapshot) {
  auto payload = check_snapshot_tag(snapshot, tag());
  if (!payload) return std::unexpected(payload.error());
  // The payload must have exactly one byte per table entry, 23 in all. Any other length turns the
  // lights off, since the bytes could not be matched to registers.
  if (payload->size() != kTuringSnapshotRegisters.size()) return off();
  if (auto ok = unlock(); !ok) return ok;
  for (std::size_t i = 0; i < kTuringSnapshotRegisters.size(); ++i) {
    if (auto ok = write_registers({{kTuringSnapshotRegisters[i], (*payload)[i]}}); !ok) return ok;
  }
  return lock();
}

RgbResult<void> EvgaTuringController::apply_effect(const RgbEffectRequest& request) {
  const auto& id = request.effect;
  const auto& colors = request.colors;
  if (id == "off") {
    if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
    return off();
  }
  if (id == "static" || id == "spectrum-cycle") {
    auto p = expect_form<effect_params::Brightness>(request);
    if (!p) return std::unexpected(p.error());
    const auto level = static_cast<std::uint8_t>(percent(p->brightness));
    // The fields are mode, first colour, second colour and level. The timing fields are left out,
    // so program skips the timing registers.
    if (id == "static") return program({0x01, color_at(colors, 0), kBlack, level});
    return program({0x0F, kBlack, kBlack, level});
  }
  if (id == "breathing" || id == "flashing") {
    auto p = expect_form<effect_params::SpeedBrightness>(request);
    if (!p) return std::unexpected(p.error());
    const unsigned s = percent(p->speed);
    const auto level = static_cast<std::uint8_t>(percent(p->brightness));
    const bool breathing = id == "breathing";
    // Unsigned division drops the fraction. Breathing runs from 125 at speed 0 to 25 at speed 100,
    // and flashing from 250 to 50. percent keeps s at 100 or below, so neither subtraction can
    // wrap.
    const unsigned period = breathing ? (12550 - 100 * s) / 100 : (25050 - 200 * s) / 100;
    // The last three fields are timed, period and single; single is true only for "flashing".
    return program({breathing ? std::uint8_t{0x22} : std::uint8_t{0x33}, color_at(colors, 0),
                    color_at(colors, 1), level, true, period, !breathing});
  }
  return std::unexpected(unexpected_form(request));
}

// ---- Ampere ----

EvgaAmpereController::EvgaAmpereController(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::EvgaGpuV3, std::move(device), address) {}

std::span<const RgbEffectDescriptor> EvgaAmpereController::effects() const {
  return kAmpereEffects;
}

RgbResult<void> EvgaAmpereController::unlock() {
  // As in the other messages here, the second byte counts the bytes after it, four in this one.
  return send({0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15});
}

RgbResult<void> EvgaAmpereController::commit(std::uint8_t mode) {
  // The 0x09 covers the mode, seven filler bytes and the closing 0x01. The settings messages go
  // out before this one.
  return send({0xC0, 0x09, mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
}

RgbResult<void> EvgaAmpereController::set_color(RgbColor c) {
  if (auto ok = unlock(); !ok) return ok;
  // This is the same message that "static" builds at full brightness: 0xC1, four bytes, level
  // 0xFF, then the colour.
  if (auto ok = send({0xC1, 0x04, 0xFF, c.r, c.g, c.b}); !ok) return ok;
  return commit(0x01);
}

// Works in three stages: find the mode and check the parameter form, build the settings payload in
// memory, then send. Nothing reaches the chip until the first two have succeeded.
RgbResult<void> EvgaAmpereController::apply_effect(const RgbEffectRequest& request) {
  struct AmpereRow {
    std::string_view id;
    std::uint8_t mode;
  };
  static constexpr std::array<AmpereRow, 9> kAmpereModes{{{"off", 0},
                                                          {"static", 1},
                                                          {"breathing", 2},
                                                          {"spectrum-cycle", 3},
                                                          {"color-cycle", 4},
                                                          {"rainbow-wave", 5},
                                                          {"wave", 6},
                                                          {"star", 7},
                                                          {"color-stack", 8}}};
  const auto row = std::ranges::find(kAmpereModes, request.effect, &AmpereRow::id);
  if (row == kAmpereModes.end()) return std::unexpected(unexpected_form(request));
  const std::uint8_t m = row->mode;

  // The form each mode takes, and its speed and brightness.
  unsigned s = 0;
  unsigned b = 0;
  std::optional<RgbDirection> direction;
  // Stays false unless the parameters have the form the mode needs, so a known effect with the
  // wrong form is refused before any message is built.
  bool form_ok = false;
  if (m == 0) {
    form_ok = std::holds_alternative<effect_params::None>(request.params);
  } else if (m == 1) {
    if (const auto* p = std::get_if<effect_params::Brightness>(&request.params)) {
      b = percent(p->brightness);
      form_ok = true;
    }
  } else if (m == 8) {
    if (const auto* p = std::get_if<effect_params::SpeedBrightnessDirection>(&request.params)) {
      s = percent(p->speed);
      b = percent(p->brightness);
      direction = p->direction;
      form_ok = true;
    }
  } else if (const auto* p = std::get_if<effect_params::SpeedBrightness>(&request.params)) {
    s = percent(p->speed);
    b = percent(p->brightness);
    form_ok = true;
  }
  if (!form_ok) return std::unexpected(unexpected_form(request));

  const auto& colors = request.colors;
  // Scales 0 to 100 onto 0 to 255 with rounding: 50 gives 12800 / 100 = 128, and 100 gives 255.
  const auto B = static_cast<std::uint8_t>((b * 255 + 50) / 100);
  // A higher speed means a shorter time: 20000 at speed 0, 10500 at 50 and 1000 at 100. All of
  // these fit the two bytes that lo and hi send.
  const unsigned T = ((100 - s) * 20000 + s * 1000 + 50) / 100;
  const auto c0 = color_at(colors, 0);
  const auto c1 = color_at(colors, 1);
  // The same capped number sets both the colours copied and the count sent, so the two cannot
  // disagree.
  const std::size_t listed = std::min(colors.size(), kAmpereListColors);
  const auto n = static_cast<std::uint8_t>(listed);

  std::vector<std::uint8_t> payload;
  switch (m) {
    case 1:
      payload = {0x04, B, c0.r, c0.g, c0.b};
      break;
    case 2:
      payload = {0x09, B, c0.r, c0.g, c0.b, c1.r, c1.g, c1.b, lo(T), hi(T)};
      break;
    case 3:
    case 5:
      payload = {0x03, B, lo(T), hi(T)};
      break;
    case 6: {
      // "wave" has its own, much smaller range: 355 at speed 0, 183 at 50 and 10 at 100.
      const unsigned W = ((100 - s) * 355 + 10 * s + 50) / 100;
      payload = {0x06, B, c0.r, c0.g, c0.b, lo(W), hi(W)};
      break;
    }
    case 7: {
      // "star" runs from 10000 at speed 0 to 500 at speed 100, half the range of T.
      const unsigned S = ((100 - s) * 10000 + 500 * s + 50) / 100;
      payload = {0x03, B, lo(S), hi(S)};
      break;
    }
    case 4:
    case 8: {
      // One length byte, seven slots of four bytes and a two-byte time make 31, and the length
      // 0x1E counts the 30 after itself. Unused slots stay 0xFF.
      payload.assign(31, 0xFF);
      payload[0] = 0x1E;
      for (std::size_t k = 0; k < listed; ++k) {
        // Slot k starts at 1 + 4 * k, so the seventh (k = 6) fills bytes 25 to 28 and ends just
        // before the time at 29.
        payload[1 + 4 * k] = B;
        payload[2 + 4 * k] = colors[k].r;
        payload[3 + 4 * k] = colors[k].g;
        payload[4 + 4 * k] = colors[k].b;
      }
      payload[29] = lo(T);
      payload[30] = hi(T);
      break;
    }
    default:
      // Mode 0 builds no payload; "off" is only the unlock and the commit.
      break;
  }

  if (auto ok = unlock(); !ok) return ok;
  // The two list modes announce their number of colours in a message of their own, ahead of the
  // list.
  if (m == 4) {
    if (auto ok = send({0xE5, 0x04, n, 0xFF, 0xFF, 0xFF}); !ok) return ok;
  } else if (m == 8) {
    if (auto ok = send({0xE6, 0x04, n, 0xFF, 0xFF, 0xFF}); !ok) return ok;
    // Here Left is 1 and anything else 0. Only "color-stack" gets this far, and its form has set
    // the direction.
    const std::uint8_t d = direction == RgbDirection::Left ? 1 : 0;
    if (auto ok = send({0xEB, 0x04, d, 0xFF, 0xFF, 0xFF}); !ok) return ok;
  }
  if (m != 0) {
    // The message's first byte rises by four per mode: 0xC1 for mode 1, 0xCD for mode 4, 0xDD for
    // mode 8. It goes in front of the length byte, which does not count it.
    payload.insert(payload.begin(), static_cast<std::uint8_t>(0xBD + 4 * m));
    if (auto ok = send(payload); !ok) return ok;
  }
  return commit(m);
}

// ---- GP102 ----

EvgaGp102Controller::EvgaGp102Controller(std::unique_ptr<I2cDevice> device)
    : KindDriver(RgbControllerKind::EvgaGp102, std::move(device), kGp102Address) {}

bool EvgaGp102Controller::signature_answers(I2cDevice& device, std::uint8_t address) {
  auto id = read_rgb_register(device, address, 0x04);
  // Either of two id values is accepted; a failed read counts as no match.
  return id && (*id == 0x91 || *id == 0x1F);
}

std::span<const RgbEffectDescriptor> EvgaGp102Controller::effects() const { return kGp102Effects; }

RgbResult<void> EvgaGp102Controller::set_color(RgbColor c) {
  // The order is part of the sequence: 0x0C first, then two writes to 0x0E before the colour and
  // one after it. A failure stops it at that point.
  return write_registers({{0x0C, 0x01},
                          {0x0E, 0xE5},
                          {0x0E, 0xE9},
                          {0x09, c.r},
                          {0x0A, c.g},
                          {0x0B, c.b},
                          {0x0E, 0xE0}});
}

RgbResult<void> EvgaGp102Controller::apply_effect(const RgbEffectRequest& request) {
  // Both effects take no parameters, so a wrong form is refused before the name is compared.
  if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
  if (request.effect == "off") return off();
  if (request.effect == "direct") return set_color(color_at(request.colors, 0));
  return std::unexpected(unexpected_form(request));
}

}  // namespace zorv::rgb
