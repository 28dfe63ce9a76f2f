#include "common/json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace zorv::json {
namespace {

namespace bj = boost::json;

TEST(JsonParse, KeepsIntegerKindsAndExactValues) {
  auto v = parse(R"([18446744073709551615, -9223372036854775808, 5, 1.0, 1e20, 0.1])");
  ASSERT_TRUE(v) << v.error().message;
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[1].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[2].as_int64(), 5);
  EXPECT_TRUE(a[3].is_double());
  EXPECT_EQ(a[4].as_double(), 1e20);
  EXPECT_EQ(a[5].as_double(), 0.1);
  EXPECT_EQ(to_compact(*v), "[18446744073709551615,-9223372036854775808,5,1.0,1e20,0.1]");
}

TEST(JsonParse, RefusesDuplicateKeysWithTheirPlace) {
  auto v = parse("{\n  \"a\": 1,\n  \"b\": {\"x\": 1, \"x\": 2}\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "duplicate field `x` at line 3 column 19");
  EXPECT_EQ(v.error().line, 3u);
  EXPECT_EQ(v.error().column, 19u);
}

TEST(JsonParse, AllowedDuplicatesKeepLastValueAtFirstPosition) {
  for (bool located : {false, true}) {
    std::string text = R"({"a": 1, "b": [1, {"c": 2}], "a": {"d": 3}})";
    bj::value v;
    if (located) {
      auto doc = parse_document(text, {.reject_duplicates = false});
      ASSERT_TRUE(doc) << doc.error().message;
      v = doc->root();
      ASSERT_EQ(doc->duplicates_of(doc->root().as_object()).size(), 1u);
      EXPECT_EQ(doc->duplicates_of(doc->root().as_object())[0].key, "a");
    } else {
      auto p = parse(text, {.reject_duplicates = false});
      ASSERT_TRUE(p) << p.error().message;
      v = *p;
    }
    EXPECT_EQ(to_compact(v), R"({"a":{"d":3},"b":[1,{"c":2}]})") << located;
  }
}

struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonParse, SyntaxErrorsNameTheProblemAndPlace) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 x", "expected `,` or `}` at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": }", "expected value at line 1 column 7"},
      {"{\"a\": 1}\n x", "trailing characters at line 2 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
  };
  for (const auto& c : cases) {
    for (bool located : {false, true}) {
      std::string got;
      if (located) {
        auto d = parse_document(c.text);
        ASSERT_FALSE(d) << c.text;
        got = d.error().message;
      } else {
        auto p = parse(c.text);
        ASSERT_FALSE(p) << c.text;
        got = p.error().message;
      }
      EXPECT_EQ(got, c.message) << "input: " << c.text << (located ? " (document)" : "");
    }
  }
}

TEST(JsonParse, NumbersBeyondTheDoubleRangeAreRefused) {
  for (const char* text : {"1e400", "[-1e309]", "{\"a\": 17976931348623159e292}"}) {
    auto p = parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message.rfind("number out of range at line 1 column ", 0), 0u)
        << p.error().message;
  }
  // The largest double and values that merely underflow still read.
  EXPECT_EQ(parse("1.7976931348623157e308")->as_double(), 1.7976931348623157e308);
  EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
}

TEST(JsonParse, RefusesInvalidUtf8AndDeepNesting) {
  EXPECT_FALSE(parse("\"\xff\""));
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message.rfind("recursion limit exceeded", 0), 0u) << deep.error().message;
}

TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},
      {1.0, "1.0"},
      {50.0, "50.0"},
      {1e20, "1e20"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-7, "1e-7"},
      {1e-5, "0.00001"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {1.5e300, "1.5e300"},
      {1.2345e-20, "1.2345e-20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(to_compact(bj::value(d)), text);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_double()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
  EXPECT_EQ(to_compact(bj::value(std::nan(""))), "null");
  EXPECT_EQ(to_compact(bj::value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, RandomFloatsRoundTripBitForBit) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = to_compact(bj::value(d));
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    ASSERT_TRUE(back->is_double()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_double()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

TEST(JsonWrite, EscapesLikeSerdeJson) {
  bj::value v = bj::string("q\" b\\ \n\t\r\b\f \x01\x1f \x7f é ✓");
  EXPECT_EQ(to_compact(v), R"("q\" b\\ \n\t\r\b\f \u0001\u001f )"
                           "\x7f é ✓\"");
  auto back = parse(to_compact(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(JsonWrite, PrettyLayout) {
  auto v = parse(R"({"a":1,"b":[true,null,{"c":"d"}],"e":{},"f":[],"g":{"h":[]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty(*v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"c\": \"d\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": {\n"
            "    \"h\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_pretty(bj::object()), "{}");
  EXPECT_EQ(to_compact(*v), R"({"a":1,"b":[true,null,{"c":"d"}],"e":{},"f":[],"g":{"h":[]}})");
}

TEST(JsonDocument, RecordsWhereValuesAndKeysEnd) {
  std::string text = "{\n  \"k\": [1, \"two\", 3.5],\n  \"o\": {\"x\": null}\n}";
  auto doc = parse_document(text);
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& o = doc->root().as_object();
  using LC = std::pair<std::size_t, std::size_t>;
  auto at = [&](std::size_t end) { return line_column(text, end); };
  const auto& k = o.at("k").as_array();
  EXPECT_EQ(at(*doc->end_of(k[0])), LC(2, 9));
  EXPECT_EQ(at(*doc->end_of(k[1])), LC(2, 16));
  EXPECT_EQ(at(*doc->end_of(k[2])), LC(2, 21));
  EXPECT_EQ(at(*doc->end_of(o.at("k"))), LC(2, 22));
  EXPECT_EQ(at(*doc->key_end_of(*o.begin())), LC(2, 5));
  EXPECT_EQ(at(*doc->end_of(o.at("o").as_object().at("x"))), LC(3, 17));
  EXPECT_EQ(at(*doc->end_of(doc->root())), LC(4, 1));
  bj::value stranger = 1;
  EXPECT_FALSE(doc->end_of(stranger));

  // Positions survive moving the document.
  Document moved = std::move(*doc);
  EXPECT_TRUE(moved.end_of(moved.root().as_object().at("k")));
}

}  // namespace
}  // namespace zorv::json
