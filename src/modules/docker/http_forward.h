// The pieces of cmd:http_forward and cmd:health_check that tests drive on their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"
#include "common/http/web_url.h"
#include "common/time/time.h"
#include "core/module.h"
#include "engine/forward_policy.h"
#include "modules/docker/container_payloads.h"

namespace zorv::docker_module {

inline constexpr std::size_t kForwardBodyCap = 8 * 1024 * 1024;

struct ForwardLimits {
  time::Clock::duration timeout = std::chrono::seconds(300);
  std::size_t body_cap = kForwardBodyCap;
};

// The request target of a health probe: "/" for an empty path; a path that does not begin with
// "/" is refused, as it would change the address the probe goes to.
std::expected<std::string, std::string> health_request_target(std::string_view path);

// The method, headers and body to send, or the BadPayload that refuses them.
std::expected<http::Request, ModuleError> forward_request(const HttpForwardPayload& payload);

// Sends `request` to `url` (already allowed), following at most five redirects that the policy
// allows, and replies {status, headers, body}.
boost::asio::awaitable<HandlerResult> forward_http(http::WebUrl url, http::Request request,
                                                   std::vector<ForwardAllowedHost> allowed,
                                                   ForwardLimits limits);

}  // namespace zorv::docker_module
