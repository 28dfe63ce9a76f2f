// Docker networks through the Engine API: inspect, create and remove, each one exchange on the
// client's socket, with the daemon's own text in the error's `detail`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/client.h"

namespace zorv::docker {

// GET /networks/{name}, the members the worker uses.
struct NetworkInspect {
  std::string id;
  std::string name;
  // IPAM.Config in order: each entry's Gateway, none for an entry without one.
  std::vector<std::optional<std::string>> ipam_gateways;

  bool operator==(const NetworkInspect&) const = default;
};

std::expected<NetworkInspect, std::string> decode_network_inspect(std::string_view body);

// GET /networks/{name}; a missing network is kStatus with status 404.
boost::asio::awaitable<Result<NetworkInspect>> inspect_network(const Client& client,
                                                               std::string_view name);
// POST /networks/create with `body` (the network's configuration as JSON text); the new
// network's id.
boost::asio::awaitable<Result<std::string>> create_network(const Client& client, std::string body);
// DELETE /networks/{name}.
boost::asio::awaitable<Result<void>> remove_network(const Client& client, std::string_view name);

}  // namespace zorv::docker
