// The bench module's abort cases (abort_cases.h). Its commands hand the benchmark to a task of its
// own and answer without waiting for it: the request here carries a corpus that cannot be fetched
// (no release endpoint), so its task reports the run and ends without launching an engine.
#include <filesystem>
#include <memory>

#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;

[[maybe_unused]] const bool kBenchAbortCases =
    register_abort_cases("bench", [](const stdfs::path&) {
      const std::string run = R"({"runs":[{"benchmarkId":1,"resultId":)";
      const std::string rest =
          R"(,"loadProfile":"chat","corpus":{"sha256":")" + std::string(64, 'a') +
          R"("}}],"recipeId":1,"engine":{"dockerImage":"i"},"model":{"hfRepo":"o/m"},"gpuIds":[]})";
      return std::make_unique<FixedAbortCases>(
          std::map<std::string, AbortCase, std::less<>>{
              {"cmd:run_benchmark",
               answers_at_once(run + "1" + rest,
                               "it starts the benchmark in a task of its own and answers")},
              {"cmd:cancel_benchmark",
               answers_at_once(R"({"benchmarkId":1,"resultId":2})", "it only raises flags")},
              {"cmd:cancel_benchmark_session",
               answers_at_once(R"({"benchmarkId":77})",
                               "with no request of that benchmark there is nothing to wait for")}});
    });

}  // namespace
}  // namespace zorv::test
