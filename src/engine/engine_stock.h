// What a controller session finds of the engines this node already runs (from an earlier life of
// the worker, or of this one): one listing of every container and one inspection per running
// managed engine feed the managed-container snapshot, the running-workload registry and the
// engine-metrics targets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "docker/client.h"
#include "engine/engine_runtime.h"
#include "engine/workload_registry.h"

namespace zorv {

struct EngineStock {
  bool listed = false;                            // the listing succeeded
  std::vector<ManagedContainer> managed;          // running or not
  std::vector<docker::ContainerInspect> running;  // the running managed ones, inspected
};

// Lists every container once, then inspects the running managed ones, a few at once. A container
// that cannot be inspected is left out with a warning.
boost::asio::awaitable<EngineStock> take_engine_stock(docker::Client client);

// Every published host port of the running engines -> {container id, engine host}. A port
// published on 0.0.0.0 is reported with a warning.
WorkloadMap readopted_workloads(const std::vector<docker::ContainerInspect>& running,
                                const std::optional<std::string>& network);

// Publishes the snapshot (empty when the listing failed). When engines run as host processes, the
// running workloads become the live process workloads and the metrics targets stay the process
// runtime's; otherwise, when the listing succeeded, replaces the running workloads and the
// engine-metrics targets (keyed by container id), dropping the samples of workloads that are no
// longer targets.
void apply_engine_stock(const EngineStock& stock, bool process_runtime);

}  // namespace zorv
