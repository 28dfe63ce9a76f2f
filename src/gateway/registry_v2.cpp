#include "gateway/registry_v2.h"

#include "gateway/errors.h"

namespace zorv::gateway {

boost::asio::awaitable<http::Response> serve_lan_registry_request(http::Request,
                                                                  std::optional<std::string>,
                                                                  std::shared_ptr<GatewayContext>) {
  co_return gateway_error_response(GatewayError::NotFound{});
}

}  // namespace zorv::gateway
