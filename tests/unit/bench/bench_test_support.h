// The stand-in benchmark harness (tests/fakes/bench_harness) as the bench tests install it.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace zorv::test {

inline std::filesystem::path stand_in_bench_harness() {
  return std::string(ZORV_BINARY_DIR) + "/tests/fakes/bench_harness/bench_harness";
}

// Signs `binary` as the benchmark harness release of the test build (its embedded test key).
inline ProcessResult sign_bench_harness(const std::filesystem::path& binary) {
  return run_process({std::string(ZORV_SOURCE_DIR) + "/tests/support/sign-release", "--release",
                      "gpu-zorvane-bench", binary.string(), ZORV_NEXT_BUILD_ID});
}

}  // namespace zorv::test
