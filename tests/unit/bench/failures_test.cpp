/*
 * Checks how benchmark failures become outcomes, error reports and completion messages. A launch
 * error or an engine exit gives a failed or out-of-memory outcome; recipe patterns matched against
 * the error text or the engine log then refine it. Infrastructure failures also file a report in a
 * store that the tests share, so the tests that count reports drain it before they start and again
 * after each step. The last test follows the whole path, from one refused launch to a completion
 * event for each run.
 */
#include "bench/failures.h"

#include <gtest/gtest.h>

#include <string>

#include "bench/messages.h"
#include "common/text/text.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

// Each entry is an id, a failure class and the text to look for. One has the out-of-memory class,
// which changes the kind of outcome, and one has a class that leaves it a failure.
std::vector<staging::FailurePattern> recipe_patterns() {
  return {{"cuda-oom", staging::EngineFailureClass::kOom, "CUDA out of memory"},
          {"bad-arg", staging::EngineFailureClass::kEngineArg, "unrecognized arguments"}};
}

// Taking empties the store, so a second call returns just what was filed in between. The store
// gives no batch when nothing is waiting, which becomes an empty list here.
std::vector<ErrorReport> take_bench_reports() {
  auto batch = error_report_store().take();
  return batch ? std::move(batch->entries) : std::vector<ErrorReport>{};
}

TEST(BenchLogCap, KeepsTheLastBytesFromACharacterBoundary) {
  // Text at or under the cap comes back unchanged; the next case sits exactly on the limit.
  EXPECT_EQ(cap_bench_log_text("short"), "short");
  const std::string exact(kBenchLogTextCap, 'x');
  EXPECT_EQ(cap_bench_log_text(exact), exact);

  // 5,000 bytes whose byte 904 (the first one kept by a plain cut) is inside a 3-byte character.
  std::string text(903, 'a');
  text += "\xE2\x82\xAC";  // bytes 903..905
  text += std::string(5000 - text.size(), 'b');
  const std::string capped = cap_bench_log_text(text);
  // The cap is 4096, so a plain cut starts at 5000 - 4096 = 904, the second byte of the character.
  // The cut moves forward to 906, not back to 903, so the result is 4094 bytes and stays within
  // the cap.
  EXPECT_EQ(capped.size(), 4094u);
  EXPECT_EQ(capped, std::string(5000 - 906, 'b'));
  EXPECT_TRUE(text::is_valid_utf8(capped));
}

// An error that is unavailable, a bad payload or a tagged failure counts as infrastructure and
// files a report; the tag picks its name and message. A failure without a tag is the engine's own:
// its text is matched against the patterns and no report is filed.
TEST(BenchLaunchErrors, EachErrorKindGivesItsOutcomeAndReport) {
  take_bench_reports();
  struct Case {
    std::string name;
    ModuleError error;
    std::string status;                 // "failed:<kind>" or "oom"
    std::optional<std::string> report;  // "tag/name/message"
    std::optional<std::string> pattern_id;
  };
  const Case cases[] = {
      {"unavailable", ModuleError::unavailable("docker socket unavailable: gone"),
       "failed:infrastructure",
       "engine.launch/BenchEngineLaunchError/GPU Zorvane could not launch the benchmark workload",
       std::nullopt},
      {"bad payload", ModuleError::bad_payload("missing field `name`"), "failed:infrastructure",
       "engine.launch/BenchEngineLaunchError/GPU Zorvane could not launch the benchmark workload",
       std::nullopt},
      {"tagged docker failure", ModuleError::failed("pull failed", ErrorReportTag::kDocker),
       "failed:infrastructure",
       "docker/BenchInfrastructureError/GPU Zorvane could not access Docker for a benchmark",
       std::nullopt},
      {"tagged disk failure", ModuleError::failed("cache full", ErrorReportTag::kStorageDisk),
       "failed:infrastructure",
       "storage.disk/BenchInfrastructureError/GPU Zorvane could not prepare local benchmark "
       "storage",
       std::nullopt},
      {"tagged other failure", ModuleError::failed("proxy down", ErrorReportTag::kProxy),
       "failed:infrastructure",
       "proxy/BenchInfrastructureError/GPU Zorvane could not prepare benchmark infrastructure",
       std::nullopt},
      {"engine failure, unclassified", ModuleError::failed("engine exited: exit status: 1"),
       "failed:recipe", std::nullopt, std::nullopt},
      {"engine failure, oom pattern",
       ModuleError::failed("loading\nRuntimeError: CUDA out of memory. Tried 2 GiB\n"), "oom",
       std::nullopt, "cuda-oom"},
      {"engine failure, other pattern", ModuleError::failed("error: unrecognized arguments: -x"),
       "failed:recipe", std::nullopt, "bad-arg"},
  };
  for (const auto& c : cases) {
    const BenchOutcome outcome = bench_launch_error_outcome(c.error, recipe_patterns());
    std::string status;
    std::optional<BenchClassification> classification;
    std::string error;
    // The outcome is a variant, so the fields are copied out of whichever alternative it holds.
    // With neither of the two, status stays empty and the comparison below fails.
    if (const auto* f = std::get_if<BenchFailed>(&outcome)) {
      status = "failed:" + std::string(bench_failure_kind_name(f->kind));
      classification = f->classification;
      error = f->error;
    } else if (const auto* o = std::get_if<BenchOom>(&outcome)) {
      status = "oom";
      classification = o->classification;
      error = o->error;
    }
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(error, c.error.text()) << c.name << ": the error's own text, without prefix";
    // A missing classification and one without a pattern id both compare as nullopt here, so this
    // line cannot tell them apart.
    EXPECT_EQ(classification ? classification->pattern_id : std::nullopt, c.pattern_id) << c.name;
    // Drained on every pass, including those that expect nothing, so a stray report is blamed on
    // the case that filed it.
    auto reports = take_bench_reports();
    if (!c.report) {
      EXPECT_TRUE(reports.empty()) << c.name << ": an engine's failure files no report";
      continue;
    }
    // An assertion rather than an expectation, because reports[0] is read next.
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(
        std::string(to_string(reports[0].tag)) + "/" + reports[0].name + "/" + reports[0].message,
        *c.report)
        << c.name;
  }
}

