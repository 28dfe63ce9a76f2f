#include "rgb/lighting_state.h"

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

}  // namespace zorv::rgb
