/*
 * Checks the path from a PCI address to a working RGB controller. A JSON scenario is turned into a
 * fake host with a sysfs tree and simulated I2C buses; discovery lists the adapters belonging to
 * the GPU, reads the card's ids, and probes the buses through the host's opener. The earlier tests
 * cover the sysfs readers alone, the later ones the whole search, including the reason given when
 * it finds nothing. Each scenario needs a fresh host that stays alive while the result is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "rgb/controllers/ene.h"
#include "rgb/discover/probe.h"
#include "support/fake_i2c_host.h"

namespace zorv::rgb {
namespace {

using test::FakeI2cHost;

// Outer whitespace is trimmed and one lowercase "0x" is dropped; what remains may start with '+'
// and must be hex digits that fit 16 bits. So "0x+1" is 1, while "0x0x1" fails on its second
// prefix, "0x10000" is one too large, and "10 de" fails on the inner space.
TEST(SysfsIdTest, ParsesTheKernelsHexIds) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint16_t>>> cases = {
      {"0x10de\n", 0x10DE},    {"10de", 0x10DE},         {" 0x1002 \n", 0x1002},
      {"0xffff", 0xFFFF},      {"+10de", 0x10DE},        {"0x+1", 0x1},
      {"0x", std::nullopt},    {"0X10DE", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},     {"-1", std::nullopt},     {"0x10000", std::nullopt},
      {"0x0x1", std::nullopt}, {"10 de", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_sysfs_hex_id(text), want) << '"' << text << '"';
  }
}

// The GPU 0000:01:00.0 sits behind the bridge 0000:00:01.0; an Intel SMBus controller sits below
// the GPU; an AMD card, an adapter without any PCI device above it, and entries whose names are
// not i2c-<number> complete the tree.
constexpr std::string_view kAdapterTree = R"({
  "cards": [
    {"pci": "0000:00:01.0", "vendor": "0x8086\n"},
    {"pci": "0000:01:00.0", "parents": ["pci0000:00", "0000:00:01.0"], "vendor": "0x10de\n"},
    {"pci": "0000:02:00.0", "parents": ["pci0000:00", "0000:00:01.0", "0000:01:00.0"],
     "vendor": "0x8086\n"},
    {"pci": "0000:03:00.0", "vendor": "0x1002\n"},
    {"pci": "0000:0A:00.0", "vendor": "10de"},
    {"pci": "0000:04:00.0", "vendor": "0X10DE"},
    {"pci": "0000:05:00.0"}
  ],
  "buses": [
    {"bus": 7, "card": "0000:01:00.0"},
    {"bus": 2, "card": "0000:02:00.0"},
    {"bus": 9, "card": "0000:03:00.0"},
    {"bus": 12, "card": "0000:0A:00.0", "under": ["ddc"]},
    {"bus": 4, "parents": ["platform", "i2c_designware.0"]},
    {"bus": 5, "card": "0000:04:00.0"},
    {"bus": 6, "card": "0000:05:00.0"},
    {"name": "i2c-dev", "card": "0000:01:00.0"},
    {"name": "i2c-x1", "card": "0000:01:00.0"},
    {"name": "i2c-", "card": "0000:01:00.0"}
  ]})";

// Ownership goes to the closest PCI device above an adapter. Bus 7 belongs to the NVIDIA card
// although an Intel bridge sits higher up, and bus 2 is dropped because its closest device is
// Intel, even with the NVIDIA card above that. Buses 5 and 6 drop out because their card's vendor
// id is unreadable or absent, and bus 4 has no PCI device at all.
TEST(GpuI2cAdapterTest, NearestPciDeviceOfAGpuVendorOwnsTheAdapter) {
  FakeI2cHost host(kAdapterTree);
  // A link that leads nowhere cannot be resolved and is skipped.
  std::filesystem::create_directory_symlink("../../../devices/gone/i2c-11",
                                            host.root() / "sys/bus/i2c/devices/i2c-11");
  const auto adapters = list_gpu_i2c_adapters();
  // Sorting a copy lets the set of adapters be compared without depending on directory order; the
  // original order is checked further down.
  auto sorted = adapters;
  std::ranges::sort(sorted, {}, &GpuI2cAdapter::bus);
  EXPECT_EQ(sorted, (std::vector<GpuI2cAdapter>{
                        {7, "0000:01:00.0"}, {9, "0000:03:00.0"}, {12, "0000:0A:00.0"}}));
  // Directory order is kept, not sorted.
  std::vector<std::uint32_t> listed;
  // The standard leaves directory order unspecified, so the expected order is taken from a walk of
  // the same directory instead of being written out.
  for (const auto& e : std::filesystem::directory_iterator(host.root() / "sys/bus/i2c/devices")) {
    const auto name = e.path().filename().string();
    for (const auto& a : adapters) {
      // Comparing the full name keeps entries such as i2c-dev, and adapters that were filtered
      // out, from adding to the expected list.
      if (name == "i2c-" + std::to_string(a.bus)) listed.push_back(a.bus);
    }
  }
  std::vector<std::uint32_t> got;
  for (const auto& a : adapters) got.push_back(a.bus);
  EXPECT_EQ(got, listed);
}

TEST(GpuI2cAdapterTest, MissingSysfsGivesNoAdapters) {
  test::TempDir empty;
  // Redirects the sysfs lookup to an empty directory. A missing tree must give an empty list, not
  // an error or an exception.
  test::ScopedEnv env("ZORV_TEST_ROOT", empty.path().string());
  EXPECT_TRUE(list_gpu_i2c_adapters().empty());
}

TEST(PciIdsTest, ReadsTheFourIdsEachOnItsOwn) {
  FakeI2cHost host(R"({"cards": [
    {"pci": "0000:01:00.0", "vendor": 4318, "device": "0x2684\n", "subsystem_vendor": "0x1043\n",
     "subsystem_device": "0x889c\n"},
    {"pci": "0000:02:00.0", "vendor": "0X10DE", "device": "0x", "subsystem_vendor": "1462"}]})");
  // The fields run subsystem vendor, subsystem device, vendor, device. The vendor was given as the
  // number 4318, which is 0x10DE.
  EXPECT_EQ(read_pci_ids("0000:01:00.0"), (PciIds{0x1043, 0x889C, 0x10DE, 0x2684}));
  // One unreadable id does not spoil the others: the uppercase prefix, the bare "0x" and the
  // absent subsystem device each stay empty, while "1462" is still read as hex.
  EXPECT_EQ(read_pci_ids("0000:02:00.0"),
            (PciIds{0x1462, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_pci_vendor("0000:01:00.0"), 0x10DE);
  // An address with no device directory gives empty ids instead of failing.
  EXPECT_EQ(read_pci_ids("0000:09:00.0"), PciIds{});
}

// Holds its own strings, because the probe result, and the controller whose name is copied, is
// often a temporary that is gone by the time the fields are compared.
struct Found {
  std::string name;
  std::string matched_by;
  std::string identified_by;
};

// Flattens success and failure into the same shape. An error goes into the name with the other two
// fields empty, so one table can expect both.
Found found(const RgbResult<RgbProbeResult>& r) {
  if (!r) return {"error: " + r.error().to_string(), "", ""};
  return {std::string(r->controller->name()), std::string(matched_by_name(r->matched_by)),
          std::string(identified_by_name(r->identified_by))};
}

// The PCI address and vendor are fixed, so a case varies just the ids that steer the catalogue
// lookup. The device id matters for MSI cards, where it selects the generation.
std::string card(std::string_view subsystem_vendor, std::string_view subsystem_device,
                 std::string_view device = "0x2684") {
  return std::string(R"({"pci": "0000:01:00.0", "vendor": "0x10de", "device": ")") +
         std::string(device) + R"(", "subsystem_vendor": ")" + std::string(subsystem_vendor) +
         R"(", "subsystem_device": ")" + std::string(subsystem_device) + R"("})";
}

// Puts the card's single adapter on bus 3, with the given JSON array as the chips that answer
// there.
std::string one_bus(const std::string& card_json, std::string_view devices) {
  return R"({"cards": [)" + card_json + R"(], "buses": [{"bus": 3, "card": "0000:01:00.0",
           "devices": )" +
         std::string(devices) + "}]}";
}

// The 12 under config key 0x03 matches the twelve zones expected from the controller below.
constexpr std::string_view kEneAt67 =
    R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107", "config": {"0x03": 12}}])";

TEST(RgbDiscoveryTest, FindsEachKindWhereTheCatalogSendsIt) {
  struct Case {
    std::string name;
    std::string scenario;
    Found want;
  };
  // matched_by names the route that led to the chip, not whether the board is listed. The board
  // 0x1043/0x889c gives exact_board for the ENE chip at 0x67, but vendor_catalog when an Aura chip
  // at 0x2a answers instead. A maker without a matching row ends in pci_slot_fallback. Both MSI
  // chips sit at 0x68, so device id 0x2204 or 0x2684 decides between v1 and v2. A chip with the
  // wrong signature is reported just like a silent bus.
  const std::vector<Case> cases = {
      {"ENE on a catalogued board",
       one_bus(card("0x1043", "0x889c"), kEneAt67),
       {"ENE-6K5xx", "exact_board", "signature"}},
      {"ENE on an uncatalogued ASUS board",
       one_bus(card("0x1043", "0x1234"), kEneAt67),
       {"ENE-6K5xx", "vendor_catalog", "signature"}},
      {"Aura at 0x29",
       one_bus(card("0x1043", "0x1234"), R"([{"address": 41, "model": "aura"}])"),
       {"ENE/ITE (Aura direct)", "vendor_catalog", "signature"}},
      {"Aura at 0x2A",
       one_bus(card("0x1043", "0x889c"), R"([{"address": "0x2a", "model": "aura"}])"),
       {"ENE/ITE (Aura direct)", "vendor_catalog", "signature"}},
      {"Aura on a board of another maker",
       one_bus(card("0x1111", "0x2222"), R"([{"address": "0x2a", "model": "aura"}])"),
       {"ENE/ITE (Aura direct)", "pci_slot_fallback", "signature"}},
      {"MSI first generation by device id",
       one_bus(card("0x1462", "0x3881", "0x2204"),
               R"([{"address": "0x68", "model": "msi", "generation": 1}])"),
       {"MSI-GPU (v1)", "vendor_catalog", "vendor_presence"}},
      {"MSI second generation by device id",
       one_bus(card("0x1462", "0x5103", "0x2684"),
               R"([{"address": "0x68", "model": "msi", "generation": 2}])"),
       {"MSI-ITE9 (v2)", "vendor_catalog", "vendor_presence"}},
      {"an ENE chip failing its signature",
       one_bus(card("0x1043", "0x889c"),
               R"([{"address": "0x67", "model": "ene", "signature": {"0xa5": 6}}])"),
       {"error: no controllable RGB controller for 0000:01:00.0: i2c bus present but no known "
        "RGB controller answered",
        "", ""}},
      {"an MSI card whose chip is silent",
       one_bus(card("0x1462", "0x3881"), "[]"),
       {"error: no controllable RGB controller for 0000:01:00.0: i2c bus present but no known "
        "RGB controller answered",
        "", ""}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure, since the table shares one set of assertions.
    SCOPED_TRACE(c.name);
    FakeI2cHost host(c.scenario);
    const auto got = found(diagnose_rgb_discovery("0000:01:00.0", host.opener()));
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.matched_by, c.want.matched_by);
    EXPECT_EQ(got.identified_by, c.want.identified_by);
  }
}

TEST(RgbDiscoveryTest, TheFoundControllerDrivesTheChip) {
  FakeI2cHost host(one_bus(card("0x1043", "0x889c"), kEneAt67));
  auto r = diagnose_rgb_discovery("0000:01:00.0", host.opener());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->controller->zone_count(), 12u);
  EXPECT_FALSE(r->validated);
  // Three different channel values make a swapped order visible. Each LED takes three bytes, so
  // the last one, LED 11, starts at offset 11 * 3 = 33; checking it shows that the write reaches
  // the end of the strip.
  ASSERT_TRUE(r->controller->set_color({1, 2, 3}).has_value());
  auto& chip = host.bus(3).device<fakes::i2c::EneChipModel>(0x67);
  EXPECT_EQ(chip.reg(0x8020), 1);
  // LED 11 of 12, red, blue, green.
  EXPECT_EQ(chip.reg(0x8100 + 33), 1);
  EXPECT_EQ(chip.reg(0x8100 + 34), 3);
  EXPECT_EQ(chip.reg(0x8100 + 35), 2);
}

TEST(RgbDiscoveryTest, ReasonsWhenNoControllerAnswers) {
  const std::string prefix = "no controllable RGB controller for 0000:01:00.0: ";
  const std::string asus = card("0x1043", "0x889c");
  struct Case {
    std::string name;
    std::string scenario;
    std::string reason;
  };
  // The reason reflects how far the search got: no adapter for this card, adapters but none that
  // opens, or an opened bus where nothing answered. In the last case one node fails to open and
  // the other is silent, and the furthest stage wins. An adapter on a second NVIDIA card does not
  // count for this one.
  const std::vector<Case> cases = {
      {"no adapter at all", R"({"cards": [)" + asus + "]}", "no GPU i2c bus found in sysfs"},
      {"adapters of another card only",
       R"({"cards": [)" + asus +
           R"(, {"pci": "0000:02:00.0", "vendor": "0x10de"}], "buses": [{"bus": 3,
              "card": "0000:02:00.0", "devices": [{"address": "0x67", "model": "ene"}]}]})",
       "no GPU i2c bus found in sysfs"},
      {"node missing", R"({"cards": [)" + asus + R"(], "buses": [{"bus": 3, "card": "0000:01:00.0",
           "node": "absent"}]})",
       "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the "
       "worker as root)"},
      {"node not openable and another silent", R"({"cards": [)" + asus + R"(], "buses": [
           {"bus": 3, "card": "0000:01:00.0", "node": "directory"},
           {"bus": 4, "card": "0000:01:00.0"}]})",
       "i2c bus present but no known RGB controller answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeI2cHost host(c.scenario);
    auto r = diagnose_rgb_discovery("0000:01:00.0", host.opener());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RgbError::Kind::NoController);
    EXPECT_EQ(r.error().to_string(), prefix + c.reason);
  }
}

// Both buses carry an identical chip, so either could satisfy the search and only the order
// decides.
TEST(RgbDiscoveryTest, UsesTheFirstAdapterWhereAControllerAnswers) {
  const std::string scenario = R"({"cards": [)" + card("0x1043", "0x889c") + R"(], "buses": [
      {"bus": 4, "card": "0000:01:00.0", "devices": )" +
                               std::string(kEneAt67) + R"(},
      {"bus": 5, "card": "0000:01:00.0", "devices": )" +
                               std::string(kEneAt67) + R"(}]})";
  FakeI2cHost host(scenario);
  // Directory order is not fixed, so the test asks which adapter comes first instead of assuming
  // bus 4.
  const auto adapters = list_gpu_i2c_adapters();
  ASSERT_EQ(adapters.size(), 2u);
  auto r = diagnose_rgb_discovery("0000:01:00.0", host.opener());
  ASSERT_TRUE(r.has_value());
  // A single open shows that the search ends at the first hit; the second bus is neither opened
  // nor sent a transfer.
  EXPECT_EQ(host.opened(), 1);
  EXPECT_FALSE(host.bus(adapters[0].bus).log().empty());
  EXPECT_TRUE(host.bus(adapters[1].bus).log().empty());
}

}  // namespace
}  // namespace zorv::rgb
