/*
 * Drives three packet protocols for graphics card lighting over I2C. Each controller has a static
 * handshake probe, a set_color with fixed settings, and an apply_effect that finds the effect's
 * row by id, checks the parameter form and scales percentages to the ranges its packets use. The
 * first protocol sends four-byte packets one byte at a time and sets one colour for the whole
 * card. The second sends eight-byte packets and walks zones 1 to 5, with the mode packet ahead of
 * the colours. The third puts mode, settings, colour and zone into a single 64-byte packet and
 * walks zones 0 to 5.
 */
#include "rgb/controllers/gigabyte.h"

#include <algorithm>
#include <array>

namespace zorv::rgb {

namespace {

// Fusion v1 at this address is followed by zero writes after each packet and is never read.
constexpr std::uint8_t kFusionQuietAddress = 0x62;
// At this address the probe accepts a successful handshake write as proof and skips the reads.
constexpr std::uint8_t kFusionUnreadableAddress = 0x48;

// The first two flags follow the form that kFusionModes demands: "static" takes brightness alone,
// the others speed and brightness. An id listed here needs a row there, or apply_effect rejects
// it.
constexpr std::array<RgbEffectDescriptor, 6> kFusionEffects{{
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
}};

// Ids and flags must agree with kFusion2Modes, which is in a different order; rows are found by
// id, so position does not matter.
constexpr std::array<RgbEffectDescriptor, 9> kFusion2Effects{{
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"gradient", "Gradient", 1, 1, true, true, false},
    {"wave", "Wave", 1, 1, true, true, false},
    {"color-shift", "Color Shift", 2, 8, true, true, false},
    {"tricolor", "Tricolor", 3, 3, true, true, false},
}};

// "off", "direct" and "static" take no speed, which matches their forms in kBlackwellModes.
constexpr std::array<RgbEffectDescriptor, 7> kBlackwellEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, true, false},
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
}};

// Ties an effect id to the second byte of the 0x88 packet and to the parameter form that the
// request must carry.
struct FusionModeRow {
  std::string_view id;
  std::uint8_t mode;
  bool brightness_only;  // form Brightness (speed input fixed at 50), else SpeedBrightness
};

constexpr std::array<FusionModeRow, 6> kFusionModes{{
    {"static", 0x01, true},
    {"breathing", 0x02, false},
    {"flashing", 0x04, false},
    {"double-flashing", 0x08, false},
    {"color-cycle", 0x10, false},
    {"spectrum-cycle", 0x11, false},
}};

// Decides which colour packets follow a zone's mode packet. Zone sends the first colour through
// send_zone_color, None sends nothing, and Pairs sends four packets holding two colours each.
enum class Fusion2Colors { Zone, None, Pairs };

struct Fusion2ModeRow {
  std::string_view id;
  std::uint8_t mode;
  bool brightness_only;
  Fusion2Colors colors;
  int count;  // the count byte; -1: the number of colours given
};

// "gradient" announces a fixed count of 8 although it sends a single colour per zone. The Pairs
// rows announce the number of colours in the request.
constexpr std::array<Fusion2ModeRow, 9> kFusion2Modes{{
    {"static", 0x01, true, Fusion2Colors::Zone, 0},
    {"breathing", 0x02, false, Fusion2Colors::Zone, 0},
    {"color-cycle", 0x03, false, Fusion2Colors::None, 0},
    {"flashing", 0x04, false, Fusion2Colors::Zone, 0},
    {"gradient", 0x05, false, Fusion2Colors::Zone, 8},
    {"color-shift", 0x06, false, Fusion2Colors::Pairs, -1},
    {"wave", 0x07, false, Fusion2Colors::Zone, 0},
    {"double-flashing", 0x08, false, Fusion2Colors::Zone, 0},
    {"tricolor", 0x0B, false, Fusion2Colors::Pairs, -1},
}};

// The command byte is part of the row because "direct" uses 0x16 while the other effects use 0x12
// and differ by mode.
struct BlackwellModeRow {
  std::string_view id;
  std::uint8_t command;
  std::uint8_t mode;
  enum class Form { None, Brightness, SpeedBrightness } form;
};