TEST(BenchLaunchErrors, OneReportPerPreparedRunAndTheMissingEngineText) {
  take_bench_reports();
  // The returned outcomes are dropped on purpose: only the filing of the reports counts here.
  for (int run = 0; run < 3; ++run) {
    bench_launch_error_outcome(ModuleError::bad_payload("bad"), recipe_patterns());
  }
  auto reports = take_bench_reports();
  ASSERT_EQ(reports.size(), 1u) << "the store merges identical reports";
  EXPECT_EQ(reports[0].occurrences, 3u);

  const BenchOutcome none = bench_no_engine_outcome();
  const auto& failed = std::get<BenchFailed>(none);
  EXPECT_EQ(failed.kind, BenchFailureKind::kInfrastructure);
  EXPECT_EQ(failed.error, "engine launch returned no container id / port");
  // This report has the same name and message as the three above. Had the store not been emptied
  // in between, it would have been merged with them.
  reports = take_bench_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "BenchEngineLaunchError");
  EXPECT_EQ(reports[0].message, "GPU Zorvane could not launch the benchmark workload");

  // Here the caller's message serves twice, as the error in the outcome and as the text of the
  // report, unlike launch errors, whose report text is fixed.
  const BenchOutcome harness = bench_launch_failure_summary(
      ErrorReportTag::kBenchArtifact, kBenchHarnessError, "bench exited 0 but emitted no result");
  EXPECT_EQ(std::get<BenchFailed>(harness).error, "bench exited 0 but emitted no result");
  reports = take_bench_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "bench exited 0 but emitted no result");
}

