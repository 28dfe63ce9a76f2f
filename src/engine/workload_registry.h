// The running inference workloads: host port -> the engine listening there (its workload id and
// the address at which the node reaches it). Launches insert, engine ends remove every entry of
// their workload, the session replaces the whole map at its start from the running managed
// engines; the traffic gate counts the node busy while it is not empty and no controller manages
// the gate, and the engine relay looks engines up by port.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zorv {

struct Workload {
  std::string workload_id;  // a container id, or a process workload id
  std::string engine_host;  // where the node reaches the engine's port
  bool operator==(const Workload&) const = default;
};

using WorkloadMap = std::map<std::uint16_t, Workload>;

WorkloadMap workloads_snapshot();
bool workloads_empty();
// The registry changes below wake the traffic gate when the map turns empty or non-empty.
void insert_workload(std::uint16_t port, Workload workload);
// Removes every entry of `workload_id` (an engine may hold several ports).
void remove_workloads_of(std::string_view workload_id);
void replace_workloads(WorkloadMap workloads);

}  // namespace zorv
