#include "gateway/relay.h"

namespace zorv::gateway {

boost::asio::awaitable<std::expected<http::Response, GatewayError>> relay_engine_request(
    http::Request, std::shared_ptr<GatewayContext>) {
  co_return std::unexpected(GatewayError(GatewayError::NotFound{}));
}

}  // namespace zorv::gateway
