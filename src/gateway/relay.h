// Requests the data gateway relays to local inference engines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "common/http/client.h"
#include "gateway/context.h"
#include "gateway/errors.h"

namespace zorv::gateway {

// Answers a token-checked request from a local engine, or refuses it. Until engine routes are
// served every request is refused with NotFound.
boost::asio::awaitable<std::expected<http::Response, GatewayError>> relay_engine_request(
    http::Request request, std::shared_ptr<GatewayContext> context);

}  // namespace zorv::gateway
