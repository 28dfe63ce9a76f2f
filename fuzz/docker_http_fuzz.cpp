// Docker daemon answers as the client reads them: the HTTP/1.1 response reader under a small cap,
// then the body through the decoders of the daemon's error and list answers. The first byte is
// passed over (seeds keep their layout); the rest is the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/client.h"
#include "docker/types.h"

namespace {
constexpr std::size_t kCap = 4608;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto response = zorv::http::parse_response(wire, kCap);
  if (!response) return 0;
  if (response->body.size() > kCap) std::abort();
  (void)zorv::docker::decode_error_message(response->body);
  (void)zorv::docker::decode_container_list(response->body);
  (void)zorv::docker::decode_image_list(response->body);
  return 0;
}
