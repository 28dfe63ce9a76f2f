#include "engine/workload_registry.h"

#include <shared_mutex>
#include <utility>

#include "traffic/traffic_gate.h"

namespace zorv {
namespace {

struct WorkloadRegistry {
  std::shared_mutex mutex;
  WorkloadMap workloads;
};

WorkloadRegistry& workload_registry() {
  // Never destroyed: relays and late tasks may read it while the process exits.
  static auto* r = new WorkloadRegistry();
  return *r;
}

// Runs `change` under the write lock. The gate's flag is set under the lock too, so that
// concurrent changes leave it in their own order; transfers paused because workloads ran must
// learn when the last one has gone (and the gate when the first one came).
template <class F>
void change_workloads(F&& change) {
  bool was_empty = false;
  bool now_empty = false;
  {
    std::unique_lock lock(workload_registry().mutex);
    was_empty = workload_registry().workloads.empty();
    std::forward<F>(change)(workload_registry().workloads);
    now_empty = workload_registry().workloads.empty();
    traffic::set_inference_workloads_running(!now_empty);
  }
  if (was_empty != now_empty) traffic::traffic_gate_wakeup().notify_all();
}

}  // namespace

WorkloadMap workloads_snapshot() {
  std::shared_lock lock(workload_registry().mutex);
  return workload_registry().workloads;
}

bool workloads_empty() {
  std::shared_lock lock(workload_registry().mutex);
  return workload_registry().workloads.empty();
}

void insert_workload(std::uint16_t port, Workload workload) {
  change_workloads([&](WorkloadMap& map) { map.insert_or_assign(port, std::move(workload)); });
}

void remove_workloads_of(std::string_view workload_id) {
  change_workloads([&](WorkloadMap& map) {
    std::erase_if(map, [&](const auto& entry) { return entry.second.workload_id == workload_id; });
  });
}

void replace_workloads(WorkloadMap workloads) {
  WorkloadMap old;
  change_workloads([&](WorkloadMap& map) { old = std::exchange(map, std::move(workloads)); });
  // `old` is freed here, outside the lock.
}

}  // namespace zorv
