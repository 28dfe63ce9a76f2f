/*
 * Gathers texts describing running workloads: host processes come from the process runtime,
 * containers from a Docker listing followed by an inspect of each managed one. The container
 * census is all or nothing: apart from a container that has vanished, one failure fails the whole
 * call, because a shortened list would look like a complete one. The refusal text is for a
 * deletion that stops on such a failure.
 */
#include "engine/workload_census.h"

#include <algorithm>

#include "engine/engine_runtime.h"
#include "engine/process_workloads.h"

namespace zorv {

std::vector<std::string> runtime_workload_census() { return process_workload_census(); }

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>
engine_container_census(const docker::Client& client) {
  docker::ListContainersOptions running{.all = false, .status = "running"};
  auto listed = co_await client.list_containers(std::move(running));
  if (!listed) {
    co_return std::unexpected("cannot list running containers: " + listed.error().to_string());
  }
  std::vector<std::string> texts;
  for (const auto& c : *listed) {
    // A container can carry several names; one managed name is enough.
    const bool managed = std::any_of(c.names.begin(), c.names.end(), [](const std::string& n) {
      return is_managed_engine_container(n);
    });
    if (!managed) continue;
    // Without an id it cannot be inspected, and skipping it would hide a running workload.
    if (c.id.empty())
      co_return std::unexpected(std::string("a running managed container has no id"));
    auto inspected = co_await client.inspect_container(c.id);
    if (!inspected) {
      // Gone between the listing and the inspect: not a workload any more.
      if (inspected.error().kind == docker::Error::Kind::kStatus &&
          inspected.error().status == 404) {
        continue;
      }
      co_return std::unexpected("cannot inspect running container " + c.id + ": " +
                                inspected.error().to_string());
    }
    if (!inspected->has_config)
      co_return std::unexpected("running container " + c.id + " has no config");
    texts.push_back(inspected->config_image);
    // Every entry stays a separate text: 1 entrypoint, 3 command and 2 environment entries give 7
    // texts with the image.
    for (const auto* list :
         {&inspected->config_entrypoint, &inspected->config_cmd, &inspected->config_env}) {
      texts.insert(texts.end(), list->begin(), list->end());
    }
  }
  co_return texts;
}

std::string census_failure_refusal(std::string_view error) {
  return "workload census unavailable, nothing deleted: " + std::string(error);
}

}  // namespace zorv
