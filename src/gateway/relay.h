// Requests the data gateway relays to local inference engines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/kept_client.h"
#include "gateway/context.h"
#include "gateway/errors.h"

namespace zorv::gateway {

// A token-checked request whose target is "/engine/<port>/<rest>" goes to the engine registered on
// that port, at <rest>; its answer streams back chunk by chunk. The request holds a relay stream
// (the relay gate and the traffic gate count it) from admission until its body has been sent or
// abandoned.
boost::asio::awaitable<std::expected<http::Response, GatewayError>> relay_engine_request(
    http::Request request, std::shared_ptr<GatewayContext> context);

// The client engines are reached with: connects and waits for the answer without a time-out,
// and keeps finished connections for the next request to the same engine.
std::shared_ptr<const http::KeptClient> make_relay_client();

// The port and upstream target of an engine route; none when the target is not one.
struct EngineRoute {
  std::uint16_t port = 0;
  std::string upstream_target;
  friend bool operator==(const EngineRoute&, const EngineRoute&) = default;
};
std::optional<EngineRoute> parse_engine_route(std::string_view target);

}  // namespace zorv::gateway
