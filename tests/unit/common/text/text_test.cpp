/*
 * Feeds tables of short strings to the text helpers and compares the exact bytes that come back.
 * The helpers trim, check, repair, cut and escape UTF-8, compare ASCII without regard to case,
 * parse port numbers and reduce an error to one line fit for a log. Malformed UTF-8 runs through
 * many of the tables, since the helpers must neither misread it nor cut a valid character in half.
 * The tests share no state and can run in any order.
 */
#include "common/text/text.h"

#include <gtest/gtest.h>

#include "common/text/error_line.h"

namespace zorv::text {
namespace {

// Each end is also trimmed on its own. White space here can take several bytes, two for U+00A0 and
// three for U+3000, so trimming must recognise whole encoded characters at the end as well as at
// the start.
TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view start;
    std::string_view end;
    std::string_view both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\u00a0x\u00a0", "x\u00a0", "\u00a0x", "x"},
      {"\u3000\u2000\u200ax\u2028\u2029\u202f\u205f", "x\u2028\u2029\u202f\u205f",
       "\u3000\u2000\u200ax", "x"},
      {"\u1680\u0085x\u0085", "x\u0085", "\u1680\u0085x", "x"},
      // Not White_Space: zero width space, BOM, word joiner.
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      // Interior white space stays.
      {"a\u3000b", "a\u3000b", "a\u3000b", "a\u3000b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
    EXPECT_EQ(trim(c.in), c.both);
  }
}

TEST(TextTrim, NeverTrimsInvalidBytes) {
  // A lone continuation byte, a truncated U+00A0 or U+3000 and an overlong space are not white
  // space.
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // 0xc2 alone begins U+00A0 (c2 a0), and e3 80 begins U+3000 (e3 80 80). In the third case only
  // the two real spaces go and the stray byte stays.
  const Case cases[] = {
      {"\xa0", "\xa0"},         {"\xc2", "\xc2"},         {" \xc2 ", "\xc2"},
      {"\xc0\xa0", "\xc0\xa0"}, {"\xe3\x80", "\xe3\x80"}, {"\x80\xa0", "\x80\xa0"},
  };
  for (const auto& c : cases) {
    // PrintToString() escapes the bytes, so that a failing case with invalid UTF-8 can still be
    // read.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim(c.in), c.out);
  }
  // The bad byte stops the trimming from either side, while the valid white space around it still
  // goes.
  EXPECT_EQ(trim(" \xff\u00a0"), "\xff");
  EXPECT_EQ(trim("\u00a0\xff "), "\xff");
  // A continuation byte after a complete U+00A0 must not make the end look like a space.
  EXPECT_EQ(trim_end("x\xc2\xa0\xa0"), "x\xc2\xa0\xa0");
}

TEST(TextUtf8, Validity) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  // The later cases move the first non-ASCII byte around an eight-byte boundary: at offset 8 in
  // "12345678é", and at offset 7 in "1234567é", where the character straddles it. The x bytes
  // after a truncated character must not be taken for its missing continuation byte.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\u00e9\u4e2d\U0001f600", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xe4\xb8", false},          // truncated
      {"\x80", false},
      {"\xff", false},
      // Long ASCII runs are skipped in words: what follows one, at any offset, is still checked.
      {"models--org--name-Q4_K_M-00001-of-00002.gguf", true},
      {"12345678\u00e9", true},
      {"1234567\u00e9x", true},
      {"12345678\xe4\xb8", false},
      {"1234567\xe4\xb8xxxxxxxx", false},
      {"123456789abcdef\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

TEST(TextUtf8, LossyReadingReplacesEachBadByteAndKeepsTheRest) {
  // U+FFFD in UTF-8. The view covers a whole literal, so r.data() ends in a NUL and can be
  // appended as a C string below.
  const std::string_view r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  // One replacement per bad byte, not per broken character: the two bytes of a truncated U+4E2D
  // give two marks, six bytes in all. The literal "a\xff" "b" is split because b is a hex digit
  // and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\u00e9\u4e2d\U0001f600", "\u00e9\u4e2d\U0001f600"},
      {"a\xff" "b", "a" + std::string(r) + "b"},
      {"\xff", std::string(r)},
      {"ab\x80", "ab" + std::string(r)},
      {"\xe4\xb8", std::string(r) + std::string(r)},           // truncated: each byte
      {"\xc0\xaf!", std::string(r) + std::string(r) + "!"},    // overlong
      {"\xed\xa0\x80", std::string(r) + r.data() + r.data()},  // surrogate
      {"x\xf4\x90\x80\x80y", "x" + std::string(r) + r.data() + r.data() + r.data() + "y"},
      {"\u00e9\xff\u00e9", "\u00e9" + std::string(r) + "\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

TEST(TextTruncate, Utf8EndsOnCharacterBoundary) {
  const std::string s = "a\u00e9\u4e2d\U0001f600";  // 1 + 2 + 3 + 4 bytes
  struct Case {
    std::size_t max;
    std::string_view out;
  };
  // The characters end at bytes 1, 3, 6 and 10. A limit of 5 falls inside the third one, so the
  // result goes back to byte 3.
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\u00e9"},
      {5, "a\u00e9"},
      {6, "a\u00e9\u4e2d"},
      {9, "a\u00e9\u4e2d"},
      {10, s},
      {100, s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncate_utf8(s, c.max), c.out);
  }
}

TEST(TextTruncate, PeerTextIsCutOnACharacterBoundaryAndMarked) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The limit applies to the repaired text and leaves out the ellipsis: "abcde" at 4 gives 4 + 3
  // bytes. "a\xff" becomes 1 + 3 = 4 bytes and fits whole, while "ab\xff" would need 5 and is cut
  // before the replacement mark.
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + ellipsis},
      {"ab\u4e2d", 4, "ab" + ellipsis},  // never half a character
      {"a\xff", 4, "a\ufffd"},           // invalid bytes shown, then counted
      {"ab\xff", 4, "ab" + ellipsis},    // U+FFFD would pass the limit
      {std::string(1 << 20, '{'), 512, std::string(512, '{') + ellipsis},
  };
  for (const auto& c : cases) {
    // Only the first 16 bytes, as one input is a megabyte long.
    SCOPED_TRACE(c.in.substr(0, 16));
    EXPECT_EQ(cut_peer_text(c.in, c.max), c.out);
  }
  // Without a second argument the limit is 512, so 600 bytes come back as 512 plus the mark.
  EXPECT_EQ(cut_peer_text(std::string(600, 'x')).size(), 512 + ellipsis.size());
}

