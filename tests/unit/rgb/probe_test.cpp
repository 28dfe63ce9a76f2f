/*
 * Checks how PCI ids become an ordered list of RGB controller candidates, and how the probe walks
 * such a list on a simulated I2C bus. The catalogue tests flatten candidates to strings, so a
 * mismatch in kind, address, match source or order shows up as readable text. The probe tests feed
 * the list built for one ASUS board to a bus holding chosen devices, then judge the outcome by the
 * result and by the transfers the bus logged.
 */
#include "rgb/discover/probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_i2c_bus.h"

namespace zorv::rgb {
namespace {

using fakes::i2c::SimI2cBus;

// "EneGpu@0x67/exact_board" per candidate.
std::vector<std::string> describe(const std::vector<RgbProbeCandidate>& candidates) {
  // The "/validated" suffix appears only when the flag is set. No expected list contains it, so
  // each comparison also requires that catalogue candidates start unvalidated.
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    out.push_back(fmt::format("{}@0x{:02x}/{}{}", kind_info(c.kind).kind_name, c.address,
                              matched_by_name(c.matched_by), c.validated ? "/validated" : ""));
  }
  return out;
}

const std::vector<std::string> kFiveFallbacks = {
    "EneGpu@0x67/pci_slot_fallback", "AuraGpuDirect@0x29/pci_slot_fallback",
    "AuraGpuDirect@0x2a/pci_slot_fallback", "GalaxV2@0x51/pci_slot_fallback",
    "GalaxV1@0x23/pci_slot_fallback"};

// Fits only boards whose specific candidates repeat none of the five fallbacks. The ASUS and
// NVIDIA cases spell out their lists because an entry the vendor catalogue already supplies is not
// repeated as a fallback.
std::vector<std::string> with_fallbacks(std::vector<std::string> first) {
  first.insert(first.end(), kFiveFallbacks.begin(), kFiveFallbacks.end());
  return first;
}

TEST(CatalogProbeSetTest, CandidatesByBoard) {
  constexpr auto kNone = std::nullopt;
  struct Case {
    std::string name;
    // Subsystem vendor, subsystem device, vendor, device; an empty optional is an id that could
    // not be read.
    PciIds ids;
    std::vector<std::string> want;
  };
  // Order is part of the expectation: exact board, then vendor catalogue, then slot fallbacks. The
  // MSI rows fix the choice at 0x68: NVIDIA device 0x2204 and the AMD card give MsiGpu, while
  // 0x2600, 0x2684 and an unreadable device give MsiGpuV2.
  const std::vector<Case> cases = {
      {"ASUS 0x889C",
       {0x1043, 0x889C, 0x10DE, 0x2684},
       {"EneGpu@0x67/exact_board", "EneGpu@0x67/vendor_catalog",
        "AuraGpuDirect@0x29/vendor_catalog", "AuraGpuDirect@0x2a/vendor_catalog",
        "GalaxV2@0x51/pci_slot_fallback", "GalaxV1@0x23/pci_slot_fallback"}},
      {"ASUS without a readable subsystem device",
       {0x1043, kNone, 0x10DE, 0x2684},
       {"EneGpu@0x67/vendor_catalog", "AuraGpuDirect@0x29/vendor_catalog",
        "AuraGpuDirect@0x2a/vendor_catalog", "GalaxV2@0x51/pci_slot_fallback",
        "GalaxV1@0x23/pci_slot_fallback"}},
      {"Gigabyte 0x4044",
       {0x1458, 0x4044, 0x10DE, 0x2204},
       with_fallbacks({"GigabyteFusion2Gpu@0x63/exact_board"})},
      {"another Gigabyte board", {0x1458, 0x4000, 0x10DE, 0x2204}, kFiveFallbacks},
      {"Colorful", {0x7377, 0x1200, 0x10DE, 0x2684}, kFiveFallbacks},
      {"MSI, device 0x2684",
       {0x1462, 0x5103, 0x10DE, 0x2684},
       with_fallbacks({"MsiGpuV2@0x68/vendor_catalog"})},
      {"MSI, device 0x2204",
       {0x1462, 0x3881, 0x10DE, 0x2204},
       with_fallbacks({"MsiGpu@0x68/vendor_catalog"})},
      {"MSI, device 0x2600",
       {0x1462, 0x3881, 0x10DE, 0x2600},
       with_fallbacks({"MsiGpuV2@0x68/vendor_catalog"})},
      {"MSI, device unreadable",
       {0x1462, 0x3881, 0x10DE, kNone},
       with_fallbacks({"MsiGpuV2@0x68/vendor_catalog"})},
      {"MSI, AMD card",
       {0x1462, 0x3990, 0x1002, 0x73BF},
       with_fallbacks({"MsiGpu@0x68/vendor_catalog"})},
      {"EVGA",
       {0x3842, 0x3897, 0x10DE, 0x2204},
       with_fallbacks({"EvgaGpuV3@0x2d/vendor_catalog", "EvgaGpuV2@0x49/vendor_catalog"})},
      {"NVIDIA reference board",
       {0x10DE, 0x1234, 0x10DE, 0x2684},
       {"GalaxV2@0x51/vendor_catalog", "GalaxV1@0x23/vendor_catalog",
        "EneGpu@0x67/pci_slot_fallback", "AuraGpuDirect@0x29/pci_slot_fallback",
        "AuraGpuDirect@0x2a/pci_slot_fallback"}},
      {"uncatalogued maker", {0x1111, 0x2222, 0x10DE, 0x2684}, kFiveFallbacks},
      {"nothing readable", {}, kFiveFallbacks},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(catalog_probe_set(c.ids)), c.want) << c.name;
  }
}

