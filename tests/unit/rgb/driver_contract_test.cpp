// What every Gigabyte, EVGA, PNY, Galax and Colorful driver promises through the controller
// interface: its effect table, the one parameter form each effect takes, restore, foreign
// snapshots, and stopping at the first failing transfer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rgb/controllers/colorful.h"
#include "rgb/controllers/evga.h"
#include "rgb/controllers/galax.h"
#include "rgb/controllers/gigabyte.h"
#include "rgb/controllers/pny.h"
#include "support/rgb_driver_cases.h"

namespace zorv::rgb {
namespace {

using fakes::i2c::SimI2cBus;
namespace ep = effect_params;

// One row per driver, run through each test below. An empty saved list marks a driver that cannot
// restore exactly: the tests then expect the capability "off", a snapshot of just the tag, and a
// restore that acts like off().
struct ContractDriver {
  std::string name;
  std::string devices;
  test::DriverFactory make;
  // "id|Label|min-max|flags", flags s, b, d or "-" in that order.
  std::vector<std::string> effects;
  // Registers a snapshot reads back, for drivers that restore exactly.
  std::vector<std::uint8_t> saved;
  // A long run of transfers, for error injection.
  std::function<RgbResult<void>(RgbController&)> long_run;
};

// Builds the factory for drivers constructed from a bus handle and an address. The address is
// captured by value, so the factory stays usable after this call returns. Drivers with other
// constructor arguments, such as EVGA GP102 and PNY ARGB Epic-X, spell out their own lambda.
template <class Driver>
test::DriverFactory contract_at(std::uint8_t address) {
  return [address](SimI2cBus& bus) { return std::make_unique<Driver>(bus.handle(), address); };
}

const std::vector<ContractDriver>& contract_drivers() {
  // Built on first use and shared by the tests. In rows with a saved list, the starting register
  // values differ from each other, so a byte restored to the wrong register shows up.
  static const std::vector<ContractDriver> drivers = {
      {"Fusion v1 at 0x62",
       R"([{"address": "0x62", "model": "fusion-v1"}])",
       contract_at<FusionController>(0x62),
       {"static|Static|1-1|-b-", "breathing|Breathing|1-1|sb-", "flashing|Flashing|1-1|sb-",
        "double-flashing|Double Flashing|1-1|sb-", "color-cycle|Color Cycle|0-0|sb-",
        "spectrum-cycle|Spectrum Cycle|0-0|sb-"},
       {},
       [](RgbController& c) {
         // A long run has to succeed on a healthy bus, so its colour count and parameter form must
         // fit the effect's row: flashing takes one colour with speed and brightness.
         return c.apply_effect({"flashing", {{1, 2, 3}}, ep::SpeedBrightness{10, 20}});
       }},
      {"Fusion 2",
       R"([{"address": "0x63", "model": "fusion2"}])",
       contract_at<Fusion2Controller>(0x63),
       {"static|Static|1-1|-b-", "breathing|Breathing|1-1|sb-", "color-cycle|Color Cycle|0-0|sb-",
        "flashing|Flashing|1-1|sb-", "double-flashing|Double Flashing|1-1|sb-",
        "gradient|Gradient|1-1|sb-", "wave|Wave|1-1|sb-", "color-shift|Color Shift|2-8|sb-",
        "tricolor|Tricolor|3-3|sb-"},
       {},
       [](RgbController& c) {
         // Tricolor is listed as 3-3, so exactly three colours are needed here.
         return c.apply_effect(
             {"tricolor", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, ep::SpeedBrightness{10, 20}});
       }},
      {"Fusion 2 Blackwell",
       R"([{"address": "0x75", "model": "fusion2-blackwell"}])",
       contract_at<Fusion2BlackwellController>(0x75),
       {"off|Off|0-0|---", "direct|Direct|1-1|-b-", "static|Static|1-1|-b-",
        "breathing|Breathing|1-1|sb-", "flashing|Flashing|1-1|sb-",
        "double-flashing|Double Flashing|1-1|sb-", "color-cycle|Color Cycle|0-0|sb-"},
       {},
       [](RgbController& c) {
         return c.set_color({1, 2, 3});
       }},
      {"EVGA Pascal",
       R"([{"address": "0x49", "model": "evga-pascal",
            "registers": {"0x09": 17, "0x0a": 34, "0x0b": 51, "0x0c": 5}}])",
       contract_at<EvgaPascalController>(0x49),
       {"off|Off|0-0|---", "static|Static|1-1|---", "rainbow|Rainbow|0-0|---",
        "breathing|Breathing|1-1|---"},
       {0x09, 0x0A, 0x0B, 0x0C},
       [](RgbController& c) {
         return c.apply_effect({"breathing", {{1, 2, 3}}, ep::None{}});
       }},
      {"EVGA Turing",
       R"([{"address": "0x49", "model": "evga-turing",
            "registers": {"0x19": 1, "0x60": 34, "0x62": 3, "0x63": 4, "0x64": 5, "0x65": 6,
                          "0x66": 7, "0x67": 8, "0x68": 9, "0x69": 10, "0x6c": 11, "0x6d": 12,
                          "0x6e": 13, "0x6f": 14, "0x70": 15, "0x71": 16, "0x72": 17,
                          "0x73": 18, "0x74": 19, "0x75": 20}}])",
       contract_at<EvgaTuringController>(0x49),
       {"off|Off|0-0|---", "static|Static|1-1|-b-", "spectrum-cycle|Spectrum Cycle|0-0|-b-",
        "breathing|Breathing|1-2|sb-", "flashing|Flashing|1-2|sb-"},
       {0x19, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A,
        0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75},
       [](RgbController& c) {
         return c.apply_effect({"breathing", {{1, 2, 3}}, ep::SpeedBrightness{10, 20}});
       }},
      {"EVGA Ampere",
       R"([{"address": "0x2d", "model": "evga-ampere"}])",
       contract_at<EvgaAmpereController>(0x2D),
       {"off|Off|0-0|---", "static|Static|1-1|-b-", "breathing|Breathing|1-2|sb-",
        "spectrum-cycle|Spectrum Cycle|0-0|sb-", "color-cycle|Color Cycle|2-7|sb-",
        "rainbow-wave|Rainbow Wave|0-0|sb-", "wave|Wave|1-1|sb-", "star|Star|0-0|sb-",
        "color-stack|Color Stack|2-7|sbd"},
       {},
       [](RgbController& c) {
         // Color-stack is the one effect in these tables with a direction, and so the one that
         // accepts the form with all three fields.
         return c.apply_effect({"color-stack",
                                {{1, 2, 3}, {4, 5, 6}},
                                ep::SpeedBrightnessDirection{10, 20, RgbDirection::Left}});
       }},
      {"EVGA GP102",
       R"([{"address": "0x4a", "model": "evga-gp102"}])",
       [](SimI2cBus& bus) { return std::make_unique<EvgaGp102Controller>(bus.handle()); },
       {"off|Off|0-0|---", "direct|Direct|1-1|---"},
       {},
       [](RgbController& c) {
         return c.set_color({1, 2, 3});
       }},
      {"PNY Turing-Ada",
       R"([{"address": "0x49", "model": "pny-turing"}])",
       contract_at<PnyTuringController>(0x49),
       {"off|Off|0-0|---", "static|Static|1-1|-b-", "color-cycle|Color Cycle|0-0|s--",
        "strobe|Strobe|1-1|sb-"},
       {},
       [](RgbController& c) {
         return c.apply_effect({"strobe", {{1, 2, 3}}, ep::SpeedBrightness{10, 20}});
       }},
      {"PNY Lovelace",
       R"([{"address": "0x60", "model": "pny-lovelace"}])",
       contract_at<PnyLovelaceController>(0x60),
       {"off|Off|0-0|---", "static|Static|1-1|---", "color-cycle|Color Cycle|0-0|sb-",
        "breathing|Breathing|1-1|s--", "wave|Wave|0-0|sb-", "flashing|Flashing|1-1|sb-"},
       {},
       [](RgbController& c) {
         return c.set_color({1, 2, 3});
       }},
      {"PNY ARGB Epic-X",
       R"([{"address": "0x60", "model": "pny-epic-x"}])",
       [](SimI2cBus& bus) {
         return std::make_unique<PnyEpicXController>(bus.handle(), 0x60, true);
       },
       {"off|Off|0-0|---", "direct|Direct|1-1|---", "spectrum-cycle|Spectrum Cycle|0-0|sb-",
        "neon|Neon|0-0|sb-", "infinity|Infinity|0-0|sb-", "streamer|Streamer|0-0|sb-",
        "rainbow-wave|Rainbow Wave|0-0|sb-"},
       {},
       [](RgbController& c) {
         // Neon is listed as 0-0, hence the empty colour list.
         return c.apply_effect({"neon", {}, ep::SpeedBrightness{10, 20}});
       }},
      {"Galax v1",
       R"([{"address": "0x23", "model": "galax-v1",
            "registers": {"0x02": 17, "0x03": 34, "0x04": 51, "0x05": 132, "0x06": 2}}])",
       contract_at<GalaxV1Controller>(0x23),
       {"static|Static|1-1|---", "breathing|Breathing|1-1|---", "rainbow|Rainbow|0-0|---",
        "cycle-breathing|Cycle Breathing|0-0|---"},
       {0x02, 0x03, 0x04, 0x05, 0x06},
       [](RgbController& c) {
         return c.apply_effect({"breathing", {{1, 2, 3}}, ep::None{}});
       }},
      {"Galax v2",
       R"([{"address": "0x51", "model": "galax-v2",
            "registers": {"0x02": 17, "0x03": 34, "0x04": 51, "0x21": 4, "0x22": 5,
                          "0x27": 1, "0x2d": 2, "0x30": 22}}])",
       contract_at<GalaxV2Controller>(0x51),
       {"off|Off|0-0|---", "static|Static|1-1|sb-", "breathing|Breathing|1-1|sb-",
        "rainbow|Rainbow|0-0|sb-", "external-sync|External Sync|0-0|---"},
       {0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30},
       [](RgbController& c) {
         // Unlike the other static effects in these tables, this one takes a speed as well as a
         // brightness.
         return c.apply_effect({"static", {{1, 2, 3}}, ep::SpeedBrightness{10, 20}});
       }},
      {"Colorful",
       R"([{"address": "0x61", "model": "colorful"}])",
       contract_at<ColorfulController>(0x61),
       {"direct|Direct|1-1|---"},
       {},
       [](RgbController& c) {
         return c.set_color({1, 2, 3});
       }},
  };
  return drivers;
}