// classify_bench_failure edits the outcome in place and may swap the variant's alternative from
// BenchFailed to BenchOom. References or pointers into the outcome must therefore be taken after
// the call.
TEST(BenchLogClassification, OnlyAnUnclassifiedRecipeFailureIsClassified) {
  const std::string log = "INFO start\nRuntimeError: CUDA out of memory. Tried 2 GiB\n";
  // Exit code 137 alone is not read as out of memory: with the flag false this is still a plain
  // failure. Only the log line below turns it into BenchOom, and the error text is kept.
  BenchOutcome exited = bench_engine_stopped_outcome({137, false});
  EXPECT_EQ(std::get<BenchFailed>(exited).error,
            "Inference container exited during benchmark (exit code 137)");
  classify_bench_failure(exited, recipe_patterns(), log);
  const auto* oom = std::get_if<BenchOom>(&exited);
  ASSERT_TRUE(oom);
  EXPECT_EQ(oom->error, "Inference container exited during benchmark (exit code 137)");
  ASSERT_TRUE(oom->classification);
  EXPECT_EQ(oom->classification->pattern_id, "cuda-oom");
  // The evidence is just the matching line, without the line before it or the newline.
  EXPECT_EQ(oom->classification->evidence, "RuntimeError: CUDA out of memory. Tried 2 GiB");

  // The same log would match cuda-oom, but an infrastructure failure is not the recipe's fault, so
  // it must stay unclassified.
  BenchOutcome harness = BenchFailed{BenchFailureKind::kInfrastructure, std::nullopt,
                                     "bench harness failed", std::nullopt};
  classify_bench_failure(harness, recipe_patterns(), log);
  EXPECT_FALSE(std::get<BenchFailed>(harness).classification);

  BenchOutcome cancelled = bench_cancelled_outcome();
  classify_bench_failure(cancelled, recipe_patterns(), log);
  EXPECT_TRUE(std::holds_alternative<BenchFailed>(cancelled));

  // This failure already carries bad-arg. The out-of-memory log must not replace it, so the first
  // classification wins.
  BenchOutcome classified =
      BenchFailed{BenchFailureKind::kRecipe,
                  BenchClassification{staging::EngineFailureClass::kEngineArg, "bad-arg", "x"},
                  "e",
                  {}};
  classify_bench_failure(classified, recipe_patterns(), log);
  EXPECT_EQ(std::get<BenchFailed>(classified).classification->pattern_id, "bad-arg");

  // Without an exit code the text leaves out the bracketed part instead of printing a made-up
  // number.
  BenchOutcome other = bench_engine_stopped_outcome({std::nullopt, false});
  EXPECT_EQ(std::get<BenchFailed>(other).error, "Inference container exited during benchmark");
  classify_bench_failure(other, recipe_patterns(), "error: unrecognized arguments --foo\n");
  // A match whose class is not out of memory adds the classification but keeps the BenchFailed
  // alternative.
  EXPECT_EQ(std::get<BenchFailed>(other).classification->failure_class,
            staging::EngineFailureClass::kEngineArg);

  // The flag decides over the exit code: the same 137 gives BenchOom at once, with its own text
  // and no log needed.
  EXPECT_EQ(std::get<BenchOom>(bench_engine_stopped_outcome({137, true})).error,
            "Inference container killed by OOM during benchmark");
}

TEST(BenchLaunchErrors, EveryPreparedRunGetsItsOwnCompletionAndReport) {
  take_bench_reports();
  auto ctx = test::module_context("n1");
  // The second number is the result id, which comes back as resultId in the event. Two runs share
  // the first number, so the test also shows that they are not folded into one completion.
  const std::vector<BenchRun> runs = {
      {3, 9, "chat", {}, {}}, {3, 10, "long", {}, {}}, {4, 11, "burst", {}, {}}};
  const ModuleError refusal = ModuleError::bad_payload("missing field `engine`");
  test::TestIo io;
  // The callback is called once for each run, so it files three reports for one refusal. It holds
  // refusal by reference, which is fine as the task is run to its end within this test.
  auto [task, out] = async::test_util::start<void>(
      io.get_executor(),
      send_benchmark_complete(
          runs,
          [&](const BenchRun&) { return bench_launch_error_outcome(refusal, recipe_patterns()); },
          std::nullopt, time::Clock::now(), ctx));
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  std::vector<std::int64_t> results;
  // The task is done, so its events are already queued and an empty receive means the end, not a
  // pause.
  while (auto m = ctx->events->try_receive()) {
    EXPECT_EQ(m->type, "worker:benchmark_complete");
    EXPECT_EQ(m->payload.at("status"), "failed");
    EXPECT_EQ(m->payload.at("failureKind"), "infrastructure");
    EXPECT_EQ(m->payload.at("error"), "missing field `engine`");
    results.push_back(m->payload.at("resultId").as_int64());
  }
  // Compared as a list, so completions must also come in the order of the runs.
  EXPECT_EQ(results, (std::vector<std::int64_t>{9, 10, 11}));
  auto reports = take_bench_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "BenchEngineLaunchError");
  EXPECT_EQ(reports[0].occurrences, 3u) << "filed once per prepared run";
}

}  // namespace
}  // namespace zorv::bench
