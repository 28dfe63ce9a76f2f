// Whether the node's Docker daemon answers, as a session sees it when it starts: the client to
// keep and the status text the docker command module reports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "docker/client.h"

namespace zorv::docker {

inline constexpr std::string_view kDockerReachable = "docker socket reachable";
inline constexpr std::string_view kProcessRuntimeCommands =
    "process runtime compatibility commands available";

struct DockerProbe {
  std::optional<Client> client;  // kept only when the daemon answered its ping
  std::string status;

  bool available() const { return client.has_value(); }
};

// Connects to `socket` and pings the daemon. Status: under the process runtime always
// kProcessRuntimeCommands; otherwise kDockerReachable, "docker socket unavailable: " + the
// connect error, or "docker ping failed: " + the ping error.
boost::asio::awaitable<DockerProbe> probe_docker(
    bool process_runtime, std::filesystem::path socket = local_socket_path());

}  // namespace zorv::docker
