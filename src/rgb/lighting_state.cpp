#include "rgb/lighting_state.h"

namespace zorv::rgb {

LightingState lighting_state() {
  static const LightingState state;
  return state;
}

}  // namespace zorv::rgb