// Renders a descriptor in the notation of the table above, so a mismatch prints readably: two to
// seven colours with all three flags becomes "color-stack|Color Stack|2-7|sbd".
std::string describe(const RgbEffectDescriptor& d) {
  return fmt::format("{}|{}|{}-{}|{}{}{}", d.id, d.label, d.colors_min, d.colors_max,
                     d.speed ? 's' : '-', d.brightness ? 'b' : '-', d.direction ? 'd' : '-');
}

// One sample of each of the eight parameter forms, in variant order.
const std::vector<RgbEffectParams>& every_form() {
  // The order is relied on by own_form, which returns positions in this list; moving an entry
  // means changing its table too.
  static const std::vector<RgbEffectParams> forms = {
      ep::None{},
      ep::Speed{50},
      ep::Brightness{50},
      ep::Direction{RgbDirection::Left},
      ep::SpeedBrightness{50, 50},
      ep::SpeedDirection{50, RgbDirection::Left},
      ep::BrightnessDirection{50, RgbDirection::Left},
      ep::SpeedBrightnessDirection{50, 50, RgbDirection::Left},
  };
  return forms;
}

// The form a descriptor's flags ask for, as an index into every_form().
std::size_t own_form(const RgbEffectDescriptor& d) {
  // Packs the flags into bits: speed 1, brightness 2, direction 4.
  const unsigned flags = (d.speed ? 1u : 0u) | (d.brightness ? 2u : 0u) | (d.direction ? 4u : 0u);
  // Translates flag bits to list positions. The two orders differ in the middle: direction alone
  // is bits 4 but position 3, and speed with brightness is bits 3 but position 4. An effect marked
  // "sb-" gives 1 + 2 = 3, and entry 3 is 4, the SpeedBrightness sample.
  static constexpr std::size_t kFormOfFlags[8] = {0, 1, 2, 4, 3, 5, 6, 7};
  return kFormOfFlags[flags];
}

