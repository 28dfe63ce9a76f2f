/*
 * Compares the JSON that bench messages carry, as compact text, and drives the way progress
 * reaches a bounded outbound queue. Completion payloads are built from a fixed run plus one
 * outcome, so a changed key, order or null shows up as a text difference. Progress goes from a
 * shared BenchProgress through record_bench_progress, the periodic task or a flush into the queue,
 * and the tests read it back from there. The timed tests use a manual clock, so after each advance
 * the io context has to run before the task can react.
 */
#include "bench/messages.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "common/json/json.h"
#include "common/json/one_block.h"
#include "core/event_queue.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

namespace bj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;
using namespace std::chrono_literals;

// The ids 3 and 9 and the profile "chat" reappear in the golden texts below, so changing them here
// means changing those texts too.
const BenchRun kCompletionRun{3, 9, "chat", std::nullopt, std::nullopt};

// The default elapsed time lies exactly on a rounding tie: 12345 ms is 1234.5 centiseconds, which
// goes up to 1235 and prints as 12.35.
std::string completion_text(const BenchOutcome& outcome,
                            const BenchGpuTelemetry* telemetry = nullptr,
                            time::Clock::duration elapsed = 12345ms) {
  return json::to_compact(
      benchmark_complete_payload("n1", kCompletionRun, outcome, telemetry, elapsed));
}

// Ties go up: 5 ms is half a centisecond and becomes 0.01, while 4999 us stays below the tie and
// becomes 0.0, so the value must not be rounded to milliseconds first. 1005 ms must give 1.01; as
// a double, 1.005 lies slightly below the tie, and rounding it after a multiplication by 100 would
// give 1.0.
TEST(BenchCompletion, DurationIsRoundedInWholeCentiseconds) {
  const std::pair<time::Clock::duration, std::string> cases[] = {
      {12345600us, "12.35"}, {4ms, "0.0"}, {5ms, "0.01"}, {4999us, "0.0"},
      {1005ms, "1.01"},      {0ms, "0.0"}, {60s, "60.0"}, {14999ms, "15.0"},
  };
  for (const auto& [elapsed, text] : cases) {
    // The cases are written in different units, so a failure names its input in microseconds to
    // tell 4999 us from 5 ms.
    EXPECT_EQ(json::to_compact(bj::value(bench_duration_seconds(elapsed))), text)
        << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us";
  }
}

// The input begins with slo_version, yet ttftMs comes out first, so the order is not taken from
// the input. A value of the wrong type, such as the string "12" for ttft_ms, keeps its key and
// becomes null. An unknown column is dropped, and a known column that the input lacks gets no key.
TEST(BenchCompletion, MetricColumnsAreTypeCheckedAndKeepTableOrder) {
  const bj::value columns =
      bj::parse(R"({"slo_version":2,"ttft_ms":"12","pruned_bar_metric":"ttft","e2e_p99_ms":4.5,)"
                R"("unknown":1,"incumbent_benchmark_id":7,"tokens_per_sec_single":null})");
  bj::object into;
  copy_bench_metrics(into, columns);
  EXPECT_EQ(json::to_compact(into),
            R"({"ttftMs":null,"tokensPerSecSingle":null,"e2eP99Ms":4.5,"sloVersion":null,)"
            R"("prunedBarMetric":"ttft","incumbentBenchmarkId":7})");

  // Columns that are not an object, and an object without members, add no keys and raise no error.
  bj::object none;
  copy_bench_metrics(none, bj::parse(R"([{"ttft_ms":1}])"));
  copy_bench_metrics(none, bj::parse(R"({})"));
  EXPECT_TRUE(none.empty());
}

