/*
 * Turns an engine's log into a failure class with one line of evidence. Recipe patterns are
 * checked up front by the validator, which stops at the first violation, while the classifier
 * repeats those checks apart from duplicate ids and skips whatever fails them, so it also works on
 * a list that was never validated. Both compile patterns the same way, ignoring case, and a
 * match's byte offset selects the log line that is returned. Nothing is kept between calls except
 * the compiled built-in pattern.
 */
#include "staging/failure_classifier.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <set>

#include "common/text/text.h"

namespace zorv::staging {

namespace {

constexpr std::size_t kMaxPatternBytes = 512;
constexpr std::size_t kEvidenceChars = 300;

std::unique_ptr<re2::RE2> compile_case_insensitive(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return std::make_unique<re2::RE2>(pattern, options);
}

// Compiled once, on first use, and deliberately never freed, so the returned reference stays valid
// even during static destruction.
const re2::RE2& builtin_oom_pattern() {
  static const auto* pattern = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return new re2::RE2(R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)", options);
  }();
  return *pattern;
}

// Byte offset of the leftmost match, if any.
std::optional<std::size_t> leftmost_match(const re2::RE2& re, std::string_view log) {
  re2::StringPiece text(log.data(), log.size());
  re2::StringPiece match;
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) return std::nullopt;
  // The match is a view into `log` itself, so subtracting the two pointers gives the offset.
  return static_cast<std::size_t>(match.data() - log.data());
}

bool usable_length(const std::string& pattern) {
  return !pattern.empty() && pattern.size() <= kMaxPatternBytes;
}

}  // namespace

bool is_valid_failure_pattern_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Separators need i > 0: "cuda-oom" passes, "-oom" does not. Capitals fail in every position.
    const bool separator = i > 0 && (c == '-' || c == '.' || c == '_');
    if (!plain && !separator) return false;
  }
  return true;
}

std::optional<std::string> validate_failure_patterns(const std::vector<FailurePattern>& patterns) {
  if (patterns.size() > kMaxFailurePatterns) {
    return fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns);
  }
  // Holds views into the ids of `patterns`, which stays unchanged for the whole loop.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto& p = patterns[i];
    if (!is_valid_failure_pattern_id(p.id))
      return fmt::format("failurePatterns[{}] has an invalid id", i);
    if (!seen.insert(p.id).second)
      return fmt::format("failurePatterns[{}] duplicates id {}", i, p.id);
    if (!usable_length(p.pattern))
      return fmt::format("failurePatterns[{}] has an invalid length", i);
    auto re = compile_case_insensitive(p.pattern);
    if (!re->ok()) return fmt::format("failurePatterns[{}] is invalid: {}", i, re->error());
  }
  return std::nullopt;
}

std::optional<ClassifiedEngineFailure> classify_engine_failure(
    const std::vector<FailurePattern>& patterns, std::string_view log) {
  const std::size_t tried = std::min(patterns.size(), kMaxFailurePatterns);
  for (std::size_t i = 0; i < tried; ++i) {
    const auto& p = patterns[i];
    // An unusable entry is passed over, so one bad recipe pattern cannot hide a later match or the
    // built-in one.
    if (!is_valid_failure_pattern_id(p.id) || !usable_length(p.pattern)) continue;
    auto re = compile_case_insensitive(p.pattern);
    if (!re->ok()) continue;
    if (auto at = leftmost_match(*re, log)) {
      return ClassifiedEngineFailure{p.failure_class, p.id, failure_evidence_line(log, *at)};
    }
  }
  if (auto at = leftmost_match(builtin_oom_pattern(), log)) {
    return ClassifiedEngineFailure{EngineFailureClass::kOom, std::nullopt,
                                   failure_evidence_line(log, *at)};
  }
  return std::nullopt;
}

std::string failure_evidence_line(std::string_view log, std::size_t position) {
  position = std::min(position, log.size());
  // Searching only before `position` keeps a match on a newline with the line it ends: in
  // "a\nbcd\ne", position 5 gives "bcd".
  const auto before = log.substr(0, position).rfind('\n');
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  const auto end = log.find('\n', position);
  std::string_view line = text::trim(
      log.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  // Cut on characters: count UTF-8 lead bytes, never splitting a sequence.
  std::size_t chars = 0;
  std::size_t cut = 0;
  while (cut < line.size()) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // lead byte of character 301, so character 300 keeps all its bytes.
    if ((static_cast<unsigned char>(line[cut]) & 0xC0) != 0x80) {
      if (chars == kEvidenceChars) break;
      ++chars;
    }
    ++cut;
  }
  return text::lossy_utf8(line.substr(0, cut));
}

}  // namespace zorv::staging
