// Bytes a local service sends back to the relay's client, read as one answer whose body streams
// piece by piece. The first byte says whether the request was HEAD; the rest is the wire,
// arriving in pieces the fuzzer chooses (fuzz_pieces.h). A connection is kept only after a body of
// known end, a HEAD answer carries no body, and the read buffer never grows past the head limit
// and its slack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/framing.h"
#include "common/http/kept_client.h"
#include "fuzz_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const auto pieces = zorv::fuzz::cut_into_pieces(data + 1, size - 1);
  std::size_t wire = 0;
  for (const auto piece : pieces) wire += piece.size();
  auto read = zorv::http::read_kept_pieces(pieces, head_request);
  if (read.read_buffer_capacity >
      zorv::http::detail::read_buffer_limit(zorv::http::kKeptHeadLimit)) {
    std::abort();
  }
  const auto& reading = read.reading;
  if (!reading) {
    if (reading.error().empty()) std::abort();
    return 0;
  }
  if (head_request && !reading->response.body.empty()) std::abort();
  if (reading->response.body.size() > wire) std::abort();
  return 0;
}
