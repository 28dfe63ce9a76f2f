#include "core/traffic_gate.h"

#include "common/async/registry.h"

namespace zorv {
namespace {
async::Registry<bool>& controller_managed() {
  static auto* registry = new async::Registry<bool>();  // never destroyed: read at exit
  return *registry;
}
}  // namespace

bool traffic_gate_controller_managed() { return controller_managed().get(); }

void set_traffic_gate_controller_managed(bool managed) { controller_managed().set(managed); }

}  // namespace zorv
