#include "common/env/env.h"

#include <cstdlib>

#include "common/text/text.h"

namespace zorv::env {

std::optional<std::string> get_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> nonempty(const char* name) {
  auto value = get_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_or_default(const char* name, std::uint16_t fallback) {
  auto value = nonempty(name);
  if (!value) return fallback;
  return parse_port(*value).value_or(fallback);
}

}  // namespace zorv::env
