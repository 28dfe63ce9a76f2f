// Environment access. A variable counts as set only when it is present, valid UTF-8 and not empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::env {

// The value when set (present, valid UTF-8, not empty).
std::optional<std::string> nonempty(const char* name);
// The value when present and valid UTF-8, empty included.
std::optional<std::string> get_text(const char* name);
// A decimal 16-bit port (0..65535, digits only); the default otherwise.
std::uint16_t port_or_default(const char* name, std::uint16_t fallback);
// Parses a decimal 16-bit port: digits only, no sign or spaces.
std::optional<std::uint16_t> parse_port(std::string_view s);

}  // namespace zorv::env