// Turns a result into text, so a failed comparison prints the driver's error and not just false.
std::string outcome(const RgbResult<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(DriverContractTest, EffectTablesAndNames) {
  for (const auto& d : contract_drivers()) {
    SCOPED_TRACE(d.name);
    auto bus = SimI2cBus::with_devices(d.devices);
    // Declared after the bus, so the driver is destroyed first, while the bus behind its handle
    // still exists.
    auto driver = d.make(*bus);
    std::vector<std::string> got;
    for (const auto& e : driver->effects()) got.push_back(describe(e));
    // Compares whole lists, so the order of the effects and the absence of extra ones are checked
    // too.
    EXPECT_EQ(got, d.effects);
    EXPECT_EQ(driver->restore_capability(), d.saved.empty() ? "off" : "exact");
  }
}

// Tries each effect with all eight parameter forms: one must be accepted and the other seven
// refused by name before anything reaches the chip.
TEST(DriverContractTest, EachEffectTakesOnlyItsOwnForm) {
  for (const auto& d : contract_drivers()) {
    SCOPED_TRACE(d.name);
    auto probe_bus = SimI2cBus::with_devices(d.devices);
    const auto effects = d.make(*probe_bus)->effects();
    for (const auto& e : effects) {
      // Uses the smallest colour count the effect allows, three for tricolor and none for off, so
      // the parameter form is the only thing that can be wrong.
      const std::vector<RgbColor> colors(e.colors_min, RgbColor{1, 2, 3});
      for (std::size_t form = 0; form < every_form().size(); ++form) {
        // A fresh bus for each attempt keeps the log free of transfers from an accepted form.
        auto bus = SimI2cBus::with_devices(d.devices);
        auto driver = d.make(*bus);
        const RgbEffectRequest request{std::string(e.id), colors, every_form()[form]};
        const auto r = driver->apply_effect(request);
        if (form == own_form(e)) {
          EXPECT_EQ(outcome(r), "ok") << e.id;
          continue;
        }
        EXPECT_EQ(outcome(r), "unsupported: effect " + std::string(e.id) +
                                  " has unexpected validated parameter form " +
                                  std::string(form_name(request.params)));
        // A refusal must come before the first transfer, otherwise the chip could be left half
        // configured.
        EXPECT_TRUE(bus->log().empty()) << e.id << " " << form_name(request.params);
      }
    }
    auto bus = SimI2cBus::with_devices(d.devices);
    // An unknown effect id ends in the same message as a wrong form, here naming the form none,
    // and also sends nothing.
    EXPECT_EQ(outcome(d.make(*bus)->apply_effect({"sparkle", {}, ep::None{}})),
              "unsupported: effect sparkle has unexpected validated parameter form none");
    EXPECT_TRUE(bus->log().empty());
  }
}

// Covers both kinds of restore. Drivers with a saved list must put those registers back after a
// colour change; the rest must do on restore what off() does.
TEST(DriverContractTest, RestoreGivesBackWhatTheSnapshotReadOrSwitchesOff) {
  for (const auto& d : contract_drivers()) {
    SCOPED_TRACE(d.name);
    auto bus = SimI2cBus::with_devices(d.devices);
    auto driver = d.make(*bus);
    auto snap = driver->snapshot();
    ASSERT_TRUE(snap.has_value());
    // Each scenario places a single chip on the bus, so the first device is the one the driver
    // talks to.
    const auto address = bus->model().devices().begin()->first;
    // Returns the object by value, so a copy taken earlier is not changed by later writes to the
    // chip.
    const auto registers = [&] {
      return bus->model().device(address)->state().at("registers").as_object();
    };
    if (d.saved.empty()) {
      // The tag alone; restore does exactly what off() does.
      EXPECT_EQ(snap->size(), 1u);
      ASSERT_TRUE(driver->restore(*snap).has_value());
      // A second bus records off() alone for comparison. The first log was not cleared after
      // snapshot(), so equal logs also mean that taking the snapshot sent nothing.
      auto off_bus = SimI2cBus::with_devices(d.devices);
      ASSERT_TRUE(d.make(*off_bus)->off().has_value());
      EXPECT_EQ(bus->compact_log(), off_bus->compact_log());
      continue;
    }
    // One tag byte plus one byte per saved register; EVGA Turing lists 23 registers, so its
    // snapshot has 24 bytes.
    EXPECT_EQ(snap->size(), 1 + d.saved.size());
    const auto before = registers();
    ASSERT_TRUE(driver->set_color({0xFE, 0xFD, 0xFC}).has_value());
    // Without a visible change here, a restore that did nothing would pass the checks below.
    ASSERT_NE(registers(), before);
    ASSERT_TRUE(driver->restore(*snap).has_value());
    const auto after = registers();
    // Just the saved registers are compared; restore may leave others, such as control registers,
    // different.
    for (auto reg : d.saved) {
      // The model's register keys are lowercase hex with two digits, so 0x0A is looked up as
      // "0x0a".
      const auto key = fmt::format("0x{:02x}", reg);
      const auto* was = before.if_contains(key);
      const auto* now = after.if_contains(key);
      // Ends the test on a missing entry, because the next line dereferences the pointer.
      ASSERT_NE(now, nullptr) << key;
      // A register without an entry before is expected to hold 00 afterwards. EVGA Turing's
      // scenario, for one, gives no values for 0x61, 0x6a and 0x6b.
      EXPECT_EQ(*now, was != nullptr ? *was : boost::json::value("00")) << key;
    }
  }
}

TEST(DriverContractTest, ASnapshotOfAnotherDriverIsRefused) {
  for (const auto& d : contract_drivers()) {
    SCOPED_TRACE(d.name);
    auto bus = SimI2cBus::with_devices(d.devices);
    auto driver = d.make(*bus);
    auto own = driver->snapshot();
    ASSERT_TRUE(own.has_value());
    // Taking a snapshot reads registers on some drivers, so the log is emptied to leave only what
    // restore would send.
    bus->model().clear_log();
    RgbSnapshot foreign = *own;
    // Flipping all bits guarantees a different tag, for example 0x61 becomes 0x9E, while length
    // and payload stay valid. The refusal can then come from the tag alone.
    foreign[0] ^= 0xFF;
    // The empty snapshot covers the case where there is no tag byte to look at.
    for (const auto& snapshot : {RgbSnapshot{}, foreign}) {
      EXPECT_EQ(outcome(driver->restore(snapshot)),
                "unsupported: restore called with a snapshot from a different controller");
    }
    EXPECT_TRUE(bus->log().empty());
  }
}

// Replays each operation once per transfer it makes, failing a different transfer each time, so an
// ignored error at any position in the sequence is caught.
TEST(DriverContractTest, StopsAtTheFirstFailingTransferWithoutRetrying) {
  for (const auto& d : contract_drivers()) {
    SCOPED_TRACE(d.name);
    std::vector<std::pair<std::string, std::function<RgbResult<void>(RgbController&)>>> runs = {
        {"set_color",
         [](RgbController& c) {
           return c.set_color({1, 2, 3});
         }},
        {"off", [](RgbController& c) { return c.off(); }},
        {"long run", d.long_run},
    };
    // Added only for drivers that read registers back. For the others a snapshot sends nothing,
    // and the check for at least one transfer below would fail.
    if (!d.saved.empty()) {
      runs.emplace_back("snapshot", [](RgbController& c) -> RgbResult<void> {
        auto s = c.snapshot();
        // Drops the snapshot's bytes, since the runs share a signature that returns no value.
        if (!s) return std::unexpected(s.error());
        return {};
      });
      // Takes its snapshot inside the run, so the injected failure lands first in the reads and
      // later in the writes that put the values back.
      runs.emplace_back("restore", [](RgbController& c) -> RgbResult<void> {
        auto s = c.snapshot();
        if (!s) return std::unexpected(s.error());
        return c.restore(*s);
      });
    }
    for (const auto& [label, run] : runs) {
      SCOPED_TRACE(label);
      auto clean = SimI2cBus::with_devices(d.devices);
      // The healthy run must succeed first; its log length sets how many failure positions there
      // are to try.
      ASSERT_TRUE(run(*d.make(*clean)).has_value());
      const std::size_t total = clean->log().size();
      ASSERT_GT(total, 0u);
      // Positions count from 1: an operation of three transfers is run three times, failing the
      // first, then the second, then the third.
      for (std::size_t k = 1; k <= total; ++k) {
        // Each position starts from a new bus and driver, so nothing carries over from the
        // previous failure.
        auto bus = SimI2cBus::with_devices(d.devices);
        bus->model().fail_transfer(k, EREMOTEIO);
        // EREMOTEIO is 121 on Linux, and the driver must hand the transfer's error on without
        // rewording it.
        EXPECT_EQ(outcome(run(*d.make(*bus))),
                  "i2c error: I2C_RDWR ioctl failed: Remote I/O error (os error 121)")
            << "k=" << k;
        // The failing transfer is logged as well, so the log holds the k - 1 good ones plus that
        // one. A retry, or a cleanup write after the error, would make it longer than k.
        EXPECT_EQ(bus->log().size(), k);
      }
    }
  }
}

}  // namespace
}  // namespace zorv::rgb
