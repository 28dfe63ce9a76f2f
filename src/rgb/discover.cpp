/*
 * Turns a PCI address into a working RGB driver, going from sysfs to the i2c bus.
 * diagnose_rgb_discovery keeps the adapters that list_gpu_i2c_adapters ties to the card, opens
 * each in turn, reads the card's ids and has catalog_probe_set decide what to try and in which
 * order. probe_rgb_controller then owns the opened device until a check passes and the driver
 * takes it over, or hands it back so that the next adapter gets its turn. Nothing is kept between
 * calls, and an id that cannot be read travels on as an empty optional instead of ending the
 * search.
 */
#include "rgb/discover.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "common/env/host_root.h"
#include "common/fs/fs.h"
#include "common/text/text.h"
#include "rgb/catalog.h"
#include "rgb/controllers/registry.h"

namespace zorv::rgb {

namespace {

constexpr std::string_view kI2cDevicesDir = "/sys/bus/i2c/devices";
constexpr std::string_view kPciDevicesDir = "/sys/bus/pci/devices";
// An id file is a handful of bytes; the cap only bounds a broken one.
constexpr std::size_t kSysfsIdReadCap = 4096;

// Letters are valued past f, up to 35 for z, and the comparison with `base` does the rejecting:
// 'a' is 10, which passes in base 16 and fails in base 10. A character that is no digit of the
// base gives -1.
int sysfs_digit(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// An unsigned number in `base` with an optional leading "+", no larger than `max`.
std::optional<std::uint64_t> parse_sysfs_unsigned(std::string_view s, unsigned base,
                                                  std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = sysfs_digit(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    // Testing after each digit keeps the 64-bit value from wrapping, since it is at most `max`
    // before the next multiplication and the callers pass limits of 32 bits or less. With a 16-bit
    // limit the hex text 12345 reaches 0x1234, then 0x12345, and is refused.
    if (value > max) return std::nullopt;
  }
  return value;
}

bool is_hex_digit(char c) { return sysfs_digit(c, 16) >= 0; }

// dddd:bb:dd.f, hexadecimal digits of either case.
bool is_pci_address(std::string_view s) {
  if (s.size() != 12) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Offsets 4 and 7 hold the colons and 10 the dot, as in 0000:01:00.0; the other nine must be
    // hex digits.
    const bool ok = i == 4 || i == 7 ? c == ':' : i == 10 ? c == '.' : is_hex_digit(c);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint16_t> read_sysfs_id(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kSysfsIdReadCap);
  if (!text) return std::nullopt;
  return parse_sysfs_hex_id(*text);
}

std::filesystem::path pci_device_dir(std::string_view pci_address) {
  return env::fixed_path(kPciDevicesDir) / std::string(pci_address);
}

bool is_gpu_vendor(std::uint16_t vendor) { return vendor == 0x10DE || vendor == 0x1002; }

// Kinds worth trying on a card whose ids match no catalog row; catalog_probe_set takes its
// fallback pairs from them.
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

// Picks the MSI driver from the card's ids, whichever of the two kinds the catalog row names. A
// known vendor other than NVIDIA, or a known device id below 0x2600, gives MsiGpu. The rest gives
// MsiGpuV2, including a card whose vendor and device ids are both unreadable.
RgbControllerKind msi_generation(const PciIds& ids) {
  if (ids.vendor && *ids.vendor != 0x10DE) return RgbControllerKind::MsiGpu;
  if (ids.device && *ids.device < 0x2600) return RgbControllerKind::MsiGpu;
  return RgbControllerKind::MsiGpuV2;
}

}  // namespace

std::optional<std::uint16_t> parse_sysfs_hex_id(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.starts_with("0x")) s.remove_prefix(2);
  auto v = parse_sysfs_unsigned(s, 16, std::numeric_limits<std::uint16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::vector<GpuI2cAdapter> list_gpu_i2c_adapters() {
  std::vector<GpuI2cAdapter> adapters;
  std::error_code ec;
  std::filesystem::directory_iterator it(env::fixed_path(kI2cDevicesDir), ec);
  if (ec) return adapters;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // increment reports a read error through `ec` instead of throwing, so a listing that breaks
    // off still returns the adapters found so far.
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name) || !name.starts_with("i2c-")) continue;
    const auto bus = parse_sysfs_unsigned(std::string_view(name).substr(4), 10,
                                          std::numeric_limits<std::uint32_t>::max());
    if (!bus) continue;
    std::error_code canon_ec;
    // The entries here are symlinks into the device tree, and only the resolved path has the PCI
    // device among its parents.
    const auto canonical = std::filesystem::canonical(it->path(), canon_ec);
    if (canon_ec) continue;
    // The nearest PCI-shaped ancestor owns the adapter; a bridge further up does not.
    std::optional<std::string> owner;
    for (auto part = canonical; part.has_relative_path(); part = part.parent_path()) {
      const std::string component = part.filename().native();
      if (is_pci_address(component)) {
        owner = component;
        break;
      }
    }
    if (!owner) continue;
    const auto vendor = read_pci_vendor(*owner);
    if (!vendor || !is_gpu_vendor(*vendor)) continue;
    adapters.push_back({static_cast<std::uint32_t>(*bus), std::move(*owner)});
  }
  return adapters;
}

