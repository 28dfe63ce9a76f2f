// The PNY drivers' transfers on SimI2cBus.
#include "rgb/controllers/pny.h"

#include <gtest/gtest.h>

#include "support/rgb_driver_cases.h"

namespace zorv::rgb {
namespace {

using test::effect;
using test::ExpectedLog;
namespace ep = effect_params;

// Three different channel values, so a driver that swaps two channels produces a different log.
constexpr RgbColor kPnyA{0x01, 0x02, 0x03};
constexpr RgbColor kPnyRed{0xFF, 0x00, 0x00};

TEST(PnyTuringDriverTest, RegistersAndEffectBlocks) {
  // Each case pairs an action with the exact transfers it must cause, so both the registers and
  // their order are fixed. Green and blue go out in reverse: 0x6E takes blue (3) before 0x6D takes
  // green (2).
  test::expect_driver_logs(
      R"([{"address": "0x49", "model": "pny-turing"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        return std::make_unique<PnyTuringController>(bus.handle(), 0x49);
      },
      {
          {"set_color: red, blue, green", [](RgbController& c) { return c.set_color(kPnyA); },
           ExpectedLog(0x49).regs(
               {{0xE0, 0}, {0x60, 1}, {0x6C, 1}, {0x6E, 3}, {0x6D, 2}, {0x6F, 0x64}})},
          {"static at brightness 40",
           [](RgbController& c) {
             // Brightness is written as a plain percentage: 40 becomes 0x28 in 0x6F, where
             // set_color writes 0x64, that is 100.
             return c.apply_effect(effect("static", {kPnyA}, ep::Brightness{40}));
           },
           ExpectedLog(0x49).regs(
               {{0xE0, 0}, {0x60, 1}, {0x6C, 1}, {0x6E, 3}, {0x6D, 2}, {0x6F, 0x28}})},
          {"off", [](RgbController& c) { return c.apply_effect(effect("off", {}, {})); },
           ExpectedLog(0x49).regs({{0xE0, 0}, {0x60, 0}})},
          {"color-cycle",
           [](RgbController& c) {
             // Speed also goes out unscaled here, 70 as 0x46 in register 0xE2.
             return c.apply_effect(effect("color-cycle", {}, ep::Speed{70}));
           },
           ExpectedLog(0x49).regs({{0xE0, 0x01}, {0xE1, 0x00}, {0xE2, 0x46}, {0xE3, 0x1F}})},
          {"strobe",
           [](RgbController& c) {
             // The colour fills 0xE4 to 0xE6 in red, green, blue order, and brightness 50 lands in
             // 0xE7 as 0x32. Unlike color-cycle, 0xE2 does not hold the plain speed: 100 gives
             // 0xFF there.
             return c.apply_effect(effect("strobe", {kPnyRed}, ep::SpeedBrightness{100, 50}));
           },
           ExpectedLog(0x49).regs({{0xE0, 0x02},
                                   {0xE1, 0x00},
                                   {0xE2, 0xFF},
                                   {0xE3, 0x00},
                                   {0xE4, 0xFF},
                                   {0xE5, 0x00},
                                   {0xE6, 0x00},
                                   {0xE7, 0x32},
                                   {0xE8, 0x05}})},
      });
}

TEST(PnyLovelaceDriverTest, EightBytePackets) {
  // The third byte of the effect packets is brightness scaled to 0..255, the fourth depends on
  // speed and the last three are the colour. In set_color the fourth byte is the zone number
  // instead, which is why it takes three packets while an effect takes one.
  test::expect_driver_logs(
      R"([{"address": "0x60", "model": "pny-lovelace"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        return std::make_unique<PnyLovelaceController>(bus.handle(), 0x60);
      },
      {
          {"set_color: one packet per zone", [](RgbController& c) { return c.set_color(kPnyA); },
           ExpectedLog(0x60)
               .w({0x02, 0x06, 0xFF, 0x00, 0x00, 0x01, 0x02, 0x03})
               .w({0x02, 0x06, 0xFF, 0x01, 0x00, 0x01, 0x02, 0x03})
               .w({0x02, 0x06, 0xFF, 0x02, 0x00, 0x01, 0x02, 0x03})},
          {"off", [](RgbController& c) { return c.off(); }, ExpectedLog(0x60).padded(8, {0x02})},
          {"flashing at speed 100",
           [](RgbController& c) {
             // The speed byte runs backwards: speed 100 gives 0x00 and speed 0, in the next case,
             // gives 0x4D.
             return c.apply_effect(effect("flashing", {kPnyRed}, ep::SpeedBrightness{100, 100}));
           },
           ExpectedLog(0x60).w({0x02, 0x05, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00})},
          {"flashing at speed 0",
           [](RgbController& c) {
             return c.apply_effect(effect("flashing", {kPnyRed}, ep::SpeedBrightness{0, 100}));
           },
           ExpectedLog(0x60).w({0x02, 0x05, 0xFF, 0x4D, 0x00, 0xFF, 0x00, 0x00})},
          {"flashing at speed 150, clamped",
           [](RgbController& c) {
             // Without the clamp, 150 would take the inverted speed below zero; the packet must
             // equal the one for speed 100.
             return c.apply_effect(effect("flashing", {kPnyRed}, ep::SpeedBrightness{150, 100}));
           },
           ExpectedLog(0x60).w({0x02, 0x05, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00})},
          {"breathing",
           [](RgbController& c) {
             // Breathing takes speed alone, so the brightness byte stays at 0xFF. Its slowest
             // value is 0x19, not flashing's 0x4D, so each effect has its own speed range.
             return c.apply_effect(effect("breathing", {kPnyRed}, ep::Speed{0}));
           },
           ExpectedLog(0x60).w({0x02, 0x02, 0xFF, 0x19, 0x00, 0xFF, 0x00, 0x00})},
          {"color-cycle",
           [](RgbController& c) {
             // Half brightness is 127.5 of 255 and is rounded up to 0x80. The effect takes no
             // colour, so the last three bytes are zero.
             return c.apply_effect(effect("color-cycle", {}, ep::SpeedBrightness{50, 50}));
           },
           ExpectedLog(0x60).w({0x02, 0x03, 0x80, 0x59, 0x00, 0x00, 0x00, 0x00})},
          {"wave",
           [](RgbController& c) {
             return c.apply_effect(effect("wave", {}, ep::SpeedBrightness{0, 0}));
           },
           ExpectedLog(0x60).w({0x02, 0x04, 0x00, 0xBF, 0x00, 0x00, 0x00, 0x00})},
      });
}

