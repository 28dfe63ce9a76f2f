/*
 * Decides whether a URL may be requested, from its scheme, its host and a list of allowed entries
 * parsed out of comma-separated text. A URL given as text is parsed first, and the result then
 * goes through checks in a fixed order: scheme, presence of a host, address range, the name
 * localhost, and last the list. Since link-local literals are refused before the list is read, an
 * entry for one has no effect. Nothing is kept between calls.
 */
#include "engine/forward_policy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/env/env.h"
#include "common/text/text.h"
#include "core/config.h"

namespace zorv {
namespace {

// The whole text must be a decimal number from 0 to 65535: from_chars reports 65536 as out of
// range and takes no sign, and the end pointer test refuses trailing text as in "80a".
std::optional<std::uint16_t> forward_port_number(std::string_view text) {
  std::uint16_t v = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// An IPv4-mapped IPv6 address reaches the IPv4 address it carries, so it is judged as that one.
std::optional<std::array<std::uint8_t, 4>> forward_ipv4_of(const http::WebUrl& url) {
  std::array<std::uint8_t, 16> v6{};
  if (url.host_kind == http::WebUrl::HostKind::kIpv4) {
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, url.host.c_str(), v4.data()) != 1) return std::nullopt;
    return v4;
  }
  // A domain name leaves here with no result. Names are not resolved in this check, so only
  // literal addresses are judged by their range.
  if (url.host_kind != http::WebUrl::HostKind::kIpv6 ||
      ::inet_pton(AF_INET6, url.host.c_str(), v6.data()) != 1) {
    return std::nullopt;
  }
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), v6.begin())) return std::nullopt;
  return std::array<std::uint8_t, 4>{v6[12], v6[13], v6[14], v6[15]};
}

}  // namespace

std::vector<ForwardAllowedHost> forward_allowed_hosts_from_env() {
  constexpr const char* kName = "ZORV_HTTP_FORWARD_ALLOWED_HOSTS";
  auto text = env_text(kName, "no allowed hosts");
  // With an empty list, check_forward_target accepts loopback targets only.
  if (!text) return {};
  auto hosts = parse_forward_allowed_hosts(*text);
  // "host:notaport" is kept as a host name with the colon in it: it matches nothing, which an
  // operator should hear about (an IPv6 address without brackets has more than one colon).
  for (const auto& entry : hosts) {
    // A single colon left in a host without a port also covers ":80", where the colon comes first,
    // and "gpu1:70000", where the number is out of range.
    const auto colon = entry.host.find(':');
    if (colon != std::string::npos && colon == entry.host.rfind(':') && !entry.port) {
      env::warn_setting(kName, entry.host, "entry has a port that is not a number",
                        "it as a host name, which matches no host");
    }
  }
  return hosts;
}

std::vector<ForwardAllowedHost> parse_forward_allowed_hosts(std::string_view text) {
  std::vector<ForwardAllowedHost> out;
  std::size_t start = 0;
  // When the text ends in a comma, start equals the size, which substr still accepts; the last
  // piece is then empty and is skipped like other blank pieces.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = text::trim(text.substr(start, end - start));
    start = end + 1;
    if (!piece.empty()) {
      ForwardAllowedHost entry;
      bool done = false;
      // Brackets keep the colons of an IPv6 address apart from the one before the port:
      // "[::1]:8080" gives host "::1" and port 8080. They are dropped because the URL's host is
      // compared without them.
      if (piece.starts_with('[')) {
        const std::string_view rest = piece.substr(1);
        if (const auto close = rest.find("]:"); close != std::string_view::npos) {
          entry.host = std::string(rest.substr(0, close));
          entry.port = forward_port_number(rest.substr(close + 2));
          done = true;
        } else if (rest.ends_with(']')) {
          entry.host = std::string(rest.substr(0, rest.size() - 1));
          done = true;
        }
      }
      if (!done) {
        // A port is split off only at a sole colon that is not the first character. "gpu1:8000"
        // gives two parts, while "fd00::5" has more colons and stays a whole host.
        const auto colon = piece.find(':');
        std::optional<std::uint16_t> port;
        if (colon != std::string_view::npos &&
            piece.find(':', colon + 1) == std::string_view::npos && colon > 0) {
          port = forward_port_number(piece.substr(colon + 1));
        }
        if (port) {
          entry.host = std::string(piece.substr(0, colon));
          entry.port = port;
        } else {
          entry.host = std::string(piece);
        }
      }
      entry.host = text::to_lower_ascii(entry.host);
      out.push_back(std::move(entry));
    }
    if (comma == std::string_view::npos) break;
  }
  return out;
}

std::expected<http::WebUrl, std::string> check_forward_target(
    const http::WebUrl& url, const std::vector<ForwardAllowedHost>& allowed) {
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(
        fmt::format("http_forward: scheme {} is not allowed (http/https only)", url.scheme));
  }
  if (url.host_kind == http::WebUrl::HostKind::kNone || url.host.empty()) {
    return std::unexpected(std::string("http_forward: URL has no host"));
  }
  const std::string& host = url.host;
  if (auto v4 = forward_ipv4_of(url)) {
    if ((*v4)[0] == 169 && (*v4)[1] == 254) {
      return std::unexpected(
          fmt::format("http_forward: link-local address {} is never an allowed target", host));
    }
    if ((*v4)[0] == 127) return url;
  } else if (url.host_kind == http::WebUrl::HostKind::kIpv6) {
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
      // fe80::/10 fixes the first ten bits, so the mask keeps the top two of the second byte: febf
      // gives 0xbf & 0xc0 = 0x80 and matches, fec0 gives 0xc0 and does not.
      if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) {
        return std::unexpected(
            fmt::format("http_forward: link-local address {} is never an allowed target", host));
      }
      static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
      if (v6 == kLoopback) return url;
    }
  }
  if (url.host_kind == http::WebUrl::HostKind::kDomain && host == "localhost") return url;
  const std::uint16_t port = url.effective_port();
  for (const auto& entry : allowed) {
    // An entry without a port admits every port of its host. Hosts are compared as text, so an
    // IPv6 entry has to be spelled the way the parsed URL spells it.
    if (entry.host == host && (!entry.port || *entry.port == port)) return url;
  }
  return std::unexpected(fmt::format(
      "http_forward: host {} is not allowed — add it to ZORV_HTTP_FORWARD_ALLOWED_HOSTS (host or "
      "host:port)",
      host));
}

std::expected<http::WebUrl, std::string> check_forward_url(
    std::string_view url_text, const std::vector<ForwardAllowedHost>& allowed) {
  auto parsed = http::parse_web_url(url_text);
  if (!parsed) {
    return std::unexpected(
        fmt::format("http_forward: invalid URL {}: {}", url_text, parsed.error()));
  }
  return check_forward_target(*parsed, allowed);
}

}  // namespace zorv
