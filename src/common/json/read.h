// Typed reading and writing of JSON values with serde-style error texts.
//
// A record type declares its fields once, next to the struct, with a constexpr `json_record`
// found by argument-dependent lookup:
//
//   struct Disk { std::string host_path; std::optional<std::string> label; bool read_only = false;
//   }; constexpr auto json_record(json::Tag<Disk>) {
//     return json::record<Disk>("Disk", json::Unknown::kIgnore,
//                               json::field("hostPath", &Disk::host_path, json::kRequired),
//                               json::field("label", &Disk::label),
//                               json::field("readOnly", &Disk::read_only));
//   }
//
// Absent fields keep the struct's own initialisers; `kRequired` ones fail with "missing field
// `x`". A record may also be given as an array of its fields in declaration order. Other types
// read through `from_json(json::Tag<T>, const value&, const json::Context&)` and write through
// `to_json(const T&)`, both found by argument-dependent lookup, or through the built-in codecs
// (bool, integers with range checks, double, std::string, optional, vector, map, value).
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json/json.h"

namespace zorv::json {

template <class T>
using Result = std::expected<T, Error>;

template <class T>
struct Tag {};

// Where a read happens. With a Document, errors end in " at line L column C" and record fields
// given twice are refused; without one (a value built in memory) texts carry no place.
class Context {
 public:
  Context() = default;
  explicit Context(const Document& doc) : doc_(&doc) {}

  Error fail(const boost::json::value& at, std::string message) const;
  Error fail_key(const boost::json::key_value_pair& at, std::string message) const;
  Error fail_at_offset(std::size_t end_offset, std::string message) const;
  std::span<const DuplicateKey> duplicates(const boost::json::object& o) const;
  // Offset just past the key of `kv`, or 0 outside a document.
  std::size_t key_end(const boost::json::key_value_pair& kv) const;

 private:
  const Document* doc_ = nullptr;
};

// ---- texts ----

// "integer `5`", "floating point `2.5`", "string \"x\"", "boolean `true`", "sequence", "map",
// "null".
std::string unexpected_text(const boost::json::value& v);
// "invalid type: <unexpected>, expected <expected>".
Error invalid_type(const Context& ctx, const boost::json::value& v, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "unknown field `k`, expected ..." ("there are no fields" when `expected` is empty).
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant_text(std::string_view tag, std::span<const std::string_view> expected);
Error untagged_error(const Context& ctx, const boost::json::value& v, std::string_view enum_name);

// ---- built-in codecs ----

template <class T>
struct Codec;

template <class T>
concept HasRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept HasFromJson = requires(const boost::json::value& v, const Context& c) {
  { from_json(Tag<T>{}, v, c) } -> std::same_as<Result<T>>;
};
template <class T>
concept HasToJson = requires(const T& t) {
  { to_json(t) } -> std::convertible_to<boost::json::value>;
};

template <class T>
Result<T> read(const boost::json::value& v, const Context& ctx = {});
template <class T>
boost::json::value to_value(const T& t);

template <>
struct Codec<bool> {
  static Result<bool> read(const boost::json::value& v, const Context& ctx) {
    if (const bool* b = v.if_bool()) return *b;
    return std::unexpected(invalid_type(ctx, v, "a boolean"));
  }
  static boost::json::value write(bool b) { return b; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const boost::json::value& v, const Context& ctx) {
    if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
    return std::unexpected(invalid_type(ctx, v, "a string"));
  }
  static boost::json::value write(const std::string& s) { return boost::json::string(s); }
};

// Shared by the integer codecs: reads any integer kind into [min, max] of `name`.
Result<std::int64_t> read_signed(const boost::json::value& v, const Context& ctx, std::int64_t min,
                                 std::int64_t max, std::string_view name);
Result<std::uint64_t> read_unsigned(const boost::json::value& v, const Context& ctx,
                                    std::uint64_t max, std::string_view name);
Result<double> read_double(const boost::json::value& v, const Context& ctx);

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static constexpr std::string_view name() {
    constexpr std::size_t bits = sizeof(T) * 8;
    if constexpr (std::is_signed_v<T>) {
      return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
    } else {
      return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
    }
  }
  static Result<T> read(const boost::json::value& v, const Context& ctx) {
    if constexpr (std::is_signed_v<T>) {
      auto r =
          read_signed(v, ctx, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    } else {
      auto r = read_unsigned(v, ctx, std::numeric_limits<T>::max(), name());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    }
  }
  static boost::json::value write(T t) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(t);
    } else {
      return static_cast<std::uint64_t>(t);
    }
  }
};

