/*
 * Rebuilds the node's view of its engines from Docker in two steps. Taking stock lists the
 * containers and inspects the running managed ones in parallel tasks, changing no registry;
 * applying the stock then publishes the snapshot and replaces workloads and metrics targets. The
 * listed flag carries a failed listing from the first step to the second, so that it is not
 * mistaken for a node without engines.
 */
#include "engine/engine_stock.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "common/async/task.h"
#include "common/http/client.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "engine/docker_runtime.h"
#include "engine/engine_metrics.h"
#include "engine/process_workloads.h"

namespace zorv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEngineStockLog = "gpu_zorvane_worker::modules::staging::engine";

// Inspections at once: as many as the client keeps connections for, so that they reuse them.
constexpr std::size_t kInspectionsAtOnce = http::kKeptLocalPerPath;

// One slot per container to inspect; the result stays empty when the inspection fails.
struct Inspection {
  std::string id;
  std::string name;
  std::optional<docker::ContainerInspect> result;
};
using Inspections = std::shared_ptr<std::vector<Inspection>>;

// Inspects every `stride`-th container from `first`. Owns its client copy and the list: an aborted
// stock-taking frees its frame while this may run on.
asio::awaitable<void> inspect_into(docker::Client client, Inspections all, std::size_t first,
                                   std::size_t stride) {
  // With five entries and a stride of two, one task handles 0, 2 and 4 and the other 1 and 3. No
  // two tasks share a slot, and the vector is not resized once they are spawned, so the reference
  // below stays valid across the wait.
  for (std::size_t i = first; i < all->size(); i += stride) {
    Inspection& one = (*all)[i];
    auto inspecting = client.inspect_container(one.id);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) {
      log::warn(kEngineStockLog, "cannot inspect an engine container to readopt it",
                {{"container", one.name}, {"error", inspected.error().message}});
      continue;
    }
    one.result = std::move(*inspected);
  }
}

}  // namespace

asio::awaitable<EngineStock> take_engine_stock(docker::Client client) {
  EngineStock stock;
  docker::ListContainersOptions all{.all = true};
  auto listing = client.list_containers(std::move(all));
  auto containers = co_await std::move(listing);
  if (!containers) {
    log::warn(kEngineStockLog, "cannot list Docker containers to readopt running engines",
              {{"error", containers.error().message}});
    co_return stock;
  }
  stock.listed = true;
  stock.managed = managed_containers_of(*containers);

  const auto ex = co_await asio::this_coro::executor;
  auto engines = std::make_shared<std::vector<Inspection>>();
  for (const auto& c : *containers) {
    if (c.state != "running") continue;
    // Passes a list of one to reuse the name and id rules of the snapshot, so an engine inspected
    // here is also in the managed list. The loop body runs at most once.
    for (auto& [id, name] : managed_containers_of({c})) {
      engines->push_back({id, name, std::nullopt});
    }
  }
  std::vector<async::TaskHandle> inspections;
  // Never more tasks than engines; with no engines the stride is zero and no task is spawned.
  const std::size_t stride = std::min(engines->size(), kInspectionsAtOnce);
  for (std::size_t first = 0; first < stride; ++first) {
    inspections.push_back(
        async::spawn(ex, inspect_into(client, engines, first, stride), "engine-inspect"));
  }
  // If a wait throws, the tasks are aborted before the exception travels on, rather than left to
  // inspect for a result nobody will collect.
  try {
    for (auto& task : inspections) {
      auto joined = task.join();
      co_await std::move(joined);
    }
  } catch (...) {
    for (auto& task : inspections) task.abort();
    throw;
  }
  // Runs after every join, so the slots are final. Results keep the listing order, whichever task
  // finished first.
  for (auto& one : *engines) {
    if (one.result) stock.running.push_back(std::move(*one.result));
  }
  co_return stock;
}

WorkloadMap readopted_workloads(const std::vector<docker::ContainerInspect>& running,
                                const std::optional<std::string>& network) {
  WorkloadMap workloads;
  for (const auto& container : running) {
    const std::string host = docker_engine_host(container, network);
    for (const auto& [container_port, bindings] : container.ports) {
      for (const auto& binding : bindings) {
        auto port = text::parse_port(binding.host_port);
        // A binding without a usable host port cannot be keyed, so it is passed over while the
        // container's other bindings still count.
        if (!port) continue;
        if (binding.host_ip == "0.0.0.0") {
          log::warn(kEngineStockLog, "engine still bound to 0.0.0.0 — relaunch to secure (F18)",
                    {{"container_id", container.id.substr(0, 12)}, {"port", std::uint64_t{*port}}});
        }
        log::debug(
            kEngineStockLog, "engine readopted",
            {{"workload_id", container.id}, {"port", std::uint64_t{*port}}, {"engine_host", host}});
        // Keyed by host port, so one port bound on both an IPv4 and an IPv6 address gives a single
        // entry. If two containers name the same port, the later one in the list wins.
        workloads.insert_or_assign(*port, Workload{container.id, host});
      }
    }
  }
  return workloads;
}

void apply_engine_stock(const EngineStock& stock, bool process_runtime) {
  publish_container_snapshot(stock.managed);
  // Host-process engines are this worker's own children, not Docker's: the running workloads are
  // the live ones of the process registry, whatever Docker lists.
  if (process_runtime) {
    replace_workloads(live_process_workloads());
    return;
  }
  // After a failed listing the workloads and targets stay as they were, whereas a successful
  // listing without running engines clears both.
  if (!stock.listed) return;
  // Read once, so that workloads and metrics targets resolve each engine's host with the same
  // network preference.
  const std::optional<std::string> network = backend_docker_network();
  replace_workloads(readopted_workloads(stock.running, network));
  engine_metrics_replace_targets(engine_metrics_targets_of(stock.running, network));
}

}  // namespace zorv
