// The download resume sidecar (a file left beside a partial download) and the Retry-After value
// of a throttling source: a sidecar that is taken never claims more bytes than its parts hold, and
// a throttle delay never exceeds 5 s.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "staging/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t planned = 100;
  if (size >= 8) {
    std::memcpy(&planned, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = zorv::staging::parse_download_sidecar(text, planned)) {
    if (state->size != planned || state->parts.empty()) std::abort();
    for (const auto& p : state->parts) {
      if (p.end < p.start || p.done > p.end - p.start) std::abort();
    }
  }
  if (zorv::staging::throttle_delay(text) > std::chrono::seconds(5)) std::abort();
  return 0;
}
