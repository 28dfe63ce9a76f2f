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

}  // namespace zorv::env
