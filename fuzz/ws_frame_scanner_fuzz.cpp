// The frame-limit scanner of the controller WebSocket: any byte stream, fed whole or in pieces,
// gives the same verdict; a failure names a length over a limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/ws_frame_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: piece size for the split feed, and a small limit so that limits are reached.
  const std::size_t piece = (data[0] & 0x3f) + 1;
  const std::uint64_t limit = std::uint64_t{1} << (data[0] >> 4);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  zorv::ws::FrameScanner whole(limit, 4 * limit);
  const bool whole_ok = whole.feed(stream);

  zorv::ws::FrameScanner split(limit, 4 * limit);
  bool split_ok = true;
  for (std::size_t i = 0; i < stream.size() && split_ok; i += piece) {
    split_ok = split.feed(stream.substr(i, piece));
  }
  if (whole_ok != split_ok) std::abort();
  if (!whole_ok) {
    if (whole.oversized_length() != split.oversized_length()) std::abort();
    if (whole.oversized_length() <= limit) std::abort();  // over one limit or the other
    if (whole.error_text().empty()) std::abort();
  }
  return 0;
}
