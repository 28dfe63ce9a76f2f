/*
 * Supplies the shared pieces of the lighting drivers: facts per controller kind, snapshot tagging,
 * access to effect parameters, and colour parsing. Both tables are indexed by position, so their
 * order must follow the enum and the variant in the header. tag_snapshot and check_snapshot_tag
 * are a pair: the first prepends the byte that the second demands and strips. Request colours go
 * through parse_effect_colors, which hands each string to parse_hex_color. Only read_rgb_register
 * talks to a device.
 */
#include "rgb/color.h"

#include <boost/json/value.hpp>

namespace zorv::rgb {

namespace {

using InfoKind = RgbControllerKind;
using InfoIdent = IdentifiedBy;

constexpr std::array<RgbKindInfo, kRgbControllerKindCount> kKindInfo{{
    {InfoKind::EneGpu, "EneGpu", "asus-ene", "ENE-6K5xx", "exact", 0xE0, InfoIdent::Signature},
    {InfoKind::AuraGpuDirect, "AuraGpuDirect", "asus-aura", "ENE/ITE (Aura direct)", "exact", 0xA0,
     InfoIdent::Signature},
    {InfoKind::MsiGpu, "MsiGpu", "msi", "MSI-GPU (v1)", "exact", 0x33, InfoIdent::VendorPresence},
    {InfoKind::MsiGpuV2, "MsiGpuV2", "msi", "MSI-ITE9 (v2)", "off", 0x33,
     InfoIdent::VendorPresence},
    {InfoKind::GigabyteFusionGpu, "GigabyteFusionGpu", "gigabyte-fusion", "Gigabyte Fusion v1",
     "off", 0x71, InfoIdent::Signature},
    {InfoKind::GigabyteFusion2Gpu, "GigabyteFusion2Gpu", "gigabyte-fusion", "Gigabyte Fusion 2",
     "off", 0x72, InfoIdent::Signature},
    {InfoKind::GigabyteFusion2Blackwell, "GigabyteFusion2Blackwell", "gigabyte-fusion",
     "Gigabyte Fusion 2 Blackwell", "off", 0x75, InfoIdent::Signature},
    {InfoKind::EvgaGpuV1, "EvgaGpuV1", "evga", "EVGA Pascal", "exact", 0xE1,
     InfoIdent::VendorPresence},
    {InfoKind::EvgaGpuV2, "EvgaGpuV2", "evga", "EVGA Turing", "exact", 0xE2,
     InfoIdent::VendorPresence},
    {InfoKind::EvgaGpuV3, "EvgaGpuV3", "evga", "EVGA Ampere", "off", 0xE3,
     InfoIdent::VendorPresence},
    {InfoKind::EvgaGp102, "EvgaGp102", "evga", "EVGA GP102", "off", 0xE4, InfoIdent::Signature},
    {InfoKind::PnyGpu, "PnyGpu", "pny", "PNY/Palit Turing-Ada", "off", 0x9E,
     InfoIdent::VendorPresence},
    {InfoKind::PnyLovelace, "PnyLovelace", "pny", "PNY Lovelace", "off", 0x60,
     InfoIdent::VendorPresence},
    {InfoKind::PnyArgbEpicX, "PnyArgbEpicX", "pny", "PNY ARGB Epic-X", "off", 0x5E,
     InfoIdent::VendorPresence},
    {InfoKind::GalaxV1, "GalaxV1", "galax", "Galax/KFA2 v1", "exact", 0x23, InfoIdent::Signature},
    {InfoKind::GalaxV2, "GalaxV2", "galax", "Galax/KFA2 v2", "exact", 0x51, InfoIdent::Signature},
    {InfoKind::Colorful, "Colorful", "colorful", "Colorful iGame", "off", 0x61,
     InfoIdent::Signature},
}};

// Proves at compile time that row i describes kind code i, because kind_info indexes by the code.
// Swapping two rows, or leaving one out so that a blank row with code 0 fills the end, breaks the
// build.
constexpr bool kinds_in_code_order() {
  for (std::size_t i = 0; i < kKindInfo.size(); ++i) {
    if (static_cast<std::size_t>(kKindInfo[i].kind) != i) return false;
  }
  return true;
}
static_assert(kinds_in_code_order());

// Indexed by RgbEffectParams::index(), so the names must keep the order of the variant's
// alternatives: SpeedBrightness is alternative 4 and gives "speed+brightness". No assertion guards
// this order.
constexpr std::array<std::string_view, std::variant_size_v<RgbEffectParams>> kFormNames{
    "none",
    "speed",
    "brightness",
    "direction",
    "speed+brightness",
    "speed+direction",
    "brightness+direction",
    "speed+brightness+direction"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const RgbKindInfo& kind_info(RgbControllerKind kind) {
  // at() throws std::out_of_range for a code of 17 or more, which a cast from a raw byte could
  // produce.
  return kKindInfo.at(static_cast<std::size_t>(kind));
}

std::string_view identified_by_name(IdentifiedBy by) {
  return by == IdentifiedBy::Signature ? "signature" : "vendor_presence";
}

RgbSnapshot tag_snapshot(std::uint8_t tag, std::span<const std::uint8_t> bytes) {
  RgbSnapshot out;
  out.reserve(bytes.size() + 1);
  out.push_back(tag);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

RgbResult<std::span<const std::uint8_t>> check_snapshot_tag(std::span<const std::uint8_t> snapshot,
                                                            std::uint8_t tag) {
  // The empty test must come first, since front() on an empty span is undefined.
  if (snapshot.empty() || snapshot.front() != tag) {
    return std::unexpected(
        RgbError::unsupported("restore called with a snapshot from a different controller"));
  }
  // A view into the caller's bytes, valid only as long as they are: {0x33, 1, 2} with tag 0x33
  // gives {1, 2}, and a lone tag gives an empty span.
  return snapshot.subspan(1);
}

std::string_view form_name(const RgbEffectParams& params) { return kFormNames[params.index()]; }

std::optional<std::uint8_t> speed_of(const RgbEffectParams& params) {
  return std::visit(
      [](const auto& p) -> std::optional<std::uint8_t> {
        // Alternatives without a speed member drop this return at compile time and yield nullopt;
        // brightness_of and direction_of work the same way.
        if constexpr (requires { p.speed; }) return p.speed;
        return std::nullopt;
      },
      params);
}

std::optional<std::uint8_t> brightness_of(const RgbEffectParams& params) {
  return std::visit(
      [](const auto& p) -> std::optional<std::uint8_t> {
        if constexpr (requires { p.brightness; }) return p.brightness;
        return std::nullopt;
      },
      params);
}

std::optional<RgbDirection> direction_of(const RgbEffectParams& params) {
  return std::visit(
      [](const auto& p) -> std::optional<RgbDirection> {
        if constexpr (requires { p.direction; }) return p.direction;
        return std::nullopt;
      },
      params);
}

RgbError unexpected_form(const RgbEffectRequest& request) {
  return RgbError::unsupported("effect " + request.effect +
                               " has unexpected validated parameter form " +
                               std::string(form_name(request.params)));
}

RgbResult<RgbColor> parse_hex_color(std::string_view text) {
  bool ok = text.size() == 6;
  for (char c : text) ok = ok && hex_value(c) >= 0;
  if (!ok) {
    return std::unexpected(
        RgbError::invalid_color("expected 6 hex digits without '#', got " + std::string(text)));
  }
  // The length and digit checks above keep both lookups in range and free of -1. For "1A2b3C",
  // byte(0) is 1 * 16 + 10 = 26, byte(2) is 43 and byte(4) is 60.
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
  };
  return RgbColor{byte(0), byte(2), byte(4)};
}

// Stops at the first bad element, so no partial list is returned. An empty array gives an empty
// list; the count is not checked against an effect's limits here.
std::expected<std::vector<RgbColor>, std::string> parse_effect_colors(
    const boost::json::array& values) {
  std::vector<RgbColor> colors;
  colors.reserve(values.size());
  for (const auto& v : values) {
    // if_string() returns null for other JSON types, numbers included.
    const auto* s = v.if_string();
    if (s == nullptr) return std::unexpected(std::string("effect colors must be hex strings"));
    auto color = parse_hex_color(std::string_view(*s));
    if (!color) return std::unexpected(color.error().to_string());
    colors.push_back(*color);
  }
  return colors;
}

RgbResult<std::uint8_t> read_rgb_register(I2cDevice& device, std::uint8_t address,
                                          std::uint8_t reg) {
  const std::uint8_t out[1] = {reg};
  auto in = device.write_then_read(address, out, 1);
  if (!in) return std::unexpected(in.error());
  // An empty reply reads as 0, so callers cannot tell it from a register that holds 0.
  return in->empty() ? std::uint8_t{0} : in->front();
}

RgbColor color_at(std::span<const RgbColor> colors, std::size_t index) {
  // With two colours, index 1 and index 5 both yield the second one.
  if (index < colors.size()) return colors[index];
  if (!colors.empty()) return colors.back();
  return kBlack;
}

}  // namespace zorv::rgb