template <>
struct Codec<double> {
  static Result<double> read(const boost::json::value& v, const Context& ctx) {
    return read_double(v, ctx);
  }
  static boost::json::value write(double d) { return d; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const boost::json::value& v, const Context& ctx) {
    if (v.is_null()) return std::optional<T>();
    auto r = json::read<T>(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static boost::json::value write(const std::optional<T>& o) {
    return o ? to_value(*o) : boost::json::value(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const boost::json::value& v, const Context& ctx) {
    const auto* a = v.if_array();
    if (!a) return std::unexpected(invalid_type(ctx, v, "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto r = json::read<T>(e, ctx);
      if (!r) {
        prefix_path(r.error(), fmt::format("[{}]", out.size()));
        return std::unexpected(std::move(r.error()));
      }
      out.push_back(std::move(*r));
    }
    return out;
  }
  static boost::json::value write(const std::vector<T>& xs) {
    boost::json::array a;
    a.reserve(xs.size());
    for (const auto& x : xs) a.push_back(to_value(x));
    return a;
  }
};

// Maps keep the last value of a repeated key and are ordered by key.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const boost::json::value& v, const Context& ctx) {
    const auto* o = v.if_object();
    if (!o) return std::unexpected(invalid_type(ctx, v, "a map"));
    std::map<std::string, T> out;
    for (const auto& kv : *o) {
      auto r = json::read<T>(kv.value(), ctx);
      if (!r) {
        prefix_path(r.error(), kv.key());
        return std::unexpected(std::move(r.error()));
      }
      out.insert_or_assign(std::string(kv.key()), std::move(*r));
    }
    return out;
  }
  static boost::json::value write(const std::map<std::string, T>& m) {
    boost::json::object o;
    o.reserve(m.size());
    for (const auto& [k, x] : m) o.emplace(k, to_value(x));
    return o;
  }
};

template <>
struct Codec<boost::json::value> {
  static Result<boost::json::value> read(const boost::json::value& v, const Context&) { return v; }
  static boost::json::value write(const boost::json::value& v) { return v; }
};

template <>
struct Codec<boost::json::object> {
  static Result<boost::json::object> read(const boost::json::value& v, const Context& ctx) {
    if (const auto* o = v.if_object()) return *o;
    return std::unexpected(invalid_type(ctx, v, "a map"));
  }
  static boost::json::value write(const boost::json::object& o) { return o; }
};

// ---- records ----

enum FieldFlags : unsigned {
  kRequired = 1u,     // absent -> "missing field `x`"
  kSkipIfNone = 2u,   // an empty optional is not written
  kSkipIfEmpty = 4u,  // an empty container is not written
  kSkipIfFalse = 8u,  // a false bool is not written (a flag that appears only when set)
  kAbsentAsNull = 16u,  // absent is read as null (for peers that use both for "none")
};

enum class Unknown { kIgnore, kDeny };

template <class M>
using Reader = Result<M> (*)(const boost::json::value&, const Context&);

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags = 0;
  std::string_view alias = {};  // a second accepted spelling; never written
  Reader<M> read_with = nullptr;  // in place of the member type's own reading
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = 0,
                            std::string_view alias = {}) {
  return {name, member, flags, alias, nullptr};
}

// A field read by `reader`, for a peer whose forms differ from the built-in codecs'.
template <class T, class M>
constexpr Field<T, M> field_with(std::string_view name, M T::*member, Reader<M> reader,
                                 unsigned flags = 0) {
  return {name, member, flags, {}, reader};
}

// Puts `segment` (a member name or "[i]") in front of the path of `e`: "a.b[0].c".
void prefix_path(Error& e, std::string_view segment);

template <class T, class... Ms>
struct Record {
  std::string_view name;
  Unknown unknown;
  std::tuple<Field<T, Ms>...> fields;
};

template <class T, class... Ms>
constexpr Record<T, Ms...> record(std::string_view name, Unknown unknown, Field<T, Ms>... fields) {
  return {name, unknown, std::tuple<Field<T, Ms>...>(fields...)};
}

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
bool skipped(const M& m, unsigned flags) {
  if constexpr (IsOptional<M>::value) {
    if ((flags & kSkipIfNone) && !m.has_value()) return true;
  }
  if constexpr (requires { m.empty(); }) {
    if ((flags & kSkipIfEmpty) && m.empty()) return true;
  }
  if constexpr (std::same_as<M, bool>) {
    if ((flags & kSkipIfFalse) && !m) return true;
  }
  return false;
}

template <class T, class M>
std::optional<Error> read_member(T& out, const Field<T, M>& f, const boost::json::value& v,
                                 const Context& ctx) {
  auto r = f.read_with ? f.read_with(v, ctx) : json::read<M>(v, ctx);
  if (!r) return std::move(r.error());
  out.*(f.member) = std::move(*r);
  return std::nullopt;
}

Error missing_field(const Context& ctx, const boost::json::value& v, std::string_view name);
Error duplicate_field(const Context& ctx, const boost::json::key_value_pair& kv,
                      std::string_view name);
Error duplicate_field_at(const Context& ctx, const boost::json::value& v, std::size_t offset,
                         std::string_view name);
Error invalid_length(const Context& ctx, const boost::json::value& v, std::size_t len,
                     std::string_view record, std::size_t fields);

// One field of a record, with its member type erased: the walk over a record's keys below is
// compiled once, not once per record type in every file that reads one.
struct FieldSlot {
  std::string_view name;
  std::string_view alias;
  unsigned flags;
  const void* field;  // the Field<T, M>
  std::optional<Error> (*read)(void* out, const void* field, const boost::json::value& v,
                               const Context& ctx);
};

template <class T, class M>
std::optional<Error> read_slot(void* out, const void* field, const boost::json::value& v,
                               const Context& ctx) {
  return read_member(*static_cast<T*>(out), *static_cast<const Field<T, M>*>(field), v, ctx);
}

// Reads the fields of `v` into `out` through `slots`; `seen` has one entry per slot, all false.
std::optional<Error> read_fields(std::string_view record_name, Unknown unknown,
                                 std::span<const FieldSlot> slots, std::span<bool> seen, void* out,
                                 const boost::json::value& v, const Context& ctx,
                                 std::string_view skip_key);

}  // namespace detail

