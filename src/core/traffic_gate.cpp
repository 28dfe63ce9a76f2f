#include "core/traffic_gate.h"

#include <atomic>

namespace zorv {
namespace {
std::atomic<bool>& controller_managed() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

bool traffic_gate_controller_managed() {
  return controller_managed().load(std::memory_order_acquire);
}

void set_traffic_gate_controller_managed(bool managed) {
  controller_managed().store(managed, std::memory_order_release);
}

}  // namespace zorv
