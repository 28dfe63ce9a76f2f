// Bytes a server sends back, read as an HTTP/1.1 response under the head-and-body cap. The first
// byte picks the cap and whether the request was HEAD; the rest is the wire. Whatever is accepted
// must fit the cap as counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 0x80) != 0;
  const std::size_t cap = std::size_t{64} << (data[0] & 0x0F);  // 64 B .. 2 MiB
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  auto response = zorv::http::parse_response(wire, cap, head_request);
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
