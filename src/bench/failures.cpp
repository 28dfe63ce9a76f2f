/*
 * Turns what went wrong in a benchmark run into a BenchOutcome. Paths that blame the worker record
 * one error report and return a failed outcome carrying the detailed text, while an engine exit or
 * an untagged launch failure becomes a recipe failure or an OOM outcome without a report. A
 * finished outcome can then pass through attach_bench_engine_log, which reads the engine's output,
 * stores it and uses it to classify a recipe failure that has no classification yet.
 */
#include "bench/failures.h"

#include <fmt/format.h>

#include "common/text/text.h"
#include "docker/client.h"
#include "engine/process_runtime.h"
#include "engine/process_workloads.h"
#include "staging/failure_classifier.h"

namespace zorv::bench {

namespace asio = boost::asio;

namespace {

BenchOutcome infrastructure_failure(std::string detail) {
  return BenchFailed{BenchFailureKind::kInfrastructure, std::nullopt, std::move(detail),
                     std::nullopt};
}

// The last `lines` lines of `text` (a final line break ends the last line, not a new one).
std::string last_lines(std::string_view text, std::size_t lines) {
  // Walks back from the end and stops just after the line break that precedes the wanted lines.
  // With "a\nb\nc\n" and 2, pos starts at 5, passes the break at index 3, stops at the one at
  // index 1 and returns "b\nc\n". A text with fewer lines comes back whole.
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (std::size_t seen = 0; pos > 0; --pos) {
    if (text[pos - 1] == '\n' && ++seen == lines) break;
  }
  return std::string(text.substr(pos));
}

asio::awaitable<std::optional<std::string>> read_docker_log(std::string id) {
  auto client = docker::docker_connect();
  if (!client) co_return std::nullopt;
  docker::LogsOptions options;
  options.tail = kBenchLogTailLines;
  auto opening = client->logs(id, options);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::nullopt;
  // Raw bytes first: a character split across two frames is whole again before the lossy read.
  std::string bytes;
  for (;;) {
    auto reading = stream->next();
    auto chunk = co_await std::move(reading);
    // Bytes gathered before the error are kept, so a log that breaks off is still returned in
    // part.
    if (!chunk) break;  // the stream is over after an error
    if (!*chunk) break;
    bytes += (*chunk)->bytes;
  }
  co_return bytes;
}

}  // namespace

std::string bench_report_message(ErrorReportTag tag, std::string_view detail) {
  switch (tag) {
    case ErrorReportTag::kDocker:
      return "GPU Zorvane could not access Docker for a benchmark";
    case ErrorReportTag::kEngineLaunch:
      return std::string(kBenchLaunchReportMessage);
    case ErrorReportTag::kBenchArtifact:
      return std::string(detail);
    case ErrorReportTag::kModelTransfer:
      return "GPU Zorvane could not stage the benchmark model";
    case ErrorReportTag::kStorageDisk:
      return "GPU Zorvane could not prepare local benchmark storage";
    default:
      return "GPU Zorvane could not prepare benchmark infrastructure";
  }
}

BenchOutcome bench_failure_summary(ErrorReportTag tag, std::string_view error_class,
                                   std::string detail) {
  // The report must be recorded first, because the next line moves the detail away.
  record_error_report(tag, error_class, bench_report_message(tag, detail));
  return infrastructure_failure(std::move(detail));
}

// Unlike bench_failure_summary, this ignores the per-tag summaries: under kDocker the report
// carries the launch text, not the Docker one. The outcome's error is the full detail either way.
BenchOutcome bench_launch_failure_summary(ErrorReportTag tag, std::string_view error_class,
                                          std::string detail) {
  const std::string message =
      tag == ErrorReportTag::kBenchArtifact ? detail : std::string(kBenchLaunchReportMessage);
  record_error_report(tag, error_class, message);
  return infrastructure_failure(std::move(detail));
}

void file_bench_artifact_error(std::string_view detail) {
  record_error_report(ErrorReportTag::kBenchArtifact, kBenchArtifactError, detail);
}

BenchOutcome bench_cancelled_outcome() {
  return BenchFailed{BenchFailureKind::kCancelled, std::nullopt, "Benchmark cancelled",
                     std::nullopt};
}

BenchOutcome bench_engine_stopped_outcome(const BenchEngineExit& exit) {
  // Tested before the exit code, so a code that comes along with an OOM kill does not turn the run
  // into a recipe failure.
  if (exit.oom_killed) {
    return BenchOom{std::nullopt, "Inference container killed by OOM during benchmark",
                    std::nullopt};
  }
  std::string error = "Inference container exited during benchmark";
  if (exit.exit_code) error += fmt::format(" (exit code {})", *exit.exit_code);
  // The classification stays empty here, which lets classify_bench_failure fill it in from the log
  // later.
  return BenchFailed{BenchFailureKind::kRecipe, std::nullopt, std::move(error), std::nullopt};
}

BenchOutcome bench_launch_error_outcome(const ModuleError& error,
                                        const std::vector<staging::FailurePattern>& patterns) {
  if (error.kind() != ModuleError::Kind::kFailed) {
    return bench_failure_summary(ErrorReportTag::kEngineLaunch, kBenchEngineLaunchError,
                                 error.text());
  }
  // A tag marks a failed launch as the worker's own: kDocker, for example, files the Docker
  // summary and gives an infrastructure outcome, and the recipe's patterns are not consulted.
  if (auto tag = error.tag()) {
    return bench_failure_summary(*tag, kBenchInfrastructureError, error.text());
  }
  // The engine's own failure: explained by the recipe's patterns, never filed.
  auto classified = staging::classify_engine_failure(patterns, error.text());
  if (classified && classified->failure_class == staging::EngineFailureClass::kOom) {
    return BenchOom{std::move(classified), error.text(), std::nullopt};
  }
  // Without a match the classification is empty, so the engine's log gets a second chance to
  // explain the failure. With one, classify_bench_failure leaves it alone.
  return BenchFailed{BenchFailureKind::kRecipe, std::move(classified), error.text(), std::nullopt};
}

BenchOutcome bench_no_engine_outcome() {
  return bench_launch_failure_summary(ErrorReportTag::kEngineLaunch, kBenchEngineLaunchError,
                                      std::string(kBenchNoEngineText));
}

std::string cap_bench_log_text(std::string text) {
  if (text.size() <= kBenchLogTextCap) return text;
  // For 5,000 bytes the cut starts at 904. If bytes 904 and 905 continue a UTF-8 character, it
  // moves on to 906 and 4,094 bytes remain, so the result may fall short of the cap but not exceed
  // it.
  std::size_t start = text.size() - kBenchLogTextCap;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

asio::awaitable<std::optional<std::string>> capture_bench_engine_log(BenchEngineInfo engine) {
  std::optional<std::string> bytes;
  if (engine.runtime == BenchEngineRuntime::kProcess) {
    // The lines are copied into a string inside the callback, so nothing refers to the workload's
    // log afterwards. If the workload has no log, bytes stays empty and the result is none.
    with_process_workload(engine.docker_container_id, [&](ProcessWorkload& w) {
      if (w.log) bytes = last_lines(w.log->tail(), kBenchLogTailLines);
    });
  } else {
    auto reading = read_docker_log(engine.docker_container_id);
    bytes = co_await std::move(reading);
  }
  if (!bytes || bytes->empty()) co_return std::nullopt;
  // Capping comes after the conversion, since replacement characters can make the text longer than
  // the raw bytes.
  co_return cap_bench_log_text(text::lossy_utf8(*bytes));
}

void classify_bench_failure(BenchOutcome& outcome,
                            const std::vector<staging::FailurePattern>& patterns,
                            std::string_view log) {
  auto* failed = std::get_if<BenchFailed>(&outcome);
  // Infrastructure and cancelled failures keep their kind whatever the log says, and an earlier
  // classification wins over the log.
  if (!failed || failed->kind != BenchFailureKind::kRecipe || failed->classification) return;
  auto classified = staging::classify_engine_failure(patterns, log);
  if (!classified) return;
  if (classified->failure_class == staging::EngineFailureClass::kOom) {
    // The new value is built completely from the old one's fields before the assignment destroys
    // them. After it, failed points at nothing valid, hence the immediate return.
    outcome =
        BenchOom{std::move(classified), std::move(failed->error), std::move(failed->error_logs)};
    return;
  }
  failed->classification = std::move(classified);
}

asio::awaitable<BenchOutcome> attach_bench_engine_log(
    BenchOutcome outcome, BenchEngineInfo engine, std::vector<staging::FailurePattern> patterns) {
  // Other outcomes return before the log is read, so they cost no Docker call.
  if (!std::holds_alternative<BenchFailed>(outcome) && !std::holds_alternative<BenchOom>(outcome)) {
    co_return outcome;
  }
  auto capturing = capture_bench_engine_log(std::move(engine));
  std::optional<std::string> log = co_await std::move(capturing);
  if (!log) co_return outcome;
  // The log is stored before classifying, because a change to BenchOom carries error_logs over
  // from the failed outcome.
  if (auto* f = std::get_if<BenchFailed>(&outcome)) f->error_logs = *log;
  if (auto* o = std::get_if<BenchOom>(&outcome)) o->error_logs = *log;
  classify_bench_failure(outcome, patterns, *log);
  co_return outcome;
}

}  // namespace zorv::bench
