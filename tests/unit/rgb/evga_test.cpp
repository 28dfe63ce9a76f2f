// The EVGA drivers' transfers on SimI2cBus.
#include "rgb/controllers/evga.h"

#include <gtest/gtest.h>

#include "support/rgb_driver_cases.h"

namespace zorv::rgb {
namespace {

using test::effect;
using test::ExpectedLog;
namespace ep = effect_params;

// The six channel values of kEvgaA and kEvgaB differ, so a swapped channel or a mix-up of the two
// colours shows in the log.
constexpr RgbColor kEvgaA{0x01, 0x02, 0x03};
constexpr RgbColor kEvgaB{0x04, 0x05, 0x06};
constexpr RgbColor kEvgaRed{0xFF, 0x00, 0x00};
constexpr RgbColor kEvgaGreen{0x00, 0xFF, 0x00};
constexpr RgbColor kEvgaBlue{0x00, 0x00, 0xFF};

// For the drivers built from a bus handle and an address. The address is captured by value because
// the returned factory is called after this function has ended.
template <class Driver>
test::DriverFactory evga_at(std::uint8_t address) {
  return [address](fakes::i2c::SimI2cBus& bus) {
    return std::make_unique<Driver>(bus.handle(), address);
  };
}

// The colour goes to 0x09..0x0B, and the mode to 0x0C last. Off and rainbow write the mode alone,
// so the colour registers keep what they held.
TEST(EvgaPascalDriverTest, ColourAndModeRegisters) {
  test::expect_driver_logs(
      R"([{"address": "0x49", "model": "evga-pascal"}])", evga_at<EvgaPascalController>(0x49),
      {
          {"set_color", [](RgbController& c) { return c.set_color(kEvgaA); },
           ExpectedLog(0x49).regs({{0x09, 0x01}, {0x0A, 0x02}, {0x0B, 0x03}, {0x0C, 0x01}})},
          {"off", [](RgbController& c) { return c.off(); }, ExpectedLog(0x49).regs({{0x0C, 0}})},
          {"static",
           [](RgbController& c) { return c.apply_effect(effect("static", {kEvgaB}, {})); },
           ExpectedLog(0x49).regs({{0x09, 0x04}, {0x0A, 0x05}, {0x0B, 0x06}, {0x0C, 0x01}})},
          {"rainbow", [](RgbController& c) { return c.apply_effect(effect("rainbow", {}, {})); },
           ExpectedLog(0x49).regs({{0x0C, 0x02}})},
          {"breathing",
           [](RgbController& c) { return c.apply_effect(effect("breathing", {kEvgaA}, {})); },
           ExpectedLog(0x49).regs({{0x09, 0x01}, {0x0A, 0x02}, {0x0B, 0x03}, {0x0C, 0x05}})},
          {"restore of a 3-byte payload switches the lights off",
           [](RgbController& c) {
             // The three payload bytes after the tag do not reach the chip; the one write is 0 to
             // the mode register.
             return c.restore(RgbSnapshot{0xE1, 1, 2, 3});
           },
           ExpectedLog(0x49).regs({{0x0C, 0}})},
      });
}

// Four writes to the one register 0x0E, compared in this order. The helper appends to the log it
// is given and returns it, so calls can be chained.
ExpectedLog& evga_unlock(ExpectedLog& l) {
  return l.regs({{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}});
}
// Register 0x08 is written before 0x0E gets its two closing values, so a programmed chip differs
// from an untouched one in 0x08 as well.
ExpectedLog& evga_lock(ExpectedLog& l) {
  return l.regs({{0x08, 0x01}, {0x0E, 0xF0}, {0x0E, 0xE0}});
}

// program() up to its timers: the two colours and the level.
ExpectedLog& evga_colors(ExpectedLog& l, RgbColor a, RgbColor b, std::uint8_t level) {
  // The level is written twice, once behind each colour. An effect with one colour passes it as
  // both a and b, and one without colours passes black.
  return l.regs({{0x6C, a.r},
                 {0x6D, a.g},
                 {0x6E, a.b},
                 {0x6F, level},
                 {0x70, b.r},
                 {0x71, b.g},
                 {0x72, b.b},
                 {0x73, level}});
}

ExpectedLog& evga_timers(ExpectedLog& l, std::uint8_t lo, std::uint8_t hi, std::uint8_t zlo,
                         std::uint8_t zhi) {
  // Low byte before high byte, in the driver's order and not by address. lo and hi go to three
  // register pairs, zlo and zhi to two.
  return l.regs({{0x74, lo},
                 {0x75, hi},
                 {0x64, zlo},
                 {0x65, zhi},
                 {0x68, lo},
                 {0x69, hi},
                 {0x62, zlo},
                 {0x63, zhi},
                 {0x66, lo},
                 {0x67, hi}});
}

TEST(EvgaTuringDriverTest, ProgramsBetweenUnlockAndLock) {
  ExpectedLog set_color(0x49);
  evga_unlock(set_color);
  // The mode in 0x60 comes last before the lock. set_color, off and spectrum-cycle write no timer
  // registers.
  evga_colors(set_color, kEvgaA, {}, 0x64).regs({{0x60, 0x01}});
  evga_lock(set_color);
  ExpectedLog off(0x49);
  evga_unlock(off);
  evga_colors(off, {}, {}, 0).regs({{0x60, 0x00}});
  evga_lock(off);
  ExpectedLog spectrum(0x49);
  evga_unlock(spectrum);
  evga_colors(spectrum, {}, {}, 0x1E).regs({{0x60, 0x0F}});
  evga_lock(spectrum);
  // Speed 100: t = 50, T = 500 = 0x01F4; a single flash leaves the second timers at zero.
  ExpectedLog flashing(0x49);
  evga_unlock(flashing);
  evga_colors(flashing, kEvgaA, kEvgaB, 0x28);
  evga_timers(flashing, 0xF4, 0x01, 0x00, 0x00).regs({{0x60, 0x33}});
  evga_lock(flashing);
  // Speed 0: t = 125, T = 1250 = 0x04E2 on every timer; the one colour repeats.
  ExpectedLog breathing(0x49);
  evga_unlock(breathing);
  // Brightness 150 goes in below and is held to 100, which is 0x64.
  evga_colors(breathing, kEvgaA, kEvgaA, 0x64);
  evga_timers(breathing, 0xE2, 0x04, 0xE2, 0x04).regs({{0x60, 0x22}});
  evga_lock(breathing);
  test::expect_driver_logs(
      R"([{"address": "0x49", "model": "evga-turing"}])", evga_at<EvgaTuringController>(0x49),
      {
          {"set_color", [](RgbController& c) { return c.set_color(kEvgaA); }, set_color},
          {"off", [](RgbController& c) { return c.apply_effect(effect("off", {}, {})); }, off},
          {"spectrum-cycle",
           [](RgbController& c) {
             return c.apply_effect(effect("spectrum-cycle", {}, ep::Brightness{30}));
           },
           spectrum},
          {"flashing at speed 100",
           [](RgbController& c) {
             return c.apply_effect(
                 effect("flashing", {kEvgaA, kEvgaB}, ep::SpeedBrightness{100, 40}));
           },
           flashing},
          {"breathing at speed 0",
           [](RgbController& c) {
             return c.apply_effect(effect("breathing", {kEvgaA}, ep::SpeedBrightness{0, 150}));
           },
           breathing},
      });
}

TEST(EvgaTuringDriverTest, RestoreWritesTheTwentyThreeRegistersInOneUnlockedBracket) {
  auto bus = fakes::i2c::SimI2cBus::with_devices(
      R"([{"address": "0x49", "model": "evga-turing", "registers": {"0x19": 7, "0x60": 34,
          "0x6c": 200, "0x73": 50, "0x74": 226, "0x75": 4}}])");
  auto& chip = bus->device<fakes::i2c::LockedBankModel>(0x49);
  EvgaTuringController evga(bus->handle(), 0x49);
  auto snap = evga.snapshot();
  ASSERT_TRUE(snap.has_value());
  // One tag byte, then 23 registers: 0x19 at index 1 and 0x60..0x75 at 2..23.
  ASSERT_EQ(snap->size(), 24u);
  const auto before = chip.registers();
  ASSERT_TRUE(evga.set_color(kEvgaRed).has_value());
  ASSERT_NE(chip.registers(), before);
  // Drops the transfers of snapshot and set_color, so that the log holds restore alone.
  bus->model().clear_log();
  ASSERT_TRUE(evga.restore(*snap).has_value());
  ExpectedLog want(0x49);
  evga_unlock(want);
  want.w({0x19, 7});
  // Index 2 + i holds register 0x60 + i: for i = 12 that is 0x6C at index 14, the 200 set above.
  for (std::uint8_t i = 0; i < 20; ++i) {
    want.w({static_cast<std::uint8_t>(0x60 + i), (*snap)[2 + i]});
  }
  want.regs({{0x74, 226}, {0x75, 4}});
  evga_lock(want);
  EXPECT_EQ(bus->compact_log(), want.lines());
  EXPECT_TRUE(chip.locked());
  // Registers the snapshot read are back; 0x08 is the lock's own.
  auto after = chip.registers();
  after.erase(0x08);
  auto expected = before;
  // The snapshot read 0 from registers the model had no entry for, and restore wrote those zeros
  // back. try_emplace adds them and leaves existing values alone.
  for (auto reg = 0x60; reg <= 0x75; ++reg) expected.try_emplace(static_cast<std::uint8_t>(reg), 0);
  expected.try_emplace(0x19, 0);
  EXPECT_EQ(after, expected);
}

