// Bytes a client sends to the HTTP server, served with a recording handler. Every request handed
// to the handler must be well-formed as the server promises: a method, a target and lower-case
// header names, and no transfer coding but a single `chunked`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http/server.h"
#include "common/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorv::http::ServerOptions options;
  options.header_limit = 8 * 1024;
  options.body_limit = 64 * 1024;
  auto served = zorv::http::serve_bytes({reinterpret_cast<const char*>(data), size}, options);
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
