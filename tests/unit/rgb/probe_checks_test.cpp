// The probe checks of the Gigabyte, EVGA, PNY, Galax and Colorful kinds on simulated chips.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rgb/discover/probe.h"
#include "sim_i2c_bus.h"

namespace zorv::rgb {
namespace {

using fakes::i2c::SimI2cBus;
using K = RgbControllerKind;

// "<chip name> <matched_by> <identified_by>", "<zones>" appended, or "none".
std::string probed(std::string_view devices, const std::vector<RgbProbeCandidate>& candidates,
                   bool subsystem_device_known = true) {
  // Declared before the probe result, so the bus is still alive when the controller in that result
  // is destroyed.
  auto bus = SimI2cBus::with_devices(devices);
  auto r = probe_rgb_controller(bus->handle(), subsystem_device_known, candidates);
  if (!r) return "none";
  return fmt::format("{} {} {} zones={}", r->controller->name(), matched_by_name(r->matched_by),
                     identified_by_name(r->identified_by), r->controller->zone_count());
}

// A set with one candidate, so the outcome depends on that kind's check alone. The match is always
// labelled exact_board, which is why the expected texts say so even for kinds the catalog does not
// name.
std::vector<RgbProbeCandidate> only(K kind, std::uint8_t address) {
  return {{false, MatchedBy::ExactBoard, kind, address}};
}

TEST(ProbeChecksTest, EachChipAnswersWhereItsCandidateLooks) {
  struct Case {
    std::string name;
    std::string devices;
    std::vector<RgbProbeCandidate> candidates;
    std::string want;
    // Only the last Epic-X case turns this off. The same chip then reports three zones instead of
    // four, as the probe knows too little about the board to count on the fourth.
    bool subsystem_device_known = true;
  };
  // The ids given to catalog_probe_set are subsystem vendor, subsystem device, vendor and device,
  // with 0x10DE for NVIDIA. The first one decides how a Galax v1 is labelled: on an NVIDIA-made
  // board it is vendor_catalog, on the unknown maker 0x1111 it is pci_slot_fallback.
  const std::vector<Case> cases = {
      {"Gigabyte 0x4044", R"([{"address": "0x63", "model": "fusion2"}])",
       catalog_probe_set({0x1458, 0x4044, 0x10DE, 0x2204}),
       "Gigabyte Fusion 2 exact_board signature zones=5"},
      {"EVGA Ampere", R"([{"address": "0x2d", "model": "evga-ampere"}])",
       catalog_probe_set({0x3842, 0x3897, 0x10DE, 0x2204}),
       "EVGA Ampere vendor_catalog vendor_presence zones=1"},
      {"EVGA Turing", R"([{"address": "0x49", "model": "evga-turing"}])",
       catalog_probe_set({0x3842, 0x3897, 0x10DE, 0x1E87}),
       "EVGA Turing vendor_catalog vendor_presence zones=1"},
      {"PNY Lovelace", R"([{"address": "0x60", "model": "pny-lovelace"}])",
       catalog_probe_set({0x196E, 0x1234, 0x10DE, 0x2684}),
       "PNY Lovelace vendor_catalog vendor_presence zones=3"},
      {"PNY Turing-Ada", R"([{"address": "0x49", "model": "pny-turing"}])",
       catalog_probe_set({0x196E, 0x1234, 0x10DE, 0x1E87}),
       "PNY/Palit Turing-Ada vendor_catalog vendor_presence zones=1"},
      {"Galax v2 on an NVIDIA-made board", R"([{"address": "0x51", "model": "galax-v2"}])",
       catalog_probe_set({0x10DE, 0x1234, 0x10DE, 0x2B85}),
       "Galax/KFA2 v2 vendor_catalog signature zones=1"},
      {"Galax v1 answering 0x30", R"([{"address": "0x23", "model": "galax-v1", "id": "0x30"}])",
       catalog_probe_set({0x10DE, 0x1234, 0x10DE, 0x2204}),
       "Galax/KFA2 v1 vendor_catalog signature zones=1"},
      {"Galax v1 on another maker's board", R"([{"address": "0x23", "model": "galax-v1"}])",
       catalog_probe_set({0x1111, 0x2222, 0x10DE, 0x2204}),
       "Galax/KFA2 v1 pci_slot_fallback signature zones=1"},
      // Kinds no catalog row names, on candidates of their own.
      {"Fusion v1", R"([{"address": "0x47", "model": "fusion-v1", "version": "0x10"}])",
       only(K::GigabyteFusionGpu, 0x47), "Gigabyte Fusion v1 exact_board signature zones=1"},
      {"Fusion v1 at 0x48 is never read", R"([{"address": "0x48", "model": "ack-all"}])",
       only(K::GigabyteFusionGpu, 0x48), "Gigabyte Fusion v1 exact_board signature zones=1"},
      {"Fusion 2 Blackwell", R"([{"address": "0x75", "model": "fusion2-blackwell"}])",
       only(K::GigabyteFusion2Blackwell, 0x75),
       "Gigabyte Fusion 2 Blackwell exact_board signature zones=6"},
      {"EVGA Pascal", R"([{"address": "0x49", "model": "evga-pascal"}])", only(K::EvgaGpuV1, 0x49),
       "EVGA Pascal exact_board vendor_presence zones=1"},
      {"EVGA GP102 answering 0x1F", R"([{"address": "0x4a", "model": "evga-gp102", "id": 31}])",
       only(K::EvgaGp102, 0x4A), "EVGA GP102 exact_board signature zones=1"},
      {"Epic-X with a known subsystem device", R"([{"address": "0x60", "model": "pny-epic-x"}])",
       only(K::PnyArgbEpicX, 0x60), "PNY ARGB Epic-X exact_board vendor_presence zones=4"},
      {"Epic-X without", R"([{"address": "0x60", "model": "pny-epic-x"}])",
       only(K::PnyArgbEpicX, 0x60), "PNY ARGB Epic-X exact_board vendor_presence zones=3", false},
      {"Colorful", R"([{"address": "0x61", "model": "colorful"}])", only(K::Colorful, 0x61),
       "Colorful iGame exact_board signature zones=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probed(c.devices, c.candidates, c.subsystem_device_known), c.want) << c.name;
  }
}

TEST(ProbeChecksTest, AnAckAllDevicePassesOnlyThePresenceChecks) {
  // A device that acknowledges whatever it is sent but returns no valid identity. The address 0x40
  // is arbitrary; it only has to equal the one in the candidates below.
  constexpr std::string_view kAckAll = R"([{"address": "0x40", "model": "ack-all"}])";
  // For these kinds an acknowledgement is enough, so their result reads vendor_presence and is
  // weaker evidence of what the chip is.
  const std::vector<K> presence = {K::MsiGpu,    K::MsiGpuV2, K::EvgaGpuV1,   K::EvgaGpuV2,
                                   K::EvgaGpuV3, K::PnyGpu,   K::PnyLovelace, K::PnyArgbEpicX};
  // These kinds compare what the chip returns. Fusion v1 belongs here at 0x40, although the case
  // above accepts an ack-all device for it at 0x48, where the reply is not read.
  const std::vector<K> signature = {K::EneGpu,
                                    K::AuraGpuDirect,
                                    K::GigabyteFusionGpu,
                                    K::GigabyteFusion2Gpu,
                                    K::GigabyteFusion2Blackwell,
                                    K::EvgaGp102,
                                    K::GalaxV1,
                                    K::GalaxV2,
                                    K::Colorful};
  for (auto kind : presence) {
    // Chip names differ between kinds, so only the end of the text is compared. Epic-X gives 4
    // because probed() takes the subsystem device as known by default.
    EXPECT_TRUE(probed(kAckAll, only(kind, 0x40))
                    .ends_with("exact_board vendor_presence zones=" +
                               std::to_string(kind == K::PnyLovelace    ? 3
                                              : kind == K::PnyArgbEpicX ? 4
                                                                        : 1)))
        << kind_info(kind).kind_name;
  }
  for (auto kind : signature) {
    EXPECT_EQ(probed(kAckAll, only(kind, 0x40)), "none") << kind_info(kind).kind_name;
  }
}

TEST(ProbeChecksTest, AChipThatAnswersWronglyOrNotAtAllIsPassedOver) {
  struct Case {
    std::string name;
    std::string devices;
    K kind;
    std::uint8_t address;
  };
  // Most of these chips differ from an accepted one in the reply alone: Galax v1 passes with id
  // 0x30 but not 0x28, and GP102 with 31 (0x1F) but not 0x90. The last case has no device at all,
  // so even a presence check fails.
  const std::vector<Case> cases = {
      {"Fusion 2 answering without 0xAB",
       R"([{"address": "0x63", "model": "fusion2", "reply": "ac000000"}])", K::GigabyteFusion2Gpu,
       0x63},
      {"Fusion v1 of an unknown version",
       R"([{"address": "0x47", "model": "fusion-v1", "version": "0x13"}])", K::GigabyteFusionGpu,
       0x47},
      {"Blackwell answering two of three",
       R"([{"address": "0x75", "model": "fusion2-blackwell", "reply": "01010001"}])",
       K::GigabyteFusion2Blackwell, 0x75},
      {"Galax v1 answering 0x28", R"([{"address": "0x23", "model": "galax-v1", "id": "0x28"}])",
       K::GalaxV1, 0x23},
      {"Galax v2 answering 0x81", R"([{"address": "0x51", "model": "galax-v2", "id": "0x81"}])",
       K::GalaxV2, 0x51},
      {"EVGA GP102 answering 0x90", R"([{"address": "0x4a", "model": "evga-gp102", "id": "0x90"}])",
       K::EvgaGp102, 0x4A},
      {"Colorful with a wrong reply",
       R"([{"address": "0x61", "model": "colorful", "reply": "aaef8200"}])", K::Colorful, 0x61},
      {"a silent address", "[]", K::EvgaGpuV3, 0x2D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next candidate, a Galax v2 at 0x52, is tried after the rejected one.
    std::string devices = c.devices;
    // Inserts the second chip before the closing bracket. A comma is needed only if the array
    // already holds a device: the empty list "[]" has size 2 and gets none.
    devices.insert(devices.size() - 1, std::string(devices.size() > 2 ? "," : "") +
                                           R"({"address": "0x52", "model": "galax-v2"})");
    auto candidates = only(c.kind, c.address);
    // Carries a different match label from the first candidate, so the expected text also proves
    // which of the two was chosen.
    candidates.push_back({false, MatchedBy::PciSlotFallback, K::GalaxV2, 0x52});
    // If a rejected candidate ended the probe, the result would be "none".
    EXPECT_EQ(probed(devices, candidates), "Galax/KFA2 v2 pci_slot_fallback signature zones=1");
  }
}

}  // namespace
}  // namespace zorv::rgb
