#include "engine/workload_registry.h"

#include <shared_mutex>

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
  {
    std::unique_lock lock(registry().mutex);
    old = std::exchange(registry().workloads, std::move(workloads));
  }
}

}  // namespace zorv
