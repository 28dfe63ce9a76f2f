#include "gateway/router.h"

#include <algorithm>
#include <array>

#include "common/text/text.h"

namespace zorv::gateway {
namespace {

// Printable ASCII, space and tab: what a header value may hold to be read as text.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};

}  // namespace

std::vector<std::string> connection_header_tokens(const std::vector<http::Header>& headers) {
  std::vector<std::string> tokens;
  for (const auto& header : headers) {
    if (!text::iequals(header.name, "connection") || !is_visible_ascii(header.value)) continue;
    std::string_view rest = header.value;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = trim_ascii(rest.substr(0, comma));
      if (!piece.empty()) tokens.push_back(text::to_lower_ascii(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

bool is_hop_by_hop_header(std::string_view name,
                          const std::vector<std::string>& connection_tokens) {
  return std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end() ||
         std::find(connection_tokens.begin(), connection_tokens.end(), name) !=
             connection_tokens.end();
}

}  // namespace zorv::gateway
