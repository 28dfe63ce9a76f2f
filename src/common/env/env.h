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

// The worker reads its settings through core/config; these two are the low-level pieces below it.
// Logs the warning for a variable's value that does not parse, once per variable and value (some
// are read on every use): "{name} {problem}, using {instead}", with the fields `variable` and
// `value`.
void warn_setting(std::string_view name, std::string_view value, std::string_view problem,
                  std::string_view instead);
// True the first time a variable's value is to be warned about; warn_setting's once-only rule for
// readers whose warning has a text of its own.
bool first_warning_about(std::string_view name, std::string_view value);
// Forgets which values were warned about (tests that set a variable anew).
void forget_setting_warnings();

}  // namespace zorv::env
