// ENE, Aura direct and MSI drivers on SimI2cBus: what the golden logs cannot show (chip state,
// timing on the injected clock, stopping at the first failing transfer).
#include <gtest/gtest.h>

#include <functional>

#include "rgb/controllers/ene.h"
#include "rgb/controllers/msi.h"
#include "sim_i2c_bus.h"

namespace zorv::rgb {
namespace {

using fakes::i2c::EneChipModel;
using fakes::i2c::RegisterBankModel;
using fakes::i2c::SimI2cBus;
namespace ep = effect_params;

// Four LEDs take 12 bytes from 0x8100 and 12 from 0x8160. The last byte of both ranges, 0x810b and
// 0x816b, is non-zero, so a snapshot or restore that stops a byte short changes the result.
constexpr std::string_view kFourLedEne =
    R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107", "config": {"0x03": 4},
         "registers": {"0x8020": 0, "0x8021": 4, "0x8022": 2, "0x8023": 1, "0x8100": 17,
                       "0x8105": 34, "0x810b": 51, "0x8160": 1, "0x816b": 128}}])";
constexpr std::string_view kAuraChip =
    R"([{"address": "0x29", "model": "aura", "registers": {"0x04": 16, "0x05": 32, "0x06": 48,
                                                          "0x07": 2}}])";
constexpr std::string_view kMsiV1Chip =
    R"([{"address": "0x68", "model": "msi", "generation": 1,
         "registers": {"0x22": 19, "0x36": 100, "0x38": 2, "0x30": 1, "0x31": 2, "0x32": 3,
                       "0x27": 4, "0x28": 5, "0x29": 6, "0x2a": 7, "0x2b": 8, "0x2c": 9}}])";
constexpr std::string_view kMsiV2Chip = R"([{"address": "0x68", "model": "msi", "generation": 2}])";

const EneLayout kFourLeds{"AUMA0-E6K5-0107", 4, 0x8100, 0x8160};

// Restore also writes zeros to registers the model had no entry for. Dropping zero entries makes
// an absent register equal to one that holds zero, so the maps can be compared. The map comes in
// by value, so the chip's own map stays as it is.
template <class Map>
Map without_zeros(Map m) {
  std::erase_if(m, [](const auto& kv) {
    // A byte has no empty() or size(), so the choice must be made at compile time; a plain if
    // would not build for maps of bytes.
    if constexpr (std::is_same_v<std::decay_t<decltype(kv.second)>, std::uint8_t>) {
      return kv.second == 0;
    } else {
      return kv.second.empty() || (kv.second.size() == 1 && kv.second[0] == 0);
    }
  });
  return m;
}

TEST(EneLayoutTest, PartNumberChoosesBasesAndCount) {
  std::array<std::uint8_t, 64> config{};
  // Unequal counts in 0x02 and 0x03 show which byte a part number selects: 12 comes from 0x03, 8
  // from 0x02.
  config[0x02] = 8;
  config[0x03] = 12;
  EXPECT_EQ(ene_layout_for("AUMA0-E6K5-0107", config),
            (EneLayout{"AUMA0-E6K5-0107", 12, 0x8100, 0x8160}));
  EXPECT_EQ(ene_layout_for("AUMA0-E6K5-1114", config),
            (EneLayout{"AUMA0-E6K5-1114", 12, 0x8100, 0x8160}));
  EXPECT_EQ(ene_layout_for("AUDA0-E6K5-0101", config),
            (EneLayout{"AUDA0-E6K5-0101", 8, 0x8100, 0x8160}));
  EXPECT_EQ(ene_layout_for("ROG STRIX ARION", config),
            (EneLayout{"ROG STRIX ARION", 8, 0x8100, 0x8160}));
  EXPECT_EQ(ene_layout_for("AUMA0-E6K5-9999", config),
            (EneLayout{"AUMA0-E6K5-9999", 8, 0x8000, 0x8010}));
  // The count is held to 1..64: 0 becomes 1 and 200 becomes 64.
  config[0x02] = 0;
  EXPECT_EQ(ene_layout_for("", config).zones, 1u);
  config[0x02] = 200;
  EXPECT_EQ(ene_layout_for("", config).zones, 64u);
}

