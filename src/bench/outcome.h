// How one run of a benchmark request ended: measured (success, disqualified, dominated) or not
// (failed, out of memory). Built once per run and consumed by its completion message.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "staging/failure_classifier.h"

namespace zorv::bench {

// Why an engine failed, matched against the recipe's failure patterns.
using BenchClassification = staging::ClassifiedEngineFailure;

enum class BenchFailureKind { kRecipe, kInfrastructure, kCancelled };
// "recipe", "infrastructure", "cancelled".
std::string_view bench_failure_kind_name(BenchFailureKind kind);

struct BenchSuccess {
  boost::json::value columns;
  boost::json::value metrics;
  std::vector<std::string> env_warnings;
  bool operator==(const BenchSuccess&) const = default;
};
struct BenchDisqualified {
  boost::json::value columns;
  boost::json::value metrics;
  std::optional<std::string> reason;
  bool operator==(const BenchDisqualified&) const = default;
};
struct BenchDominated {
  boost::json::value columns;
  boost::json::value metrics;
  bool operator==(const BenchDominated&) const = default;
};
struct BenchFailed {
  BenchFailureKind kind = BenchFailureKind::kInfrastructure;
  std::optional<BenchClassification> classification;
  std::string error;
  std::optional<std::string> error_logs;
  bool operator==(const BenchFailed&) const = default;
};
struct BenchOom {
  std::optional<BenchClassification> classification;
  std::string error;
  std::optional<std::string> error_logs;
  bool operator==(const BenchOom&) const = default;
};

using BenchOutcome =
    std::variant<BenchSuccess, BenchDisqualified, BenchDominated, BenchFailed, BenchOom>;

}  // namespace zorv::bench
