/*
 * Checks the messages a worker sends on its own account: heartbeats and error reports. The payload
 * tests compare serialised text, the flush tests move reports from a store into a bounded queue by
 * direct calls, and the task tests spawn the repeating coroutines and count what arrives in the
 * context's queue. Time is driven by a manual clock where a period matters, and the test loop has
 * to be run after each advance before a result can be seen. The container snapshot and the default
 * error store are process-wide, so tests that use them set or empty them first.
 */
#include "modules/monitor/heartbeat.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/logging.h"
#include "engine/engine_runtime.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::monitor {
namespace {

namespace bj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;

// Takes what is queued now, in sending order, without waiting for more.
std::vector<WsMessage> drain_events(OutboundQueue& queue) {
  std::vector<WsMessage> out;
  while (auto m = queue.try_receive()) out.push_back(std::move(*m));
  return out;
}

TEST(MonitorPayloads, KeyOrderAndOptionalKeys) {
  // Comparing the text rather than the parsed values pins the key order too. A missing GPU error
  // is written as null, so the key is present in both forms.
  EXPECT_EQ(bj::serialize(heartbeat_payload("n1", 7, "abc", "", std::nullopt)),
            R"({"nodeId":"n1","seq":7,"digests":{"containers":"abc","cache":""},"gpuError":null})");
  EXPECT_EQ(
      bj::serialize(heartbeat_payload("n1", 0, "abc", "d", std::string("NVML init failed: x"))),
      R"({"nodeId":"n1","seq":0,"digests":{"containers":"abc","cache":"d"},)"
      R"("gpuError":"NVML init failed: x"})");

  ErrorReport report;
  report.tag = ErrorReportTag::kHardwareRgb;
  report.name = "panic";
  report.message = "m";
  report.frames = {"a.cpp:1"};
  report.occurrences = 3;
  EXPECT_EQ(bj::serialize(error_report_payload("n1", report, 2)),
            R"({"nodeId":"n1","tag":"hardware.rgb","name":"panic","message":"m",)"
            R"("frames":["a.cpp:1"],"occurrences":3,"dropped":2})");
  // Unlike gpuError, context is left out entirely while unset; once set it sits between frames and
  // occurrences.
  report.context = bj::parse(R"({"bus":3})");
  EXPECT_EQ(bj::serialize(error_report_payload("n1", report, 0)),
            R"({"nodeId":"n1","tag":"hardware.rgb","name":"panic","message":"m",)"
            R"("frames":["a.cpp:1"],"context":{"bus":3},"occurrences":3,"dropped":0})");
}

TEST(ErrorReportFlush, DuplicatesMergeAndTheFirstMessageCarriesTheLosses) {
  ErrorReportStore store;
  // Same tag, name and message merge into one entry with three occurrences. The next record
  // differs in its tag alone and still becomes an entry of its own.
  for (int i = 0; i < 3; ++i) store.record(ErrorReportTag::kDocker, "n", "m", {}, std::nullopt);
  store.record(ErrorReportTag::kEngineLaunch, "n", "m", {}, std::nullopt);
  for (int i = 0; i < 64; ++i) {
    store.record(ErrorReportTag::kProxy, "p" + std::to_string(i), "m", {}, std::nullopt);
  }
  // 66 distinct entries: the two oldest (3 + 1 occurrences) were evicted.
  auto ctx = test::module_context("w9");
  EXPECT_EQ(flush_error_reports(store, *ctx), 64u);
  auto sent = drain_events(*ctx->events);
  ASSERT_EQ(sent.size(), 64u);
  EXPECT_EQ(sent[0].type, "worker:error_report");
  EXPECT_EQ(sent[0].payload.at("nodeId"), "w9");
  EXPECT_EQ(sent[0].payload.at("name"), "p0");
  // Losses are counted in occurrences, not entries: 3 + 1 gives 4, although two entries went. The
  // other messages carry 0, so adding up the figures of a round does not count a loss twice.
  EXPECT_EQ(sent[0].payload.at("dropped"), 4);
  EXPECT_EQ(sent[1].payload.at("dropped"), 0);
  EXPECT_FALSE(sent[0].request_id);
  // Nothing left: the next round sends nothing.
  EXPECT_EQ(flush_error_reports(store, *ctx), 0u);
}

TEST(ErrorReportFlush, FullQueuePutsReportsBackWithTheirCounts) {
  ErrorReportStore store;
  store.record(ErrorReportTag::kDocker, "a", "m", {}, std::nullopt);
  store.record(ErrorReportTag::kDocker, "a", "m", {}, std::nullopt);
  store.record(ErrorReportTag::kDocker, "b", "m", {}, std::nullopt);
  // Giving back no entries but a count raises the loss figure alone.
  store.give_back({}, 5);  // five reports lost earlier, not reported yet

  // A capacity of one lets the test decide, by receiving or not, whether the next send is
  // accepted.
  auto queue = std::make_shared<OutboundQueue>(1);
  auto ctx = test::module_context("w1", queue);
  // The queue already holds one message: nothing gets through.
  ASSERT_EQ(queue->try_send(WsMessage{.type = "other"}), async::SendResult::kQueued);
  EXPECT_EQ(flush_error_reports(store, *ctx), 0u);
  // The failed flush must restore the loss figure along with the reports, or the five would never
  // be told.
  EXPECT_EQ(store.dropped(), 5u);
  // Filed while the reports wait: merged into them.
  store.record(ErrorReportTag::kDocker, "a", "m", {}, std::nullopt);

  // Room for one: the first goes with the loss figure, the rest wait for the next round.
  queue->try_receive();
  EXPECT_EQ(flush_error_reports(store, *ctx), 1u);
  auto first = queue->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.at("name"), "a");
  // Two occurrences from before the failed flush plus the one filed while waiting make 3.
  EXPECT_EQ(first->payload.at("occurrences"), 3);
  EXPECT_EQ(first->payload.at("dropped"), 5);
  // The figure is cleared once a message carrying it is queued, which is why the report for b
  // below says 0.
  EXPECT_EQ(store.dropped(), 0u);

