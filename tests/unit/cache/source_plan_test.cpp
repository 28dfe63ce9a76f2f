/*
 * Checks the two stages a model source plan goes through: reading it from JSON into a
 * ModelSourcePlan, and validating the result against an optional revision. read_plan switches off
 * the parser's own duplicate check, so a repeated key has to be refused by the typed reader.
 * Validation feeds in plans that read without error and compares the exact refusal text. Reading
 * covers both accepted shapes, objects and positional arrays, and then documents the reader must
 * refuse.
 */
#include "cache/source_plan.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zorv::staging {
namespace {

namespace bj = boost::json;

const std::string kSha(64, 'a');
const std::string kRevUpper(40, 'F');

// The defaults describe an acceptable file, so a case passes only the fields it wants to differ.
// Arguments are pasted into the JSON unescaped and must not hold quotes or backslashes.
std::string file_json(std::string path, std::string digest = std::string(64, 'b'),
                      std::string algorithm = "sha256", std::string sources = R"([{"kind":"origin"}])") {
  return R"({"relPath":")" + path + R"(","sizeBytes":0,"integrity":{"algorithm":")" + algorithm +
         R"(","digest":")" + digest + R"("},"sources":)" + sources + "}";
}

json::Result<ModelSourcePlan> read_plan(const std::string& text) {
  auto doc = json::parse_document(text, {.reject_duplicates = false});
  if (!doc) return std::unexpected(doc.error());
  return read_model_source_plan(doc->root(), json::Context(*doc));
}

TEST(SourcePlanTest, Validation) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> revision;
    const char* error;  // nullptr: valid
  };
  // Where two faults meet, the missing revision is reported first: the fourth case has neither
  // files nor a revision. The 41-character revision fails on length, while 39 letters plus "g" has
  // a valid length of 40 and fails on the digit. Digests need 64 hexadecimal characters for sha256
  // and 40 for git-blob-sha1, in either case of letter. The two x/y entries carry different
  // digests, so the path alone makes a repeat.
  const std::vector<Case> cases = {
      {{file_json("a.bin")}, kRevUpper, nullptr},
      {{file_json("a.bin", std::string(40, 'C'), "git-blob-sha1")}, std::string(64, '0'), nullptr},
      {{file_json("a.bin")}, std::nullopt, "a per-file source plan requires an exact model revision"},
      {{}, std::nullopt, "a per-file source plan requires an exact model revision"},
      {{}, kRevUpper, "source plan contains no files"},
      {{file_json("a.bin")}, std::string(41, 'a'),
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {{file_json("a.bin")}, std::string(39, 'a') + "g",
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {{file_json("a//b")}, kRevUpper, "invalid source plan file path: expected a canonical relative path"},
      {{file_json("x/y"), file_json("x/y", std::string(64, 'c'))}, kRevUpper,
       "source plan repeats file x/y"},
      {{file_json("a", kSha, "sha256", "[]")}, kRevUpper, "source plan file a has no sources"},
      {{file_json("a", std::string(40, 'a'))}, kRevUpper, "source plan file a has an invalid sha256 digest"},
      {{file_json("a", std::string(64, 'a'), "git-blob-sha1")}, kRevUpper,
       "source plan file a has an invalid git-blob-sha1 digest"},
      {{file_json("a", std::string(63, 'a') + "z")}, kRevUpper,
       "source plan file a has an invalid sha256 digest"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"files":[)";
    for (std::size_t i = 0; i < c.files.size(); ++i) text += (i ? "," : "") + c.files[i];
    text += "]}";
    auto plan = read_plan(text);
    // Every case has to get through the reader, otherwise the refusal checked below would not come
    // from validate_source_plan.
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    auto r = validate_source_plan(*plan, c.revision);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

TEST(SourcePlanTest, Reading) {
  // Positional form: the outer array is the plan, its only element the file list, and each file is
  // an array of path, size, integrity and sources in that order. The nested objects show that key
  // order does not matter and that the unknown key "x" is ignored.
  auto plan = read_plan(R"([[["w/a.bin", 5, {"digest":")" + kSha + R"(","algorithm":"sha256"},
      [{"x":1,"kind":"origin"}, {"kind":"peer","baseUrl":"http://p:8301","grant":"g"},
       {"kind":"peer","baseUrl":"http://q","grant":"h","source":"node-q"},
       {"url":"https://up/a","kind":"upstream"}]]]])");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  ASSERT_EQ(plan->files.size(), 1u);
  const auto& f = plan->files[0];
  EXPECT_EQ(f.rel_path, "w/a.bin");
  EXPECT_EQ(f.size_bytes, 5u);
  ASSERT_EQ(f.sources.size(), 4u);
  EXPECT_EQ(f.sources[0], ModelSourceRef{OriginSource{}});
  EXPECT_EQ(f.sources[1], (ModelSourceRef{PeerSource{"http://p:8301", "g", std::nullopt}}));
  EXPECT_EQ(f.sources[2], (ModelSourceRef{PeerSource{"http://q", "h", "node-q"}}));
  EXPECT_EQ(f.sources[3], (ModelSourceRef{UpstreamSource{"https://up/a"}}));

  // In order: a peer without a grant, a negative size, a fractional size, a repeated key, an
  // unknown algorithm, one array element too many, one too few, and an unknown source kind.
  const char* unreadable[] = {
      R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{"kind":"peer","baseUrl":"http://p"}]}]})",
      R"({"files":[{"relPath":"a","sizeBytes":-1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})",
      R"({"files":[{"relPath":"a","sizeBytes":1.5,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})",
      R"({"files":[{"relPath":"a","relPath":"b","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})",
      R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"md5","digest":"x"},"sources":[]}]})",
      R"({"files":[["a",1,{"algorithm":"sha256","digest":"x"},[],"extra"]]})",
      R"({"files":[["a",1,{"algorithm":"sha256","digest":"x"}]]})",
      R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{"kind":"ftp"}]}]})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(read_plan(text).has_value()) << text;
  // The counterpart to the list above: a digest of "x" and an empty source list are readable, so
  // neither explains those refusals. Judging them is left to validation.
  EXPECT_TRUE(read_plan(R"({"files":[{"relPath":"a","sizeBytes":0,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[]}]})"));
}

}  // namespace
}  // namespace zorv::staging
