/*
 * Trims, compares, validates, cuts and escapes text that may hold malformed UTF-8. Trimming,
 * validation and the UTF-16 counts step through the string with decode, which consumes one byte of
 * a malformed sequence so that each loop moves on; lossy_utf8 makes the same checks itself while
 * it copies runs. error_line_for_log hides query strings and then hands its line to cut_peer_text,
 * which repairs before it cuts. No state is kept between calls, and functions that return a
 * string_view return a part of their argument, which must outlive it.
 */
#include "common/text/text.h"

#include <cstdint>
#include <cstring>

#include "common/text/error_line.h"

namespace zorv::text {

namespace {

// Above every code point, so it cannot be mistaken for a character. It also exceeds 0xFFFF, which
// is why the UTF-16 counts test for it before they count a surrogate pair.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 character at the start of `s` (no overlong forms, no surrogates,
// nothing above U+10FFFF). Returns kInvalid and len 1 on a malformed sequence.
char32_t decode(std::string_view s, std::size_t& len) {
  // `s` must not be empty: the first byte is read unchecked. cont tests the length before it
  // reads, so a character cut off at the end counts as malformed.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  len = 1;
  unsigned char c = b(0);
  if (c < 0x80) return c;
  // 0xC0 and 0xC1 could start nothing but overlong forms of ASCII, and 0x80 to 0xBF are
  // continuation bytes; all of these fall through to kInvalid.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kInvalid;
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return kInvalid;
    char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // E2 80 A6 gives 0x2000 | 0 | 0x26, U+2026, and passes; E0 80 A6 gives 0x26, an overlong form,
    // and does not.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    len = 3;
    return cp;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalid;
    char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                  (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return kInvalid;
    len = 4;
    return cp;
  }
  return kInvalid;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Independent of the locale; bytes outside A to Z, those of UTF-8 sequences included, stay as they
// are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    std::size_t len;
    char32_t c = decode(s, len);
    // A malformed byte counts as text, so trimming stops at it.
    if (c == kInvalid || !is_white_space(c)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    // For 61 E3 80 80 start steps from 3 back to 1, where the lead byte of U+3000 stands; the
    // three bytes go and 61 is left.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len;
    char32_t c = decode(s.substr(start), len);
    // The character must reach exactly to the end. In 20 80 the space decodes, but a stray
    // continuation byte follows it, so nothing is trimmed.
    if (c == kInvalid || start + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    // ASCII, nearly all of what is checked (file names on every walk), needs no decoding: eight
    // bytes at a time.
    std::uint64_t word;
    if (s.size() >= sizeof word) {
      std::memcpy(&word, s.data(), sizeof word);
      // No byte of the word has its top bit set, so all eight are ASCII. The test is the same in
      // either byte order.
      if ((word & 0x8080808080808080ULL) == 0) {
        s.remove_prefix(sizeof word);
        continue;
      }
    }
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    std::size_t len;
    if (decode(s, len) == kInvalid) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so end moves back: 61 E2 80 A6 cut at 2 gives end 1, just the "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string cut_peer_text(std::string_view s, std::size_t max_bytes) {
  // A character is at most 4 bytes: looking that far past the limit tells a cut from a fit
  // without decoding the rest.
  const std::size_t look = max_bytes + 4;
  std::string shown = lossy_utf8(s.substr(0, look));
  // Both tests are needed: a replacement character takes three bytes for one malformed byte, so
  // text that fits can outgrow the limit once repaired.
  if (s.size() <= look && shown.size() <= max_bytes) return shown;
  // A character split by the look-ahead starts past max_bytes, so its replacement is dropped here.
  // The ellipsis comes on top of the limit, adding three bytes.
  shown.resize(truncate_utf8(shown, max_bytes).size());
  shown += "\u2026";
  return shown;
}

std::string error_line_for_log(std::string_view error) {
  const std::string_view line = error.substr(0, error.find_first_of("\r\n"));
  // A URL ends at white space or at what quotes it.
  constexpr std::string_view kUrlEnd = " \t\"'<>`";
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t scheme = line.find("://", at);
    if (scheme == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(kUrlEnd, scheme), line.size());
    const std::size_t query = line.find('?', scheme);
    // Also true when there is no "?" at all, as npos is larger than any end. A "?" beyond the end
    // belongs to later text.
    if (query >= end) {
      out.append(line, at, end - at);
    } else {
      // The fragment is kept: ?k=v#top becomes ?…#top. Without a "#" before the end, fragment
      // equals end and nothing is appended for it.
      const std::size_t fragment = std::min(line.find('#', query), end);
      out.append(line, at, query - at);
      out += "?\u2026";
      out.append(line, fragment, end - fragment);
    }
    at = end;
  }
  if (at < line.size()) out.append(line, at);
  return cut_peer_text(out);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid bytes are copied a run at a time: a log or a body of megabytes is mostly ASCII.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The length the lead byte announces; 0 for a stray continuation byte or a byte that cannot
    // lead.
    std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      // Overlong forms, surrogates and code points past U+10FFFF.
      std::uint32_t cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      // Indexed by len: the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
      // below 0x80, and is refused.
      constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      i += len;
    } else {
      // Flushes the valid run, then skips a single byte, so what follows is examined afresh: a
      // lone E2 80 yields two replacement characters.
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = ++i;
    }
  }
  out.append(s.substr(run));
  return out;
}

std::string cut_utf16(std::string_view s, std::size_t max_units) {
  return std::string(truncate_utf16(s, max_units));
}

std::string_view truncate_utf16(std::string_view s, std::size_t max_units) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < s.size()) {
    std::size_t len;
    char32_t c = decode(s.substr(pos), len);
    // A malformed byte stands for one replacement character.
    std::size_t n = (c != kInvalid && c > 0xFFFF) ? 2 : 1;
    // A surrogate pair is taken whole or not at all: with one unit left, U+1F600 needs two and the
    // cut falls before it.
    if (units + n > max_units) break;
    units += n;
    pos += len;
  }
  return s.substr(0, pos);
}

