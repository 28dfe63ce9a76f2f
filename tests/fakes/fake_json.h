// JSON text helpers of the static test fakes (fake engine, stand-in harness), which are compiled
// on their own without the project's libraries.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace fake {

// A JSON string's contents: quotes, backslashes and control bytes escaped; all else as it is.
inline std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace fake
