// Bytes a server sends back, read as an HTTP/1.1 response under the head-and-body cap. The first
// byte picks the cap and whether the request was HEAD; the rest is the wire, arriving in pieces
// the fuzzer chooses (fuzz_pieces.h). Whatever is accepted must fit the cap as counted, and the
// read buffer never grows past the head limit and its slack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/client.h"
#include "common/http/framing.h"
#include "fuzz_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 0x80) != 0;
  const std::size_t cap = std::size_t{64} << (data[0] & 0x0F);  // 64 B .. 2 MiB
  const auto pieces = zorv::fuzz::cut_into_pieces(data + 1, size - 1);
  auto parsed = zorv::http::parse_response_pieces(pieces, cap, head_request);
  // A head may take the whole cap; a body's framing never more than a read's worth and the slack.
  if (parsed.read_buffer_capacity >
      zorv::http::detail::read_buffer_limit(std::max(cap, zorv::http::detail::kBodyReadBytes))) {
    std::abort();
  }
  const auto& response = parsed.response;
  if (!response) {
    if (response.error().text.empty()) std::abort();
    return 0;
  }
  const std::size_t head =
      zorv::http::head_size(response->status, response->reason, response->headers);
  if (head + response->body.size() > cap) std::abort();
  if (head_request && !response->body.empty()) std::abort();
  return 0;
}
