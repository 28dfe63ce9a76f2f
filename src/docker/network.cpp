/*
 * Inspects, creates and removes Docker networks, each with one request through the client. The
 * calls that return data build a Request, note its method, target and socket as text, await the
 * response, and hand both to decoded() with the decoder for that body. decode_network_inspect
 * picks the few members it needs out of the inspect body and stops at the first one of the wrong
 * type.
 */
#include "docker/network.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "common/json/json.h"
#include "docker/decoded.h"
#include "docker/types.h"

namespace zorv::docker {

namespace asio = boost::asio;

std::expected<NetworkInspect, std::string> decode_network_inspect(std::string_view body) {
  // The daemon is a peer, not a file we own: a repeated member keeps its last value.
  auto parsed = json::parse(body, {.reject_duplicates = false});
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  const boost::json::value root = std::move(*parsed);
  if (!root.is_object()) return std::unexpected(std::string("expected an object"));
  const auto& obj = root.get_object();
  NetworkInspect out;
  // Both members are optional: absent or null leaves the empty string, and another type fails the
  // whole decode with the member's name in the text.
  for (auto [key, member] :
       {std::pair{"Id", &NetworkInspect::id}, std::pair{"Name", &NetworkInspect::name}}) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::unexpected(fmt::format("{}: expected a string", key));
    out.*member = std::string(v->get_string());
  }
  const auto* ipam = obj.if_contains("IPAM");
  if (ipam == nullptr || ipam->is_null()) return out;
  if (!ipam->is_object()) return std::unexpected(std::string("IPAM: expected an object"));
  const auto* config = ipam->get_object().if_contains("Config");
  if (config == nullptr || config->is_null()) return out;
  if (!config->is_array()) return std::unexpected(std::string("IPAM.Config: expected an array"));
  for (std::size_t i = 0; i < config->get_array().size(); ++i) {
    const auto& entry = config->get_array()[i];
    if (!entry.is_object()) {
      return std::unexpected(fmt::format("IPAM.Config[{}]: expected an object", i));
    }
    const auto* gateway = entry.get_object().if_contains("Gateway");
    if (gateway == nullptr || gateway->is_null()) {
      out.ipam_gateways.emplace_back();
      continue;
    }
    if (!gateway->is_string()) {
      return std::unexpected(fmt::format("IPAM.Config[{}].Gateway: expected a string", i));
    }
    out.ipam_gateways.emplace_back(std::string(gateway->get_string()));
  }
  return out;
}

namespace {

std::string network_call_text(const Request& request, const Client& client) {
  return fmt::format("{} {} on {}", request.method, request.target, client.socket_path().string());
}

}  // namespace

asio::awaitable<Result<NetworkInspect>> inspect_network(const Client& client,
                                                        std::string_view name) {
  Request request{"GET", fmt::format("/networks/{}", path_segment(name)), std::nullopt};
  // The text must be made before the call below, which moves the request away with its method and
  // target.
  const std::string what = network_call_text(request, client);
  auto calling = client.call(std::move(request));
  auto response = co_await std::move(calling);
  co_return decoded<NetworkInspect>(response, what, decode_network_inspect);
}

asio::awaitable<Result<std::string>> create_network(const Client& client, std::string body) {
  Request request{"POST", "/networks/create", std::move(body)};
  const std::string what = network_call_text(request, client);
  auto calling = client.call(std::move(request));
  auto response = co_await std::move(calling);
  co_return decoded<std::string>(response, what, decode_create_response);
}

asio::awaitable<Result<void>> remove_network(const Client& client, std::string_view name) {
  Request request{"DELETE", fmt::format("/networks/{}", path_segment(name)), std::nullopt};
  auto calling = client.call(std::move(request));
  auto response = co_await std::move(calling);
  // Success needs no decoding, so the response's content is dropped and only an error is passed on
  // to the caller.
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return Result<void>{};
}

}  // namespace zorv::docker
