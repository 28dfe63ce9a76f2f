// What every lighting driver offers: colours, the controller kinds, the controller interface with
// its snapshots and effects, and the helpers the drivers share.
#pragma once

#include <array>
#include <boost/json/array.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rgb/error.h"
#include "rgb/i2c_device.h"

namespace zorv::rgb {

struct RgbColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  bool operator==(const RgbColor&) const = default;
};

inline constexpr RgbColor kBlack{};

// The controller kinds, by their one-byte codes.
enum class RgbControllerKind : std::uint8_t {
  EneGpu = 0,
  AuraGpuDirect = 1,
  MsiGpu = 2,
  MsiGpuV2 = 3,
  GigabyteFusionGpu = 4,
  GigabyteFusion2Gpu = 5,
  GigabyteFusion2Blackwell = 6,
  EvgaGpuV1 = 7,
  EvgaGpuV2 = 8,
  EvgaGpuV3 = 9,
  EvgaGp102 = 10,
  PnyGpu = 11,
  PnyLovelace = 12,
  PnyArgbEpicX = 13,
  GalaxV1 = 14,
  GalaxV2 = 15,
  Colorful = 16,
};
inline constexpr std::size_t kRgbControllerKindCount = 17;

// How a probe knows the chip: it answered a check that proves its identity, or something merely
// answered at the vendor's address.
enum class IdentifiedBy : std::uint8_t { Signature = 0, VendorPresence = 1 };

struct RgbKindInfo {
  RgbControllerKind kind;
  std::string_view kind_name;  // "EneGpu", as in diagnostics
  std::string_view id;         // family id
  std::string_view name;       // chip name
  std::string_view restore;    // "exact" or "off"
  std::uint8_t snapshot_tag;
  IdentifiedBy identified_by;
};

const RgbKindInfo& kind_info(RgbControllerKind kind);
std::string_view identified_by_name(IdentifiedBy by);

// A snapshot: the driver's tag byte, then its saved register bytes.
using RgbSnapshot = std::vector<std::uint8_t>;

RgbSnapshot tag_snapshot(std::uint8_t tag, std::span<const std::uint8_t> bytes);
// The bytes after the tag, or Unsupported "restore called with a snapshot from a different
// controller".
RgbResult<std::span<const std::uint8_t>> check_snapshot_tag(std::span<const std::uint8_t> snapshot,
                                                            std::uint8_t tag);

struct RgbEffectDescriptor {
  std::string_view id;
  std::string_view label;
  std::uint8_t colors_min;
  std::uint8_t colors_max;
  bool speed;
  bool brightness;
  bool direction;

  bool operator==(const RgbEffectDescriptor&) const = default;
};

enum class RgbDirection { Left, Right };

// The validated parameters of an effect: exactly the ones its descriptor asks for.
namespace effect_params {
struct None {};
struct Speed {
  std::uint8_t speed;
};
struct Brightness {
  std::uint8_t brightness;
};
struct Direction {
  RgbDirection direction;
};
struct SpeedBrightness {
  std::uint8_t speed;
  std::uint8_t brightness;
};
struct SpeedDirection {
  std::uint8_t speed;
  RgbDirection direction;
};
struct BrightnessDirection {
  std::uint8_t brightness;
  RgbDirection direction;
};
struct SpeedBrightnessDirection {
  std::uint8_t speed;
  std::uint8_t brightness;
  RgbDirection direction;
};
}  // namespace effect_params

using RgbEffectParams =
    std::variant<effect_params::None, effect_params::Speed, effect_params::Brightness,
                 effect_params::Direction, effect_params::SpeedBrightness,
                 effect_params::SpeedDirection, effect_params::BrightnessDirection,
                 effect_params::SpeedBrightnessDirection>;

// "none", "speed", ..., "speed+brightness+direction".
std::string_view form_name(const RgbEffectParams& params);
std::optional<std::uint8_t> speed_of(const RgbEffectParams& params);
std::optional<std::uint8_t> brightness_of(const RgbEffectParams& params);
std::optional<RgbDirection> direction_of(const RgbEffectParams& params);

struct RgbEffectRequest {
  std::string effect;
  std::vector<RgbColor> colors;
  RgbEffectParams params;
};

// Unsupported "effect <id> has unexpected validated parameter form <form>".
RgbError unexpected_form(const RgbEffectRequest& request);

// A driver of one controller kind. Used by one thread at a time; dropping it closes its device.
class RgbController {
 public:
  virtual ~RgbController() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view name() const = 0;
  virtual std::size_t zone_count() const = 0;
  // "exact": restore puts back what snapshot read; "off": restore switches the lights off.
  virtual std::string_view restore_capability() const = 0;
  virtual RgbResult<void> set_color(RgbColor color) = 0;
  virtual RgbResult<RgbSnapshot> snapshot() = 0;
  virtual RgbResult<void> restore(std::span<const std::uint8_t> snapshot) = 0;
  virtual RgbResult<void> off() = 0;
  virtual std::span<const RgbEffectDescriptor> effects() const = 0;
  virtual RgbResult<void> apply_effect(const RgbEffectRequest& request) = 0;
};

// Exactly six hex digits, red first; InvalidColor "expected 6 hex digits without '#', got <text>".
RgbResult<RgbColor> parse_hex_color(std::string_view text);
// The colours of a request's JSON array; the error is the text to show.
std::expected<std::vector<RgbColor>, std::string> parse_effect_colors(
    const boost::json::array& values);

// One byte register through a write of the register number and a one-byte read.
RgbResult<std::uint8_t> read_rgb_register(I2cDevice& device, std::uint8_t address,
                                          std::uint8_t reg);
// The colour at `index`, else the last one, else black.
RgbColor color_at(std::span<const RgbColor> colors, std::size_t index);

}  // namespace zorv::rgb
