// Unsigned decimal numbers as settings write them.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv::text {

// Digits only, with an optional leading "+"; nothing else, no sign, no space. from_chars alone
// would take a leading "-".
inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return parsed;
}

}  // namespace zorv::text