TEST(EneLayoutTest, ReadsThePartNumberUpToItsFirstZero) {
  struct Case {
    std::string devices;
    EneLayout want;
  };
  // Byte 0x03 is 9 in the last two cases, so the wanted 6 proves that neither is taken for
  // AUMA0-E6K5-0107. The extra X makes a different part number. The 255 replaces one character
  // with a byte UTF-8 never contains, and the whole name is dropped, not cut there.
  const std::vector<Case> cases = {
      {R"([{"address": "0x67", "model": "ene", "part": "AUDA0-E6K5-0101", "config": {"0x02": 6}}])",
       {"AUDA0-E6K5-0101", 6, 0x8100, 0x8160}},
      // Sixteen bytes without a zero: all of them are the part number.
      {R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107X", "config": {"0x02": 6,
            "0x03": 9}}])",
       {"AUMA0-E6K5-0107X", 6, 0x8000, 0x8010}},
      // Not UTF-8: no part number.
      {R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107", "config": {"0x02": 6,
            "0x03": 9}, "registers": {"0x1003": 255}}])",
       {"", 6, 0x8000, 0x8010}},
  };
  for (const auto& c : cases) {
    auto bus = SimI2cBus::with_devices(c.devices);
    auto layout = EneController::read_layout(*bus, 0x67);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(*layout, c.want);
    // 16 name bytes and 64 config bytes at two transfers each: 2 * 80 = 160, whatever the name
    // turns out to be.
    EXPECT_EQ(bus->log().size(), 160u);
  }
}

TEST(EneDriverTest, SnapshotAndRestoreGiveTheChipBackItsRegisters) {
  auto bus = SimI2cBus::with_devices(kFourLedEne);
  auto& chip = bus->device<EneChipModel>(0x67);
  const auto before = without_zeros(chip.registers());
  EneController ene(bus->handle(), 0x67, kFourLeds);
  auto snap = ene.snapshot();
  ASSERT_TRUE(snap.has_value());
  // One tag byte, four header bytes and two colour ranges of 4 * 3 bytes: 29 in total.
  EXPECT_EQ(snap->size(), 1u + 4u + 24u);
  ASSERT_TRUE(ene.set_color({9, 9, 9}).has_value());
  ASSERT_TRUE(ene.apply_effect({"chase", {{7, 7, 7}}, ep::SpeedDirection{10, RgbDirection::Left}})
                  .has_value());
  // Without a visible change first, a restore that did nothing would pass the final comparison.
  ASSERT_NE(without_zeros(chip.registers()), before);
  ASSERT_TRUE(ene.restore(*snap).has_value());
  EXPECT_EQ(without_zeros(chip.registers()), before);
}

TEST(EneDriverTest, ALongerSnapshotIsCutAtThisChipsLeds) {
  auto bus = SimI2cBus::with_devices(kFourLedEne);
  auto& chip = bus->device<EneChipModel>(0x67);
  EneController ene(bus->handle(), 0x67, kFourLeds);
  // A snapshot of a 12-LED chip: 4 header bytes, 36 effect and 36 direct colour bytes.
  RgbSnapshot snap(1 + 4 + 72, 0x55);
  snap[0] = 0xE0;
  ASSERT_TRUE(ene.restore(snap).has_value());
  // Thirteen writes of two transfers each. The 24 colour bytes that fit go out in groups of three,
  // four groups per range.
  EXPECT_EQ(bus->log().size(), 2u * (4 + 4 + 5));
  EXPECT_EQ(chip.reg(0x8100 + 11), 0x55);
  EXPECT_EQ(chip.reg(0x8100 + 12), 0x00);
}