TEST(TextTruncate, Utf16CountsSurrogatePairsAsTwo) {
  const std::string s = "a\u00e9\U0001f600\u4e2d";  // UTF-16 units: 1 + 1 + 2 + 1
  // Units, not characters or bytes: four characters in ten bytes make five units, because the
  // emoji lies above U+FFFF and needs a surrogate pair.
  EXPECT_EQ(utf16_length(s), 5u);
  struct Case {
    std::size_t max;
    std::string_view out;
  };
  // Limits count UTF-16 units while the result is still UTF-8. At 3 one unit is left after é, too
  // little for the pair, so the result is the same as at 2.
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a\u00e9"},
      {3, "a\u00e9"},  // the pair does not fit half
      {4, "a\u00e9\U0001f600"},
      {5, s},
      {50, s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncate_utf16(s, c.max), c.out);
  }
  EXPECT_EQ(utf16_length("\U0001f600\U0001f600"), 4u);
  EXPECT_EQ(utf16_length(""), 0u);
}

TEST(TextAscii, CaseInsensitiveHelpers) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("abc", "abd"));
  // A matching prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(iequals("abc", "ab"));
  // Only ASCII folds.
  EXPECT_FALSE(iequals("\u00c9", "\u00e9"));
  EXPECT_EQ(to_lower_ascii("MiXeD-\u00c9"), "mixed-\u00c9");
  EXPECT_TRUE(starts_with_ignore_case("Bearer abc", "bearer "));
  // Text shorter than the prefix is simply no match, whereas an empty prefix matches.
  EXPECT_FALSE(starts_with_ignore_case("Bear", "bearer"));
  EXPECT_TRUE(starts_with_ignore_case("x", ""));
}

