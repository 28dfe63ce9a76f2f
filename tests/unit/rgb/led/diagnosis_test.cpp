/*
 * Runs RGB discovery over a simulated host with five cards and checks the verdict for each card,
 * the evidence behind it, and what is logged and reported. The host's opener stands in for opening
 * device nodes, and each bus keeps a transfer log from which the tests count probes. A memo passed
 * from run to run decides which cards are scanned again. Error reports go to a store shared by the
 * whole process, and a separate record of what was already filed suppresses repeats, so the
 * fixture resets both before a test starts.
 */
#include "rgb/led/diagnosis.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/json/json.h"
#include "core/error_report.h"
#include "support/fake_i2c_host.h"
#include "support/log_capture.h"

namespace zorv::rgb {
namespace {

using test::FakeI2cHost;

// One card per outcome: an ASUS board whose first adapter cannot be opened and whose ENE chip
// answers on the second; an ASUS board of an unknown model where something answers at a
// catalogued address without identifying itself; an uncatalogued board with a self-identifying
// chip; a card without device nodes; an uncatalogued board where nothing answers.
constexpr std::string_view kDiagnosisHost = R"({
  "cards": [
    {"pci": "0000:01:00.0", "vendor": 4318, "device": 9860,
     "subsystem_vendor": 4163, "subsystem_device": 34972},
    {"pci": "0000:02:00.0", "vendor": 4318, "device": 9860,
     "subsystem_vendor": 4163, "subsystem_device": 4660},
    {"pci": "0000:03:00.0", "vendor": 4318, "device": 9860,
     "subsystem_vendor": 4369, "subsystem_device": 8738},
    {"pci": "0000:04:00.0", "vendor": 4318, "device": 9860},
    {"pci": "0000:05:00.0", "vendor": 4318, "device": 9860,
     "subsystem_vendor": 4369, "subsystem_device": 13107}
  ],
  "buses": [
    {"bus": 4, "card": "0000:01:00.0",
     "devices": [{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107",
                  "config": {"0x02": 8, "0x03": 12}}]},
    {"bus": 3, "card": "0000:01:00.0", "node": "directory"},
    {"bus": 5, "card": "0000:02:00.0", "devices": [{"address": "0x29", "model": "ack-all"}]},
    {"bus": 6, "card": "0000:03:00.0",
     "devices": [{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107",
                  "config": {"0x02": 8, "0x03": 12}}]},
    {"bus": 7, "card": "0000:04:00.0", "node": "absent"},
    {"bus": 8, "card": "0000:05:00.0"}
  ]})";

// Taking empties the store, so the same helper serves to discard old reports and to read new ones.
// No batch counts as no reports.
std::vector<ErrorReport> take_reports() {
  auto batch = error_report_store().take();
  return batch ? std::move(batch->entries) : std::vector<ErrorReport>{};
}

class DiagnosisTest : public ::testing::Test {
 protected:
  // Both steps are needed: leftover reports would be counted as this test's, and leftover filed
  // marks would keep its own reports from being filed.
  void SetUp() override {
    take_reports();
    reset_filed_rgb_reports();
  }
  // Clears the marks left by this test, so that later tests in the same process can file the same
  // boards again.
  void TearDown() override { reset_filed_rgb_reports(); }
};

// The list is in ascending order and free of duplicates. A change to the catalog's addresses has
// to be matched here, and it also changes the transfer count expected in the rescan test.
TEST_F(DiagnosisTest, ScanListIsTheCatalogsAddressesWithoutPacketChips) {
  EXPECT_EQ(discovery_scan_addresses(),
            (std::vector<std::uint8_t>{0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68}));
}

