// The LAN image registry the data gateway serves under /v2/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/http/client.h"
#include "gateway/context.h"

namespace zorv::gateway {

// Answers a /v2/ request; it authenticates the caller itself. Until images are served every
// request is answered with NotFound.
boost::asio::awaitable<http::Response> serve_lan_registry_request(
    http::Request request, std::optional<std::string> peer_worker_id,
    std::shared_ptr<GatewayContext> context);

}  // namespace zorv::gateway