constexpr std::array<BlackwellModeRow, 7> kBlackwellModes{{
    {"off", 0x12, 0, BlackwellModeRow::Form::None},
    {"direct", 0x16, 0, BlackwellModeRow::Form::Brightness},
    {"static", 0x12, 1, BlackwellModeRow::Form::Brightness},
    {"breathing", 0x12, 2, BlackwellModeRow::Form::SpeedBrightness},
    {"flashing", 0x12, 3, BlackwellModeRow::Form::SpeedBrightness},
    {"double-flashing", 0x12, 4, BlackwellModeRow::Form::SpeedBrightness},
    {"color-cycle", 0x12, 5, BlackwellModeRow::Form::SpeedBrightness},
}};

// Speed and brightness of a Brightness or SpeedBrightness request, with the speed input fixed at
// 50 where the form has none.
struct FusionInputs {
  // Both values are percentages; scaled turns them into packet bytes.
  unsigned speed;
  unsigned brightness;
};

// Fails when the request carries a different form than the row demands. Callers run this before
// their first send, so a mismatch changes nothing on the device.
RgbResult<FusionInputs> fusion_inputs(const RgbEffectRequest& request, bool brightness_only) {
  if (brightness_only) {
    auto p = expect_form<effect_params::Brightness>(request);
    if (!p) return std::unexpected(p.error());
    return FusionInputs{50, percent(p->brightness)};
  }
  auto p = expect_form<effect_params::SpeedBrightness>(request);
  if (!p) return std::unexpected(p.error());
  return FusionInputs{percent(p->speed), percent(p->brightness)};
}

// Maps a percentage onto a small range in integer arithmetic, multiplying first so the division
// does not lose the value. A bias of 50 rounds to nearest, giving 0 to top: scaled(50, 9, 50) is
// 500 / 100 = 5. A bias of 150 also adds one, giving 1 to top + 1: scaled(0, 9, 150) is 1 and
// scaled(100, 9, 150) is 10.
std::uint8_t scaled(unsigned value, unsigned top, unsigned bias) {
  return static_cast<std::uint8_t>((value * top + bias) / 100);
}

}  // namespace

FusionController::FusionController(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::GigabyteFusionGpu, std::move(device), address) {}

// Writes to the device even when the answer turns out to be no. A match needs the echoed 0xAB and
// then one of four version bytes, read in that order.
bool FusionController::signature_answers(I2cDevice& device, std::uint8_t address) {
  const std::uint8_t handshake[1] = {0xAB};
  if (!device.write(address, handshake)) return false;
  const std::uint8_t zero[1] = {0x00};
  // Completes a four-byte packet after the handshake byte. Failures are ignored here; the reads
  // below decide.
  for (int i = 0; i < 3; ++i) (void)device.write(address, zero);
  if (address == kFusionUnreadableAddress) return true;
  auto echo = device.read(address, 1);
  // The size is tested before front(), which must not be called on an empty reply.
  if (!echo || echo->size() != 1 || echo->front() != 0xAB) return false;
  auto version = device.read(address, 1);
  if (!version || version->size() != 1) return false;
  const std::uint8_t v = version->front();
  return v == 0x10 || v == 0x11 || v == 0x12 || v == 0x14;
}

std::span<const RgbEffectDescriptor> FusionController::effects() const { return kFusionEffects; }

// Sends each byte as its own transfer and stops at the first failure, so an error can leave the
// device with part of a packet.
RgbResult<void> FusionController::send_packet(std::span<const std::uint8_t, 4> packet) {
  for (auto byte : packet) {
    if (auto ok = send({byte}); !ok) return ok;
  }
  // Four zero bytes follow the packet at this address, making eight transfers in all.
  if (address_ == kFusionQuietAddress) {
    for (int i = 0; i < 4; ++i) {
      if (auto ok = send({0x00}); !ok) return ok;
    }
  }
  return {};
}

// Sends what "static" sends at full brightness: the fixed speed input 50 scales to 5, and 100
// scales to (9900 + 50) / 100 = 99, which is 0x63.
RgbResult<void> FusionController::set_color(RgbColor c) {
  const std::uint8_t color[4] = {0x40, c.r, c.g, c.b};
  if (auto ok = send_packet(color); !ok) return ok;
  const std::uint8_t mode[4] = {0x88, 0x01, 0x05, 0x63};
  return send_packet(mode);
}