TEST_F(DiagnosisTest, EachCardGetsItsReasonAndEvidence) {
  FakeI2cHost host(kDiagnosisHost);
  const auto run = rgb_diagnosis_text({}, host.opener());
  const auto& gpus = run.discovery.gpus;
  ASSERT_EQ(gpus.size(), 5u);

  std::vector<std::string> codes;
  for (const auto& g : gpus)
    codes.push_back(g.pci_bdf + " " + std::string(discovery_code_text(g.code)));
  // Address and code are joined so that one comparison checks the order of the cards as well as
  // each verdict.
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "0000:01:00.0 controllable", "0000:02:00.0 controller_no_ack",
                       "0000:03:00.0 controllable", "0000:04:00.0 device_node_unavailable",
                       "0000:05:00.0 board_not_catalogued"}));

  // The controller answered on the second adapter; the first is listed as unopenable.
  const auto& asus = gpus[0];
  // Bus 3 was tried and could not be opened, and that did not end the search: the card is
  // controllable through bus 4.
  EXPECT_EQ(asus.i2c_bus, 4u);
  EXPECT_EQ(asus.matched_by, MatchedBy::ExactBoard);
  EXPECT_EQ(asus.detail, "controllable RGB controller detected");
  EXPECT_FALSE(asus.effects.empty());
  // The ENE chip does answer at 0x67, but a card whose controller was identified lists no
  // answering addresses.
  EXPECT_TRUE(asus.answering_addresses.empty());
  const auto debug = led_debug_json(asus);
  // The host gives the ids in decimal and the debug JSON in hex: 4318 is 0x10de and 34972 is
  // 0x889c.
  EXPECT_EQ(debug.at("pciVendor"), "0x10de");
  EXPECT_EQ(debug.at("subsystemDevice"), "0x889c");
  // The adapters come out in numeric order, although the host lists bus 4 before bus 3.
  EXPECT_EQ(json::to_compact(debug.at("i2cBuses")), "[3,4]");
  ASSERT_EQ(asus.unopenable_buses.size(), 1u);
  EXPECT_EQ(asus.unopenable_buses[0].bus, 3u);
  // Error 21 is EISDIR, which follows from the host making this node a directory.
  EXPECT_NE(asus.unopenable_buses[0].error.find("os error 21"), std::string::npos)
      << asus.unopenable_buses[0].error;
  // The second controllable entry is the uncatalogued board at 0000:03:00.0, whose chip identified
  // itself.
  ASSERT_EQ(run.discovery.controllable.size(), 2u);
  EXPECT_EQ(run.discovery.controllable[0].pci_bdf, "0000:01:00.0");
  EXPECT_EQ(run.discovery.controllable[0].i2c_bus, 4u);

  // An unknown ASUS model still has the vendor rows' candidates, so silence is "no ack".
  const auto& unknown = gpus[1];
  EXPECT_FALSE(unknown.catalog_candidates.empty());
  EXPECT_EQ(unknown.catalog_candidates[0], "EneGpu@0x67");
  // The fields are bus, address and whether the catalog expects a chip there for this board, as
  // the JSON below spells out.
  EXPECT_EQ(unknown.answering_addresses, (std::vector<AnsweringAddress>{{5, 0x29, true}}));
  EXPECT_EQ(json::to_compact(led_debug_json(unknown).at("answeringAddresses")),
            R"([{"i2cBus":5,"address":"0x29","expectedHere":true}])");

  // With no catalog row there are no candidates, so the match rests on the chip's own
  // identification and is marked as a fallback.
  EXPECT_EQ(gpus[2].matched_by, MatchedBy::PciSlotFallback);
  EXPECT_TRUE(gpus[2].catalog_candidates.empty());
  EXPECT_TRUE(gpus[3].answering_addresses.empty());
  // The host gives this card no subsystem ids, and the key is then left out, not written as zero.
  EXPECT_FALSE(led_debug_json(gpus[3]).contains("subsystemVendor"));
  EXPECT_EQ(gpus[4].detail,
            "this board has no RGB catalog row, and no self-identifying controller answered on "
            "its i2c adapters");
}

