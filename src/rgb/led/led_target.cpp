/*
 * Turns inventory entries and JSON requests into the normalized forms that the lighting code
 * compares, stores and applies. An entry becomes a target through one address normalizer and one
 * UUID rule, so identities from different callers can be compared as plain strings. A request goes
 * through two stages: parsing checks its shape without knowing the card, and the support check
 * then compares it with the effects a controller offers and builds the driver's request. The
 * functions keep no mutable state between calls.
 */
#include "rgb/led/led_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/json/json.h"
#include "common/text/text.h"
#include "gpu/backend.h"

namespace zorv::rgb {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string target_identity_text(std::string_view s) { return text::to_lower_ascii(text::trim(s)); }

// Two digits per channel with leading zeros, so red 255, green 0 and blue 16 give "ff0010", the
// six-digit form that check_hex_color accepts.
std::string request_color_text(RgbColor c) { return fmt::format("{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// "speed must be an integer from 0 to 100" unless absent or such an integer.
std::expected<std::optional<std::uint8_t>, ModuleError> percent_member(const boost::json::object& o,
                                                                       std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  std::optional<std::uint64_t> n;
  // Boost.JSON has separate kinds for signed and unsigned integers, so both are looked at. A
  // negative number, a double such as 50.0, a string or null leaves `n` empty and is refused; just
  // a missing key counts as absent.
  if (v->is_uint64()) n = v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) n = static_cast<std::uint64_t>(v->as_int64());
  if (!n || *n > 100) {
    return std::unexpected(
        ModuleError::bad_payload(fmt::format("{} must be an integer from 0 to 100", key)));
  }
  return static_cast<std::uint8_t>(*n);
}

}  // namespace

// Works on a trimmed, lower-cased copy, but errors quote the text as given. For "00000000:17:00.0"
// the parts are "00000000", "17" and "00.0", and the result is "0000:17:00.0".
std::expected<std::string, std::string> normalize_pci_bdf(std::string_view text) {
  const std::string t = text::to_lower_ascii(text::trim(text));
  auto rejected = [&] { return std::unexpected(fmt::format("invalid PCI bus id \"{}\"", text)); };
  for (char c : t) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return rejected();
  }
  // domain:bus:device.function, the domain optional.
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at each colon and keeps empty pieces, so ":17:00.0" yields an empty domain that is
  // rejected below instead of passing for an address without one.
  for (;;) {
    const auto colon = t.find(':', start);
    parts.push_back(
        t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // "17:00.0" has two parts and gets domain "0000". This must come before the references into
  // `parts` are taken, because the insertion would invalidate them.
  if (parts.size() == 2) parts.insert(parts.begin(), "0000");
  if (parts.size() != 3) return rejected();
  std::string domain = parts[0];
  const std::string& bus = parts[1];
  const std::string& devfn = parts[2];
  const auto dot = devfn.find('.');
  // The bus must be two characters, and the last part four with its first dot at position 2, as in
  // "00.0". Short forms such as "7:0.0" are rejected, not padded.
  if (domain.empty() || domain.find('.') != std::string::npos || bus.size() != 2 ||
      bus.find('.') != std::string::npos || dot != 2 || devfn.size() != 4) {
    return rejected();
  }
  // The domain is brought to exactly four digits: a longer one keeps its last four, and a shorter
  // one gets leading zeros, so "1" becomes "0001".
  if (domain.size() > 4) domain = domain.substr(domain.size() - 4);
  while (domain.size() < 4) domain.insert(domain.begin(), '0');
  return fmt::format("{}:{}:{}", domain, bus, devfn);
}

std::optional<std::string> led_identity_uuid(const gpu::GpuInventoryEntry& entry) {
  // A MIG instance without a parent UUID yields none instead of its own UUID, which would name the
  // instance and not the card.
  const auto& source = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
  if (!source) return std::nullopt;
  std::string uuid = target_identity_text(*source);
  if (uuid.empty()) return std::nullopt;
  return uuid;
}

// The UUID is optional in the result, but the address is not: an entry with a UUID and no usable
// bus id still gives no target.
std::optional<LedTarget> build_led_target(const gpu::GpuInventoryEntry& entry) {
  if (!entry.pci_bus_id) return std::nullopt;
  auto bdf = normalize_pci_bdf(*entry.pci_bus_id);
  if (!bdf) return std::nullopt;
  return LedTarget{entry.index, std::move(*bdf), target_identity_text(entry.name),
                   target_identity_text(entry.vendor), led_identity_uuid(entry)};
}

// `pci_bdf` is compared as it stands, so callers must pass the normalized form; "00000000:17:00.0"
// would match nothing. Entries with a missing or malformed bus id are passed over.
std::optional<std::uint32_t> led_gpu_index_for_bdf(
    std::span<const gpu::GpuInventoryEntry> inventory, std::string_view pci_bdf) {
  for (const auto& entry : inventory) {
    if (!entry.pci_bus_id) continue;
    auto bdf = normalize_pci_bdf(*entry.pci_bus_id);
    if (bdf && *bdf == pci_bdf) return entry.index;
  }
  return std::nullopt;
}

std::expected<LedTarget, ModuleError> led_target_in(
    std::span<const gpu::GpuInventoryEntry> inventory, std::uint32_t gpu_index) {
  // Searches by the entry's own index field, not by position in the span, so gaps or another order
  // in the inventory do no harm.
  const auto entry = std::ranges::find(inventory, gpu_index, &gpu::GpuInventoryEntry::index);
  if (entry == inventory.end()) {
    return std::unexpected(
        ModuleError::bad_payload(fmt::format("unknown GPU index {}", gpu_index)));
  }
  auto target = build_led_target(*entry);
  // An unknown index is the caller's mistake and gives bad_payload above; a known GPU without a
  // usable address gives failed.
  if (!target) {
    return std::unexpected(
        ModuleError::failed(fmt::format("GPU {} has no usable PCI bus id", gpu_index)));
  }
  return std::move(*target);
}

std::expected<LedTarget, ModuleError> resolve_led_target(gpu::GpuBackend& backend,
                                                         std::uint32_t gpu_index) {
  // The inventory lives in this function, which is enough because the returned target owns its
  // strings.
  auto inventory = backend.inventory();
  if (!inventory) return std::unexpected(ModuleError::failed(std::move(inventory.error())));
  return led_target_in(*inventory, gpu_index);
}

std::expected<LedEffectRequest, ModuleError> parse_led_effect_request(const boost::json::value& v) {
  // Anything that isn't an object is treated as an empty one and so ends in the error about the
  // effect. The object is static so that `o` can refer to either without a copy.
  static const boost::json::object kEmpty;
  const auto& o = v.is_object() ? v.get_object() : kEmpty;
  LedEffectRequest request;
  const auto* effect = o.if_contains("effect");
  if (effect == nullptr || !effect->is_string() || effect->get_string().empty()) {
    return std::unexpected(ModuleError::bad_payload("missing or invalid effect"));
  }
  request.effect = std::string(effect->get_string());
  // A `colors` value that isn't an array is treated as absent, as is a `direction` that isn't a
  // string. Colours are parsed and written out again, so the request holds one spelling whatever
  // form the parser accepted.
  if (const auto* colors = o.if_contains("colors"); colors && colors->is_array()) {
    auto parsed = parse_effect_colors(colors->get_array());
    if (!parsed) return std::unexpected(ModuleError::bad_payload(std::move(parsed.error())));
    for (const auto c : *parsed) request.colors.push_back(request_color_text(c));
  }
  if (const auto* direction = o.if_contains("direction"); direction && direction->is_string()) {
    const std::string_view d = direction->get_string();
    if (d != "left" && d != "right") {
      return std::unexpected(ModuleError::bad_payload(
          fmt::format("direction must be \"left\" or \"right\", got {}", json::quote(d))));
    }
    request.direction = std::string(d);
  }
  // Unlike the two members above, a speed or brightness of the wrong type is an error and not
  // ignored.
  auto speed = percent_member(o, "speed");
  if (!speed) return std::unexpected(std::move(speed.error()));
  request.speed = *speed;
  auto brightness = percent_member(o, "brightness");
  if (!brightness) return std::unexpected(std::move(brightness.error()));
  request.brightness = *brightness;
  return request;
}

RgbResult<RgbEffectRequest> check_led_effect_support(
    const LedEffectRequest& request, std::span<const RgbEffectDescriptor> descriptors) {
  const auto quoted = json::quote(request.effect);
  // Ids are compared exactly, including case.
  const auto found = std::ranges::find_if(
      descriptors, [&](const RgbEffectDescriptor& d) { return d.id == request.effect; });
  if (found == descriptors.end()) {
    return std::unexpected(RgbError::unsupported("unknown RGB effect " + quoted));
  }
  const auto& d = *found;
  const std::size_t n = std::min<std::size_t>(request.colors.size(), 255);
  // Both bounds are inclusive: with a minimum of 1 and a maximum of 3, zero or four colours are
  // refused.
  if (n < d.colors_min || n > d.colors_max) {
    return std::unexpected(RgbError::unsupported(fmt::format(
        "effect {} expects {}..={} colors, got {}", quoted, d.colors_min, d.colors_max, n)));
  }
  // Strict both ways: a parameter the effect needs must be given, and one it doesn't take must be
  // left out. The calls below stop at the first mismatch, in the order speed, brightness,
  // direction.
  auto check = [&](bool wanted, bool given, std::string_view name) -> RgbResult<void> {
    if (wanted && !given) {
      return std::unexpected(
          RgbError::unsupported(fmt::format("effect {} requires parameter {}", quoted, name)));
    }
    if (!wanted && given) {
      return std::unexpected(RgbError::unsupported(
          fmt::format("effect {} does not accept parameter {}", quoted, name)));
    }
    return {};
  };
  if (auto ok = check(d.speed, request.speed.has_value(), "speed"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check(d.brightness, request.brightness.has_value(), "brightness"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check(d.direction, request.direction.has_value(), "direction"); !ok) {
    return std::unexpected(ok.error());
  }

  RgbEffectRequest out;
  out.effect = request.effect;
  for (const auto& text : request.colors) {
    auto color = parse_hex_color(text);
    if (!color) return std::unexpected(color.error());
    out.colors.push_back(*color);
  }
  namespace p = effect_params;
  // The fallbacks, 0 and Right for an absent direction, don't reach the driver: the switch below
  // picks a parameter type holding just the values that were given.
  const auto s = request.speed.value_or(0);
  const auto b = request.brightness.value_or(0);
  const auto dir = request.direction == "left" ? RgbDirection::Left : RgbDirection::Right;
  // One bit per given parameter: speed 1, brightness 2, direction 4. Speed with direction gives 1
  // | 4 = 5 and selects SpeedDirection. A new parameter would need its own bit and more cases.
  const int form =
      (request.speed ? 1 : 0) | (request.brightness ? 2 : 0) | (request.direction ? 4 : 0);
  switch (form) {
    case 0:
      out.params = p::None{};
      break;
    case 1:
      out.params = p::Speed{s};
      break;
    case 2:
      out.params = p::Brightness{b};
      break;
    case 3:
      out.params = p::SpeedBrightness{s, b};
      break;
    case 4:
      out.params = p::Direction{dir};
      break;
    case 5:
      out.params = p::SpeedDirection{s, dir};
      break;
    case 6:
      out.params = p::BrightnessDirection{b, dir};
      break;
    // Three bits allow 0 to 7, so the value left for this branch is 7, with all three given.
    default:
      out.params = p::SpeedBrightnessDirection{s, b, dir};
      break;
  }
  return out;
}

}  // namespace zorv::rgb
