// Text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::text {

// Trims Unicode White_Space (ASCII and the multi-byte spaces such as U+00A0, U+2000..U+200A,
// U+3000) at both ends of UTF-8 text. Invalid bytes are never trimmed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII-only case folding and comparison.
bool iequals(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);
// Longest prefix whose UTF-16 length is at most `max_units` code units (characters outside the BMP
// count two), ending on a character boundary.
std::string_view truncate_utf16(std::string_view s, std::size_t max_units);
// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view s);

bool starts_with_ignore_case(std::string_view s, std::string_view prefix);

}  // namespace zorv::text
