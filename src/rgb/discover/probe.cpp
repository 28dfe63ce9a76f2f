/*
 * Decides what to try on a card's i2c buses and tries it until a controller answers.
 * catalog_probe_set turns PCI ids into an ordered candidate list, and probe_rgb_controller runs
 * each candidate's check from the controller registry against an opened device.
 * diagnose_rgb_discovery drives both over the adapters of one card, stops at the first success,
 * and otherwise folds the outcome into a single error text.
 */
#include "rgb/discover/probe.h"

#include <algorithm>
#include <utility>

#include "rgb/catalog.h"
#include "rgb/controllers/registry.h"

namespace zorv::rgb {

namespace {

bool is_self_identifying(RgbControllerKind kind) {
  using K = RgbControllerKind;
  return kind == K::EneGpu || kind == K::AuraGpuDirect || kind == K::EvgaGp102 ||
         kind == K::GalaxV1 || kind == K::GalaxV2;
}

// Vendor rows of these kinds are kept in the catalog but never matched.
bool needs_exact_board(RgbControllerKind kind) {
  using K = RgbControllerKind;
  return kind == K::GigabyteFusionGpu || kind == K::GigabyteFusion2Gpu ||
         kind == K::GigabyteFusion2Blackwell || kind == K::Colorful;
}

// Unreadable ids do not block the choice: a test is skipped when its id is missing, and a card
// with neither id ends as MsiGpuV2. An NVIDIA device id of 0x25FF gives MsiGpu and 0x2600 gives
// MsiGpuV2.
RgbControllerKind msi_generation(const PciIds& ids) {
  if (ids.vendor && *ids.vendor != 0x10DE) return RgbControllerKind::MsiGpu;
  if (ids.device && *ids.device < 0x2600) return RgbControllerKind::MsiGpu;
  return RgbControllerKind::MsiGpuV2;
}

}  // namespace

std::string_view matched_by_name(MatchedBy by) {
  switch (by) {
    case MatchedBy::ExactBoard:
      return "exact_board";
    case MatchedBy::VendorCatalog:
      return "vendor_catalog";
    case MatchedBy::PciSlotFallback:
      return "pci_slot_fallback";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "";
}

std::uint32_t RgbProbeCandidate::packed() const {
  return static_cast<std::uint32_t>(validated) | static_cast<std::uint32_t>(matched_by) << 8 |
         static_cast<std::uint32_t>(kind) << 16 | static_cast<std::uint32_t>(address) << 24;
}

std::vector<RgbProbeCandidate> catalog_probe_set(const PciIds& ids) {
  std::vector<RgbProbeCandidate> candidates;
  const auto catalog = rgb_board_catalog();
  for (const auto& row : catalog) {
    if (!ids.subsystem_vendor || *ids.subsystem_vendor != row.subsystem_vendor) continue;
    const bool exact = row.exact_board();
    if (exact && (!ids.subsystem_device || *ids.subsystem_device != row.subsystem_device)) {
      continue;
    }
    // A vendor-wide row of such a kind would otherwise be tried on every card of that vendor.
    if (!exact && needs_exact_board(row.kind)) continue;
    RgbControllerKind kind = row.kind;
    if (kind == RgbControllerKind::MsiGpu || kind == RgbControllerKind::MsiGpuV2) {
      kind = msi_generation(ids);
    }
    candidates.push_back({exact && row.validated,
                          exact ? MatchedBy::ExactBoard : MatchedBy::VendorCatalog, kind,
                          row.address});
  }
  // Collected from the whole catalog whatever the ids are, so an unknown card still gets these
  // pairs. Several boards can share a kind and address, hence the search before each insert.
  std::vector<std::pair<RgbControllerKind, std::uint8_t>> fallbacks;
  for (const auto& row : catalog) {
    const std::pair pair{row.kind, row.address};
    if (is_self_identifying(row.kind) && std::ranges::find(fallbacks, pair) == fallbacks.end()) {
      fallbacks.push_back(pair);
    }
  }
  const std::size_t matched = candidates.size();
  for (const auto& [kind, address] : fallbacks) {
    const bool present = std::any_of(
        candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(matched),
        [&](const RgbProbeCandidate& c) { return c.kind == kind && c.address == address; });
    if (!present) candidates.push_back({false, MatchedBy::PciSlotFallback, kind, address});
  }
  return candidates;
}

// `device` must not be null, as it is dereferenced for each check. Candidates whose kind has no
// driver are passed over, and an empty list hands the device straight back.
std::expected<RgbProbeResult, std::unique_ptr<I2cDevice>> probe_rgb_controller(
    std::unique_ptr<I2cDevice> device, bool subsystem_device_known,
    std::span<const RgbProbeCandidate> candidates) {
  const ProbeContext context{subsystem_device_known};
  for (const auto& candidate : candidates) {
    const auto* probe = find_controller_probe(candidate.kind);
    if (probe == nullptr) continue;
    auto build = probe->check(*device, candidate.address, context);
    if (!build) continue;
    return RgbProbeResult{(*build)(std::move(device)), candidate.matched_by,
                          kind_info(candidate.kind).identified_by, candidate.validated};
  }
  return std::unexpected(std::move(device));
}

RgbResult<RgbProbeResult> diagnose_rgb_discovery(std::string_view pci_bdf, const I2cOpener& open) {
  // The listing is a temporary that lives until the call returns, which is long enough for the
  // span taken over it.
  return diagnose_rgb_discovery(pci_bdf, list_gpu_i2c_adapters(), open);
}

RgbResult<RgbProbeResult> diagnose_rgb_discovery(std::string_view pci_bdf,
                                                 std::span<const GpuI2cAdapter> adapters,
                                                 const I2cOpener& open) {
  bool seen = false;
  bool probed = false;
  for (const auto& adapter : adapters) {
    // Compared as plain text, so an address in another spelling, such as upper-case digits, would
    // find no adapter.
    if (adapter.pci_address != pci_bdf) continue;
    seen = true;
    auto device = open(adapter.bus);
    // A bus that cannot be opened does not end the search, because the card may have others.
    if (!device) continue;
    const auto ids = read_pci_ids(adapter.pci_address);
    const auto candidates = catalog_probe_set(ids);
    auto result =
        probe_rgb_controller(std::move(*device), ids.subsystem_device.has_value(), candidates);
    if (result) return std::move(*result);
    probed = true;  // the device handed back closes here
  }
  // `probed` is tested before `seen` because a probed adapter has also been seen; the other order
  // would hide that a bus was opened.
  const std::string_view reason =
      probed ? "i2c bus present but no known RGB controller answered"
      : seen ? "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, "
               "run the worker as root)"
             : "no GPU i2c bus found in sysfs";
  return std::unexpected(
      RgbError::no_controller(std::string(pci_bdf) + ": " + std::string(reason)));
}

}  // namespace zorv::rgb
