// Text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// The same, as a string of its own.
std::string cut_utf16(std::string_view s, std::size_t max_units);
// Bytes as text: each byte that does not start a valid UTF-8 sequence (overlong forms, surrogates
// and code points past U+10FFFF included) becomes U+FFFD; valid text is unchanged.
std::string lossy_utf8(std::string_view s);
// Text that came from a peer (a reply body, a reason, a header), as an error or a log line may
// quote it: read as lossy_utf8, and when longer than `max_bytes` cut there on a character boundary
// with "\u2026" appended, so that a peer cannot make one line as large as what it sent.
inline constexpr std::size_t kPeerTextMaxBytes = 512;
std::string cut_peer_text(std::string_view s, std::size_t max_bytes = kPeerTextMaxBytes);
// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view s);

bool starts_with_ignore_case(std::string_view s, std::string_view prefix);

// A decimal 16-bit port (0..65535): digits only, no sign or spaces.
std::optional<std::uint16_t> parse_port(std::string_view s);

// How append_escaped shows characters that the output cannot carry as they are. `\n`, `\r` and
// `\t` are always escaped, other controls below U+0020 too.
struct EscapeStyle {
  bool json = false;           // `\b`, `\f`, `\u001b` (JSON) instead of `\0`, `\u{1b}` (debug form)
  bool quotes = false;         // `"` and `\` escaped
  bool del = false;            // U+007F escaped
  bool sanitize_utf8 = false;  // invalid bytes as U+FFFD, C1 controls (U+0080..U+009F) escaped
};
// A JSON string as the JSON writers put it: other UTF-8 and U+007F kept as they are.
inline constexpr EscapeStyle kJsonString{.json = true, .quotes = true};
// A JSON string that must be safe on a terminal (log lines).
inline constexpr EscapeStyle kSafeJsonString{
    .json = true, .quotes = true, .del = true, .sanitize_utf8 = true};
// A quoted value in the debug form of error texts ("\u{7f}").
inline constexpr EscapeStyle kDebugString{.quotes = true, .del = true};
// Free text on a terminal; `quotes` for text that sits between quotes.
inline constexpr EscapeStyle kSafeText{.del = true, .sanitize_utf8 = true};
inline constexpr EscapeStyle kSafeQuotedText{.quotes = true, .del = true, .sanitize_utf8 = true};

// Appends `s` escaped as `style` says, without surrounding quotes.
void append_escaped(std::string& out, std::string_view s, EscapeStyle style);

}  // namespace zorv::text