RgbResult<void> FusionController::apply_effect(const RgbEffectRequest& request) {
  const auto row = std::ranges::find(kFusionModes, request.effect, &FusionModeRow::id);
  if (row == kFusionModes.end()) return std::unexpected(unexpected_form(request));
  auto in = fusion_inputs(request, row->brightness_only);
  if (!in) return std::unexpected(in.error());
  // The cycling effects take no colour, so the colour packet is left out and the mode packet goes
  // alone.
  if (request.colors.size() == 1) {
    const auto c = request.colors.front();
    const std::uint8_t color[4] = {0x40, c.r, c.g, c.b};
    if (auto ok = send_packet(color); !ok) return ok;
  }
  // Speed ends up in 0 to 9 and brightness in 0 to 99.
  const std::uint8_t mode[4] = {0x88, row->mode, scaled(in->speed, 9, 50),
                                scaled(in->brightness, 99, 50)};
  return send_packet(mode);
}

Fusion2Controller::Fusion2Controller(std::unique_ptr<I2cDevice> device, std::uint8_t address)
    : KindDriver(RgbControllerKind::GigabyteFusion2Gpu, std::move(device), address) {}

// The reply may be shorter than the four bytes asked for; one byte is enough, since the first
// alone is compared.
bool Fusion2Controller::signature_answers(I2cDevice& device, std::uint8_t address) {
  const std::uint8_t handshake[8] = {0xAB, 0, 0, 0, 0, 0, 0, 0};
  if (!device.write(address, handshake)) return false;
  auto reply = device.read(address, 4);
  return reply && !reply->empty() && reply->front() == 0xAB;
}

std::span<const RgbEffectDescriptor> Fusion2Controller::effects() const { return kFusion2Effects; }

// The packet layout depends on the zone. Zones 1 and 2 repeat the colour to fill both halves of a
// 0xB0 packet, zone 3 uses 0xB1 with the second half zero, and zones 4 and 5 use 0x40, which
// carries the zone number but not the mode.
RgbResult<void> Fusion2Controller::send_zone_color(std::uint8_t zone, std::uint8_t mode,
                                                   RgbColor c) {
  if (zone <= 2) return send({0xB0, mode, c.r, c.g, c.b, c.r, c.g, c.b});
  if (zone == 3) return send({0xB1, mode, c.r, c.g, c.b, 0x00, 0x00, 0x00});
  return send({0x40, c.r, c.g, c.b, zone, 0x00, 0x00, 0x00});
}

RgbResult<void> Fusion2Controller::set_color(RgbColor c) {
  for (std::uint8_t z = 1; z <= 5; ++z) {
    // The zone number is in byte 5 of this packet. It has to be sent per zone, since the 0xB0 and
    // 0xB1 colour packets do not name one.
    if (auto ok = send({0x88, 0x01, 0x02, 0x63, 0x00, z, 0x00, 0x00}); !ok) return ok;
    if (auto ok = send_zone_color(z, 0x01, c); !ok) return ok;
  }
  return {};
}

RgbResult<void> Fusion2Controller::apply_effect(const RgbEffectRequest& request) {
  const auto row = std::ranges::find(kFusion2Modes, request.effect, &Fusion2ModeRow::id);
  if (row == kFusion2Modes.end()) return std::unexpected(unexpected_form(request));
  auto in = fusion_inputs(request, row->brightness_only);
  if (!in) return std::unexpected(in.error());
  const auto& colors = request.colors;
  // For "color-shift" with three colours this is 3; for "gradient" it is 8 whatever the request
  // holds.
  const auto count = static_cast<std::uint8_t>(row->count < 0 ? colors.size() : row->count);
  // An error returns at once, so zones already handled keep the new effect while later ones keep
  // the old.
  for (std::uint8_t z = 1; z <= 5; ++z) {
    auto ok = send({0x88, row->mode, scaled(in->speed, 5, 50), scaled(in->brightness, 99, 50),
                    count, z, 0x00, 0x00});
    if (!ok) return ok;
    switch (row->colors) {
      case Fusion2Colors::None:
        break;
      case Fusion2Colors::Zone:
        if (auto zone_ok = send_zone_color(z, row->mode, color_at(colors, 0)); !zone_ok) {
          return zone_ok;
        }
        break;
      case Fusion2Colors::Pairs:
        // Sends all four pairs whatever the count byte says, so color_at is asked for indices 0 to
        // 7 even when fewer colours were given.
        for (std::size_t j = 0; j < 4; ++j) {
          const auto a = color_at(colors, 2 * j);
          const auto b = color_at(colors, 2 * j + 1);
          // Gives each zone four consecutive registers: zone 1 has 0xB0 to 0xB3 and zone 5 has
          // 0xC0 to 0xC3. Zone 2 with j = 1 is 0xB0 + 4 + 1 = 0xB5.
          const auto reg = static_cast<std::uint8_t>(0xB0 + 4 * (z - 1) + j);
          if (auto pair_ok = send({reg, row->mode, a.r, a.g, a.b, b.r, b.g, b.b}); !pair_ok) {
            return pair_ok;
          }
        }
        break;
    }
  }
  return {};
}

