#include "engine/workload_registry.h"

#include <shared_mutex>

#include "traffic/traffic_gate.h"

namespace zorv {
namespace {
struct Registry {
  std::shared_mutex mutex;
  WorkloadMap workloads;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

WorkloadMap workloads_snapshot() {
  std::shared_lock lock(registry().mutex);
  return registry().workloads;
}

void replace_workloads(WorkloadMap workloads) {
  WorkloadMap old;
  bool now_empty = false;
  {
    std::unique_lock lock(registry().mutex);
    now_empty = workloads.empty();
    old = std::exchange(registry().workloads, std::move(workloads));
    // Under the lock, so that concurrent replacements leave the gate's flag in their own order.
    traffic::set_inference_workloads_running(!now_empty);
  }
  // Transfers paused because workloads ran must learn when the last one has gone.
  if (old.empty() != now_empty) traffic::traffic_gate_wakeup().notify_all();
}

bool workloads_empty() {
  std::shared_lock lock(registry().mutex);
  return registry().workloads.empty();
}

}  // namespace zorv
