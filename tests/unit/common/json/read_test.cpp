/*
 * Checks the layer that maps JSON to C++ structs and back through field tables. Each struct is
 * described once by a record, and that description drives reading from an object or an array,
 * writing, the error texts and the error paths. Most cases go through parse_as, which adds line
 * and column; others read a value already in memory, where no place is known. The order of fields
 * in a record matters throughout: it sets array positions, output order and the list of names in
 * errors.
 */
#include "common/json/read.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zorv::json::testing {

struct Inner {
  std::string name;
  std::optional<std::uint16_t> port;
  bool flag = false;
  bool operator==(const Inner&) const = default;
};

// The fields show one policy each: name must be present, port is left out of the output when
// empty, and flag is written even when false and may also be read as "flg". Unknown keys are
// passed over, unlike in Outer.
constexpr auto json_record(Tag<Inner>) {
  return record<Inner>("Inner", Unknown::kIgnore, field("name", &Inner::name, kRequired),
                       field("port", &Inner::port, kSkipIfNone),
                       field("flag", &Inner::flag, 0, "flg"));
}

struct Outer {
  std::uint32_t id = 0;
  Inner inner;
  std::map<std::string, std::string> tags;
  std::vector<std::int8_t> xs;
  bool operator==(const Outer&) const = default;
};

// Only id is required. An absent inner keeps its default and is not read at all, so Inner's
// required name is not asked for then; an inner that is present but empty does fail.
constexpr auto json_record(Tag<Outer>) {
  return record<Outer>("Outer", Unknown::kDeny, field("id", &Outer::id, kRequired),
                       field("inner", &Outer::inner), field("tags", &Outer::tags),
                       field("xs", &Outer::xs, kSkipIfEmpty));
}

namespace {

struct Case {
  std::string text;
  std::string error;
};

// The column is where the offending piece ends. An unknown or duplicate key is reported at its
// closing quote: "zz" fills columns 9 to 12. A wrong value is reported at its last character, and
// a missing field at the closing brace of its object, since only there is it known to be absent.
// An alias is reported under the main name, so "flg" after "flag" is a duplicate `flag`. The
// integers lie outside their type: 4294967296 is one above the u32 range and -129 one below i8.
TEST(JsonRead, ErrorTextsAndPlaces) {
  const Case cases[] = {
      {R"({"id":1,"zz":2})",
       "unknown field `zz`, expected one of `id`, `inner`, `tags`, `xs` at line 1 column 12"},
      {R"({"inner":{}})", "missing field `name` at line 1 column 11"},
      {R"({"inner":{"name":"a"}})", "missing field `id` at line 1 column 22"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"inner":{"name":"a","flag":true,"flg":false}})",
       "duplicate field `flag` at line 1 column 45"},
      {R"({"id":1,"inner":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 34"},
      {R"({"id":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 9"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
      {R"({"id":null})", "invalid type: null, expected u32 at line 1 column 10"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {R"({"id":1,"inner":{"name":"a","port":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 40"},
      {R"({"id":1,"xs":[1,-129]})",
       "invalid value: integer `-129`, expected i8 at line 1 column 20"},
      {R"({"id":1,"inner":5})",
       "invalid type: integer `5`, expected struct Inner at line 1 column 17"},
      {R"({"id":1,"inner":{"name":true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 28"},
      {R"({"id":1,"tags":[]})", "invalid type: sequence, expected a map at line 1 column 17"},
      {R"({"id":1,"xs":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct Outer with 4 elements at line 1 column 2"},
      {R"([1, []])", "invalid length 0, expected struct Inner with 3 elements at line 1 column 6"},
      {R"([1, ["n"], {}, [], 5])",
       "invalid length 5, expected struct Outer with 4 elements at line 1 column 21"},
      {"{\n  \"id\": 1,\n  \"inner\": {\n    \"name\": \"x\\ny\",\n    \"port\": \"80\"\n  }\n}",
       "invalid type: string \"80\", expected u16 at line 5 column 16"},
  };
  for (const auto& c : cases) {
    auto r = parse_as<Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << "input: " << c.text;
  }
}

// A repeated key in a map is no error, unlike a repeated record field: the later value wins, so
// "b" ends as "3". The array form must give an equal struct, with null standing for the empty
// port.
TEST(JsonRead, ReadsObjectsArraysAliasesAndRepeatedMapKeys) {
  auto r = parse_as<Outer>(
      R"({"id": 7, "inner": {"name": "n", "flg": true, "other": [1]},
          "tags": {"b": "1", "a": "2", "b": "3"}, "xs": [-128, 127]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->inner, (Inner{"n", std::nullopt, true}));
  EXPECT_EQ(r->tags, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(r->xs, (std::vector<std::int8_t>{-128, 127}));

  auto positional = parse_as<Outer>(R"([7, ["n", null, true], {"a": "2", "b": "3"}, [-128, 127]])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(*positional, *r);

  // An array may stop early once the required fields are covered; the rest keep their defaults. An
  // empty one is refused because id is missing.
  auto short_form = parse_as<Outer>(R"([7])");
  ASSERT_TRUE(short_form) << short_form.error().message;
  EXPECT_EQ(*short_form, Outer{.id = 7});
}

TEST(JsonRead, InMemoryValuesReadWithoutPlaces) {
  // Boost.JSON objects hold a key once, so a plain repeat cannot occur in memory. "flag" and "flg"
  // are different keys to it, and the clash shows only when the reader maps both to one field.
  boost::json::value v = {{"id", 1}, {"inner", {{"name", "a"}, {"flag", true}, {"flg", false}}}};
  auto r = read<Outer>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `flag`");
  EXPECT_EQ(r.error().line, 0u);
}

// Fields follow the record while map entries follow std::map order, so "a" comes before "z"
// although it was given second. Once port is set it appears between name and flag, not at the end.
TEST(JsonRead, WritesFieldsInOrderAndSkipsAsAsked) {
  Outer o{.id = 3, .inner = {"n", std::nullopt, false}, .tags = {{"z", "1"}, {"a", "2"}}};
  EXPECT_EQ(to_compact(to_value(o)),
            R"({"id":3,"inner":{"name":"n","flag":false},"tags":{"a":"2","z":"1"}})");
  o.inner.port = 8080;
  o.xs = {1};
  auto text = to_compact(to_value(o));
  EXPECT_EQ(text,
            R"({"id":3,"inner":{"name":"n","port":8080,"flag":false},"tags":{"a":"2","z":"1"},)"
            R"("xs":[1]})");
  auto back = parse_as<Outer>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);
}

// The path says which member failed, apart from the text: peers with their own error forms
// (the Docker client) build on it.
TEST(JsonRead, ErrorPathNamesTheMember) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"xs":[1,-129]})", "xs[1]"},
      {R"({"id":1,"inner":{"name":"a","port":70000}})", "inner.port"},
      {R"({"id":1,"tags":{"a":"1","k":5}})", "tags.k"},
      {R"([1, ["n", "80"]])", "inner.port"},
      {R"({"id":1,"inner":{}})", "inner"},
      {R"({"id":"x"})", "id"},
      {R"(5)", ""},
  };
  for (const auto& [text, path] : cases) {
    auto r = parse_as<Outer>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().path, path) << text;
  }
}

