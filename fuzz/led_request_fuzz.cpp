// The LED command payload readers: an effect request as the controller sends it, checked against
// a driver's effects, and a durable record as the state file holds it. An accepted request must
// encode to a record that reads back to the same effect; refusals always carry a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "rgb/led/durable_replay.h"
#include "rgb/led/led_target.h"

namespace {

constexpr zorv::rgb::RgbEffectDescriptor kFuzzEffects[] = {
    {"static", "Static", 1, 1, false, false, false},
    {"wave", "Wave", 0, 4, true, true, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  if (auto record = rgb::read_persisted_led_effect(*value); !record && record.error().empty()) {
    std::abort();
  }
  auto request = rgb::parse_led_effect_request(*value);
  if (!request) {
    if (request.error().text().empty()) std::abort();
    return 0;
  }
  if (auto checked = rgb::check_led_effect_support(*request, kFuzzEffects);
      !checked && checked.error().text.empty()) {
    std::abort();
  }
  const rgb::LedTarget target{0, "0000:01:00.0", "gpu", "nvidia", "gpu-1"};
  auto encoded = rgb::encode_durable_led_effect(target, *request);
  if (!encoded) return 0;  // locate is refused
  auto back = rgb::read_persisted_led_effect(*encoded);
  if (!back || back->effect != request->effect || back->colors != request->colors ||
      back->speed != request->speed || back->brightness != request->brightness ||
      back->direction != request->direction) {
    std::abort();
  }
  return 0;
}
