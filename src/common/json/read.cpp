/*
 * Reads parsed JSON values as typed results and words the error when a value does not fit. The
 * templates in the header turn a record into a table of type-erased slots. read_fields walks that
 * table against an object or array and calls back through each slot, which may lead to another
 * record further down. Failures are built through Context, which adds a place when it holds a
 * document and otherwise returns the bare text. The first error ends the read and gains its path
 * one segment at a time on the way out.
 */
#include "common/json/read.h"

#include <cmath>

#include "common/text/text.h"

namespace zorv::json {

namespace bj = boost::json;

// The place is the end of the value, since the document records where values end. A value that the
// document does not know, such as one built in memory, gets the message without a place.
Error Context::fail(const bj::value& at, std::string message) const {
  if (doc_) {
    if (auto end = doc_->end_of(at)) return doc_->error_at(*end, std::move(message));
  }
  return Error{std::move(message)};
}

Error Context::fail_key(const bj::key_value_pair& at, std::string message) const {
  if (doc_) {
    if (auto end = doc_->key_end_of(at)) return doc_->error_at(*end, std::move(message));
  }
  return Error{std::move(message)};
}

Error Context::fail_at_offset(std::size_t end_offset, std::string message) const {
  if (doc_) return doc_->error_at(end_offset, std::move(message));
  return Error{std::move(message)};
}

std::span<const DuplicateKey> Context::duplicates(const bj::object& o) const {
  if (!doc_) return {};
  return doc_->duplicates_of(o);
}

// The 0 sorts before the end of any real key, so in read_fields it releases no pending duplicate
// early; the sweep after the loop still covers them.
std::size_t Context::key_end(const bj::key_value_pair& kv) const {
  if (!doc_) return 0;
  return doc_->key_end_of(kv).value_or(0);
}

// Called from the innermost level outwards, so each segment goes in front. "PrivatePort" becomes
// "[0].PrivatePort", then "Ports[0].PrivatePort": a dot is added before a member name but not
// before an index.
void prefix_path(Error& e, std::string_view segment) {
  std::string path(segment);
  if (!e.path.empty() && e.path.front() != '[') path.push_back('.');
  e.path.insert(0, path);
}

std::string unexpected_text(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
      return "integer `" + std::to_string(v.get_int64()) + "`";
    case bj::kind::uint64:
      return "integer `" + std::to_string(v.get_uint64()) + "`";
    case bj::kind::double_: {
      double d = v.get_double();
      // format_float takes finite values only, so the others are spelled here.
      std::string f = std::isfinite(d) ? format_float(d) : (std::isnan(d) ? "NaN" : "inf");
      return "floating point `" + f + "`";
    }
    case bj::kind::string: {
      std::string out = "string \"";
      text::append_escaped(out, v.get_string(), text::kDebugString);
      out.push_back('"');
      return out;
    }
    case bj::kind::array:
      return "sequence";
    case bj::kind::object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Context& ctx, const bj::value& v, std::string_view expected) {
  return ctx.fail(v, "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected));
}

// Callers deal with an empty list first, as it would come out as a bare "one of ".
std::string one_of(std::span<const std::string_view> names) {
  // Appended piecewise: GCC 12 at -O3 reports `"`" + std::string(s)` as a stringop-overflow.
  auto tick = [](std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '`';
    out += s;
    out += '`';
    return out;
  };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(expected);
}

std::string unknown_variant_text(std::string_view tag, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant `" + std::string(tag) + "`, there are no variants";
  return "unknown variant `" + std::string(tag) + "`, expected " + one_of(expected);
}

Error untagged_error(const Context& ctx, const bj::value& v, std::string_view enum_name) {
  return ctx.fail(v, "data did not match any variant of untagged enum " + std::string(enum_name));
}

// An integer outside the range is an "invalid value", any other kind an "invalid type". For an i8,
// 200 gives "invalid value: integer `200`, expected i8", while 2.0 is a double and gives "invalid
// type".
Result<std::int64_t> read_signed(const bj::value& v, const Context& ctx, std::int64_t min,
                                 std::int64_t max, std::string_view name) {
  if (const auto* i = v.if_int64()) {
    if (*i < min || *i > max)
      return std::unexpected(
          ctx.fail(v, "invalid value: " + unexpected_text(v) + ", expected " + std::string(name)));
    return *i;
  }
  // Only the upper bound is compared, which relies on min not being above zero and max not being
  // negative, as holds for the limits of a signed type.
  if (const auto* u = v.if_uint64()) {
    if (*u > static_cast<std::uint64_t>(max))
      return std::unexpected(
          ctx.fail(v, "invalid value: " + unexpected_text(v) + ", expected " + std::string(name)));
    return static_cast<std::int64_t>(*u);
  }
  return std::unexpected(invalid_type(ctx, v, name));
}

Result<std::uint64_t> read_unsigned(const bj::value& v, const Context& ctx, std::uint64_t max,
                                    std::string_view name) {
  if (const auto* i = v.if_int64()) {
    // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and pass
    // as a u64.
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max)
      return std::unexpected(
          ctx.fail(v, "invalid value: " + unexpected_text(v) + ", expected " + std::string(name)));
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = v.if_uint64()) {
    if (*u > max)
      return std::unexpected(
          ctx.fail(v, "invalid value: " + unexpected_text(v) + ", expected " + std::string(name)));
    return *u;
  }
  return std::unexpected(invalid_type(ctx, v, name));
}

// Integers are accepted too, so 3 reads as 3.0; beyond 2^53 the conversion may round.
Result<double> read_double(const bj::value& v, const Context& ctx) {
  if (const auto* d = v.if_double()) return *d;
  if (const auto* i = v.if_int64()) return static_cast<double>(*i);
  if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
  return std::unexpected(invalid_type(ctx, v, "f64"));
}

namespace detail {

Error missing_field(const Context& ctx, const bj::value& v, std::string_view name) {
  return ctx.fail(v, "missing field `" + std::string(name) + "`");
}

Error duplicate_field(const Context& ctx, const bj::key_value_pair& kv, std::string_view name) {
  return ctx.fail_key(kv, "duplicate field `" + std::string(name) + "`");
}

// Takes an offset because the object holds one entry per key, so the repeated occurrence has no
// pair to point at.
Error duplicate_field_at(const Context& ctx, const bj::value& v, std::size_t offset,
                         std::string_view name) {
  (void)v;
  return ctx.fail_at_offset(offset, "duplicate field `" + std::string(name) + "`");
}

Error invalid_length(const Context& ctx, const bj::value& v, std::size_t len,
                     std::string_view record, std::size_t fields) {
  return ctx.fail(v, "invalid length " + std::to_string(len) + ", expected struct " +
                         std::string(record) + " with " + std::to_string(fields) +
                         (fields == 1 ? " element" : " elements"));
}

// Returns nothing on success. After an error `out` may be partly filled; read_record then drops
// it.
std::optional<Error> read_fields(std::string_view record_name, Unknown unknown,
                                 std::span<const FieldSlot> slots, std::span<bool> seen, void* out,
                                 const bj::value& v, const Context& ctx,
                                 std::string_view skip_key) {
  const std::size_t n = slots.size();
  // Returns n for an unknown key. The test for an empty alias matters: without it the key "" would
  // match the first slot that has no alias.
  auto index_of = [&](std::string_view key) -> std::size_t {
    for (std::size_t i = 0; i < n; ++i)
      if (slots[i].name == key || (!slots[i].alias.empty() && slots[i].alias == key)) return i;
    return n;
  };
  // The path uses the declared name even when the text used the alias.
  auto read_at = [&](std::size_t idx, const bj::value& fv) -> std::optional<Error> {
    auto err = slots[idx].read(out, slots[idx].field, fv, ctx);
    if (err) prefix_path(*err, slots[idx].name);
    return err;
  };

  if (const auto* o = v.if_object()) {
    auto dups = ctx.duplicates(*o);
    std::size_t next_dup = 0;
    // A known field given twice is refused where its second key ends, in text order with
    // the other members' errors.
    auto check_dups_before = [&](std::size_t offset) -> std::optional<Error> {
      // next_dup persists between calls, so each duplicate is looked at once. In
      // {"a":1,"a":2,"b":"x"} the second "a" ends at offset 10 and "b" at 16, so the repeat is
      // refused before the value of "b" is read.
      for (; next_dup < dups.size() && dups[next_dup].end_offset <= offset; ++next_dup) {
        const auto& d = dups[next_dup];
        // A repeated tag is left to read_tag, which makes its own check.
        if (d.key == skip_key) continue;
        std::size_t idx = index_of(d.key);
        if (idx < n) return duplicate_field_at(ctx, v, d.end_offset, slots[idx].name);
      }
      return std::nullopt;
    };
    for (const auto& kv : *o) {
      if (!dups.empty()) {
        if (auto e = check_dups_before(ctx.key_end(kv))) return e;
      }
      std::string_view key = kv.key();
      if (!skip_key.empty() && key == skip_key) continue;
      std::size_t idx = index_of(key);
      if (idx == n) {
        if (unknown == Unknown::kDeny) {
          std::vector<std::string_view> names;
          names.reserve(n);
          for (const auto& s : slots) names.push_back(s.name);
          return ctx.fail_key(kv, unknown_field_text(key, names));
        }
        continue;
      }
      // An object holds a key once, so this catches a field given under both its name and its
      // alias.
      if (seen[idx]) return duplicate_field(ctx, kv, slots[idx].name);
      seen[idx] = true;
      if (auto e = read_at(idx, kv.value())) return e;
    }
    // The largest offset releases the repeats that follow the last distinct key.
    if (auto e = check_dups_before(static_cast<std::size_t>(-1))) return e;
    // This null belongs to no document, so a reader that refuses it reports no place.
    static const bj::value kNull;
    for (std::size_t i = 0; i < n; ++i) {
      // Tested before kRequired, so a field with both flags is read as null and never reported
      // missing.
      if (!seen[i] && (slots[i].flags & kAbsentAsNull)) {
        if (auto e = read_at(i, kNull)) return e;
        continue;
      }
      if (!seen[i] && (slots[i].flags & kRequired)) return missing_field(ctx, v, slots[i].name);
    }
    return std::nullopt;
  }
  // Elements match slots by position, so names, aliases and skip_key play no part. A short array
  // is accepted as long as the slots left over are not required.
  if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < a->size()) {
        if (auto e = read_at(i, (*a)[i])) return e;
      } else if (slots[i].flags & kRequired) {
        return invalid_length(ctx, v, a->size(), record_name, n);
      }
    }
    // Surplus elements are refused even under Unknown::kIgnore, but an error inside a known
    // element is reported first.
    if (a->size() > n) return invalid_length(ctx, v, a->size(), record_name, n);
    return std::nullopt;
  }
  return invalid_type(ctx, v, std::string("struct ") + std::string(record_name));
}

}  // namespace detail

Result<std::size_t> read_tag(const bj::value& v, const Context& ctx, std::string_view enum_name,
                             std::string_view tag_key, std::span<const std::string_view> tags) {
  const auto* o = v.if_object();
  if (!o)
    return std::unexpected(
        invalid_type(ctx, v, "internally tagged enum " + std::string(enum_name)));
  // Checked before the lookup, since find sees only the one value kept and would hide a
  // conflicting tag.
  for (const auto& d : ctx.duplicates(*o)) {
    if (d.key == tag_key)
      return std::unexpected(
          ctx.fail_at_offset(d.end_offset, "duplicate field `" + std::string(tag_key) + "`"));
  }
  auto it = o->find(tag_key);
  if (it == o->end()) return std::unexpected(detail::missing_field(ctx, v, tag_key));
  const auto* s = it->value().if_string();
  if (!s) return std::unexpected(invalid_type(ctx, it->value(), "variant identifier"));
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == std::string_view(*s)) return i;
  return std::unexpected(ctx.fail(it->value(), unknown_variant_text(*s, tags)));
}

}  // namespace zorv::json