// Reads `v` as the record `rec`; `skip_key` (the tag of an internally tagged enum) is passed over.
template <class T, class... Ms>
Result<T> read_record(const Record<T, Ms...>& rec, const boost::json::value& v, const Context& ctx,
                      std::string_view skip_key = {}) {
  constexpr std::size_t n = sizeof...(Ms);
  const auto slots = std::apply(
      [](const Field<T, Ms>&... f) {
        return std::array<detail::FieldSlot, n>{
            detail::FieldSlot{f.name, f.alias, f.flags, &f, &detail::read_slot<T, Ms>}...};
      },
      rec.fields);
  std::array<bool, n> seen{};
  T out{};
  if (auto e = detail::read_fields(rec.name, rec.unknown, slots, seen, &out, v, ctx, skip_key))
    return std::unexpected(std::move(*e));
  return out;
}

// Appends the fields of `t` to `o` in table order (a record written flat into a larger object).
template <class T, class... Ms>
void write_record_into(const Record<T, Ms...>& rec, const T& t, boost::json::object& o) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = t.*(f.member);
              if (!detail::skipped(m, f.flags)) o.insert_or_assign(f.name, to_value(m));
            }(),
            ...);
      },
      rec.fields);
}

template <class T, class... Ms>
boost::json::object write_record(const Record<T, Ms...>& rec, const T& t) {
  boost::json::object o;
  o.reserve(sizeof...(Ms));
  write_record_into(rec, t, o);
  return o;
}

template <class T>
Result<T> read(const boost::json::value& v, const Context& ctx) {
  if constexpr (HasRecord<T>) {
    static constexpr auto rec = json_record(Tag<T>{});
    return read_record(rec, v, ctx);
  } else if constexpr (HasFromJson<T>) {
    return from_json(Tag<T>{}, v, ctx);
  } else {
    return Codec<T>::read(v, ctx);
  }
}

template <class T>
boost::json::value to_value(const T& t) {
  if constexpr (HasRecord<T>) {
    static constexpr auto rec = json_record(Tag<T>{});
    return write_record(rec, t);
  } else if constexpr (HasToJson<T>) {
    return to_json(t);
  } else {
    return Codec<T>::write(t);
  }
}

// Reads the tag of an internally tagged enum (`v` must be an object holding `tag_key` once);
// returns the index of the matching entry of `tags`.
Result<std::size_t> read_tag(const boost::json::value& v, const Context& ctx,
                             std::string_view enum_name, std::string_view tag_key,
                             std::span<const std::string_view> tags);

// Parses `text` and reads it as T: errors are placed in the text, record fields given twice are
// refused and maps keep the last value of a repeated key.
template <class T>
Result<T> parse_as(std::string_view text) {
  auto doc = parse_document(text, {.reject_duplicates = false});
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read<T>(doc->root(), Context(*doc));
}

}  // namespace zorv::json
