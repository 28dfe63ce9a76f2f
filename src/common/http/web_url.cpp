/*
 * Turns the text of a URL into a WebUrl with normalised parts, and writes such a URL back as a
 * request target or a full address. parse_web_url trims the input, splits off the scheme, then
 * either reads an authority or resolves the rest against a base. The authority passes through
 * url_parse_authority and url_parse_host, where the host becomes a domain, an IPv4 or an IPv6
 * address; what follows it passes through url_parse_rest into path and query. The helpers fill a
 * WebUrl passed by reference, and errors travel up as plain strings.
 */
#include "common/http/web_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace zorv::http {
namespace {

constexpr std::string_view kUrlHexDigits = "0123456789ABCDEF";

bool url_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char url_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool url_slash(char c) { return c == '/' || c == '\\'; }

// Zero doubles as the mark of a scheme that is not parsed in full: url_special_with_host tests for
// it, so a scheme added here also gets host, port and path parsing.
std::uint16_t url_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

bool url_special_with_host(std::string_view scheme) { return url_default_port(scheme) != 0; }

int url_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right: "%41" gives 4 * 16 + 1 = 65, "A", and "%2541" gives "%41", which is
// not decoded again. A "%" without two hex digits after it is kept as it stands.
std::string url_percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && url_hex_value(s[i + 1]) >= 0 &&
        url_hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(url_hex_value(s[i + 1]) * 16 + url_hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bytes of the path (or query) percent-encode set become %XX; '%' itself stays as it is.
std::string url_encode_set(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, a byte of 0x80 or more would be negative without the cast, and `u >>
    // 4` would index outside the digit table.
    const auto u = static_cast<unsigned char>(c);
    bool encode = u <= 0x20 || u >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>';
    if (query) {
      encode = encode || c == '\'';
    } else {
      encode = encode || c == '?' || c == '`' || c == '{' || c == '}';
    }
    if (encode) {
      out += '%';
      out += kUrlHexDigits[u >> 4];
      out += kUrlHexDigits[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool url_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

bool url_double_dot(std::string_view seg) {
  if (seg.size() < 2) return false;
  std::string lower;
  for (char c : seg) lower += url_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// "/a/./b/../c" -> "/a/c"; backslashes count as slashes; segments are percent-encoded.
std::string url_normalise_path(std::string_view path) {
  std::vector<std::string_view> input;
  std::size_t start = 0;
  if (!path.empty() && url_slash(path.front())) start = 1;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !url_slash(path[end])) ++end;
    input.push_back(path.substr(start, end - start));
    if (end >= path.size()) break;
    start = end + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const bool last = i + 1 == input.size();
    if (url_double_dot(input[i])) {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." gives "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (url_single_dot(input[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(url_encode_set(input[i], false));
    }
  }
  std::string joined;
  for (const auto& seg : out) joined += "/" + seg;
  return joined.empty() ? "/" : joined;
}

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> url_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = url_hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // `value` is at most 2^40 before this step, so even with radix 16 it stays far below 64 bits.
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (value > 0xffffffffull * 256) return value;  // too large either way; stop growing
  }
  return value;
}

std::vector<std::string_view> url_split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the last label is a number: such a host is parsed as IPv4 or refused.
bool url_ends_in_number(std::string_view host) {
  auto parts = url_split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, url_ascii_digit)) return true;
  return url_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> url_parse_ipv4(std::string_view host) {
  auto parts = url_split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = url_ipv4_number(part);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff,
                     (address >> 8) & 0xff, address & 0xff);
}

bool url_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(c) != std::string_view::npos;
}

// Sets host and host_kind only on success. Decoding comes before the domain and IPv4 tests, so
// "%3127.1" is seen as "127.1" and read as IPv4, and "%2F" is refused like "/" itself.
std::expected<void, std::string> url_parse_host(std::string_view input, WebUrl& url) {
  if (input.empty()) return std::unexpected(std::string("empty host"));
  if (input.front() == '[') {
    if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    const std::string inner(input.substr(1, input.size() - 2));
    in6_addr addr{};
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &addr) != 1)
      return std::unexpected(std::string("invalid IPv6 address"));
    // Written back from the binary address, so that different spellings of one address give the
    // same text: "0:0:0:0:0:0:0:1" becomes "::1".
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &addr, text, sizeof text);
    url.host_kind = WebUrl::HostKind::kIpv6;
    url.host = text;
    return {};
  }
  std::string domain = url_percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected(std::string("international domain names are not supported"));
    if (url_forbidden_domain_char(c)) {
      return std::unexpected(fmt::format("invalid domain character {:?}", c));
    }
    c = url_lower(c);
  }
  if (domain.empty()) return std::unexpected(std::string("empty host"));
  if (url_ends_in_number(domain)) {
    auto v4 = url_parse_ipv4(domain);
    if (!v4) return std::unexpected(v4.error());
    url.host_kind = WebUrl::HostKind::kIpv4;
    url.host = std::move(*v4);
    return {};
  }
  url.host_kind = WebUrl::HostKind::kDomain;
  url.host = std::move(domain);
  return {};
}