// Compares whole texts, so the order of keys is part of what is checked, as is the difference
// between a key that is null and one that is left out.
TEST(BenchCompletion, EveryOutcomeGolden) {
  const bj::value cols = bj::parse(R"({"ttft_ms":11.5,"kv_capacity":3})");
  const bj::value metrics = bj::parse(R"({"raw":1})");
  // This classification has a pattern id and so yields failurePatternId; the next one has none,
  // and its golden lacks the key instead of showing null.
  BenchClassification with_id{staging::EngineFailureClass::kEngineArg, "bad-flag",
                              "error: unrecognized arguments"};
  BenchClassification oom_builtin{staging::EngineFailureClass::kOom, std::nullopt,
                                  "CUDA out of memory"};
  // The empty fourth field is written as smClockLockedMhz null. Without any telemetry, as in the
  // calls that pass no pointer, the whole gpuTelemetry object is left out.
  BenchGpuTelemetry telemetry{"550.54", 300.0, 350.0, std::nullopt, 2100, 1593, true};
  // Common start of the completion goldens. Telemetry, when given, comes between it and the
  // status.
  const std::string head =
      R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"durationSeconds":12.35,)";

  EXPECT_EQ(completion_text(BenchSuccess{cols, metrics, {"ECC off"}}, &telemetry),
            head + R"("gpuTelemetry":{"driverVersion":"550.54","powerLimitW":300.0,)"
                   R"("powerMaxLimitW":350.0,"smClockLockedMhz":null,"smClockMaxMhz":2100,)"
                   R"("memClockLockedMhz":1593,"nvlinkPresent":true},)"
                   R"("status":"success","metrics":{"raw":1},"ttftMs":11.5,"kvCapacity":3,)"
                   R"("loadProfile":"chat","envWarnings":["ECC off"]})");
  // An empty warning list is still written as [], unlike absent optional texts, whose keys
  // disappear.
  EXPECT_EQ(completion_text(BenchSuccess{cols, metrics, {}}),
            head + R"("status":"success","metrics":{"raw":1},"ttftMs":11.5,"kvCapacity":3,)"
                   R"("loadProfile":"chat","envWarnings":[]})");
  EXPECT_EQ(completion_text(BenchDisqualified{cols, metrics, "error rate 0.2 above 0.05"}),
            head + R"("status":"disqualified","failureKind":"recipe","metrics":{"raw":1},)"
                   R"("ttftMs":11.5,"kvCapacity":3,"loadProfile":"chat",)"
                   R"("error":"error rate 0.2 above 0.05"})");
  // No error text means no error key, while the failure kind stays "recipe".
  EXPECT_EQ(completion_text(BenchDisqualified{cols, metrics, std::nullopt}),
            head + R"("status":"disqualified","failureKind":"recipe","metrics":{"raw":1},)"
                   R"("ttftMs":11.5,"kvCapacity":3,"loadProfile":"chat"})");
  // The columns are an array here, so no metric column is copied; the raw metrics and the load
  // profile are still written.
  EXPECT_EQ(completion_text(BenchDominated{bj::parse("[]"), metrics}),
            head + R"("status":"dominated","metrics":{"raw":1},"loadProfile":"chat"})");
  // A failed outcome carries neither metrics nor loadProfile, and without a classification or logs
  // those keys are absent too.
  EXPECT_EQ(completion_text(BenchFailed{BenchFailureKind::kCancelled, std::nullopt,
                                        "Benchmark cancelled", std::nullopt}),
            head + R"("status":"failed","failureKind":"cancelled","error":"Benchmark cancelled"})");
  EXPECT_EQ(completion_text(BenchFailed{BenchFailureKind::kRecipe, with_id, "boom", "log\n"}),
            head + R"("status":"failed","failureKind":"recipe","failureClass":"engine_arg",)"
                   R"("failurePatternId":"bad-flag",)"
                   R"("failureEvidenceLine":"error: unrecognized arguments","error":"boom",)"
                   R"("errorLogs":"log\n"})");
  // The text order differs from that of a failed outcome: failureClass comes before failureKind,
  // and the evidence line follows the error.
  EXPECT_EQ(completion_text(BenchOom{oom_builtin, "died", std::nullopt}),
            head + R"("status":"oom","failureClass":"oom","failureKind":"recipe",)"
                   R"("error":"died","failureEvidenceLine":"CUDA out of memory"})");
  // Without a classification the class is still "oom", because it follows from the outcome's type;
  // just the evidence line is missing.
  EXPECT_EQ(completion_text(BenchOom{std::nullopt,
                                     "Inference container killed by OOM during benchmark", "tail"}),
            head + R"("status":"oom","failureClass":"oom","failureKind":"recipe",)"
                   R"("error":"Inference container killed by OOM during benchmark",)"
                   R"("errorLogs":"tail"})");
  // A run that was not started reports zero duration and notRun, and the given reason is appended
  // to a fixed sentence. The pipeline tests look for that same sentence.
  EXPECT_EQ(json::to_compact(bench_not_run_payload("n1", kCompletionRun, "engine exited")),
            R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"status":"failed",)"
            R"("failureKind":"infrastructure","notRun":true,"durationSeconds":0.0,)"
            R"("error":"engine session ended before this profile ran: engine exited"})");
}

