// Bytes a client sends to the HTTP server, arriving in pieces the fuzzer chooses (fuzz_pieces.h),
// served with a recording handler. Every request handed to the handler must be well-formed as the
// server promises: a method, a target and lower-case header names, and no transfer coding but a
// single `chunked`; the connection's read buffer never grows past the head limit and its slack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/framing.h"
#include "common/http/server.h"
#include "common/text/text.h"
#include "fuzz_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorv::http::ServerOptions options;
  options.header_limit = 8 * 1024;
  options.body_limit = 64 * 1024;
  const auto pieces = zorv::fuzz::cut_into_pieces(data, size);
  auto served = zorv::http::serve_pieces(pieces, options);
  if (served.read_buffer_capacity > zorv::http::detail::read_buffer_limit(options.header_limit)) {
    std::abort();
  }
  for (const auto& request : served.requests) {
    if (request.method.empty() || request.target.empty()) std::abort();
    if (request.body.size() > options.body_limit) std::abort();
    int codings = 0;
    for (const auto& header : request.headers) {
      for (char c : header.name) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
      if (header.name == "transfer-encoding") {
        if (++codings > 1 || !zorv::text::iequals(zorv::text::trim(header.value), "chunked")) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
