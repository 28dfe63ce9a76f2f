// Bytes a local service sends back to the relay's client, read as one answer whose body streams
// piece by piece. The first byte says whether the request was HEAD; the rest is the wire. A
// connection is kept only after a body of known end, and a HEAD answer carries no body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/kept_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reading = zorv::http::read_kept_answer(wire, head_request);
  if (!reading) {
    if (reading.error().empty()) std::abort();
    return 0;
  }
  if (head_request && !reading->response.body.empty()) std::abort();
  if (reading->response.body.size() > wire.size()) std::abort();
  return 0;
}