TEST(AuraDriverTest, SnapshotAndRestoreGiveTheChipBackItsRegisters) {
  auto bus = SimI2cBus::with_devices(kAuraChip);
  auto& chip = bus->device<RegisterBankModel>(0x29);
  // No zero filter is needed here: 0x04..0x07 hold non-zero values from the start. The whole map
  // is compared, so an effect that left a value in a fifth register would fail the test.
  const auto before = chip.registers();
  AuraDirectController aura(bus->handle(), 0x29);
  auto snap = aura.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(*snap, (RgbSnapshot{0xA0, 16, 32, 48, 2}));
  ASSERT_TRUE(aura.apply_effect({"breathing", {{1, 1, 1}}, ep::None{}}).has_value());
  ASSERT_NE(chip.registers(), before);
  ASSERT_TRUE(aura.restore(*snap).has_value());
  EXPECT_EQ(chip.registers(), before);
}

TEST(MsiDriverTest, FirstGenerationSnapshotRestoresExactly) {
  auto bus = SimI2cBus::with_devices(kMsiV1Chip);
  auto& chip = bus->device<RegisterBankModel>(0x68);
  const auto before = without_zeros(chip.registers());
  MsiController msi(bus->handle(), 0x68, false, bus->sleeper());
  auto snap = msi.snapshot();
  ASSERT_TRUE(snap.has_value());
  // After the two header bytes the registers follow in the driver's order, not by address: 0x22,
  // 0x36, 0x38, then 0x30..0x32, then 0x27..0x2c.
  EXPECT_EQ(*snap, (RgbSnapshot{0x33, 0x01, 19, 100, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(
      msi.apply_effect({"meteor", {{0xAA, 0xBB, 0xCC}}, ep::SpeedBrightness{90, 30}}).has_value());
  ASSERT_NE(without_zeros(chip.registers()), before);
  ASSERT_TRUE(msi.restore(*snap).has_value());
  EXPECT_EQ(without_zeros(chip.registers()), before);
  EXPECT_EQ(bus->now(), std::chrono::microseconds(0));  // the first generation never pauses
}

TEST(MsiDriverTest, SecondGenerationPausesTwentyMillisecondsAfterEveryWrite) {
  auto bus = SimI2cBus::with_devices(kMsiV2Chip);
  MsiController msi(bus->handle(), 0x68, true, bus->sleeper());
  ASSERT_TRUE(msi.set_color({1, 2, 3}).has_value());
  // Seven writes with a 20 ms pause after each. The seventh goes out at 120 ms and its own pause
  // brings the clock to 140 ms, so a driver that paused just between writes would fail here.
  EXPECT_GE(bus->now(), std::chrono::milliseconds(140));
  ASSERT_EQ(bus->log().size(), 7u);
  for (std::size_t i = 0; i < bus->log().size(); ++i) {
    EXPECT_EQ(bus->log()[i].t_us, static_cast<std::int64_t>(20'000 * i)) << i;
  }
  // Restore's writes go without the pause; restoring its own snapshot switches the lights off.
  const auto start = bus->now();
  ASSERT_TRUE(
      msi.restore(RgbSnapshot{0x33, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).has_value());
  EXPECT_EQ(bus->now(), start);
  EXPECT_EQ(bus->log().size(), 7u + 13u);
}

// run builds its controller anew on the bus it is given, so no driver state survives from one run
// to the next. The ENE restore case captures ene_snapshot by reference, so the snapshot must
// outlive the list of cases.
struct StopCase {
  std::string name;
  std::string_view devices;
  std::function<RgbResult<void>(SimI2cBus&)> run;
};

// Drops the snapshot and keeps the error, so that snapshot() fits the signature of StopCase::run.
RgbResult<void> as_void(auto result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

TEST(DriverFailureTest, StopsAtTheFirstFailingTransferWithoutRetrying) {
  const RgbSnapshot ene_snapshot = [] {
    RgbSnapshot s(1 + 4 + 24, 0x10);
    s[0] = 0xE0;
    return s;
  }();
  const std::vector<StopCase> cases = {
      {"ENE set_color", kFourLedEne,
       [](SimI2cBus& b) {
         return EneController(b.handle(), 0x67, kFourLeds).set_color({1, 2, 3});
       }},
      {"ENE snapshot", kFourLedEne,
       [](SimI2cBus& b) { return as_void(EneController(b.handle(), 0x67, kFourLeds).snapshot()); }},
      {"ENE restore", kFourLedEne,
       [&](SimI2cBus& b) {
         return EneController(b.handle(), 0x67, kFourLeds).restore(ene_snapshot);
       }},
      {"ENE chase", kFourLedEne,
       [](SimI2cBus& b) {
         return EneController(b.handle(), 0x67, kFourLeds)
             .apply_effect({"chase", {{1, 2, 3}}, ep::SpeedDirection{50, RgbDirection::Right}});
       }},
      {"Aura set_color", kAuraChip,
       [](SimI2cBus& b) {
         return AuraDirectController(b.handle(), 0x29).set_color({1, 2, 3});
       }},
      {"Aura snapshot", kAuraChip,
       [](SimI2cBus& b) { return as_void(AuraDirectController(b.handle(), 0x29).snapshot()); }},
      {"MSI v1 snapshot", kMsiV1Chip,
       [](SimI2cBus& b) {
         return as_void(MsiController(b.handle(), 0x68, false, b.sleeper()).snapshot());
       }},
      {"MSI v1 restore", kMsiV1Chip,
       [](SimI2cBus& b) {
         return MsiController(b.handle(), 0x68, false, b.sleeper())
             .restore(RgbSnapshot{0x33, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
       }},
      {"MSI v1 static", kMsiV1Chip,
       [](SimI2cBus& b) {
         return MsiController(b.handle(), 0x68, false, b.sleeper())
             .apply_effect({"static", {{1, 2, 3}}, ep::Brightness{50}});
       }},
      {"MSI v2 wave", kMsiV2Chip,
       [](SimI2cBus& b) {
         return MsiController(b.handle(), 0x68, true, b.sleeper())
             .apply_effect(
                 {"wave", {{1, 2, 3}}, ep::SpeedBrightnessDirection{80, 50, RgbDirection::Left}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A run without failures counts the transfers. The loop then fails the first, the second and
    // so on up to the last, each time on a new bus with the chip in its starting state.
    auto clean = SimI2cBus::with_devices(c.devices);
    ASSERT_TRUE(c.run(*clean).has_value());
    const std::size_t total = clean->log().size();
    // With no transfers the loop below would not run and the case would pass untested.
    ASSERT_GT(total, 0u);
    for (std::size_t k = 1; k <= total; ++k) {
      auto bus = SimI2cBus::with_devices(c.devices);
      bus->model().fail_transfer(k, EREMOTEIO);
      auto r = c.run(*bus);
      ASSERT_FALSE(r.has_value()) << "k=" << k;
      EXPECT_EQ(r.error().to_string(),
                "i2c error: I2C_RDWR ioctl failed: Remote I/O error (os error 121)");
      // The failing transfer is logged too: for k = 3 the log ends at three entries, so nothing
      // was retried or sent as clean-up afterwards.
      EXPECT_EQ(bus->log().size(), k);
    }
  }
}

TEST(EneDriverTest, DirectModeIsSwitchedOnlyWhileTheFlagIsClear) {
  auto bus = SimI2cBus::with_devices(kFourLedEne);
  auto& chip = bus->device<EneChipModel>(0x67);
  EneController ene(bus->handle(), 0x67, kFourLeds);
  ASSERT_TRUE(ene.set_color({1, 2, 3}).has_value());
  ASSERT_TRUE(ene.set_color({1, 2, 3}).has_value());
  EXPECT_EQ(chip.applies(), 1u);
  // A failed switch leaves the flag clear: the next colour tries it again.
  auto failing = SimI2cBus::with_devices(kFourLedEne);
  failing->model().fail_transfer(2, EREMOTEIO);
  EneController again(failing->handle(), 0x67, kFourLeds);
  ASSERT_FALSE(again.set_color({1, 2, 3}).has_value());
  ASSERT_TRUE(again.set_color({1, 2, 3}).has_value());
  // Entries 0 and 1 belong to the failed call. Entry 2 is the first transfer of the second call
  // and addresses register 0x8020 again.
  EXPECT_EQ(failing->compact_log()[2], "W 67 00 80 20");
}

}  // namespace
}  // namespace zorv::rgb
