// The Gigabyte Fusion drivers' packets on SimI2cBus.
#include "rgb/controllers/gigabyte.h"

#include <gtest/gtest.h>

#include "support/rgb_driver_cases.h"

namespace zorv::rgb {
namespace {

using test::DriverRun;
using test::effect;
using test::ExpectedLog;
namespace ep = effect_params;

constexpr RgbColor kFusionRed{0xFF, 0x00, 0x00};
constexpr RgbColor kFusionTeal{0x00, 0x80, 0x80};
constexpr RgbColor kFusionBlue{0x00, 0x00, 0xFF};

template <class Driver>
test::DriverFactory fusion_at(std::uint8_t address) {
  return [address](fakes::i2c::SimI2cBus& bus) {
    return std::make_unique<Driver>(bus.handle(), address);
  };
}

// Packets are four bytes, each byte in a write of its own: 0x40 with the colour, then 0x88 with
// mode, speed and brightness. The colour packet goes out when exactly one colour is given, ahead
// of the mode packet.
TEST(FusionDriverTest, PacketsGoOutAByteAtATime) {
  // At 0x62 every packet is followed by four zero writes.
  test::expect_driver_logs(R"([{"address": "0x62", "model": "fusion-v1"}])",
                           fusion_at<FusionController>(0x62),
                           {{"set_color at 0x62",
                             [](RgbController& c) {
                               // set_color is given no speed or brightness and sends 5 and 0x63.
                               // Its two packets make 2 * (4 + 4) = 16 writes at this address.
                               return c.set_color({1, 2, 3});
                             },
                             ExpectedLog(0x62)
                                 .w({0x40})
                                 .w({0x01})
                                 .w({0x02})
                                 .w({0x03})
                                 .repeat(4, [](ExpectedLog& l, int) { l.w({0x00}); })
                                 .w({0x88})
                                 .w({0x01})
                                 .w({0x05})
                                 .w({0x63})
                                 .repeat(4, [](ExpectedLog& l, int) { l.w({0x00}); })}});
  test::expect_driver_logs(
      R"([{"address": "0x47", "model": "fusion-v1"}])", fusion_at<FusionController>(0x47),
      {
          {"static with one colour: the colour packet first; speed input 50",
           [](RgbController& c) {
             // Brightness 100 is sent as 0x63, which is 99.
             return c.apply_effect(effect("static", {kFusionRed}, ep::Brightness{100}));
           },
           ExpectedLog(0x47)
               .w({0x40})
               .w({0xFF})
               .w({0x00})
               .w({0x00})
               .w({0x88})
               .w({0x01})
               .w({0x05})
               .w({0x63})},
          {"breathing with two colours sends no colour",
           [](RgbController& c) {
             // Speed 100 becomes 9; brightness 0 stays 0.
             return c.apply_effect(
                 effect("breathing", {kFusionRed, kFusionTeal}, ep::SpeedBrightness{100, 0}));
           },
           ExpectedLog(0x47).w({0x88}).w({0x02}).w({0x09}).w({0x00})},
          {"spectrum-cycle, speed and brightness clamped",
           [](RgbController& c) {
             return c.apply_effect(effect("spectrum-cycle", {}, ep::SpeedBrightness{0, 200}));
           },
           ExpectedLog(0x47).w({0x88}).w({0x11}).w({0x00}).w({0x63})},
          {"double-flashing at half speed and brightness",
           [](RgbController& c) {
             // Halfway, the scales give speed 5 and brightness 50, which is 0x32.
             return c.apply_effect(
                 effect("double-flashing", {kFusionBlue}, ep::SpeedBrightness{50, 50}));
           },
           ExpectedLog(0x47)
               .w({0x40})
               .w({0x00})
               .w({0x00})
               .w({0xFF})
               .w({0x88})
               .w({0x08})
               .w({0x05})
               .w({0x32})},
      });
}

// The colour packet of one Fusion 2 zone (1..5), with `mode` as the second byte where it has one.
void fusion2_color(ExpectedLog& log, std::uint8_t z, std::uint8_t mode, RgbColor c) {
  // Zones 1 and 2 share the first byte 0xB0 and carry the colour twice, so their colour packets
  // are identical; the mode packet before them tells the zone. Zone 3 carries the colour once.
  // Zones 4 and 5 have no mode byte and name the zone in the fifth byte.
  if (z <= 2) log.w({0xB0, mode, c.r, c.g, c.b, c.r, c.g, c.b});
  if (z == 3) log.w({0xB1, mode, c.r, c.g, c.b, 0x00, 0x00, 0x00});
  if (z >= 4) log.w({0x40, c.r, c.g, c.b, z, 0x00, 0x00, 0x00});
}

// The log is compared in order, so the mode packet has to come before the zone's colour packet.
// The zone number sits in its sixth byte, and both packets are eight bytes long.
void fusion2_zone(ExpectedLog& log, std::uint8_t z, std::uint8_t mode, std::uint8_t speed,
                  std::uint8_t brightness, std::uint8_t count, RgbColor c) {
  log.w({0x88, mode, speed, brightness, count, z, 0x00, 0x00});
  fusion2_color(log, z, mode, c);
}

TEST(Fusion2DriverTest, ModeAndColourPacketsPerZone) {
  ExpectedLog set_color(0x63);
  for (std::uint8_t z = 1; z <= 5; ++z) {
    // The speed byte is 2 here, while the static effect sends 3, though both use mode 1.
    set_color.w({0x88, 0x01, 0x02, 0x63, 0x00, z, 0x00, 0x00});
    fusion2_color(set_color, z, 0x01, kFusionTeal);
  }
  ExpectedLog fixed(0x63);
  ExpectedLog wave(0x63);
  ExpectedLog cycle(0x63);
  ExpectedLog shift(0x63);
  ExpectedLog gradient(0x63);
  // One loop fills five logs, but within each log a zone is finished before the next begins.
  for (std::uint8_t z = 1; z <= 5; ++z) {
    fusion2_zone(fixed, z, 0x01, 0x03, 0x63, 0, kFusionRed);
    fusion2_zone(wave, z, 0x07, 0x05, 0x00, 0, kFusionBlue);
    fusion2_zone(gradient, z, 0x05, 0x00, 0x32, 8, kFusionTeal);
    // Speed 50 gives 3, on a scale where 0 gives 0 and 100 gives 5.
    cycle.w({0x88, 0x03, 0x03, 0x32, 0x00, z, 0x00, 0x00});
    shift.w({0x88, 0x06, 0x05, 0x00, 0x03, z, 0x00, 0x00});
    // Pairs beyond the third colour repeat the third.
    const auto base = static_cast<std::uint8_t>(0xB0 + 4 * (z - 1));
    // Four packets of two colours follow the mode packet. Their first bytes run from 0xB0 for zone
    // 1, from 0xB4 for zone 2 and from 0xC0 for zone 5. The first packet holds red and teal, the
    // other three hold blue twice.
    shift.w({base, 0x06, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x80});
    for (std::uint8_t j = 1; j < 4; ++j) {
      shift.w({static_cast<std::uint8_t>(base + j), 0x06, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF});
    }
  }
  test::expect_driver_logs(
      R"([{"address": "0x63", "model": "fusion2"}])", fusion_at<Fusion2Controller>(0x63),
      {
          {"set_color", [](RgbController& c) { return c.set_color(kFusionTeal); }, set_color},
          {"static at brightness 100: speed byte 3, brightness byte 99",
           [](RgbController& c) {
             return c.apply_effect(effect("static", {kFusionRed}, ep::Brightness{100}));
           },
           fixed},
          {"wave: the mode in the colour packets",
           [](RgbController& c) {
             return c.apply_effect(effect("wave", {kFusionBlue}, ep::SpeedBrightness{100, 0}));
           },
           wave},
          {"gradient counts 8",
           [](RgbController& c) {
             // The count byte is 8 although one colour is passed.
             return c.apply_effect(effect("gradient", {kFusionTeal}, ep::SpeedBrightness{0, 50}));
           },
           gradient},
          {"color-cycle sends no colour",
           [](RgbController& c) {
             return c.apply_effect(effect("color-cycle", {}, ep::SpeedBrightness{50, 50}));
           },
           cycle},
          {"color-shift with three colours",
           [](RgbController& c) {
             return c.apply_effect(effect("color-shift", {kFusionRed, kFusionTeal, kFusionBlue},
                                          ep::SpeedBrightness{100, 0}));
           },
           shift},
      });
}

TEST(FusionBlackwellDriverTest, OneSixtyFourBytePacketPerZone) {
  ExpectedLog set_color(0x75);
  ExpectedLog off(0x75);
  ExpectedLog breathing(0x75);
  ExpectedLog direct(0x75);
  // Zones start at 0 here, so six packets go out, against zones 1..5 of Fusion 2. Settings and
  // colour share one packet, with the zone in the tenth byte. The first byte is 0x16 for set_color
  // and direct, 0x12 for off and breathing.
  for (std::uint8_t z = 0; z <= 5; ++z) {
    set_color.padded(64, {0x16, 0x01, 0x00, 0x03, 0x0A, 0x00, 0x80, 0x80, 0x00, z});
    // Speed 50 becomes 4 and brightness 100 becomes 0x0A; set_color sends speed 3 instead.
    off.padded(64, {0x12, 0x01, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x00, 0x00, z});
    // Speed 100 becomes 6, and brightness 0 becomes 1, not 0.
    breathing.padded(64, {0x12, 0x01, 0x02, 0x06, 0x01, 0xFF, 0x00, 0x00, 0x00, z});
    // Brightness 50 becomes 6. No speed is passed, so its byte is 4, as for off.
    direct.padded(64, {0x16, 0x01, 0x00, 0x04, 0x06, 0x00, 0x00, 0xFF, 0x00, z});
  }
  test::expect_driver_logs(
      R"([{"address": "0x75", "model": "fusion2-blackwell"}])",
      fusion_at<Fusion2BlackwellController>(0x75),
      {
          {"set_color", [](RgbController& c) { return c.set_color(kFusionTeal); }, set_color},
          {"off: speed input 50, brightness input 100, black",
           [](RgbController& c) { return c.apply_effect(effect("off", {}, ep::None{})); }, off},
          {"breathing at the scales' ends",
           [](RgbController& c) {
             return c.apply_effect(effect("breathing", {kFusionRed}, ep::SpeedBrightness{100, 0}));
           },
           breathing},
          {"direct at half brightness",
           [](RgbController& c) {
             return c.apply_effect(effect("direct", {kFusionBlue}, ep::Brightness{50}));
           },
           direct},
      });
}

}  // namespace
}  // namespace zorv::rgb
