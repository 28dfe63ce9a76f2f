// A request as the data gateway's router sees it: the first line is the request target, every
// further line a "name: value" header. Exercises the target's path, the connection-header tokens,
// the hop-by-hop rule and the bearer-token reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/errors.h"
#include "gateway/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first_end = input.find('\n');
  const std::string_view target = input.substr(0, first_end);
  const std::string path = zorv::gateway::request_path(target);
  if (path.empty()) std::abort();

  std::vector<zorv::http::Header> headers;
  std::string_view rest = first_end == std::string_view::npos ? "" : input.substr(first_end + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  const auto tokens = zorv::gateway::connection_header_tokens(headers);
  for (const auto& token : tokens) {
    if (token.empty() || !zorv::gateway::is_hop_by_hop_header(token, tokens)) std::abort();
    for (char c : token) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  for (const auto& header : headers) (void)zorv::gateway::is_hop_by_hop_header(header.name, tokens);
  if (auto token = zorv::gateway::bearer_token_from_headers(headers); token && token->empty()) {
    std::abort();
  }
  return 0;
}