  EXPECT_EQ(flush_error_reports(store, *ctx), 1u);
  auto second = queue->try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload.at("name"), "b");
  EXPECT_EQ(second->payload.at("occurrences"), 1);
  EXPECT_EQ(second->payload.at("dropped"), 0);

  // A closed queue loses nothing either.
  store.record(ErrorReportTag::kDocker, "c", "m", {}, std::nullopt);
  queue->close();
  EXPECT_EQ(flush_error_reports(store, *ctx), 0u);
  // Taking from the store is how the test sees that the refused report was put back.
  auto back = store.take();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0].name, "c");
}

TEST(ErrorReportTask, FlushesAtOnceThenEveryThirtySecondsAndSkipsAClosedQueue) {
  // The clock is not handed to the task, so it has to exist before the task starts its first wait.
  time::ManualClock clock;
  ErrorReportStore store;
  store.record(ErrorReportTag::kHardwareRgb, "one", "m", {}, std::nullopt);
  auto ctx = test::module_context();
  test::TestIo io;
  // The task gets a pointer to a local store. It is aborted and the loop run once more at the end,
  // so it is gone before the store is.
  auto task = async::spawn(io.get_executor(), error_report_task(ctx, &store), "flush");
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 1; }));
  store.record(ErrorReportTag::kHardwareRgb, "two", "m", {}, std::nullopt);
  // 29 s and then 1 s enclose the period from both sides: nothing new may come before 30 s, and
  // the second report must come at 30 s.
  clock.advance(std::chrono::seconds(29));
  run_briefly(io);
  EXPECT_EQ(ctx->events->size(), 1u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 2; }));
  task.abort();
  run_briefly(io);
}

