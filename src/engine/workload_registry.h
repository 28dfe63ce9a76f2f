// The running inference workloads: published host port -> the engine container behind it. The
// session replaces the whole map at its start from the running managed engines; the traffic gate
// counts the node busy while it is not empty and no controller manages the gate.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zorv {

struct Workload {
  std::string container_id;
  std::string container_name;
  bool operator==(const Workload&) const = default;
};

using WorkloadMap = std::map<std::uint16_t, Workload>;

WorkloadMap workloads_snapshot();
// Wakes the traffic gate when the map turns empty or non-empty.
void replace_workloads(WorkloadMap workloads);
bool workloads_empty();

}  // namespace zorv
