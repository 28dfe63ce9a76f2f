#include "gateway/relay.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "common/http/stream.h"
#include "common/text/text.h"
#include "engine/workload_registry.h"
#include "gateway/relay_gate.h"
#include "gateway/router.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEngineRoutePrefix = "/engine/";

// One admitted relay stream; given back exactly once, when dropped.
class RelaySlot {
 public:
  RelaySlot() = default;
  RelaySlot(RelaySlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RelaySlot& operator=(RelaySlot&&) = delete;
  ~RelaySlot() {
    if (held_) relay_gate_leave();  // the traffic gate reads the same count and is woken by it
  }
  static std::optional<RelaySlot> enter() {
    if (!relay_gate_enter()) return std::nullopt;
    RelaySlot slot;
    slot.held_ = true;
    return slot;
  }

 private:
  bool held_ = false;
};

// The engine's body passed on as it arrives; holds the relay stream until dropped.
class RelayBody : public http::BodySource {
 public:
  RelayBody(std::shared_ptr<http::BodySource> upstream, RelaySlot slot)
      : upstream_(std::move(upstream)), slot_(std::move(slot)) {}

  asio::awaitable<std::expected<std::optional<http::BodyChunk>, std::string>> next() override {
    auto reading = upstream_->next();
    co_return co_await std::move(reading);
  }

  bool ready() const override { return upstream_->ready(); }

 private:
  std::shared_ptr<http::BodySource> upstream_;
  RelaySlot slot_;
};

std::expected<http::Response, GatewayError> refused(GatewayError error) {
  // Built in place: moving a GatewayError into the result trips GCC 12's maybe-uninitialized
  // false positive on the variant under the sanitizers.
  return std::expected<http::Response, GatewayError>(std::unexpect, std::move(error));
}

bool dropped_request_header(std::string_view name, const std::vector<std::string>& tokens) {
  return name == "host" || name == "authorization" || name == "content-length" ||
         name == "accept-encoding" || name == "expect" || is_hop_by_hop_header(name, tokens);
}

}  // namespace

std::optional<EngineRoute> parse_engine_route(std::string_view target) {
  if (target.empty()) target = "/";
  if (!target.starts_with(kEngineRoutePrefix)) return std::nullopt;
  std::string_view rest = target.substr(kEngineRoutePrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view port_text = rest.substr(0, slash);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  if (port_text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  const auto* end = port_text.data() + port_text.size();
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  if (ec != std::errc() || ptr != end || port == 0 || port > 65535) return std::nullopt;
  return EngineRoute{static_cast<std::uint16_t>(port), std::string(rest.substr(slash))};
}

std::shared_ptr<const http::KeptClient> make_relay_client() {
  // Engines answer many short requests: a connection per request would cost a handshake each.
  return std::make_shared<const http::KeptClient>();
}

asio::awaitable<std::expected<http::Response, GatewayError>> relay_engine_request(
    http::Request request, std::shared_ptr<GatewayContext> context) {
  auto route = parse_engine_route(request.target);
  if (!route) co_return refused(GatewayError::NotFound{});
  std::string engine_host;
  {
    const auto workloads = workloads_snapshot();
    const auto found = workloads.find(route->port);
    if (found == workloads.end()) co_return refused(GatewayError::NotFound{});
    engine_host = found->second.engine_host;
  }
  auto slot = RelaySlot::enter();
  if (!slot) co_return refused(GatewayError::Draining{});

  const auto tokens = connection_header_tokens(request.headers);
  http::Request upstream;
  upstream.method = request.method;
  for (auto& header : request.headers) {
    if (!dropped_request_header(header.name, tokens)) upstream.headers.push_back(std::move(header));
  }
  // The server has read the body whole within the relay cap.
  if (request.body.size() > kRelayBodyCap) co_return refused(GatewayError::PayloadTooLarge{});
  upstream.body = std::move(request.body);

  // Read as a URL, as the engine's address and the route's target together make one: a target
  // that is not a URL's path and query is refused, a fragment is not sent.
  const bool v6 = engine_host.find(':') != std::string::npos;
  const std::string url = fmt::format("http://{}:{}{}", v6 ? "[" + engine_host + "]" : engine_host,
                                      route->port, route->upstream_target);
  auto target = http::parse_http_url(url);
  if (!target) {
    co_return refused(
        GatewayError::BadGateway{fmt::format("{} {}: {}", upstream.method, url, target.error())});
  }
  upstream.target = std::move(target->target);
  auto sending =
      context->upstream->send(std::move(target->host), target->port, std::move(upstream));
  auto answer = co_await std::move(sending);
  if (!answer) co_return refused(GatewayError::BadGateway{answer.error().text});

  http::Response response;
  response.status = answer->status;
  response.reason = answer->reason;
  const auto upstream_tokens = connection_header_tokens(answer->headers);
  for (auto& header : answer->headers) {
    const std::string name = text::to_lower_ascii(header.name);
    if (name == "content-length" || is_hop_by_hop_header(name, upstream_tokens)) continue;
    response.headers.push_back(std::move(header));
  }
  response.stream = std::make_shared<RelayBody>(std::move(answer->stream), std::move(*slot));
  co_return response;
}

}  // namespace zorv::gateway
