/*
 * Reads JSON text into Boost.JSON values and writes them back, with error messages and number
 * layout in the style of serde_json. Boost's basic_parser drives Handler, which builds nested
 * containers on its own stack of Frames and passes finished values to finish. parse gives the
 * parser the whole text at once; parse_document feeds single bytes, so that Handler can store in
 * Document::Impl where keys and values end. Those positions are keyed by address, so they hold
 * only for values reached through the Document's own root. The writers share one recursive
 * function for compact and indented output.
 */
#include "common/json/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/text/text.h"

namespace zorv::json {

namespace bj = boost::json;

// The maps are keyed by address, so `root` must not be changed once they are filled;
// Document::root() hands it out as const.
struct Document::Impl {
  std::string text;
  bj::value root;
  std::unordered_map<const bj::value*, std::size_t> value_ends;
  std::unordered_map<const bj::key_value_pair*, std::size_t> key_ends;
  // Keyed by the object's first member: an object with a repeated key is never empty.
  std::unordered_map<const bj::key_value_pair*, std::vector<DuplicateKey>> duplicates;

  // Drops the entries of a value that is about to be replaced, so a later allocation at the same
  // address cannot inherit its position.
  void forget(const bj::value& v) {
    value_ends.erase(&v);
    if (const auto* o = v.if_object()) {
      if (!o->empty()) duplicates.erase(o->begin());
      for (const auto& kv : *o) {
        key_ends.erase(&kv);
        forget(kv.value());
      }
    } else if (const auto* a = v.if_array()) {
      for (const auto& e : *a) forget(e);
    }
  }
};

namespace {

// Also bounds the recursion of forget and write_value on parsed values, which go one call deeper
// per level.
constexpr std::size_t kMaxDepth = 128;

// A container still being read. Its members may move in memory while it grows, so their ends wait
// in `ends` by index and are tied to addresses only when the container closes.
struct Frame {
  bool is_object = false;
  bj::object object;
  bj::array array;
  // (key end, value end) per member, in member order; filled only when positions are kept.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  std::vector<DuplicateKey> duplicates;
  std::string key;
  std::size_t key_end = 0;
};

// basic_parser calls the on_ methods in the order of the text; returning false with the error code
// set stops it. Strings, keys and numbers may arrive in parts, so each is collected until its
// closing call.
class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Handler(ParseOptions opts, Document::Impl* positions) : opts_(opts), pos_(positions) {}

  // Offset of the byte being fed (byte-at-a-time mode only).
  std::size_t cur = 0;
  bj::value root;
  std::size_t root_end = 0;
  std::string duplicate;  // set when a repeated key was refused
  bool repeated = false;  // an object named a key twice (allowed duplicates)
  bool awaiting_colon = false;