TEST(PnyEpicXDriverTest, EveryLedOfEachChannel) {
  // Both layouts run in one test because the fourth zone only adds to the three-zone sequence.
  for (const bool four_zones : {false, true}) {
    SCOPED_TRACE(four_zones ? "four zones" : "three zones");
    auto bus =
        fakes::i2c::SimI2cBus::with_devices(R"([{"address": "0x60", "model": "pny-epic-x"}])");
    PnyEpicXController epic(bus->handle(), 0x60, four_zones);
    EXPECT_EQ(epic.zone_count(), four_zones ? 4u : 3u);
    ASSERT_TRUE(epic.set_color(kPnyA).has_value());
    std::vector<std::string> begins;
    std::size_t leds = 0;
    std::string last_led;
    for (const auto& line : bus->compact_log()) {
      // Tells packets apart by length: a channel's opening packet has seven bytes after the
      // address, an LED packet has eight.
      if (line.size() == std::string("W 60 04 09 ff 00 00 00 00").size()) begins.push_back(line);
      if (line.ends_with(" 00 01 02 03")) {
        ++leds;
        last_led = line;
      }
    }
    // With both kinds added up to the whole log, no other transfer can go unnoticed.
    EXPECT_EQ(bus->log().size(), begins.size() + leds);
    std::vector<std::string> want_begins = {"W 60 04 09 ff 00 00 00 00",
                                            "W 60 02 09 ff 00 00 00 00"};
    if (four_zones) want_begins.push_back("W 60 0f 09 ff 00 00 00 00");
    EXPECT_EQ(begins, want_begins);
    // The fourth zone adds 44 - 41 = 3 LED packets, sent on channel 0x0F after the other two
    // channels.
    EXPECT_EQ(leds, four_zones ? 44u : 41u);
    EXPECT_EQ(last_led,
              four_zones ? "W 60 0f 09 ff 00 00 01 02 03" : "W 60 02 09 ff 10 00 01 02 03");
  }
}

TEST(PnyEpicXDriverTest, ModesOnEachChannel) {
  // Builds the expected log of a mode change, one packet per channel. For neon on three zones the
  // tail 04 ff 5f gives 04 04 ff 5f 00 00 00 00, then the same with 02 in front.
  const auto modes = [](bool four_zones, std::initializer_list<std::uint8_t> tail) {
    ExpectedLog log(0x60);
    for (std::uint8_t channel : {0x04, 0x02, 0x0F}) {
      // Channel 0x0F is last in the list, so leaving the loop here drops it and nothing else.
      if (channel == 0x0F && !four_zones) break;
      std::vector<std::uint8_t> packet{channel};
      packet.insert(packet.end(), tail);
      packet.resize(8, 0);
      log.w(packet);
    }
    return log;
  };
  test::expect_driver_logs(
      R"([{"address": "0x60", "model": "pny-epic-x"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        return std::make_unique<PnyEpicXController>(bus.handle(), 0x60, false);
      },
      {
          // The effect sets mode 0; off() writes black to every LED instead.
          {"off", [](RgbController& c) { return c.apply_effect(effect("off", {}, {})); },
           modes(false, {0x00, 0x00, 0x00})},
          {"neon",
           [](RgbController& c) {
             // The tail is mode, brightness and inverted speed: brightness 100 gives 0xFF and
             // speed 0 gives 0x5F, the slowest value.
             return c.apply_effect(effect("neon", {}, ep::SpeedBrightness{0, 100}));
           },
           modes(false, {0x04, 0xFF, 0x5F})},
          {"spectrum-cycle",
           [](RgbController& c) {
             return c.apply_effect(effect("spectrum-cycle", {}, ep::SpeedBrightness{100, 0}));
           },
           modes(false, {0x03, 0x00, 0x00})},
          {"rainbow-wave",
           [](RgbController& c) {
             // Halfway values round up: 127.5 becomes 0x80, and half of 0x5F (95), 47.5, becomes
             // 0x30.
             return c.apply_effect(effect("rainbow-wave", {}, ep::SpeedBrightness{50, 50}));
           },
           modes(false, {0x0A, 0x80, 0x30})},
      });
  test::expect_driver_logs(
      R"([{"address": "0x60", "model": "pny-epic-x"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        return std::make_unique<PnyEpicXController>(bus.handle(), 0x60, true);
      },
      {
          {"streamer on four zones",
           [](RgbController& c) {
             return c.apply_effect(effect("streamer", {}, ep::SpeedBrightness{0, 0}));
           },
           modes(true, {0x08, 0x00, 0x5F})},
          {"infinity on four zones",
           [](RgbController& c) {
             // The opposite end of the ranges from streamer: full brightness is 0xFF and full
             // speed is 0x00.
             return c.apply_effect(effect("infinity", {}, ep::SpeedBrightness{100, 100}));
           },
           modes(true, {0x07, 0xFF, 0x00})},
      });
}

}  // namespace
}  // namespace zorv::rgb