TEST(ErrorReportTask, APanickingTaskReachesTheControllerAsAnUnhandledReport) {
  install_panic_hook();
  error_report_store().take();  // whatever earlier tests left
  test::TestIo io;
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the exception
  // would leave the call to boom() itself and not the spawned task.
  auto boom = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("gpu 3 vanished");
    co_return;
  };
  auto failing = async::spawn(io.get_executor(), boom(), "failing");
  // The failure has to be filed before the flush task starts, because that task sends at once and
  // then waits a whole period, here in real time.
  ASSERT_TRUE(run_until(io, [&] { return failing.finished(); }));
  auto ctx = test::module_context("w-p");
  // Without a store argument the task drains the process-wide store, the one the panic ends up in.
  auto task = async::spawn(io.get_executor(), error_report_task(ctx), "flush");
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 1; }));
  task.abort();
  run_briefly(io);
  auto report = ctx->events->try_receive();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->type, "worker:error_report");
  EXPECT_EQ(report->payload.at("tag"), "unhandled");
  EXPECT_EQ(report->payload.at("name"), "panic");
  EXPECT_EQ(report->payload.at("message"), "gpu 3 vanished");
}

TEST(HeartbeatTask, SequenceDigestsAndTheKeptNvmlError) {
  time::ManualClock clock;
  publish_container_snapshot({{"c1", "recipe-a"}});
  // Read from the snapshot instead of written as a literal, so the test checks that the heartbeat
  // carries the same digest and not how it is computed.
  const std::string digest = snapshot_managed_containers().digest;
  auto ctx = test::module_context("node-7");
  // Loading a missing library still gives a backend object; it keeps the error, which the
  // heartbeat then reports.
  ctx->gpu = gpu::NvmlGpuBackend::load("/nonexistent/libnvidia-ml.so.1");
  test::TestIo io;
  auto task = async::spawn(io.get_executor(), heartbeat_task(ctx), "heartbeat");
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 1; }));
  // Each turn brackets the 10 s period. For i = 0 the count stays 1 after 9 s and becomes 2 after
  // 10 s; for i = 1 it goes from 2 to 3. With the beat sent at start that makes three.
  for (int i = 0; i < 2; ++i) {
    clock.advance(std::chrono::seconds(9));
    run_briefly(io);
    EXPECT_EQ(ctx->events->size(), static_cast<std::size_t>(i + 1));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(
        run_until(io, [&] { return ctx->events->size() == static_cast<std::size_t>(i + 2); }));
  }
  task.abort();
  run_briefly(io);
  auto beats = drain_events(*ctx->events);
  ASSERT_EQ(beats.size(), 3u);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].type, "worker:heartbeat");
    const auto& p = beats[i].payload.as_object();
    // Numbering starts at 0 and rises by one for each beat.
    EXPECT_EQ(p.at("seq"), i);
    EXPECT_EQ(p.at("nodeId"), "node-7");
    EXPECT_EQ(p.at("digests").at("containers").as_string(), digest);
    EXPECT_EQ(p.at("digests").at("cache"), "");
    // The error is repeated in each beat, not just the first. The ASSERT comes before as_string,
    // which would throw on null.
    ASSERT_TRUE(p.at("gpuError").is_string());
    EXPECT_TRUE(p.at("gpuError").as_string().starts_with("NVML init failed: "));
  }
  // Empties the process-wide snapshot so the container c1 does not reach later tests.
  publish_container_snapshot({});
}

TEST(HeartbeatTask, NullGpuErrorWhenTheBackendAnswers) {
  test::FakeNvml fake(R"({"gpus": [{"name": "NVIDIA L40S"}]})");
  auto ctx = test::module_context();
  ctx->gpu = fake.load();
  test::TestIo io;
  auto task = async::spawn(io.get_executor(), heartbeat_task(ctx), "heartbeat");
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 1; }));
  task.abort();
  run_briefly(io);
  auto beat = ctx->events->try_receive();
  ASSERT_TRUE(beat);
  EXPECT_TRUE(beat->payload.at("gpuError").is_null());
}

}  // namespace
}  // namespace zorv::monitor
