// The data gateway's request router: from the path alone, a LAN registry pull, a refused
// peer-file path, or a token-guarded call relayed to a local engine. Also the hop-by-hop header
// rules the relay applies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "gateway/context.h"

namespace zorv::gateway {

// The path of a request target without its query; "/" when the target has none.
std::string request_path(std::string_view target);

// Routes one request by its path: "/v2/..." to the LAN registry (which authenticates on its own),
// "/files/..." refused with NotFound, everything else to the engine relay once it carries the data
// token as a bearer token (or, for a GET of ".../metrics", the metrics-scrape token). The token
// holders are read per request. Every refusal is a JSON error response; it never fails.
boost::asio::awaitable<http::Response> route_data_gateway_request(
    http::Request request, std::optional<std::string> peer_worker_id,
    std::shared_ptr<GatewayContext> context);

// The same decision on the head alone, before a byte of the body is read: the refusal, or the body
// limit of the route (0: the route takes no body).
std::expected<std::uint64_t, http::Response> check_data_gateway_head(const http::Request& head,
                                                                     const GatewayContext& context);

// Whether the head shows a credential of the route it asks for: the data token (or the
// metrics-scrape token where that opens the route), or for a registry path a registry grant for
// `peer_worker_id`.
bool data_gateway_head_shows_credential(const http::Request& head,
                                        const std::optional<std::string>& peer_worker_id,
                                        const GatewayContext& context);

// The names listed by every `connection` header whose value is visible ASCII: split at ",",
// trimmed, lower-cased, empty pieces dropped, in order of appearance.
std::vector<std::string> connection_header_tokens(const std::vector<http::Header>& headers);

// True for the nine standard hop-by-hop names and for every name in `connection_tokens`.
// `name` is compared exactly: header names are held in lower case.
bool is_hop_by_hop_header(std::string_view name, const std::vector<std::string>& connection_tokens);

}  // namespace zorv::gateway