Fusion2BlackwellController::Fusion2BlackwellController(std::unique_ptr<I2cDevice> device,
                                                       std::uint8_t address)
    : KindDriver(RgbControllerKind::GigabyteFusion2Blackwell, std::move(device), address) {}

// The probe is a full 64-byte packet like the ones used for colours. The length check comes before
// the indexing, as a short reply is possible.
bool Fusion2BlackwellController::signature_answers(I2cDevice& device, std::uint8_t address) {
  std::array<std::uint8_t, 64> packet{};
  packet[0] = 0x10;
  packet[1] = 0x01;
  if (!device.write(address, packet)) return false;
  auto reply = device.read(address, 4);
  return reply && reply->size() >= 3 && (*reply)[0] == 0x01 && (*reply)[1] == 0x01 &&
         (*reply)[2] == 0x01;
}

std::span<const RgbEffectDescriptor> Fusion2BlackwellController::effects() const {
  return kBlackwellEffects;
}

// Repeats one packet for six zones, changing only the zone number in byte 9. Bytes that are not
// assigned stay zero because the array is value-initialised in each pass.
RgbResult<void> Fusion2BlackwellController::send_all_zones(std::uint8_t command, std::uint8_t mode,
                                                           std::uint8_t speed,
                                                           std::uint8_t brightness, RgbColor c) {
  for (std::uint8_t z = 0; z <= 5; ++z) {
    std::array<std::uint8_t, 64> packet{};
    packet[0] = command;
    packet[1] = 0x01;
    packet[2] = mode;
    packet[3] = speed;
    packet[4] = brightness;
    packet[5] = c.r;
    packet[6] = c.g;
    packet[7] = c.b;
    packet[9] = z;
    if (auto ok = send(packet); !ok) return ok;
  }
  return {};
}

// Uses the command and mode of the "direct" effect. Brightness 0x0A is the top of the range, the
// same as 100 percent gives in apply_effect.
RgbResult<void> Fusion2BlackwellController::set_color(RgbColor c) {
  return send_all_zones(0x16, 0x00, 0x03, 0x0A, c);
}

RgbResult<void> Fusion2BlackwellController::apply_effect(const RgbEffectRequest& request) {
  using Form = BlackwellModeRow::Form;
  const auto row = std::ranges::find(kBlackwellModes, request.effect, &BlackwellModeRow::id);
  if (row == kBlackwellModes.end()) return std::unexpected(unexpected_form(request));
  // These defaults remain in use for "off", whose form has no inputs, and scale to speed 4 and
  // brightness 10.
  FusionInputs in{50, 100};
  if (row->form == Form::None) {
    if (auto p = expect_form<effect_params::None>(request); !p) return std::unexpected(p.error());
  } else {
    auto got = fusion_inputs(request, row->form == Form::Brightness);
    if (!got) return std::unexpected(got.error());
    in = *got;
  }
  // The bias of 150 keeps both bytes above zero: speed runs from 1 to 6 and brightness from 1 to
  // 10. A speed input of 50 gives (250 + 150) / 100 = 4.
  return send_all_zones(row->command, row->mode, scaled(in.speed, 5, 150),
                        scaled(in.brightness, 9, 150), color_at(request.colors, 0));
}

}  // namespace zorv::rgb
