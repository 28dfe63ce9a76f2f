#include "engine/engine_stock.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "common/async/task.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "engine/docker_runtime.h"
#include "engine/engine_metrics.h"
#include "engine/process_workloads.h"

namespace zorv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEngineStockLog = "gpu_zorvane_worker::modules::staging::engine";

using Inspected = std::shared_ptr<std::optional<docker::ContainerInspect>>;

// Owns its client copy and its id: an aborted stock-taking frees its frame while this may run on.
asio::awaitable<void> inspect_into(docker::Client client, std::string id, std::string name,
                                   Inspected out) {
  auto inspecting = client.inspect_container(id);
  auto inspected = co_await std::move(inspecting);
  if (!inspected) {
    log::warn(kEngineStockLog, "cannot inspect an engine container to readopt it",
              {{"container", name}, {"error", inspected.error().message}});
    co_return;
  }
  *out = std::move(*inspected);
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
  std::vector<async::TaskHandle> inspections;
  std::vector<Inspected> results;
  for (const auto& c : *containers) {
    if (c.state != "running") continue;
    for (auto& [id, name] : managed_containers_of({c})) {
      results.push_back(std::make_shared<std::optional<docker::ContainerInspect>>());
      inspections.push_back(
          async::spawn(ex, inspect_into(client, id, name, results.back()), "engine-inspect"));
    }
  }
  try {
    for (auto& task : inspections) {
      auto joined = task.join();
      co_await std::move(joined);
    }
  } catch (...) {
    for (auto& task : inspections) task.abort();
    throw;
  }
  for (auto& r : results) {
    if (*r) stock.running.push_back(std::move(**r));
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
        if (!port) continue;
        if (binding.host_ip == "0.0.0.0") {
          log::warn(kEngineStockLog, "engine still bound to 0.0.0.0 — relaunch to secure (F18)",
                    {{"container_id", container.id.substr(0, 12)}, {"port", std::uint64_t{*port}}});
        }
        log::debug(
            kEngineStockLog, "engine readopted",
            {{"workload_id", container.id}, {"port", std::uint64_t{*port}}, {"engine_host", host}});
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
  if (!stock.listed) return;
  const std::optional<std::string> network = backend_docker_network();
  replace_workloads(readopted_workloads(stock.running, network));
  engine_metrics_replace_targets(engine_metrics_targets_of(stock.running, network));
}

}  // namespace zorv