TEST_F(DiagnosisTest, UnchangedCardsAreNotScannedAgain) {
  FakeI2cHost host(kDiagnosisHost);
  std::mutex memo_mutex, hardware;
  DiscoveryMemo memo;
  // Bus 8 suits the count because nothing answers on it. Logs only grow, so each run's cost is the
  // difference between two log sizes.
  const auto first_before = host.bus(8).log().size();
  build_rgb_capability_report(memo_mutex, memo, hardware, host.opener());
  const auto first = host.bus(8).log().size() - first_before;
  build_rgb_capability_report(memo_mutex, memo, hardware, host.opener());
  const auto second = host.bus(8).log().size() - first_before - first;
  // The second run probes again but skips the nine-address scan.
  EXPECT_EQ(first - second, discovery_scan_addresses().size());
  // The memo has an entry for each card, the controllable ones included.
  EXPECT_EQ(memo.size(), 5u);

  // A changed card (different ids) is scanned afresh.
  memo["0000:05:00.0"].ids.device = 1;
  const auto before = host.bus(8).log().size();
  build_rgb_capability_report(memo_mutex, memo, hardware, host.opener());
  EXPECT_EQ(host.bus(8).log().size() - before, first);
}

TEST_F(DiagnosisTest, ReportsAndLogsOncePerBoardAndReason) {
  FakeI2cHost host(kDiagnosisHost);
  test::LogCapture logs("pci_bdf");
  std::mutex memo_mutex, hardware;
  DiscoveryMemo memo;
  for (int i = 0; i < 3; ++i)
    build_rgb_capability_report(memo_mutex, memo, hardware, host.opener());

  auto reports = take_reports();
  // Sorting by name fixes the positions: "0x1043" sorts before "0x1111", so the unidentified ASUS
  // board comes first.
  std::ranges::sort(reports, {}, &ErrorReport::name);
  // Only two of the five cards are worth a report. The exact match, the card without nodes and the
  // silent uncatalogued board file none.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "UnsupportedRgbCard(subsys=0x1043:0x1234 dev=0x10de:0x2684)");
  EXPECT_EQ(reports[0].message,
            "a device answered at a catalogued RGB address but no driver could identify it");
  EXPECT_EQ(reports[0].tag, ErrorReportTag::kHardwareRgb);
  // Three runs give one occurrence, so repeats are dropped before the store and not merged into
  // its count.
  EXPECT_EQ(reports[0].occurrences, 1u);
  const auto& context = reports[0].context->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : context) keys.emplace_back(kv.key());
  // The comparison covers key order too, since the JSON object keeps insertion order. "matched_by"
  // and "driver" are absent because no controller was identified.
  EXPECT_EQ(keys, (std::vector<std::string>{"answering_addresses", "catalog_candidates",
                                            "i2c_buses", "discovery_code", "subsystem_vendor",
                                            "subsystem_device", "pci_vendor", "pci_device"}));
  // The same evidence as {5, 0x29, true} in compact form: bus, address, and a star for an expected
  // address.
  EXPECT_EQ(context.at("answering_addresses"), "5@0x29*");
  EXPECT_EQ(context.at("discovery_code"), "controller_no_ack");

  EXPECT_EQ(reports[1].name, "UnsupportedRgbCard(subsys=0x1111:0x2222 dev=0x10de:0x2684)");
  EXPECT_EQ(reports[1].message,
            "RGB locate works on this card, but no catalog row names this board");
  EXPECT_EQ(reports[1].context->as_object().at("matched_by"), "pci_slot_fallback");
  EXPECT_EQ(reports[1].context->as_object().at("driver"), "asus-ene / ENE-6K5xx");

  const auto lines = logs.lines();
  const auto warnings = std::ranges::count_if(lines, [](const test::LoggedLine& l) {
    return l.level == log::Level::kWarn && l.target == "gpu_zorvane_worker::modules::led_report";
  });
  EXPECT_EQ(warnings, 6);  // the fallback card and the card without nodes, on each of three runs
  // Just one card has no adapter that opens, which gives one line per run. The first card does not
  // count, because its second adapter opens.
  EXPECT_EQ(logs.count("led: this card's i2c adapters cannot be opened"), 3u);
}

}  // namespace
}  // namespace zorv::rgb