// The same payload on the default heap, in one block, and in a block it outgrows.
TEST(BenchProgressMessages, PayloadGoldens) {
  // Both payloads of one pass are built on the same storage, so it must also serve a second
  // payload after the first has been destroyed.
  for (const auto& storage :
       {boost::json::storage_ptr(), json::one_block_storage(), json::one_block_storage<64>()}) {
    // A missing concurrency is written as null, whereas a missing engine leaves out its key.
    BenchProgressState state{3, 9, "launching", std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_compact(benchmark_progress_payload(state, "n1", storage)),
              R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"phase":"launching",)"
              R"("concurrency":null})");
    // The long phase and the 64-character container id do not fit into a JSON string's inline
    // buffer, so they must allocate from the storage under test.
    state.phase = "a phase name longer than any short string";
    state.concurrency = 16;
    state.engine = BenchProgressEngine{std::string(64, 'c'), 8001};
    auto payload = benchmark_progress_payload(state, "n1", storage);
    // Checks that the payload really lives on the storage passed in; equal text alone would not
    // reveal a fallback to the default heap.
    EXPECT_EQ(payload.storage(), storage);
    EXPECT_EQ(json::to_compact(payload),
              R"({"nodeId":"n1","benchmarkId":3,"resultId":9,)"
              R"("phase":"a phase name longer than any short string","concurrency":16,)"
              R"("engine":{"dockerContainerId":")" +
                  std::string(64, 'c') + R"(","apiPort":8001}})");
  }
}

// Empties the queue, so a later call sees just what was queued in between. The messages must all
// be progress: another type fails the expectation, and a payload without a phase throws.
std::vector<std::string> progress_phases(OutboundQueue& queue) {
  std::vector<std::string> out;
  while (auto m = queue.try_receive()) {
    EXPECT_EQ(m->type, "worker:benchmark_progress");
    out.emplace_back(m->payload.at("phase").as_string());
  }
  return out;
}

// On the manual clock, nothing is due until 30 s, the phase change at 40 s goes out directly, and
// the next resend comes at 60 s. That last step shows that a direct send does not restart the
// period, or the resend would come at 70 s.
TEST(BenchProgressMessages, ResentEveryThirtySecondsAndAtOnceOnAPhaseChange) {
  time::ManualClock clock;
  auto ctx = test::module_context("n1");
  auto progress = std::make_shared<BenchProgress>();
  progress->state = {3, 9, "launching", std::nullopt, std::nullopt};
  test::TestIo io;
  auto task = async::spawn(io.get_executor(), bench_progress_task(progress, ctx), "progress");
  // Lets the task begin its wait at 0 s, before the clock moves, so that the advances below count
  // from there.
  run_briefly(io);
  EXPECT_TRUE(progress_phases(*ctx->events).empty()) << "the first tick is silent";

  clock.advance(29s);
  run_briefly(io);
  EXPECT_TRUE(progress_phases(*ctx->events).empty());
  clock.advance(1s);
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 1; }));
  EXPECT_EQ(progress_phases(*ctx->events), std::vector<std::string>{"launching"});

  clock.advance(10s);
  // The io context is not run before the check, so the message must be queued within this call and
  // not by the task.
  record_bench_progress(*progress, "warmup", 4, *ctx);
  EXPECT_EQ(progress_phases(*ctx->events), std::vector<std::string>{"warmup"});

  clock.advance(20s);  // 60 s after the start, unchanged state
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 1; }));
  EXPECT_EQ(progress_phases(*ctx->events), std::vector<std::string>{"warmup"});
  // Aborting is a request that the task handles on the io context, so the context has to run once
  // more before the task counts as finished.
  task.abort();
  run_briefly(io);
  EXPECT_TRUE(task.finished());
}

