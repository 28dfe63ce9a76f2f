#include "rgb/led/lighting_state.h"

#include "common/async/registry.h"

namespace zorv::rgb {

namespace {
async::Registry<LightingState>& lighting_registry() {
  // Never destroyed: lighting threads may still hold and reach it while the process exits.
  static auto* registry = new async::Registry<LightingState>();
  return *registry;
}
}  // namespace

LightingState lighting_state() { return lighting_registry().get(); }

LedDiscovery run_led_discovery(const LightingState& state, const I2cOpener& open) {
  return build_rgb_capability_report(state.memo->mutex, state.memo->memo, *state.hardware_lock,
                                     open);
}

}  // namespace zorv::rgb
