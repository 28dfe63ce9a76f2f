// Engine-image staging: makes sure the node's Docker daemon holds an engine image, taking it from
// the daemon itself, an alias left by an earlier LAN pull, a peer's LAN registry under a transfer
// grant, or the image's own upstream registry, and says which reference to start containers from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/read.h"
#include "core/module.h"

namespace zorv::staging {

inline constexpr std::string_view kImageLogTarget = "gpu_zorvane_worker::modules::staging::image";

// Where a peer serves the image from its LAN registry.
struct LanRegistrySource {
  std::string host;  // an IPv6 address comes without brackets
  std::uint16_t port = 0;
  std::string grant;  // transfer grant of kind "registry"
  std::string serving_node_id;
  bool operator==(const LanRegistrySource&) const = default;
};

constexpr auto json_record(json::Tag<LanRegistrySource>) {
  return json::record<LanRegistrySource>(
      "LanRegistrySource", json::Unknown::kIgnore,
      json::field("host", &LanRegistrySource::host, json::kRequired),
      json::field("port", &LanRegistrySource::port, json::kRequired),
      json::field("grant", &LanRegistrySource::grant, json::kRequired),
      json::field("servingNodeId", &LanRegistrySource::serving_node_id, json::kRequired));
}

// Object form (unknown keys skipped, a key twice refused) or array form of the four values.
json::Result<LanRegistrySource> read_lan_registry_source(const boost::json::value& v,
                                                         const json::Context& ctx = {});

// The reference to start the container from (the image reference itself or an immutable image
// id), or the failure text naming every source tried.
boost::asio::awaitable<std::expected<std::string, std::string>> pull_engine_image_from_sources(
    ContextPtr ctx, std::string image, std::optional<LanRegistrySource> lan,
    std::optional<std::string> operation_id);

}  // namespace zorv::staging