// One input through every style: the forms the JSON writer, the reader's error texts and the log
// lines have always printed.
TEST(TextEscape, EachStyleKeepsItsForm) {
  // Begins with a backslash and the letter n, then a real newline, so that the two can be told
  // apart in the output. It ends with an invalid byte and a truncated character.
  static constexpr char kIn[] = "q\"b\\n\n\t\r\b\f\0\x1b\x7f\xc2\x85\xc3\xa9\xff\xe2\x82";
  // The length is given because the text contains a NUL; the - 1 drops only the literal's own
  // terminator.
  const std::string in(kIn, sizeof kIn - 1);
  struct Case {
    const char* name;
    EscapeStyle style;
    std::string out;
  };
  // The three safe styles turn the last three bytes into one U+FFFD each and escape U+0085; the
  // other two pass both through raw. é stays as it is in all five, and the plain safe text leaves
  // quotes and backslashes alone.
  const Case cases[] = {
      {"json", kJsonString,
       "q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0000\\u001b\x7f\xc2\x85\xc3\xa9\xff\xe2\x82"},
      {"safe json", kSafeJsonString,
       "q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0000\\u001b\\u007f\\u0085\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd"},
      {"debug", kDebugString,
       "q\\\"b\\\\n\\n\\t\\r\\u{8}\\u{c}\\0\\u{1b}\\u{7f}\xc2\x85\xc3\xa9\xff\xe2\x82"},
      {"safe text", kSafeText,
       "q\"b\\n\\n\\t\\r\\u{8}\\u{c}\\0\\u{1b}\\u{7f}\\u{85}\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd"},
      {"safe quoted text", kSafeQuotedText,
       "q\\\"b\\\\n\\n\\t\\r\\u{8}\\u{c}\\0\\u{1b}\\u{7f}\\u{85}\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that the escaped text is appended and what was there
    // is kept.
    std::string out = "<";
    append_escaped(out, in, c.style);
    EXPECT_EQ(out, "<" + c.out);
  }
}

TEST(TextPort, ParsesDecimalSixteenBitNumbersOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> out;
  };
  // Leading zeros are accepted as long as the value fits. The twenty nines exceed even 64 bits, so
  // a parser that let its sum wrap could take them for a valid port.
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"8080", 8080},
      {"65535", 65535},
      {"065535", 65535},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parse_port(c.in), c.out);
  }
}

// What a log line may show of an error: its first line, no URL's query string.
TEST(TextErrorLine, FirstLineWithUrlQueriesHidden) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {"disk full", "disk full"},
      {"", ""},
      {"first\nsecond", "first"},
      {"first\r\nsecond", "first"},
      {"GET https://hub.example/a/b?X-Amz-Signature=abc&token=t failed: 403",
       "GET https://hub.example/a/b?\u2026 failed: 403"},
      {"fetch \"https://h/x?sig=1#part\": reset", "fetch \"https://h/x?\u2026#part\": reset"},
      {"http://a/?q=1 then http://b/?r=2", "http://a/?\u2026 then http://b/?\u2026"},
      {"no url? here", "no url? here"},
      {"https://h/path then a question?", "https://h/path then a question?"},
      {"ends with https://h/x?secret", "ends with https://h/x?\u2026"},
      {"https://h/x?a\nhttps://h/y?secret-on-the-second-line", "https://h/x?\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(error_line_for_log(c.in), c.out);
  }
  // A peer's long text is cut.
  EXPECT_LE(error_line_for_log(std::string(4000, 'x')).size(), kPeerTextMaxBytes + 3);
}

}  // namespace
}  // namespace zorv::text
