// Whether this node's Docker Engine keeps its images in containerd and containerd's image
// namespace can be read: the condition for serving images to LAN peers, checked when the LAN
// registry is switched on and at the start of every controller session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "docker/types.h"

namespace zorv::gateway {

inline constexpr std::string_view kNotContainerdImageStore =
    "Docker is not using the containerd image store";

// True when any text of the DriverStatus lists begins with "io.containerd.snapshotter.".
bool uses_containerd_snapshotter(const docker::SystemInfo& info);

// Asks the local Docker Engine (DOCKER_HOST or /var/run/docker.sock) whether it uses a containerd
// snapshotter, then lists containerd's images in the namespace "moby". Success: "containerd
// namespace moby is readable". Errors: kNotContainerdImageStore (Engine unreachable, /info failed
// or no snapshotter), connect_containerd_channel()'s error, "containerd service unavailable: ..."
// or "containerd namespace moby: <status>".
boost::asio::awaitable<std::expected<std::string, std::string>> probe_containerd_image_store();
boost::asio::awaitable<std::expected<std::string, std::string>> probe_containerd_image_store(
    std::filesystem::path docker_socket, std::vector<std::filesystem::path> containerd_sockets);

}  // namespace zorv::gateway
