// URLs read the way browsers and WHATWG-conforming clients read them: IPv4 shorthand ("0xa9fea9fe",
// "127.1"), backslashes as slashes, percent-encoded host names, dot segments. A check that decides
// on a host must see the host the request goes to, so the request is then sent to this reading's
// own serialisation and no second parser gets a say.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::http {

struct WebUrl {
  enum class HostKind { kNone, kDomain, kIpv4, kIpv6 };

  std::string scheme;  // lower case, without ":"
  HostKind host_kind = HostKind::kNone;
  // Serialised: a domain in lower case, IPv4 dotted decimal, IPv6 without brackets.
  std::string host;
  std::optional<std::uint16_t> port;  // explicit and not the scheme's default
  std::string path;                   // "/" at least for http and https; encoded
  std::optional<std::string> query;   // encoded, without "?"

  bool special() const;
  // The explicit port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp; 0 others).
  std::uint16_t effective_port() const;
  // The host as it appears in a URL: IPv6 in brackets.
  std::string url_host() const;
  // Path and query: the request target.
  std::string target() const;
  // scheme://host[:port]path[?query]; the fragment is never kept.
  std::string href() const;
};

// Parses `input`, resolved against `base` when given (a redirect's Location). Only the special
// schemes with a host (http, https, ws, wss, ftp) are parsed in full; any other scheme is returned
// with its name alone. Errors say what is wrong ("invalid port", "invalid IPv4 address", ...).
std::expected<WebUrl, std::string> parse_web_url(std::string_view input,
                                                 const WebUrl* base = nullptr);

}  // namespace zorv::http
