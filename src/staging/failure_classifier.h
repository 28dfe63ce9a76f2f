// Why an engine failed, from its log: recipe failure patterns (validated against their limits)
// tried in order, then a built-in out-of-memory pattern, with the matching line as evidence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "staging/launch_recipe_payload.h"

namespace zorv::staging {

inline constexpr std::size_t kMaxFailurePatterns = 32;

struct ClassifiedEngineFailure {
  EngineFailureClass failure_class = EngineFailureClass::kUnknown;
  std::optional<std::string> pattern_id;  // none for the built-in pattern
  std::string evidence;                   // at most 300 characters

  bool operator==(const ClassifiedEngineFailure&) const = default;
};

// The first violation of the limits (count, id form, repeated id, length, compilability).
std::optional<std::string> validate_failure_patterns(const std::vector<FailurePattern>& patterns);
// 1 to 64 bytes of a-z and 0-9, with "-", "." and "_" allowed after the first.
bool is_valid_failure_pattern_id(std::string_view id);
// The first of the first 32 usable patterns that matches, else the built-in OOM pattern, else none.
std::optional<ClassifiedEngineFailure> classify_engine_failure(
    const std::vector<FailurePattern>& patterns, std::string_view log);
// The line holding byte `position`, trimmed and cut to its first 300 characters.
std::string failure_evidence_line(std::string_view log, std::size_t position);

}  // namespace zorv::staging
