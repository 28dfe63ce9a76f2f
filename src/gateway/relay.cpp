#include "gateway/relay.h"

namespace zorv::gateway {

boost::asio::awaitable<std::expected<http::Response, GatewayError>> relay_engine_request(
    http::Request, std::shared_ptr<GatewayContext>) {
  // Built in place: moving a GatewayError into the result trips GCC 12's maybe-uninitialized
  // false positive on the variant under the sanitizers.
  std::expected<http::Response, GatewayError> refused(std::unexpect, GatewayError::NotFound{});
  co_return refused;
}

}  // namespace zorv::gateway
