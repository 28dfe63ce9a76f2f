// Failure patterns: their limits, the order in which they decide, the built-in OOM fallback and
// the evidence line cut on characters.
#include "staging/failure_classifier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv::staging {
namespace {

// The class defaults to kEngineArg because most of these tests vary only the id and the
// expression.
FailurePattern failure_pattern(std::string id, std::string re,
                               EngineFailureClass c = EngineFailureClass::kEngineArg) {
  return FailurePattern{std::move(id), c, std::move(re)};
}

TEST(FailureClassifierTest, ValidationNamesTheFirstViolation) {
  // The 33 entries also share one id and hold a broken expression, yet the count is what gets
  // reported, so it is checked before the entries.
  EXPECT_EQ(validate_failure_patterns(std::vector<FailurePattern>(33, failure_pattern("a", "("))),
            "failurePatterns exceeds 32 entries");
  // An id of 64 characters is the longest allowed; the 65 in the list below is one too many.
  EXPECT_EQ(validate_failure_patterns(
                {failure_pattern("a-1.b_c", "x"), failure_pattern(std::string(64, 'z'), "y")}),
            std::nullopt);
  // The bad id sits in second place, so the message must carry its zero-based index, 1.
  for (const std::string& bad :
       std::vector<std::string>{"Upper", "-lead", ".lead", "", std::string(65, 'a'), "a b"}) {
    EXPECT_EQ(validate_failure_patterns({failure_pattern("ok", "x"), failure_pattern(bad, "x")}),
              "failurePatterns[1] has an invalid id")
        << bad;
  }
  // Repeated expressions are allowed; only ids must differ. The index is that of the later entry,
  // 3, not of the first one with that id.
  EXPECT_EQ(validate_failure_patterns({failure_pattern("a", "x"), failure_pattern("b", "x"),
                                       failure_pattern("c", "x"), failure_pattern("a", "x")}),
            "failurePatterns[3] duplicates id a");
  EXPECT_EQ(validate_failure_patterns({failure_pattern("a", "")}),
            "failurePatterns[0] has an invalid length");
  EXPECT_EQ(validate_failure_patterns({failure_pattern("a", std::string(513, 'x'))}),
            "failurePatterns[0] has an invalid length");
  // 512 bytes is the upper limit, so valid lengths run from 1 to 512.
  EXPECT_EQ(validate_failure_patterns({failure_pattern("a", std::string(512, 'x'))}), std::nullopt);
  auto unbalanced =
      validate_failure_patterns({failure_pattern("a", "x"), failure_pattern("b", "(oops")});
  ASSERT_TRUE(unbalanced.has_value());
  // Only the start is compared, which leaves the wording of the expression error after the colon
  // free.
  EXPECT_TRUE(unbalanced->starts_with("failurePatterns[1] is invalid: ")) << *unbalanced;
}

TEST(FailureClassifierTest, RecipePatternsDecideBeforeTheBuiltInOne) {
  const std::string log = "loading\nCUDA out of memory while warming up\nERROR: BAD FLAG --foo\n";
  // The id "Bad" breaks the id rule, so its pattern is skipped although it would match, and the
  // second one decides. Matching ignores case, and the evidence is the line of the match, not the
  // earlier line about memory.
  EXPECT_EQ(
      classify_engine_failure(
          {failure_pattern("Bad", "bad flag"), failure_pattern("flag", "bad flag")}, log),
      (ClassifiedEngineFailure{EngineFailureClass::kEngineArg, "flag", "ERROR: BAD FLAG --foo"}));
  EXPECT_EQ(classify_engine_failure({}, log),
            (ClassifiedEngineFailure{EngineFailureClass::kOom, std::nullopt,
                                     "CUDA out of memory while warming up"}));
  EXPECT_EQ(classify_engine_failure({}, "killed: OOM")->evidence, "killed: OOM");
  // Neither text has "out of memory" with its spaces or OOM as a word of its own, so the fallback
  // does not fire.
  EXPECT_EQ(classify_engine_failure({}, "java.lang.OutOfMemoryError\nOOMKilled"), std::nullopt);

  // Only the first 32 patterns are tried.
  std::vector<FailurePattern> many;
  for (int i = 0; i < 39; ++i)
    many.push_back(failure_pattern(fmt::format("p{}", i), "never-there"));
  // This is the fortieth pattern and the only one that matches the log. The result therefore comes
  // from the built-in pattern, which carries no id.
  many.push_back(failure_pattern("p39", "warming"));
  EXPECT_EQ(classify_engine_failure(many, log)->pattern_id, std::nullopt);
}

TEST(FailureClassifierTest, EvidenceIsTheTrimmedLineCutOnCharacters) {
  // Three blanks, 299 letters and a two-byte character come before "tail". The blanks are trimmed
  // before counting; if they counted, the cut would fall three characters earlier. A cut at 300
  // bytes would split the last character.
  const std::string long_line = "   " + std::string(299, 'a') + "\xC3\xA9" + "tail";
  const std::string log = "first\n" + long_line + "\nlast line no newline";
  const std::string cut = failure_evidence_line(log, log.find("tail"));
  EXPECT_EQ(cut, std::string(299, 'a') + "\xC3\xA9");  // 300 characters, 301 bytes
  // The offset may point anywhere inside a line, and the last line needs no closing newline.
  EXPECT_EQ(failure_evidence_line(log, log.size() - 3), "last line no newline");
  EXPECT_EQ(failure_evidence_line(log, 0), "first");
}

}  // namespace
}  // namespace zorv::staging