// "userinfo@host:port" of a special URL.
std::expected<void, std::string> url_parse_authority(std::string_view authority, WebUrl& url) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // Credentials in the URL are never sent.
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(std::string("invalid host"));
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so a second one lands in the port and is refused there: "h:1:2" has
    // the port "1:2".
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (auto parsed = url_parse_host(host, url); !parsed) return parsed;
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!url_ascii_digit(c)) return std::unexpected(std::string("invalid port"));
      // The limit is checked after every digit, so `value` never exceeds 655359 and cannot wrap,
      // however long the port is.
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::unexpected(std::string("invalid port"));
    }
    if (value != url_default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

// Path, query and fragment after the authority (or the whole of a relative reference).
void url_parse_rest(std::string_view rest, WebUrl& url) {
  // The fragment is cut first, so a "?" inside it does not start a query: "/a#b?c" has the path
  // "/a" and no query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = url_encode_set(rest.substr(question + 1), true);
    rest = rest.substr(0, question);
  } else {
    // `url` may be a copy of the base, whose query must not carry over to a new path.
    url.query.reset();
  }
  url.path = url_normalise_path(rest);
}

// `rest` is what follows the scheme's colon, or a reference that starts with two slashes. Any
// number of leading slashes of either kind is skipped, so "host", "//host" and "\\host" lead to
// the same host.
std::expected<WebUrl, std::string> url_parse_with_authority(std::string scheme,
                                                            std::string_view rest) {
  WebUrl url;
  url.scheme = std::move(scheme);
  while (!rest.empty() && url_slash(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !url_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  if (auto parsed = url_parse_authority(rest.substr(0, end), url); !parsed)
    return std::unexpected(parsed.error());
  url_parse_rest(rest.substr(end), url);
  return url;
}

}  // namespace

bool WebUrl::special() const { return url_special_with_host(scheme); }

std::uint16_t WebUrl::effective_port() const { return port ? *port : url_default_port(scheme); }

std::string WebUrl::url_host() const {
  return host_kind == HostKind::kIpv6 ? "[" + host + "]" : host;
}

std::string WebUrl::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string WebUrl::href() const {
  std::string out = scheme + "://" + url_host();
  if (port) out += fmt::format(":{}", *port);
  return out + target();
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view raw, const WebUrl* base) {
  // Leading and trailing controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view s = input;

  std::optional<std::string> scheme;
  if (!s.empty() && url_ascii_alpha(s.front())) {
    std::size_t i = 1;
    while (i < s.size() && (url_ascii_alpha(s[i]) || url_ascii_digit(s[i]) || s[i] == '+' ||
                            s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    // Without a colon, the name read so far was the start of a relative path and `s` is left
    // whole. "localhost:8080" does have one, so "localhost" is taken as the scheme.
    if (i < s.size() && s[i] == ':') {
      scheme = std::string();
      for (char c : s.substr(0, i)) *scheme += url_lower(c);
      s.remove_prefix(i + 1);
    }
  }

  const bool usable_base = base != nullptr && base->special();
  if (scheme) {
    if (!url_special_with_host(*scheme)) {
      // Not an error: the caller gets a URL without a host and has to test special() to tell.
      WebUrl other;
      other.scheme = std::move(*scheme);
      return other;
    }
    // "http:path" against an http base is relative to it.
    const bool relative =
        usable_base && base->scheme == *scheme && !s.starts_with('/') && !s.starts_with('\\');
    if (!relative) return url_parse_with_authority(std::move(*scheme), s);
  } else if (!usable_base) {
    return std::unexpected(std::string("relative URL without a base"));
  }

  // A reference resolved against the base.
  if (s.size() >= 2 && url_slash(s[0]) && url_slash(s[1])) {
    return url_parse_with_authority(base->scheme, s);
  }
  // The copy supplies scheme, host and port, and the branches below replace just what the
  // reference changes. An empty reference keeps the base's query too.
  WebUrl url = *base;
  if (s.empty()) return url;
  if (url_slash(s.front())) {
    url_parse_rest(s, url);
  } else if (s.front() == '?') {
    // `s` still starts with "?", so the length is the position of "#" less one: in "?a=1#x" the
    // "#" is at 4 and "a=1" has 3 characters. The base's path stays.
    url.query =
        url_encode_set(s.substr(1, s.find('#') == std::string_view::npos ? std::string_view::npos
                                                                         : s.find('#') - 1),
                       true);
  } else if (s.front() == '#') {
    // Same document: the fragment is never sent.
  } else {
    // Everything up to and including the last slash is kept: "c" against "/a/b" gives "/a/c". The
    // base path is encoded already and "%" is left alone, so parsing the joined text does not
    // encode it twice.
    const std::string dir = base->path.substr(0, base->path.rfind('/') + 1);
    const std::string joined = dir + std::string(s);
    url_parse_rest(joined, url);
  }
  return url;
}

}  // namespace zorv::http