// Counts as truncate_utf16 does; the two must agree for a length checked here to hold there.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  while (!s.empty()) {
    std::size_t len;
    char32_t c = decode(s, len);
    units += (c != kInvalid && c > 0xFFFF) ? 2 : 1;
    s.remove_prefix(len);
  }
  return units;
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The test below keeps value at 65535 or less before each step, so this cannot overflow
    // however long the input is. Leading zeros are accepted, and so is port 0.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

void append_control(std::string& out, unsigned char c, bool json) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (json) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
  } else {
    out += "\\u{";
    if (c >= 0x10) out.push_back(kHex[c >> 4]);
  }
  out.push_back(kHex[c & 0xf]);
  if (!json) out.push_back('}');
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, EscapeStyle style) {
  // Printable ASCII that no style escapes goes out in runs: large payloads are mostly that.
  const auto plain = [&style](unsigned char c) {
    // DEL is left out of the runs so that style.del can decide about it below.
    return c >= 0x20 && c < 0x7f && ((c != '"' && c != '\\') || !style.quotes);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    // Without sanitize_utf8, bytes from 0x80 up also come here one at a time and are copied
    // unchanged by the default branch.
    if (c < 0x80 || !style.sanitize_utf8) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '"':
        case '\\':
          if (style.quotes) out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\b':
        case '\f':
          if (style.json) {
            out += c == '\b' ? "\\b" : "\\f";
          } else {
            append_control(out, c, false);
          }
          break;
        case '\0':
          if (style.json) {
            append_control(out, c, true);
          } else {
            out += "\\0";
          }
          break;
        default:
          if (c < 0x20 || (c == 0x7f && style.del)) {
            append_control(out, c, style.json);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Just a guess from the lead byte; is_valid_utf8 then judges the slice, so a lead such as 0xF8
    // is guessed as 4 and still refused.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (len == 1 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that does not start a valid sequence
      ++i;
      continue;
    }
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // C1 controls, among them the single-byte CSI some terminals obey.
      append_control(out, static_cast<unsigned char>(s[i + 1]), style.json);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace zorv::text
