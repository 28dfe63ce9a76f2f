// How a benchmark run goes wrong: the worker's own failures are filed as error reports under a
// named error class and become failed outcomes of kind infrastructure; an engine's failures are
// explained by its own output, matched against the recipe's failure patterns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/engine_session.h"
#include "bench/outcome.h"
#include "core/error_report.h"
#include "core/module.h"
#include "staging/launch_recipe_payload.h"

namespace zorv::bench {

inline constexpr std::size_t kBenchLogTextCap = 4096;
inline constexpr std::uint32_t kBenchLogTailLines = 200;

// The error classes filed with the reports.
inline constexpr std::string_view kBenchCorpusError = "BenchCorpusError";
inline constexpr std::string_view kBenchJobFileError = "BenchJobFileError";
inline constexpr std::string_view kBenchArtifactError = "BenchArtifactError";
inline constexpr std::string_view kBenchHarnessError = "BenchHarnessError";
inline constexpr std::string_view kBenchEngineLaunchError = "BenchEngineLaunchError";
inline constexpr std::string_view kBenchInfrastructureError = "BenchInfrastructureError";

inline constexpr std::string_view kBenchLaunchReportMessage =
    "GPU Zorvane could not launch the benchmark workload";

// The report message of a failure under `tag`: a short summary, or the detail itself for
// bench.artifact.
std::string bench_report_message(ErrorReportTag tag, std::string_view detail);
// Files one report (tag, class, the summary by tag) and gives the failed outcome of kind
// infrastructure with `detail` as its error.
BenchOutcome bench_failure_summary(ErrorReportTag tag, std::string_view error_class,
                                   std::string detail);
// The same for the harness and a launch without an engine: the report message is the detail for
// bench.artifact and the launch summary for every other tag.
BenchOutcome bench_launch_failure_summary(ErrorReportTag tag, std::string_view error_class,
                                          std::string detail);
// Files a BenchArtifactError report with the detail as its message.
void file_bench_artifact_error(std::string_view detail);

BenchOutcome bench_cancelled_outcome();
// "Inference container exited during benchmark (exit code N)" or "... killed by OOM ...".
BenchOutcome bench_engine_stopped_outcome(const BenchEngineExit& exit);

// The outcome of one prepared run after the engine launch failed with `error`; files its report
// (every call files one, so a request files one per prepared run).
BenchOutcome bench_launch_error_outcome(const ModuleError& error,
                                        const std::vector<staging::FailurePattern>& patterns);
// The same for a launch reply without container id or port.
BenchOutcome bench_no_engine_outcome();

// The last 4,096 bytes of `text`, starting on a character boundary.
std::string cap_bench_log_text(std::string text);
// The engine's last 200 lines of output, capped; none when it cannot be read or is empty.
boost::asio::awaitable<std::optional<std::string>> capture_bench_engine_log(BenchEngineInfo engine);
// Classifies an unclassified recipe failure by `log`: an "oom" match turns it into the OOM
// outcome; any other outcome is left as it is.
void classify_bench_failure(BenchOutcome& outcome,
                            const std::vector<staging::FailurePattern>& patterns,
                            std::string_view log);
// For a failed or OOM run: the outcome with the engine's log added and classified by it; any
// other outcome unchanged.
boost::asio::awaitable<BenchOutcome> attach_bench_engine_log(
    BenchOutcome outcome, BenchEngineInfo engine, std::vector<staging::FailurePattern> patterns);

}  // namespace zorv::bench
