// Where cmd:http_forward may send a request: loopback always, link-local never, anything else only
// when the operator listed it in ZORV_HTTP_FORWARD_ALLOWED_HOSTS. The same check runs on every
// redirect target.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/web_url.h"

namespace zorv {

// One entry of ZORV_HTTP_FORWARD_ALLOWED_HOSTS.
struct ForwardAllowedHost {
  std::string host;  // lower case
  std::optional<std::uint16_t> port;
  bool operator==(const ForwardAllowedHost&) const = default;
};

// Comma-separated entries "host", "host:port", "[v6]" or "[v6]:port", in text order.
std::vector<ForwardAllowedHost> parse_forward_allowed_hosts(std::string_view text);
// ZORV_HTTP_FORWARD_ALLOWED_HOSTS, parsed (none when unset); an entry whose port is not a number
// is warned about.
std::vector<ForwardAllowedHost> forward_allowed_hosts_from_env();

// The URL as the request will be sent, or the refusal text ("http_forward: ...").
std::expected<http::WebUrl, std::string> check_forward_target(
    const http::WebUrl& url, const std::vector<ForwardAllowedHost>& allowed);
// Parses `url_text` first; a text that does not parse is refused as an invalid URL.
std::expected<http::WebUrl, std::string> check_forward_url(
    std::string_view url_text, const std::vector<ForwardAllowedHost>& allowed);

}  // namespace zorv