// Numbers the phases from 1 in the order given, so "c" in a list from "a" carries concurrency 3. A
// message can then be matched to its own update.
std::vector<BenchProgressUpdate> updates(std::initializer_list<const char*> phases) {
  std::vector<BenchProgressUpdate> out;
  std::uint64_t c = 0;
  for (const char* p : phases) out.push_back(BenchProgressUpdate{p, ++c});
  return out;
}

// One read of the harness's output goes out as one batch: with room for fewer messages than
// events, the newest that fit, in order, each with its own concurrency.
TEST(BenchProgressMessages, ABatchSendsTheNewestStatesThatFit) {
  // Four slots: "taken" uses one, which leaves three for the five updates. "a" and "b" are
  // skipped, and c:3, d:4 and e:5 are queued.
  auto queue = std::make_shared<OutboundQueue>(4);
  auto ctx = test::module_context("n1", queue);
  auto progress = std::make_shared<BenchProgress>();
  progress->state = {3, 9, "launching", std::nullopt, std::nullopt};
  record_bench_progress(*progress, "taken", std::nullopt, *ctx);
  auto batch = updates({"a", "b", "c", "d", "e"});
  record_bench_progress(*progress, batch, *ctx);
  std::vector<std::string> seen;
  while (auto m = queue->try_receive()) {
    EXPECT_TRUE(m->payload.storage().is_shared()) << "each payload is queued in its own block";
    const auto& c = m->payload.at("concurrency");
    seen.push_back(std::string(m->payload.at("phase").as_string()) + ":" +
                   (c.is_null() ? std::string("null") : std::to_string(c.to_number<int>())));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"taken:null", "c:3", "d:4", "e:5"}));
  // The last update was queued, so the state equals what was sent and nothing remains for the task
  // to retry.
  EXPECT_EQ(progress->state.phase, "e");
  EXPECT_FALSE(progress->unsent);

  // With the queue drained, a batch that fits is sent whole, without skipping older updates.
  auto more = updates({"f", "g"});
  record_bench_progress(*progress, more, *ctx);
  EXPECT_EQ(progress_phases(*queue), (std::vector<std::string>{"f", "g"}));
}

// A full queue does not lose the newest progress: it waits, superseded by any newer state, and
// the progress task queues it once a slot frees up.
TEST(BenchProgressMessages, TheProgressTaskSendsTheNewestStateOnceThereIsRoom) {
  time::ManualClock clock;
  auto queue = std::make_shared<OutboundQueue>(1);
  auto ctx = test::module_context("n1", queue);
  auto progress = std::make_shared<BenchProgress>();
  progress->state = {3, 9, "launching", std::nullopt, std::nullopt};
  // "a" fills the single slot. The later states find no room and overwrite one another, so
  // "newest" alone is left to send.
  record_bench_progress(*progress, "a", std::nullopt, *ctx);
  record_bench_progress(*progress, "lost", std::nullopt, *ctx);
  auto batch = updates({"lost too", "newest"});
  record_bench_progress(*progress, batch, *ctx);
  EXPECT_TRUE(progress->unsent);

  test::TestIo io;
  auto task = async::spawn(io.get_executor(), bench_progress_task(progress, ctx), "progress");
  run_briefly(io);
  // At this first retry the queue is still full, so the state has to stay unsent. Reading "a"
  // below frees the slot for the second retry.
  clock.advance(kBenchProgressRetry);
  run_briefly(io);
  EXPECT_EQ(progress_phases(*queue), std::vector<std::string>{"a"});
  clock.advance(kBenchProgressRetry);
  ASSERT_TRUE(run_until(io, [&] { return queue->size() == 1; }));
  EXPECT_EQ(progress_phases(*queue), std::vector<std::string>{"newest"});
  EXPECT_FALSE(progress->unsent);
  // Shows that a state sent by a retry is not sent again. The twelve retry intervals passed by now
  // have to stay below the 30 s resend, or a regular message would appear here.
  clock.advance(kBenchProgressRetry * 10);
  run_briefly(io);
  EXPECT_EQ(queue->size(), 0u) << "sent once";
  task.abort();
  run_briefly(io);
}

