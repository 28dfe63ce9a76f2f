// What the running inference workloads reference: the texts describing each (model reference,
// arguments, environment), which the cache's deletions search for a model before they remove it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "docker/client.h"

namespace zorv {

// The live host-process workloads of the process runtime: "<program> <args...> <NAME=VALUE...>"
// each. A workload whose status cannot be read counts as live, so its models stay protected.
std::vector<std::string> runtime_workload_census();

// The running managed engine containers' configurations (image, entrypoint, command and
// environment entries), each inspected. Fails with "cannot list running containers: …",
// "a running managed container has no id", "cannot inspect running container <id>" or "running
// container <id> has no config".
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>
engine_container_census(const docker::Client& client);

// "workload census unavailable, nothing deleted: <error>".
std::string census_failure_refusal(std::string_view error);

}  // namespace zorv