std::optional<std::uint16_t> read_pci_vendor(std::string_view pci_address) {
  return read_sysfs_id(pci_device_dir(pci_address) / "vendor");
}

PciIds read_pci_ids(std::string_view pci_address) {
  const auto base = pci_device_dir(pci_address);
  PciIds ids;
  ids.subsystem_vendor = read_sysfs_id(base / "subsystem_vendor");
  ids.subsystem_device = read_sysfs_id(base / "subsystem_device");
  ids.vendor = read_pci_vendor(pci_address);
  ids.device = read_sysfs_id(base / "device");
  return ids;
}

std::string_view matched_by_name(MatchedBy by) {
  switch (by) {
    case MatchedBy::ExactBoard:
      return "exact_board";
    case MatchedBy::VendorCatalog:
      return "vendor_catalog";
    case MatchedBy::PciSlotFallback:
      return "pci_slot_fallback";
  }
  return "";
}

std::uint32_t RgbProbeCandidate::packed() const {
  // Each field gets its own byte, so the kind's value must stay below 256 or it would run into the
  // address. An unvalidated PciSlotFallback of kind value 2 at address 0x67 packs to 0x67020200.
  return static_cast<std::uint32_t>(validated) | static_cast<std::uint32_t>(matched_by) << 8 |
         static_cast<std::uint32_t>(kind) << 16 | static_cast<std::uint32_t>(address) << 24;
}

std::vector<RgbProbeCandidate> catalog_probe_set(const PciIds& ids) {
  std::vector<RgbProbeCandidate> candidates;
  const auto catalog = rgb_board_catalog();
  for (const auto& row : catalog) {
    // A card without a readable subsystem vendor matches no row and is left with the fallbacks
    // alone.
    if (!ids.subsystem_vendor || *ids.subsystem_vendor != row.subsystem_vendor) continue;
    const bool exact = row.exact_board();
    if (exact && (!ids.subsystem_device || *ids.subsystem_device != row.subsystem_device)) {
      continue;
    }
    if (!exact && needs_exact_board(row.kind)) continue;
    RgbControllerKind kind = row.kind;
    if (kind == RgbControllerKind::MsiGpu || kind == RgbControllerKind::MsiGpuV2) {
      kind = msi_generation(ids);
    }
    // The row's validated flag counts only for an exact board; a match on the vendor alone is
    // reported as not validated.
    candidates.push_back({exact && row.validated,
                          exact ? MatchedBy::ExactBoard : MatchedBy::VendorCatalog, kind,
                          row.address});
  }
  std::vector<std::pair<RgbControllerKind, std::uint8_t>> fallbacks;
  for (const auto& row : catalog) {
    const std::pair pair{row.kind, row.address};
    if (is_self_identifying(row.kind) && std::ranges::find(fallbacks, pair) == fallbacks.end()) {
      fallbacks.push_back(pair);
    }
  }
  // Taken before any fallback is appended. The fallback pairs are already unique among themselves,
  // so each needs comparing only with the catalog matches in front.
  const std::size_t matched = candidates.size();
  for (const auto& [kind, address] : fallbacks) {
    const bool present = std::any_of(
        candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(matched),
        [&](const RgbProbeCandidate& c) { return c.kind == kind && c.address == address; });
    if (!present) candidates.push_back({false, MatchedBy::PciSlotFallback, kind, address});
  }
  return candidates;
}

std::expected<RgbProbeResult, std::unique_ptr<I2cDevice>> probe_rgb_controller(
    std::unique_ptr<I2cDevice> device, bool subsystem_device_known,
    std::span<const RgbProbeCandidate> candidates) {
  const ProbeContext context{subsystem_device_known};
  for (const auto& candidate : candidates) {
    const auto* probe = find_controller_probe(candidate.kind);
    if (probe == nullptr) continue;
    // The check only borrows the device, which leaves it available for the next candidate after a
    // fail. Ownership moves once, into the builder, and the function returns right there.
    auto build = probe->check(*device, candidate.address, context);
    if (!build) continue;
    return RgbProbeResult{(*build)(std::move(device)), candidate.matched_by,
                          kind_info(candidate.kind).identified_by, candidate.validated};
  }
  return std::unexpected(std::move(device));
}

RgbResult<RgbProbeResult> diagnose_rgb_discovery(std::string_view pci_bdf, const I2cOpener& open) {
  bool seen = false;
  bool probed = false;
  for (const auto& adapter : list_gpu_i2c_adapters()) {
    if (adapter.pci_address != pci_bdf) continue;
    seen = true;
    auto device = open(adapter.bus);
    if (!device) continue;
    const auto ids = read_pci_ids(adapter.pci_address);
    const auto candidates = catalog_probe_set(ids);
    auto result =
        probe_rgb_controller(std::move(*device), ids.subsystem_device.has_value(), candidates);
    if (result) return std::move(*result);
    probed = true;  // the device handed back closes here
  }
  // The reason names the furthest stage that any adapter of the card reached. If one adapter
  // opened without an answer and another could not be opened, the first message is given.
  const std::string_view reason =
      probed ? "i2c bus present but no known RGB controller answered"
      : seen ? "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, "
               "run the worker as root)"
             : "no GPU i2c bus found in sysfs";
  return std::unexpected(
      RgbError::no_controller(std::string(pci_bdf) + ": " + std::string(reason)));
}

}  // namespace zorv::rgb
