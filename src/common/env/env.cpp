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

}  // namespace zorv::env
