// An error as a log line quotes it.
#pragma once

#include <string>
#include <string_view>

namespace zorv::text {

// Its first line, each URL's query string (a signed URL's signature, a token) replaced by
// "?\u2026", cut like a peer's text (cut_peer_text).
std::string error_line_for_log(std::string_view error);

}  // namespace zorv::text
