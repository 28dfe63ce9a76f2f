// The Galax and Colorful drivers' transfers on SimI2cBus.
#include <gtest/gtest.h>

#include "rgb/controllers/colorful.h"
#include "rgb/controllers/galax.h"
#include "support/rgb_driver_cases.h"

namespace zorv::rgb {
namespace {

using test::effect;
using test::ExpectedLog;
namespace ep = effect_params;

constexpr RgbColor kGalaxA{0x01, 0x02, 0x03};

// A colour goes out when exactly one is given: an empty list writes none, and so do two colours.
// Registers 0x05 and 0x06 follow in that order.
TEST(GalaxV1DriverTest, ColourOptionAndMode) {
  test::expect_driver_logs(
      R"([{"address": "0x23", "model": "galax-v1"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        return std::make_unique<GalaxV1Controller>(bus.handle(), 0x23);
      },
      {
          {"set_color", [](RgbController& c) { return c.set_color(kGalaxA); },
           ExpectedLog(0x23).regs({{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 0}, {0x06, 1}})},
          {"rainbow with one colour",
           [](RgbController& c) { return c.apply_effect(effect("rainbow", {kGalaxA}, {})); },
           ExpectedLog(0x23).regs({{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 0x84}, {0x06, 0x02}})},
          {"breathing without a colour",
           [](RgbController& c) { return c.apply_effect(effect("breathing", {}, {})); },
           ExpectedLog(0x23).regs({{0x05, 0x04}, {0x06, 0x00}})},
          {"cycle-breathing with two colours writes none",
           [](RgbController& c) {
             return c.apply_effect(effect("cycle-breathing", {kGalaxA, kGalaxA}, {}));
           },
           ExpectedLog(0x23).regs({{0x05, 0x84}, {0x06, 0x40}})},
          {"restore of a 4-byte payload switches the lights off",
           [](RgbController& c) {
             // The tag 0x23 is followed by four payload bytes, and none of the 9s is written.
             // Lights off means black with the other registers as set_color leaves them, 0x05 at 0
             // and 0x06 at 1.
             return c.restore(RgbSnapshot{0x23, 9, 9, 9, 9});
           },
           ExpectedLog(0x23).regs({{0x02, 0}, {0x03, 0}, {0x04, 0}, {0x05, 0}, {0x06, 1}})},
      });
}

// Effects given no speed and brightness leave 0x21, 0x22 and 0x2D untouched. When they are given,
// the brightness is written before 0x27 and 0x30, whereas set_color writes 0x2D last, at 0x64.
TEST(GalaxV2DriverTest, SpeedBrightnessSyncAndMode) {
  test::expect_driver_logs(
      R"([{"address": "0x51", "model": "galax-v2"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        return std::make_unique<GalaxV2Controller>(bus.handle(), 0x51);
      },
      {
          {"set_color", [](RgbController& c) { return c.set_color(kGalaxA); },
           ExpectedLog(0x51).regs(
               {{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x27, 0}, {0x30, 1}, {0x2D, 0x64}})},
          {"off", [](RgbController& c) { return c.apply_effect(effect("off", {}, {})); },
           ExpectedLog(0x51).regs({{0x27, 0x00}, {0x30, 0x19}})},
          {"external-sync",
           [](RgbController& c) { return c.apply_effect(effect("external-sync", {}, {})); },
           ExpectedLog(0x51).regs({{0x27, 0x01}, {0x30, 0x01}})},
          {"static at speed 100 and brightness 0",
           [](RgbController& c) {
             // Speed 100 becomes 9 and goes to both 0x21 and 0x22; brightness 0 becomes 1, not 0.
             return c.apply_effect(effect("static", {kGalaxA}, ep::SpeedBrightness{100, 0}));
           },
           ExpectedLog(0x51).regs({{0x02, 1},
                                   {0x03, 2},
                                   {0x04, 3},
                                   {0x21, 0x09},
                                   {0x22, 0x09},
                                   {0x2D, 0x01},
                                   {0x27, 0x00},
                                   {0x30, 0x01}})},
          {"rainbow at half speed and full brightness",
           [](RgbController& c) {
             // Speed 50 becomes 5, and brightness 200 ends at 3. No colour was given, so
             // 0x02..0x04 are not written.
             return c.apply_effect(effect("rainbow", {}, ep::SpeedBrightness{50, 200}));
           },
           ExpectedLog(0x51).regs(
               {{0x21, 0x05}, {0x22, 0x05}, {0x2D, 0x03}, {0x27, 0x00}, {0x30, 0x16}})},
      });
}

TEST(ColorfulDriverTest, ChecksummedColourFrames) {
  // The two last bytes are the sum of the others, low byte first: 0xAA + 0xEF + 0x81 + 0x02 = 540
  // = 0x021C, sent as 1C 02. Checking the sum alone first helps to tell a wrong checksum from
  // wrong frame contents.
  EXPECT_EQ(colorful_frame(std::vector<std::uint8_t>{0xAA, 0xEF, 0x81, 0x02}),
            (std::vector<std::uint8_t>{0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02}));
  test::expect_driver_logs(
      R"([{"address": "0x61", "model": "colorful"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        return std::make_unique<ColorfulController>(bus.handle(), 0x61);
      },
      {
          {"red",
           [](RgbController& c) {
             // Red's frame adds up to 941 = 0x03AD. The eleven bytes go out in one write.
             return c.set_color({0xFF, 0x00, 0x00});
           },
           ExpectedLog(0x61).w({0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0xAD, 0x03})},
          {"direct",
           [](RgbController& c) {
             // A green of 0x80 gives 814 = 0x032E; black, which off sends, gives 686 = 0x02AE.
             return c.apply_effect(effect("direct", {{0x00, 0x80, 0x00}}, {}));
           },
           ExpectedLog(0x61).w({0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0x00, 0x80, 0x00, 0x2E, 0x03})},
          {"off", [](RgbController& c) { return c.off(); },
           ExpectedLog(0x61).w({0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0x00, 0x00, 0x00, 0xAE, 0x02})},
      });
}

}  // namespace
}  // namespace zorv::rgb
