// JSON over Boost.JSON: a parser that can refuse duplicate keys and reports line and column,
// optional positions of every value for located reader errors, and writers whose output
// (float form, escaping, pretty layout) is stable byte for byte.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::json {

// A parse or read failure. `message` is the full text, ending in " at line L column C" when the
// failure has a place in a document; `line` is then >= 1 (0 means no place).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // Where a read failed inside the value ("Ports[0].PrivatePort"), empty at its root; not part
  // of `message`.
  std::string path = {};

  const std::string& to_string() const { return message; }
};

struct ParseOptions {
  // Refuse an object that names a key twice ("duplicate field `k`"). When false the last value
  // wins and stays at the key's first position.
  bool reject_duplicates = true;
};

// Parses one JSON document; only whitespace may follow it. Integers stay int64/uint64, numbers
// with a fraction or exponent are doubles.
std::expected<boost::json::value, Error> parse(std::string_view text, ParseOptions opts = {});

// parse(), also telling whether some object named a key twice (only possible when duplicates are
// allowed). Much cheaper than parse_document: a caller that needs positions only for repeated
// keys can parse this way first and locate them only when there are some.
std::expected<boost::json::value, Error> parse_noting_repeats(std::string_view text,
                                                              ParseOptions opts, bool& repeated);

// A second occurrence of a key, kept when duplicates were allowed so that record readers can
// refuse repeated fields while maps keep the last value.
struct DuplicateKey {
  std::string key;
  std::size_t end_offset = 0;  // just past the repeated key's closing quote
};

// A parsed document that remembers where each value and key ends, so that readers can place
// their errors like a streaming reader would. Movable; value addresses stay stable.
class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const boost::json::value& root() const;

  // Byte offset just past `v` / the key of `kv`, when they belong to this document.
  std::optional<std::size_t> end_of(const boost::json::value& v) const;
  std::optional<std::size_t> key_end_of(const boost::json::key_value_pair& kv) const;
  // Repeated keys of `o` in text order (empty unless parsed with reject_duplicates = false).
  std::span<const DuplicateKey> duplicates_of(const boost::json::object& o) const;
  // " at line L column C" for an offset just past the place meant.
  Error error_at(std::size_t end_offset, std::string message) const;

  struct Impl;

 private:
  friend std::expected<Document, Error> parse_document(std::string_view, ParseOptions);
  std::unique_ptr<Impl> impl_;
};

std::expected<Document, Error> parse_document(std::string_view text, ParseOptions opts = {});

// Line (1-based) and column of the character before `end_offset` (column 0 at the start).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t end_offset);

// Writers. Key order is insertion order; floats print in shortest round-trip form with ".0"
// kept for integral values (2.5, 1.0, 1e20, 1e-7); non-finite floats print as null; strings
// escape quote, backslash and control characters and keep other UTF-8 as it is.
std::string to_compact(const boost::json::value& v);
// Two spaces per level, ": " after keys, empty containers as {} and [], no final newline.
std::string to_pretty(const boost::json::value& v);

// The float form used by the writers (finite values only).
std::string format_float(double d);
// `s` as a quoted JSON string.
std::string quote(std::string_view s);

}  // namespace zorv::json