// The address fills the top byte and the validated flag the lowest, with kind and match source
// between them. The first candidate packs to zeros below 0x67, so the second uses nonzero values
// throughout: 0x23, 0x0E, 0x02, 0x01.
TEST(CatalogProbeSetTest, PackedForm) {
  const RgbProbeCandidate exact{false, MatchedBy::ExactBoard, RgbControllerKind::EneGpu, 0x67};
  EXPECT_EQ(exact.packed(), 0x67000000u);
  const RgbProbeCandidate fallback{true, MatchedBy::PciSlotFallback, RgbControllerKind::GalaxV1,
                                   0x23};
  EXPECT_EQ(fallback.packed(), 0x230E0201u);
}

constexpr std::string_view kProbeEne =
    R"([{"address": "0x67", "model": "ene", "part": "AUMA0-E6K5-0107", "config": {"0x03": 4}}])";
// Six candidates, with 0x67 listed twice: once for the exact board and once for the vendor. The
// tests below depend on that repeat.
const std::vector<RgbProbeCandidate> kAsusCandidates =
    catalog_probe_set({0x1043, 0x889C, 0x10DE, 0x2684});

// Ownership goes into the probe and comes back through the error, so the raw pointer is taken
// before the move to prove it is the same device.
TEST(ProbeRgbControllerTest, HandsTheDeviceBackWhenNothingAnswers) {
  auto bus = SimI2cBus::with_devices("[]");
  auto device = bus->handle();
  auto* raw = device.get();
  auto r = probe_rgb_controller(std::move(device), true, kAsusCandidates);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get(), raw);
  // Each candidate's check was tried once, in order.
  EXPECT_EQ(bus->compact_log(),
            (std::vector<std::string>{"W 67 a0 | R 67 #1 ! ENXIO", "W 67 a0 | R 67 #1 ! ENXIO",
                                      "W 29 20 | R 29 #1 ! ENXIO", "W 2a 20 | R 2a #1 ! ENXIO",
                                      "W 51 00 | R 51 #1 ! ENXIO", "W 23 00 | R 23 #1 ! ENXIO"}));
}

TEST(ProbeRgbControllerTest, AFailedConstructionAbandonsOnlyThatCandidate) {
  auto bus = SimI2cBus::with_devices(kProbeEne);
  // Transfer 17 is the first construction read after the 16 signature reads.
  bus->model().fail_transfer(17, EREMOTEIO);
  // The exact-board candidate passes its signature check but fails while being built. The vendor
  // candidate at the same address then starts afresh, which is why the match source is
  // VendorCatalog.
  auto r = probe_rgb_controller(bus->handle(), true, kAsusCandidates);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->matched_by, MatchedBy::VendorCatalog);
  EXPECT_EQ(r->identified_by, IdentifiedBy::Signature);
  EXPECT_EQ(r->controller->zone_count(), 4u);
  // 17 transfers for the abandoned candidate (16 signature reads and the failed one), then 16
  // signature reads and 160 construction transfers for the one that succeeds: 193.
  EXPECT_EQ(bus->log().size(), 17u + 16u + 160u);
}

TEST(ProbeRgbControllerTest, AnErrorInACheckMovesOnToTheNextCandidate) {
  auto bus = SimI2cBus::with_devices(
      R"([{"address": "0x67", "model": "ene"}, {"address": "0x2a", "model": "aura"}])");
  bus->model().fail_address(0x67, EREMOTEIO);
  // Both 0x67 candidates hit the injected error and 0x29 has no device, so 0x2a is the first to
  // answer.
  auto r = probe_rgb_controller(bus->handle(), false, kAsusCandidates);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->controller->id(), "asus-aura");
  EXPECT_EQ(r->matched_by, MatchedBy::VendorCatalog);
}

TEST(ProbeRgbControllerTest, AuraNeedsItsMagic) {
  auto bus = SimI2cBus::with_devices(R"([{"address": "0x29", "model": "aura", "magic": "0x1588"},
                                         {"address": "0x2a", "model": "aura"}])");
  auto r = probe_rgb_controller(bus->handle(), true, kAsusCandidates);
  ASSERT_TRUE(r.has_value());
  // The device at 0x29 responds but carries a different magic, so the probe moves on. The last
  // transfer being the read of register 0x21 at 0x2a shows which address was accepted, and that
  // the later candidates were not tried.
  EXPECT_EQ(bus->compact_log().back(), "W 2a 21 | R 2a : 89");
}

}  // namespace
}  // namespace zorv::rgb