TEST(EvgaTuringDriverTest, ALockedChipDropsWrites) {
  auto bus =
      fakes::i2c::SimI2cBus::with_devices(R"([{"address": "0x49", "model": "evga-turing"}])");
  auto& chip = bus->device<fakes::i2c::LockedBankModel>(0x49);
  // A write outside the bracket does not reach the chip; the driver's do.
  const std::uint8_t stray[2] = {0x6C, 0x11};
  // The bus reports success although the chip ignores the bytes, so a driver gets no error for
  // writing while the chip is locked; the model's counter shows it.
  ASSERT_TRUE(bus->write(0x49, stray).has_value());
  EXPECT_EQ(chip.dropped(), 1u);
  EvgaTuringController evga(bus->handle(), 0x49);
  ASSERT_TRUE(evga.set_color(kEvgaB).has_value());
  // Still the one stray write: the driver sent nothing that met a locked chip.
  EXPECT_EQ(chip.dropped(), 1u);
  EXPECT_EQ(chip.registers().at(0x6C), 0x04);
  EXPECT_TRUE(chip.locked());
}

TEST(EvgaAmpereDriverTest, UnlockPayloadAndCommit) {
  // Block writes consist of a register, the number of bytes that follow, and the bytes. Here 0x04
  // announces four bytes; in the commit 0x09 announces the mode, seven times 0xFF and a final
  // 0x01.
  const auto unlock = [](ExpectedLog& l) -> ExpectedLog& {
    return l.w({0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15});
  };
  const auto commit = [](ExpectedLog& l, std::uint8_t m) -> ExpectedLog& {
    return l.w({0xC0, 0x09, m, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  };
  ExpectedLog set_color(0x2D);
  commit(unlock(set_color).w({0xC1, 0x04, 0xFF, 0x01, 0x02, 0x03}), 0x01);
  ExpectedLog off(0x2D);
  // Off sends no payload, just mode 0 in the commit.
  commit(unlock(off), 0x00);
  ExpectedLog fixed(0x2D);
  // Half brightness is 255 * 50 / 100 = 127.5, sent as 128, which is 0x80. The first payload byte
  // is this level; the colour itself stays unscaled.
  commit(unlock(fixed).w({0xC1, 0x04, 0x80, 0x00, 0x00, 0xFF}), 0x01);
  // Speed 100: T = 1000 = 0x03E8.
  ExpectedLog breathing(0x2D);
  // One level byte serves both colours: FF, then red, then blue, then the time with its low byte
  // first.
  commit(unlock(breathing).w({0xC5, 0x09, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xE8, 0x03}),
         0x02);
  // Speed 0: W = 355 = 0x0163.
  ExpectedLog wave(0x2D);
  // Brightness 0 gives the level 0x00 while the colour is still sent in full; 355 goes out as 63
  // 01.
  commit(unlock(wave).w({0xD5, 0x06, 0x00, 0x01, 0x02, 0x03, 0x63, 0x01}), 0x06);
  // Speed 100: S = 500 = 0x01F4.
  ExpectedLog star(0x2D);
  commit(unlock(star).w({0xD9, 0x03, 0xFF, 0xF4, 0x01}), 0x07);
  // Three colours, direction Right, speed 0: bytes 13..28 stay 0xFF, T = 20000 = 0x4E20.
  ExpectedLog stack(0x2D);
  // Colour count, direction, then 30 bytes: seven slots of level, red, green and blue, and a
  // two-byte time, 7 * 4 + 2 = 30. Three colours fill 12 bytes, and the four free slots stay 0xFF.
  unlock(stack)
      .w({0xE6, 0x04, 0x03, 0xFF, 0xFF, 0xFF})
      .w({0xEB, 0x04, 0x00, 0xFF, 0xFF, 0xFF})
      .w({0xDD, 0x1E, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
          0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x4E});
  commit(stack, 0x08);
  // Speed 50: T = 10500 = 0x2904; direction Left is 1.
  ExpectedLog cycle(0x2D);
  // The time lies halfway between the color-stack times for speeds 0 and 100: (20000 + 1000) / 2 =
  // 10500. This effect sends a colour count but no direction block.
  unlock(cycle).w({0xE5, 0x04, 0x02, 0xFF, 0xFF, 0xFF}).w({0xCD, 0x1E, 0xFF, 0x01, 0x02, 0x03, 0xFF,
                                                           0x04, 0x05, 0x06, 0xFF, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0x04, 0x29});
  commit(cycle, 0x04);
  ExpectedLog stack_left(0x2D);
  // Brightness 0 sets the level of the two used slots to 0x00; the five free slots keep 0xFF. The
  // time is 1000 = 0x03E8, sent as E8 03.
  unlock(stack_left)
      .w({0xE6, 0x04, 0x02, 0xFF, 0xFF, 0xFF})
      .w({0xEB, 0x04, 0x01, 0xFF, 0xFF, 0xFF})
      .w({0xDD, 0x1E, 0x00, 0x01, 0x02, 0x03, 0x00, 0x04, 0x05, 0x06, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03});
  commit(stack_left, 0x08);
  test::expect_driver_logs(
      R"([{"address": "0x2d", "model": "evga-ampere"}])", evga_at<EvgaAmpereController>(0x2D),
      {
          {"set_color", [](RgbController& c) { return c.set_color(kEvgaA); }, set_color},
          {"off: unlock and commit only",
           [](RgbController& c) { return c.apply_effect(effect("off", {}, {})); }, off},
          {"static at half brightness",
           [](RgbController& c) {
             return c.apply_effect(effect("static", {kEvgaBlue}, ep::Brightness{50}));
           },
           fixed},
          {"breathing",
           [](RgbController& c) {
             return c.apply_effect(
                 effect("breathing", {kEvgaRed, kEvgaBlue}, ep::SpeedBrightness{100, 100}));
           },
           breathing},
          {"wave",
           [](RgbController& c) {
             return c.apply_effect(effect("wave", {kEvgaA}, ep::SpeedBrightness{0, 0}));
           },
           wave},
          {"star",
           [](RgbController& c) {
             return c.apply_effect(effect("star", {}, ep::SpeedBrightness{100, 100}));
           },
           star},
          {"color-stack",
           [](RgbController& c) {
             return c.apply_effect(
                 effect("color-stack", {kEvgaRed, kEvgaGreen, kEvgaBlue},
                        ep::SpeedBrightnessDirection{0, 100, RgbDirection::Right}));
           },
           stack},
          {"color-stack leftwards",
           [](RgbController& c) {
             return c.apply_effect(
                 effect("color-stack", {kEvgaA, kEvgaB},
                        ep::SpeedBrightnessDirection{100, 0, RgbDirection::Left}));
           },
           stack_left},
          {"color-cycle",
           [](RgbController& c) {
             return c.apply_effect(
                 effect("color-cycle", {kEvgaA, kEvgaB}, ep::SpeedBrightness{50, 100}));
           },
           cycle},
      });
}

TEST(EvgaGp102DriverTest, TalksToItsFixedAddress) {
  // Unlike the Pascal driver, this one sets 0x0C first, and the colour goes between the values E9
  // and E0 for register 0x0E. Off is the same sequence with black: 0x0C still gets 1, and the
  // colour passed with the effect is ignored.
  const auto sequence = [](RgbColor c) {
    return ExpectedLog(0x4A).regs({{0x0C, 0x01},
                                   {0x0E, 0xE5},
                                   {0x0E, 0xE9},
                                   {0x09, c.r},
                                   {0x0A, c.g},
                                   {0x0B, c.b},
                                   {0x0E, 0xE0}});
  };
  test::expect_driver_logs(
      R"([{"address": "0x4a", "model": "evga-gp102"}])",
      [](fakes::i2c::SimI2cBus& bus) {
        // The constructor takes no address, so evga_at does not fit.
        return std::make_unique<EvgaGp102Controller>(bus.handle());
      },
      {
          {"set_color", [](RgbController& c) { return c.set_color(kEvgaA); }, sequence(kEvgaA)},
          {"off", [](RgbController& c) { return c.apply_effect(effect("off", {kEvgaA}, {})); },
           sequence({})},
          {"direct",
           [](RgbController& c) { return c.apply_effect(effect("direct", {kEvgaB}, {})); },
           sequence(kEvgaB)},
      });
}

}  // namespace
}  // namespace zorv::rgb