struct Lenient {
  std::string name;
  bool on = false;
};

// Sees null both for an explicit null and, through kAbsentAsNull, for a missing key, so one branch
// serves both. It sets only the message; the path "name" in the result is added by the caller.
Result<std::string> name_or_unnamed(const boost::json::value& v, const Context&) {
  if (v.is_null()) return std::string("unnamed");
  if (const auto* s = v.if_string()) return std::string(*s);
  return std::unexpected(Error{"not a name"});
}

TEST(JsonRead, OwnReadersAbsentAsNullAndFlagsWrittenWhenSet) {
  static constexpr auto rec =
      record<Lenient>("Lenient", Unknown::kIgnore,
                      field_with("name", &Lenient::name, name_or_unnamed, kAbsentAsNull),
                      field("on", &Lenient::on, kSkipIfFalse));
  Context ctx;
  for (const char* text : {R"({})", R"({"name":null})"}) {
    // The parsed value is a temporary that is gone after this statement, so the result must own
    // its data, as the std::string in Lenient does.
    auto r = read_record(rec, *parse(text), ctx);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->name, "unnamed") << text;
  }
  auto bad = read_record(rec, *parse(R"({"name":1})"), ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a name");
  EXPECT_EQ(bad.error().path, "name");

  EXPECT_EQ(to_compact(write_record(rec, Lenient{"a", false})), R"({"name":"a"})");
  // Starts from an object that already has a member, to show that the fields are appended and the
  // existing content stays.
  boost::json::object o{{"first", 1}};
  write_record_into(rec, Lenient{"a", true}, o);
  EXPECT_EQ(to_compact(o), R"({"first":1,"name":"a","on":true})");
}

// The wording depends on the number of choices: none, one, or two joined by "or"; the longer "one
// of" list appears in the error table above. Quoted input is escaped, so a line break in it does
// not break the message.
TEST(JsonRead, TextsHelpers) {
  std::string_view one[] = {"a"};
  std::string_view two[] = {"path", "nfs"};
  EXPECT_EQ(unknown_field_text("k", one), "unknown field `k`, expected `a`");
  EXPECT_EQ(unknown_variant_text("x", two), "unknown variant `x`, expected `path` or `nfs`");
  EXPECT_EQ(unknown_field_text("k", {}), "unknown field `k`, there are no fields");
  EXPECT_EQ(unexpected_text(boost::json::value("a\"\n")), R"(string "a\"\n")");
}

}  // namespace
}  // namespace zorv::json::testing