// The pipeline flushes the newest progress before a run's completion, which waits for room: the
// controller sees the states in order, the last one before the completion.
TEST(BenchProgressMessages, AFullQueueKeepsTheNewestProgressAheadOfTheCompletion) {
  auto queue = std::make_shared<OutboundQueue>(2);
  auto ctx = test::module_context("n1", queue);
  auto progress = std::make_shared<BenchProgress>();
  progress->state = {3, 9, "launching", std::nullopt, std::nullopt};
  // "a" and "b" fill both slots, so the three later states compete for the single pending place
  // and "last" wins it.
  record_bench_progress(*progress, "a", std::nullopt, *ctx);
  record_bench_progress(*progress, "b", std::nullopt, *ctx);
  record_bench_progress(*progress, "superseded", std::nullopt, *ctx);
  auto batch = updates({"superseded too", "last"});
  record_bench_progress(*progress, batch, *ctx);
  ASSERT_EQ(queue->size(), 2u);

  test::TestIo io;
  const BenchOutcome failed =
      BenchFailed{BenchFailureKind::kRecipe, std::nullopt, "boom", std::nullopt};
  // A coroutine lambda without captures: its arguments are passed by value and kept in the
  // coroutine frame, so they outlive the suspensions even if the lambda object is gone.
  auto ending = [](std::shared_ptr<BenchProgress> progress, ContextPtr ctx,
                   BenchOutcome outcome) -> boost::asio::awaitable<void> {
    // The flush has to finish before the completion is sent. In the other order the completion
    // could take the first free slot, and "last" would arrive after the run had ended.
    auto flushing = flush_bench_progress(progress, ctx, kTerminalEventWait);
    co_await std::move(flushing);
    auto sending = benchmark_complete_message(kCompletionRun, outcome, std::nullopt, 1s, ctx);
    co_await std::move(sending);
  };
  auto [task, out] =
      async::test_util::start<void>(io.get_executor(), ending(progress, ctx, failed));
  run_briefly(io);
  EXPECT_FALSE(out->done) << "the completion waits for room";
  // The controller side drains the queue from another thread while the completion waits.
  std::vector<std::string> seen;
  // Takes exactly four messages: the two already queued, the flushed state and the completion. It
  // polls because try_receive does not wait, and an empty queue is normal between sends.
  std::thread drain([&] {
    for (int i = 0; i < 4; ++i) {
      auto m = queue->try_receive();
      while (!m) {
        std::this_thread::sleep_for(1ms);
        m = queue->try_receive();
      }
      // A completion has no phase, so its status stands in for it, and both message kinds fit into
      // one ordered list.
      seen.push_back(m->type + ":" +
                     (m->payload.as_object().contains("phase")
                          ? std::string(m->payload.at("phase").as_string())
                          : std::string(m->payload.at("status").as_string())));
    }
  });
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  // The thread writes to seen without a lock, so the list may be read only after the join.
  drain.join();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "worker:benchmark_progress:a", "worker:benchmark_progress:b",
                      "worker:benchmark_progress:last", "worker:benchmark_complete:failed"}));
}

}  // namespace
}  // namespace zorv::bench
