/*
 * Decides where each data gateway request goes and what it must carry to get there. The path from
 * request_path picks one of three branches: registry paths go to the registry, which authenticates
 * the caller itself, "/files/" is answered as not found, and the rest needs a gateway token before
 * the relay gets it. Two checks on the request's head test the same branches in the same order, so
 * a change to the routing has to be made in all three functions. The header helpers at the end
 * tell the relay which headers belong to a single connection and must not be passed on.
 */
#include "gateway/router.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "common/text/text.h"
#include "gateway/errors.h"
#include "gateway/registry_v2.h"
#include "gateway/relay.h"

namespace zorv::gateway {
namespace {

// Printable ASCII, space and tab: what a header value may hold to be read as text.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

std::string_view trim_header_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lower case, because names are compared with these byte for byte.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};

// The data token as a bearer token, or for a GET of ".../metrics" the metrics-scrape token.
bool carries_gateway_token(const http::Request& request, std::string_view path,
                           const GatewayContext& context) {
  auto token = bearer_token_from_headers(request.headers);
  if (!token) return false;
  // The data token is tried first and opens every path. The metrics token counts only for an exact
  // GET, so a HEAD of "/engine/8000/metrics" with it is refused.
  if (constant_time_eq(*token, *context.data_token->load())) return true;
  if (request.method != "GET" || !path.ends_with("/metrics")) return false;
  // Loaded once, so that the test for a configured token and the comparison see the same value.
  auto metrics_token = context.metrics_scrape_token->load();
  return metrics_token->has_value() && constant_time_eq(*token, **metrics_token);
}

bool is_registry_path(std::string_view path) { return path == "/v2/" || path.starts_with("/v2/"); }

}  // namespace

std::string request_path(std::string_view target) {
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) {
    // Not a URI reference at all: the text before any query.
    std::string_view path = target.substr(0, target.find('?'));
    return path.empty() ? "/" : std::string(path);
  }
  std::string_view path = parsed->encoded_path();
  return path.empty() ? "/" : std::string(path);
}

boost::asio::awaitable<http::Response> route_data_gateway_request(
    http::Request request, std::optional<std::string> peer_worker_id,
    std::shared_ptr<GatewayContext> context) {
  const std::string path = request_path(request.target);
  if (is_registry_path(path)) {
    auto registry = serve_lan_registry_request(std::move(request), std::move(peer_worker_id),
                                               std::move(context));
    co_return co_await std::move(registry);
  }
  // Peer files are served by the model-transfer listener only.
  if (path.starts_with("/files/")) co_return gateway_error_response(GatewayError::NotFound{});
  // Must come before the relay call, which moves both the request and the context away.
  if (!carries_gateway_token(request, path, *context)) {
    co_return gateway_error_response(GatewayError::Unauthorized{});
  }

  auto relaying = relay_engine_request(std::move(request), std::move(context));
  auto relayed = co_await std::move(relaying);
  if (!relayed) co_return gateway_error_response(std::move(relayed.error()));
  co_return std::move(*relayed);
}

// Yields the largest body the request may send, or the response that refuses it.
std::expected<std::uint64_t, http::Response> check_data_gateway_head(
    const http::Request& head, const GatewayContext& context) {
  const std::string path = request_path(head.target);
  // Registry pulls carry no body; a request the registry refuses anyway is refused before a size
  // check or a 100 Continue.
  constexpr std::uint64_t kNoBody = 0;
  if (is_registry_path(path)) {
    if (auto early = lan_registry_early_refusal(head.method)) return std::unexpected(*early);
    // The caller's credentials are still unchecked here; serve_lan_registry_request looks at them.
    return kNoBody;
  }
  if (path.starts_with("/files/")) {
    return std::unexpected(gateway_error_response(GatewayError::NotFound{}));
  }
  if (!carries_gateway_token(head, path, context)) {
    return std::unexpected(gateway_error_response(GatewayError::Unauthorized{}));
  }
  // Relayed calls carry their body to the engine, up to the relay's cap.
  return kRelayBodyCap;
}

bool data_gateway_head_shows_credential(const http::Request& head,
                                        const std::optional<std::string>& peer_worker_id,
                                        const GatewayContext& context) {
  const std::string path = request_path(head.target);
  if (is_registry_path(path)) return lan_registry_authenticated(head, peer_worker_id, context);
  // A "/files/" path counts as showing no credential even with a valid token, as no token opens it
  // here.
  return !path.starts_with("/files/") && carries_gateway_token(head, path, context);
}

// Gathers the names from every Connection header: "Keep-Alive, X-Foo," gives "keep-alive" and
// "x-foo". Empty pieces are skipped, duplicates stay, and a value with other than printable
// characters is passed over whole.
std::vector<std::string> connection_header_tokens(const std::vector<http::Header>& headers) {
  std::vector<std::string> tokens;
  for (const auto& header : headers) {
    if (!text::iequals(header.name, "connection") || !is_visible_ascii(header.value)) continue;
    std::string_view rest = header.value;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a further comma this takes all that is left, so the last name is stored before the
      // loop ends.
      std::string_view piece = trim_header_space(rest.substr(0, comma));
      if (!piece.empty()) tokens.push_back(text::to_lower_ascii(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

// Expects a lower-case name, and the tokens of the same message the header came from.
bool is_hop_by_hop_header(std::string_view name,
                          const std::vector<std::string>& connection_tokens) {
  return std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end() ||
         std::find(connection_tokens.begin(), connection_tokens.end(), name) !=
             connection_tokens.end();
}

}  // namespace zorv::gateway
