/*
 * Keeps one process-wide flag, false at start, and the broadcast that is notified when the flag
 * changes.
 */
#include "core/traffic_gate.h"

#include <atomic>

namespace zorv {
namespace {
std::atomic<bool>& controller_managed() {
  static std::atomic<bool> managed{false};
  return managed;
}
}  // namespace

bool traffic_gate_controller_managed() { return controller_managed().load(); }

void set_traffic_gate_controller_managed(bool managed) {
  // The exchange stores the new value before waiters wake, and setting the same value twice
  // notifies once.
  if (controller_managed().exchange(managed) != managed) traffic_gate_wakeup().notify_all();
}

async::Broadcast& traffic_gate_wakeup() {
  static auto* wakeup = new async::Broadcast();  // never destroyed: waiters may outlive main
  return *wakeup;
}

}  // namespace zorv
