// Docker daemon answers at the HTTP layer: the response decoder with small caps, fed whole and in
// two pieces at a point taken from the input. Both ways must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker/http.h"

namespace {

constexpr zorv::docker::Limits kLimits{.header_bytes = 512, .body_bytes = 4096};

zorv::docker::Result<zorv::docker::Response> split_feed(std::string_view bytes, std::size_t at) {
  zorv::docker::ResponseDecoder decoder(kLimits, "GET /fuzz on /fuzz.sock");
  if (auto r = decoder.feed(bytes.substr(0, at)); !r) return std::unexpected(r.error());
  if (auto r = decoder.feed(bytes.substr(at)); !r) return std::unexpected(r.error());
  if (auto r = decoder.finish(); !r) return std::unexpected(r.error());
  return decoder.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t at = data[0] % size;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = zorv::docker::decode_response(bytes, kLimits, "GET /fuzz on /fuzz.sock");
  auto pieces = split_feed(bytes, std::min(at, bytes.size()));
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (whole) {
    if (whole->status != pieces->status || whole->body != pieces->body) std::abort();
    if (whole->body.size() > kLimits.body_bytes) std::abort();
  }
  return 0;
}