  bool in_object() const { return !stack_.empty() && stack_.back().is_object; }
  bool in_array() const { return !stack_.empty() && !stack_.back().is_object; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    awaiting_colon = false;
    stack_.emplace_back().is_object = true;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    bj::value v(std::move(f.object));
    if (pos_) {
      // From here on the members keep their addresses: moving the object into its parent hands
      // over its storage, so entries recorded now stay good.
      auto& o = v.get_object();
      std::size_t i = 0;
      for (auto& kv : o) {
        pos_->key_ends[&kv] = f.ends[i].first;
        pos_->value_ends[&kv.value()] = f.ends[i].second;
        ++i;
      }
      if (!f.duplicates.empty()) pos_->duplicates[o.begin()] = std::move(f.duplicates);
    }
    return finish(std::move(v), cur + 1);
  }
  bool on_array_begin(bj::error_code&) {
    awaiting_colon = false;
    stack_.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    bj::value v(std::move(f.array));
    if (pos_) {
      auto& a = v.get_array();
      for (std::size_t i = 0; i < a.size(); ++i) pos_->value_ends[&a[i]] = f.ends[i].second;
    }
    return finish(std::move(v), cur + 1);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.back().key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    Frame& f = stack_.back();
    f.key.append(s.data(), s.size());
    f.key_end = cur + 1;
    awaiting_colon = true;
    if (opts_.reject_duplicates && f.object.contains(f.key)) {
      duplicate = f.key;
      // Raised before the value is read, so that the error is placed at the key. test_failure
      // serves as a marker that failure() recognises.
      ec = bj::error::test_failure;
      return false;
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    auto v = bj::value(bj::string_view(str_.data(), str_.size()));
    str_.clear();
    return finish(std::move(v), cur + 1);
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    num_.clear();
    // A number ends only when the byte after it is seen, so `cur` is already one past the last
    // digit: for "12," the comma at offset 2 is being fed and the end is 2. Strings, literals and
    // containers end on the current byte and need `cur + 1`.
    return finish(bj::value(i), cur);
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    num_.clear();
    return finish(bj::value(u), cur);
  }
  bool on_double(double d, bj::string_view s, bj::error_code& error) {
    // Re-read the text for a correctly rounded value; keep the parser's on range errors.
    num_.append(s.data(), s.size());
    double exact = 0;
    auto [p, ec] = std::from_chars(num_.data(), num_.data() + num_.size(), exact);
    if (ec == std::errc() && p == num_.data() + num_.size()) d = exact;
    num_.clear();
    // A number beyond the double range would read as infinity and be written back as null:
    // refused, as too large an exponent is. (Out of range and large is an overflow; out of
    // range and small an underflow, which reads as zero.)
    const bool overflow = ec == std::errc::result_out_of_range && std::fabs(d) > 1.0;
    if (overflow || !std::isfinite(d)) {
      error = bj::error::exponent_overflow;
      return false;
    }
    return finish(bj::value(d), cur);
  }
  bool on_bool(bool b, bj::error_code&) { return finish(bj::value(b), cur + 1); }
  bool on_null(bj::error_code&) { return finish(bj::value(nullptr), cur + 1); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // Puts a finished value where it belongs: in the root, at the end of the open array, or under
  // the key last read in the open object.
  bool finish(bj::value v, std::size_t end) {
    awaiting_colon = false;
    if (stack_.empty()) {
      root = std::move(v);
      root_end = end;
      return true;
    }
    Frame& f = stack_.back();
    if (!f.is_object) {
      f.array.push_back(std::move(v));
      if (pos_) f.ends.emplace_back(0, end);
      return true;
    }
    auto it = f.object.find(f.key);
    if (it == f.object.end()) {
      f.object.emplace(f.key, std::move(v));
      if (pos_) f.ends.emplace_back(f.key_end, end);
    } else {
      // Allowed duplicate: the last value wins at the first position.
      repeated = true;
      // For {"a":1,"b":2,"a":3} the object becomes a: 3, b: 2. `ends[0]` goes from (4, 6) to (4,
      // 18), and the repeated key is noted in `duplicates` with its own end, 16.
      std::size_t index = static_cast<std::size_t>(it - f.object.begin());
      if (pos_) {
        // Has to come before the assignment below destroys the old value, whose members are walked
        // to find the entries.
        pos_->forget(it->value());
        f.ends[index].second = end;
        f.duplicates.push_back({f.key, f.key_end});
      }
      it->value() = std::move(v);
    }
    // on_key appends, so the key must be empty before the next one starts.
    f.key.clear();
    return true;
  }

  ParseOptions opts_;
  Document::Impl* pos_;
  std::vector<Frame> stack_;
  std::string str_;
  std::string num_;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// serde_json-like description of a failure at `offset`; `at_char` tells whether the offset names
// the offending character (else it is the end of input).
std::string describe(const bj::error_code& ec, const Handler& h, std::string_view text,
                     std::size_t offset, bool& at_char) {
  at_char = true;
  if (ec == bj::error::incomplete) {
    at_char = false;
    if (h.in_object()) return "EOF while parsing an object";
    if (h.in_array()) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape)
    return "lone leading surrogate in hex escape";
  if (ec == bj::error::expected_hex_digit) return "invalid escape";
  if (ec != bj::error::syntax) return ec.message();

  // error::syntax names no cause, so it is read off the text around the offset. `before` is the
  // byte directly in front, while `prev` skips whitespace: in "[1, ]" the offset is 4, `before` is
  // a space and `prev` is the comma, which gives "trailing comma".
  char c = offset < text.size() ? text[offset] : '\0';
  if (offset >= text.size()) at_char = false;
  char before = offset > 0 && offset <= text.size() ? text[offset - 1] : '\0';
  std::size_t back = offset;
  while (back > 0 && is_ws(text[back - 1])) --back;
  char prev = back > 0 ? text[back - 1] : '\0';
  // The parser never stops at whitespace between tokens: this is inside a string.
  if (static_cast<unsigned char>(c) < 0x20 && c != '\0')
    return "control character (\\u0000-\\u001F) found while parsing a string";
  if (before == '\\' || c == '\\') return "invalid escape";
  if (static_cast<unsigned char>(c) >= 0x80) return "invalid unicode code point";
  // A letter directly in front is taken for a literal that broke off, as in "nux".
  if (std::isalpha(static_cast<unsigned char>(before))) return "expected ident";
  if (std::isdigit(static_cast<unsigned char>(before)) || before == '.' || before == '-' ||
      before == '+')
    return "invalid number";
  if (h.in_object()) {
    // Tested before awaiting_colon, which stays set until a value completes or a container opens
    // and so is still true just after the colon.
    if (prev == ':') return "expected value";
    // A closing quote can end a key or a string value, and the flag tells them apart: {"a" 1}
    // lacks a colon, {"a":"b" 1} a comma.
    if (h.awaiting_colon) return "expected `:`";
    if (prev == '{') return c == '}' ? "expected value" : "key must be a string";
    if (prev == ',') return c == '}' ? "trailing comma" : "key must be a string";
    return "expected `,` or `}`";
  }
  if (h.in_array()) {
    if (prev == ',' && c == ']') return "trailing comma";
    if (prev == '[' || prev == ',') return "expected value";
    return "expected `,` or `]`";
  }
  return back > 0 ? "trailing characters" : "expected value";
}

// line_column takes the offset just past a character, hence the one added when `offset` is the
// character itself. At the end of input the last character is named instead: "[1," gives column 3.
Error make_error(std::string_view text, std::size_t offset, bool at_char, std::string message) {
  auto [line, column] = line_column(text, at_char ? offset + 1 : offset);
  Error e;
  e.message = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  e.line = line;
  e.column = column;
  return e;
}

Error failure(const bj::error_code& ec, const Handler& h, std::string_view text,
              std::size_t offset) {
  // The code is tested as well because a repeated empty key leaves `duplicate` empty.
  if (!h.duplicate.empty() || ec == bj::error::test_failure) {
    // Placed just past the repeated key's closing quote.
    return make_error(text, offset, true, "duplicate field `" + h.duplicate + "`");
  }
  bool at_char = true;
  std::string msg = describe(ec, h, text, offset, at_char);
  return make_error(text, offset, at_char, std::move(msg));
}

bj::parse_options parser_options() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

std::size_t first_non_ws(std::string_view text, std::size_t from) {
  while (from < text.size() && is_ws(text[from])) ++from;
  return from;
}

}  // namespace

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t end_offset) {
  // One past the end is allowed, for an error placed at the end of the text. Zero means there is
  // no character to name and gives column 0.
  end_offset = std::min(end_offset, text.size() + 1);
  if (end_offset == 0) return {1, 0};
  // The character meant is the one before `end_offset`.
  std::size_t last = end_offset - 1;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, last - line_start + 1};
}

std::expected<bj::value, Error> parse(std::string_view text, ParseOptions opts) {
  bool repeated = false;
  return parse_noting_repeats(text, opts, repeated);
}

std::expected<bj::value, Error> parse_noting_repeats(std::string_view text, ParseOptions opts,
                                                     bool& repeated) {
  bj::basic_parser<Handler> p(parser_options(), opts, nullptr);
  bj::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(failure(ec, p.handler(), text, n));
  // The parser does not report text after the first value as an error, so the remainder is checked
  // here.
  std::size_t rest = first_non_ws(text, n);
  if (rest < text.size())
    return std::unexpected(make_error(text, rest, true, "trailing characters"));
  // Set only on success; after an error the caller's flag keeps its value.
  repeated = p.handler().repeated;
  return std::move(p.handler().root);
}

std::expected<Document, Error> parse_document(std::string_view text, ParseOptions opts) {
  Document doc;
  // Kept for error_at, which may need the text after the caller's view is gone.
  doc.impl_->text = std::string(text);
  // Fed a byte at a time so that each event knows the offset it ends at.
  bj::basic_parser<Handler> p(parser_options(), opts, doc.impl_.get());
  Handler& h = p.handler();
  bj::error_code ec;
  for (h.cur = 0; h.cur < text.size(); ++h.cur) {
    p.write_some(true, text.data() + h.cur, 1, ec);
    if (ec) return std::unexpected(failure(ec, h, text, h.cur));
    if (p.done()) {
      std::size_t rest = first_non_ws(text, h.cur + 1);
      if (rest < text.size())
        return std::unexpected(make_error(text, rest, true, "trailing characters"));
      break;
    }
  }
  if (!p.done()) {
    h.cur = text.size();
    // The empty last call ends a number still open or reports incomplete input. `cur` is then the
    // length of the text, so the root in "12" ends at 2.
    p.write_some(false, nullptr, 0, ec);
    if (ec) return std::unexpected(failure(ec, h, text, text.size()));
  }
  // The root gets its final address here, so its end is recorded only after the move. Nested
  // values keep the addresses they had.
  doc.impl_->root = std::move(h.root);
  doc.impl_->value_ends[&doc.impl_->root] = h.root_end;
  return doc;
}

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const bj::value& Document::root() const { return impl_->root; }

// Looks the value up by address: a copy of it, or a value that came from parse, is not found and
// gives none.
std::optional<std::size_t> Document::end_of(const bj::value& v) const {
  auto it = impl_->value_ends.find(&v);
  if (it == impl_->value_ends.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> Document::key_end_of(const bj::key_value_pair& kv) const {
  auto it = impl_->key_ends.find(&kv);
  if (it == impl_->key_ends.end()) return std::nullopt;
  return it->second;
}

// The span points into the Document's own map and must not outlive it.
std::span<const DuplicateKey> Document::duplicates_of(const bj::object& o) const {
  if (o.empty()) return {};
  auto it = impl_->duplicates.find(o.begin());
  if (it == impl_->duplicates.end()) return {};
  return it->second;
}

Error Document::error_at(std::size_t end_offset, std::string message) const {
  auto [line, column] = line_column(impl_->text, end_offset);
  Error e;
  e.message = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  e.line = line;
  e.column = column;
  return e;
}

// ---- writers ----

std::string format_float(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out as serde_json (ryu) does.
  char buf[64];
  // `d` must be finite, since infinity would give no exponent to split off; write_value tests for
  // that before it calls.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view es = sci.substr(e_pos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  int k = kk - length;
  // 1500 arrives as "1.5e+03": the digits are "15", kk is 4 and k is 2, so two zeros and ".0"
  // follow.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 12.5 has the digits "125" and kk 2, so the point goes after two digits.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has the digits "12" and kk -3, so three zeros stand between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form covers what is left: 1e16 has kk 17, and 1e-6 has kk -5.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  text::append_escaped(out, s, text::kJsonString);
  out.push_back('"');
}

void write_value(std::string& out, const bj::value& v, int indent, int depth) {
  // A negative indent means compact output: no line breaks here, and no space after a colon below.
  auto newline = [&](int level) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case bj::kind::double_: {
      double d = v.get_double();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case bj::kind::string:
      write_string(out, v.get_string());
      return;
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        // Elements sit one level deeper than their brackets: in to_pretty, those of an array at
        // depth 1 start after 2 * (1 + 1) = 4 spaces, and its closing bracket after 2.
        newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, kv.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

std::string to_compact(const bj::value& v) {
  std::string out;
  write_value(out, v, -1, 0);
  return out;
}

std::string to_pretty(const bj::value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

}  // namespace zorv::json
