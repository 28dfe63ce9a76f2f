/*
 * Pins down the JSON text layer from both ends: what the two parsers accept, the exact wording and
 * place of their errors, and the exact bytes the two writers give back. Where parse and
 * parse_document should agree, a case runs through both and is held to one expected text. Writer
 * tests read their output back, so number kinds and bits are checked along with the layout. The
 * last part turns to BlockPool, the memory resource that JSON values can be built on, and follows
 * its counters while blocks are handed between threads. Each pool is local to its test, so the
 * expected counts are exact or tightly bounded.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json/block_pool.h"

namespace zorv::json {
namespace {

namespace bj = boost::json;

// The as_ calls accept just the exact kind, so this fixes the choice between them: an integer
// above the int64 range becomes uint64, a smaller one such as 5 is int64, and a fraction or
// exponent makes a double even when the value is whole. The writer has to keep that difference, so
// 1.0 comes back as "1.0" and not as "1".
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

// With duplicates allowed, the later value replaces the earlier one but the key stays where it
// first stood. So "a" is written before "b" although its surviving value {"d":3} came last in the
// text.
TEST(JsonParse, AllowedDuplicatesKeepLastValueAtFirstPosition) {
  for (bool located : {false, true}) {
    std::string text = R"({"a": 1, "b": [1, {"c": 2}], "a": {"d": 3}})";
    bj::value v;
    if (located) {
      auto doc = parse_document(text, {.reject_duplicates = false});
      ASSERT_TRUE(doc) << doc.error().message;
      v = doc->root();
      // A document also remembers what it replaced, per object: the root has one entry, for the
      // second "a".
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

// An unexpected character is reported at its own column: in "[1 2]" the 2 stands at column 4. At
// the end of the text the column is the number of characters on the last line, which is why the
// empty text gives column 0 and "[1, 2" gives 5. Both parsers must produce the same words, so a
// change to one has to be matched in the other.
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

// Overflow must be an error rather than an infinity, which the writer could only give back as
// null. The third text hides it: 17976931348623159e292 has a modest exponent, but equals
// 1.7976931348623159e308, just above the largest double.
TEST(JsonParse, NumbersBeyondTheDoubleRangeAreRefused) {
  for (const char* text : {"1e400", "[-1e309]", "{\"a\": 17976931348623159e292}"}) {
    auto p = parse(text);
    ASSERT_FALSE(p) << text;
    // rfind with start 0 can match at the front only, so this checks the prefix and leaves the
    // column open, which differs between the inputs.
    EXPECT_EQ(p.error().message.rfind("number out of range at line 1 column ", 0), 0u)
        << p.error().message;
  }
  // The largest double and values that merely underflow still read.
  EXPECT_EQ(parse("1.7976931348623157e308")->as_double(), 1.7976931348623157e308);
  EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
}

// The limit counts open containers: 128 nested arrays are read, the 129th is refused.
TEST(JsonParse, RefusesInvalidUtf8AndDeepNesting) {
  EXPECT_FALSE(parse("\"\xff\""));
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message.rfind("recursion limit exceeded", 0), 0u) << deep.error().message;
}

// The table holds the switch points between plain and exponent form: 1e15 is written out in full
// and 1e16 is not, 1e-5 is written out and 1e-7 is not. A whole number in plain form gets ".0";
// without it the text would be read back as an integer and as_double would fail.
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
    // Bits are compared because -0.0 == 0.0 holds for doubles, so a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_double()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
  // JSON has no text for NaN or the infinities, so they are written as null and do not survive a
  // round trip.
  EXPECT_EQ(to_compact(bj::value(std::nan(""))), "null");
  EXPECT_EQ(to_compact(bj::value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, RandomFloatsRoundTripBitForBit) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random values spread the inputs over the whole exponent range, very
    // small and very large numbers included. About one pattern in 2048 has the exponent of NaN or
    // infinity and is skipped.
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

// Empty containers stay on one line at any depth, as "h" shows inside "g"; only filled ones are
// broken up and indented by two spaces.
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
  // The document holds an equal 1 in "k", yet nothing may be found: the lookup is about this very
  // value, not about one that compares equal.
  bj::value stranger = 1;
  EXPECT_FALSE(doc->end_of(stranger));

  // Positions survive moving the document.
  Document moved = std::move(*doc);
  EXPECT_TRUE(moved.end_of(moved.root().as_object().at("k")));
}

// ---- BlockPool ----

constexpr std::size_t kKiB = 1024;

TEST(BlockPoolTest, BlockSizesAreWholePagesAtMostAnEighthAboveTheRequest) {
  struct Case {
    std::size_t request;
    std::size_t block;
  };
  const Case cases[] = {
      {16 * kKiB, 16 * kKiB},
      {16 * kKiB + 1, 20 * kKiB},  // a page a step up to 64 KiB
      {36 * kKiB + 1, 40 * kKiB},
      {64 * kKiB, 64 * kKiB},
      {64 * kKiB + 9, 72 * kKiB},  // a 64 KiB string with its header: two pages a step
      {1024 * kKiB + 1, 1024 * kKiB + 128 * kKiB},
  };
  for (const auto& c : cases) {
    const std::size_t block = BlockPool::block_bytes(c.request);
    EXPECT_EQ(block, c.block) << c.request;
    EXPECT_GE(block, c.request);
    // The extra page is needed for small requests: 16 KiB + 1 gets 20 KiB, more than an eighth
    // above it, because a block cannot grow by less than a page.
    EXPECT_LE(block, c.request + c.request / 8 + 4 * kKiB) << c.request;
  }
}

// Blocks freed on one thread are what the next allocations get, on any thread; freeing more than
// the pool keeps gives the rest back, and nothing stays counted as in use.
TEST(BlockPoolTest, FreedBlocksServeOtherThreadsAndOnlyTheRetainedAmountIsKept) {
  const std::size_t block = BlockPool::block_bytes(64 * kKiB + 9);
  // A request of 64 KiB + 9 takes a 72 KiB block, so the pool may keep 288 KiB while the ten live
  // blocks take 720 KiB. Freeing them all must therefore pass the limit.
  BlockPool pool(4 * block);
  constexpr int kLive = 10;
  std::vector<void*> blocks(kLive);
  // Joining at once lets each thread end before the next starts, so blocks really change threads
  // and the shared vector needs no lock.
  std::thread([&] {
    for (auto& p : blocks) {
      p = pool.allocate(64 * kKiB + 9, 16);
      std::memset(p, 0x5a, 64 * kKiB + 9);
    }
  }).join();
  EXPECT_EQ(pool.stats().in_use_bytes, kLive * block);
  std::thread([&] {
    for (void* p : blocks) pool.deallocate(p, 64 * kKiB + 9, 16);
  }).join();
  // Past the limit, kept blocks are given back in a batch, down to half of it.
  const std::size_t kept = pool.stats().retained_bytes;
  EXPECT_EQ(pool.stats().in_use_bytes, 0u);
  EXPECT_LE(kept, 4 * block);
  EXPECT_GE(kept, 2 * block);

  // The kept ones are what a third thread gets next.
  const std::size_t reused = kept / block;
  std::thread([&] {
    for (std::size_t i = 0; i < reused; ++i) blocks[i] = pool.allocate(64 * kKiB + 9, 16);
  }).join();
  // Nothing retained and exactly the kept amount in use means that each of these requests was met
  // from the pool, with no new block.
  EXPECT_EQ(pool.stats().retained_bytes, 0u);
  EXPECT_EQ(pool.stats().in_use_bytes, kept);
  EXPECT_EQ(pool.stats().peak_bytes, kLive * block);
  for (std::size_t i = 0; i < reused; ++i) {
    std::memset(blocks[i], 0x33, 64 * kKiB + 9);  // still mapped: a batch unmapped no more
    pool.deallocate(blocks[i], 64 * kKiB + 9, 16);
  }
}

// Four threads each holding one block at a time: with freed blocks reused across threads, no more
// than four are ever mapped (without, every allocation that finds the kept ones elsewhere maps).
TEST(BlockPoolTest, ChurnFromSeveralThreadsMapsNoMoreThanIsHeldAtOnce) {
  const std::size_t block = BlockPool::block_bytes(64 * kKiB + 1);
  BlockPool pool(4 * block);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 500; ++i) {
        void* p = pool.allocate(64 * kKiB + 1, 16);
        // Writes the last requested byte, which lies just past 64 KiB, so a block rounded down
        // would not do.
        static_cast<char*>(p)[64 * kKiB] = 1;
        pool.deallocate(p, 64 * kKiB + 1, 16);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto stats = pool.stats();
  EXPECT_EQ(stats.in_use_bytes, 0u);
  EXPECT_LE(stats.peak_bytes, 4 * block);
  // The limit equals the most that can be held at once, so no block is given back. The peak may be
  // under four if the threads hardly overlap, hence no fixed number.
  EXPECT_EQ(stats.retained_bytes, stats.peak_bytes);
}

TEST(BlockPoolTest, SmallBlocksAndJsonValuesWork) {
  BlockPool pool(1 << 20);
  {
    const std::string text(100 * kKiB, 'x');
    boost::json::value v(boost::json::string_view(text), &pool);
    v = boost::json::value(v, &pool);  // a copy within the pool, the first freed
    v.as_string().append("tail");
    auto& s = v.as_string();
    EXPECT_EQ(s.size(), 100 * kKiB + 4);
    EXPECT_EQ(s.subview(s.size() - 5), "xtail");
    EXPECT_GT(pool.stats().in_use_bytes, 0u);
    // Below and above the pool's sizes: from operator new, not counted.
    const auto before = pool.stats();
    for (const std::size_t bytes : {BlockPool::kMinBlockBytes - 1, BlockPool::kMaxBlockBytes + 1}) {
      void* p = pool.allocate(bytes, 8);
      EXPECT_EQ(pool.stats().in_use_bytes, before.in_use_bytes) << bytes;
      pool.deallocate(p, bytes, 8);
    }
  }
  EXPECT_EQ(pool.stats().in_use_bytes, 0u);
}

}  // namespace
}  // namespace zorv::json
