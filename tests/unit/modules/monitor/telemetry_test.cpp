/*
 * Tests GPU telemetry from its pure parts up to the running tasks. Temperature bands, throttle
 * changes and metrics text are checked by direct calls first; the sampler and live tasks then run
 * over a fake NVML with a manual clock, and their messages are read from the context's queue. The
 * last part probes small loopback servers in real time. Probe targets and the latest engine
 * samples are process-wide, so the tests set or clear the targets themselves.
 */
#include "modules/monitor/telemetry.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <thread>

#include "common/async/runtime.h"
#include "engine/engine_metrics.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::monitor {
namespace {

namespace bj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;

TEST(TempBands, TheBandTableWithItsHysteresis) {
  // An empty expect means no change is to be reported, not that the GPU has no band.
  struct Step {
    double t;
    std::optional<TempBand> expect;
  };
  // From no band: 85 hot at once, 78 nothing, 76 normal, 92 critical, 88 nothing, 86 hot.
  const Step steps[] = {
      {85, TempBand::kHot},      {78, std::nullopt},        {76, TempBand::kNormal},
      {92, TempBand::kCritical}, {88, std::nullopt},        {86, TempBand::kHot},
      {90, TempBand::kCritical}, {76.9, TempBand::kNormal}, {79.9, std::nullopt}};
  // Kept across the steps and changed only when a band is returned, because the answer depends on
  // where the GPU was. 88 is no news while critical, yet 86 already falls back to hot. 76.9 goes
  // from critical to normal without passing through hot.
  std::optional<TempBand> band;
  for (const auto& s : steps) {
    EXPECT_EQ(next_temp_band(band, s.t), s.expect) << s.t;
    if (s.expect) band = s.expect;
  }
  // A cool GPU seen for the first time is not announced as normal.
  EXPECT_EQ(next_temp_band(std::nullopt, 70), std::nullopt);
  // A reading that is not a number leaves the band as it was.
  EXPECT_EQ(next_temp_band(TempBand::kCritical, std::nan("")), std::nullopt);
}

// Fills just the two fields the band logic needs; the rest keep their defaults.
gpu::GpuStats stats_of(std::uint32_t index, double temp) {
  gpu::GpuStats s;
  s.index = index;
  s.temperature = temp;
  return s;
}

// An event marks the step from no reasons to some, or back. A second reason joining the first at
// the third call is therefore silent, though the timeline still records it. The steady 40 degrees
// keep temperature events out of the counts.
TEST(SamplerState, ThrottleEventsOnlyOnStartAndEnd) {
  SamplerState state;
  const std::vector<gpu::GpuStats> stats = {stats_of(0, 40)};
  auto reasons = [](std::vector<std::string> names) {
    return std::vector<gpu::GpuClockReasons>{{0, 1, std::nullopt, std::move(names)}};
  };
  EXPECT_TRUE(state.observe_gpus(stats, reasons({}), {}, 1).empty());
  auto start = state.observe_gpus(stats, reasons({"sw_power_cap"}), {}, 2);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].kind, "throttle_start");
  EXPECT_EQ(start[0].reasons, (std::vector<std::string>{"sw_power_cap"}));
  EXPECT_TRUE(state.observe_gpus(stats, reasons({"sw_power_cap", "hw_slowdown"}), {}, 3).empty());
  auto end = state.observe_gpus(stats, {}, {}, 4);  // no answer counts as no reasons
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].kind, "throttle_end");
  EXPECT_EQ(end[0].reasons, std::vector<std::string>{});
  EXPECT_EQ(bj::serialize(gpu_event_payload("n", end[0], 9)),
            R"({"nodeId":"n","gpuIndex":0,"kind":"throttle_end","reasons":[],"at":9})");

  // Each call adds one sample per GPU, whether or not it caused an event. Index 2 is the third
  // call, with both reasons combined into one bit mask.
  ASSERT_EQ(state.timeline_samples.size(), 4u);
  EXPECT_EQ(state.timeline_samples[2].throttle_bits,
            throttle_bits({"sw_power_cap"}) | throttle_bits({"hw_slowdown"}));
  EXPECT_EQ(state.timeline_samples[3].throttle_bits, 0u);
  EXPECT_EQ(throttle_bits({"gpu_idle"}), 0u);  // the idle bit names no reason
}

TEST(SamplerState, BackendErrorIsReportedOnceAndItsEnd) {
  SamplerState state;
  auto first = state.observe_backend(std::string("NVML init failed: x"));
  ASSERT_TRUE(first);
  // The error belongs to the backend and not to one GPU, so gpuIndex is null, and an error key
  // stands where throttle events have reasons.
  EXPECT_EQ(
      bj::serialize(gpu_event_payload("n", *first, 5)),
      R"({"nodeId":"n","gpuIndex":null,"kind":"gpu_error","error":"NVML init failed: x","at":5})");
  // The same error again is silent, as is a second call without error after the clearing. The
  // state compares with what it saw last.
  EXPECT_FALSE(state.observe_backend(std::string("NVML init failed: x")));
  auto cleared = state.observe_backend(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->kind, "gpu_error_cleared");
  EXPECT_FALSE(state.observe_backend(std::nullopt));
}

TEST(EngineMetricsText, FindsEverySeriesAndReadsTheProfile) {
  // Each line tries one trap for the parser: a closing brace and an escaped quote inside label
  // values, leading blanks and a trailing timestamp, a longer name with the same prefix, a label
  // that never ends, and NaN. Only the lines with 2 and 5 count as samples of the running gauge.
  const std::string body =
      "# HELP vllm:num_requests_running x\n"
      "vllm:num_requests_running{model=\"a}b\",x=\"\\\"}\"} 2\n"
      "  vllm:num_requests_running{model=\"c\"} 5 1700000000\n"
      "vllm:num_requests_running_total 99\n"
      "vllm:num_requests_running{unterminated=\"x} 7\n"
      "vllm:num_requests_running NaN\n"
      "vllm:num_requests_waiting 2.5\n"
      "vllm:kv_cache_usage_perc 0.25\n"
      "vllm:gpu_cache_usage_perc 1.2\n";
  // Each call moves this view past what it has read, so repeated calls walk through the series.
  // When nothing more is found the view is empty, which lets a caller's loop end.
  std::string_view rest = body;
  EXPECT_EQ(find_metric_sample(rest, "vllm:num_requests_running"), 2.0);
  EXPECT_EQ(find_metric_sample(rest, "vllm:num_requests_running"), 5.0);
  EXPECT_EQ(find_metric_sample(rest, "vllm:num_requests_running"), std::nullopt);
  EXPECT_TRUE(rest.empty());

  auto v0 = engine_sample_from_metrics(body, 0);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->kv_cache_pct, 25.0);
  // Several series of one gauge do not add up: 2 and 5 give 5, not 7.
  EXPECT_EQ(v0->num_running, 5u);
  EXPECT_EQ(v0->num_waiting, std::nullopt);  // 2.5 is not a count
  auto v1 = engine_sample_from_metrics(body, 1);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->kv_cache_pct, std::nullopt);  // 1.2 is not a fraction
  // A profile that finds none of its values gives no sample at all, whereas one unusable value, as
  // with v1, just leaves that field empty.
  EXPECT_FALSE(engine_sample_from_metrics(body, 2));
  EXPECT_FALSE(engine_sample_from_metrics("sglang:token_usage 0.5\n", 9));
  // The same text that gives nothing for index 9 is read by profile 3, again turning the fraction
  // 0.5 into 50 percent.
  EXPECT_EQ(engine_sample_from_metrics("sglang:token_usage 0.5\n", 3)->kv_cache_pct, 50.0);
}

// Empties the whole queue and keeps one type; messages of other types are thrown away. Calling it
// for events therefore also discards a timeline that is already queued.
std::vector<WsMessage> drain_of(OutboundQueue& queue, std::string_view type) {
  std::vector<WsMessage> out;
  while (auto m = queue.try_receive()) {
    if (m->type == type) out.push_back(std::move(*m));
  }
  return out;
}

// The sampler over the fake NVML; GPU fields change through the fake's control channel.
class SamplerTaskTest : public ::testing::Test {
 protected:
  // GPU 0 starts at the hot limit without throttling; GPU 1 is cooler, has the idle bit set and
  // lacks the ecc and clocks fields. So the first tick has exactly one event to report, and a GPU
  // with fewer readings is covered too.
  SamplerTaskTest()
      : control_(dir_ / "control.jsonl"),
        control_env_("ZORV_FAKE_NVML_CONTROL", control_.string()),
        fake_(R"({"gpus": [
          {"uuid": "GPU-0", "name": "A", "temperature": 85, "throttle_reasons": 0,
           "memory": {"total": 1073741824, "used": 0, "free": 1073741824},
           "utilization": {"gpu": 10, "memory": 5}, "ecc": {"corrected": 0, "uncorrected": 0},
           "power_usage_mw": 100000, "enforced_power_limit_mw": 300000, "clocks": {"sm": 1400}},
          {"uuid": "GPU-1", "name": "B", "temperature": 70, "throttle_reasons": 1,
           "memory": {"total": 1073741824, "used": 0, "free": 1073741824},
           "utilization": {"gpu": 10, "memory": 5},
           "power_usage_mw": 100000, "enforced_power_limit_mw": 300000}]})") {
    // Creates the empty control file before any test loads the fake, so there is a file to read
    // from the start.
    std::ofstream(control_).flush();
    // Targets left by another test would make the sampler probe engines and add samples of their
    // own.
    engine_metrics_replace_targets({});
  }
  // Appends one JSON object per line. The temporary stream is closed at the end of the statement,
  // so the line is in the file when the method returns.
  void set(int gpu, const std::string& fields) {
    std::ofstream(control_, std::ios::app)
        << R"({"gpu": )" << gpu << R"(, "set": )" << fields << "}\n";
  }
  // One tick: advance by a period and wait until the tick's round has run.
  void tick(test::TestIo& io, time::ManualClock& clock) {
    clock.advance(kSamplerPeriod);
    run_briefly(io);
    // The blocking jobs of the tick end on the pool; let them come back.
    for (int i = 0; i < 50; ++i) {
      run_briefly(io);
      if (async::blocking_jobs_pending() == 0) break;
    }
  }

  // The order of these members matters: the directory gives the control path, the path goes into
  // the environment variable, and the fake comes last so that the variable is already set for it.
  // Destruction runs the other way round.
  test::TempDir dir_;
  std::filesystem::path control_;
  test::ScopedEnv control_env_;
  test::FakeNvml fake_;
};

TEST_F(SamplerTaskTest, EventsOnceEachAndTheTimelineOnTheTwelfthTick) {
  time::ManualClock clock;
  auto ctx = test::module_context("node-s");
  ctx->gpu = fake_.load();
  test::TestIo io;
  SamplerOptions options;
  // 4194304 kB are 4 GiB and 1048576 kB are 1 GiB, so the timeline below must show 1.0 free and 4
  // - 1 = 3.0 used.
  options.meminfo = dir_.write("meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
  auto task = async::spawn(io.get_executor(), sampler_task(ctx, options), "sampler");
  // First tick at once: GPU 0 at 85 C is hot; GPU 1 idles (the idle bit is no throttle).
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() >= 1; }));
  // Lets the rest of the tick finish, so that an unwanted second event would be caught by the size
  // check.
  run_briefly(io);
  auto first = drain_of(*ctx->events, "worker:gpu_event");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload.at("kind"), "temp_band");
  EXPECT_EQ(first[0].payload.at("band"), "hot");
  EXPECT_EQ(first[0].payload.at("gpuIndex"), 0);

  set(1, R"({"throttle_reasons": 4, "temperature": 91})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the fake looks every 10 ms
  tick(io, clock);
  auto second = drain_of(*ctx->events, "worker:gpu_event");
  // Both changes of the tick are reported, the throttle event ahead of the temperature event.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].payload.at("kind"), "throttle_start");
  EXPECT_EQ(json::to_compact(second[0].payload.at("reasons")), R"(["sw_power_cap"])");
  EXPECT_EQ(second[1].payload.at("kind"), "temp_band");
  EXPECT_EQ(second[1].payload.at("band"), "critical");
  EXPECT_EQ(second[1].payload.at("temp"), 91.0);

  // The start was tick 1 and the changed reading tick 2, so this loop ends at tick 11 with no
  // timeline due; the single tick after it is the twelfth.
  for (int i = 3; i <= 11; ++i) tick(io, clock);
  EXPECT_TRUE(drain_of(*ctx->events, "worker:gpu_timeline").empty());
  tick(io, clock);
  auto timeline = drain_of(*ctx->events, "worker:gpu_timeline");
  ASSERT_EQ(timeline.size(), 1u);
  const auto& p = timeline[0].payload.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "samples", "engineSamples", "health",
                                            "ramUsedGb", "ramFreeGb", "resourcesSampledAt"}));
  EXPECT_EQ(p.at("samples").as_array().size(), 24u);  // 12 per GPU
  EXPECT_EQ(p.at("ramUsedGb"), 3.0);
  EXPECT_EQ(p.at("ramFreeGb"), 1.0);
  // Samples are stored tick by tick and by GPU within a tick: indexes 0 and 1 are the first tick,
  // 2 and 3 the second. Index 3 is thus GPU 1 right after its throttle bits became 4.
  const auto& sample = p.at("samples").as_array()[3].as_object();
  EXPECT_EQ(sample.at("gpuIndex"), 1);
  EXPECT_EQ(sample.at("throttleBits"), 4u);
  task.abort();
  run_briefly(io);
}

TEST_F(SamplerTaskTest, WithoutNvmlOneErrorAndNoTimelineWithoutSamples) {
  time::ManualClock clock;
  auto ctx = test::module_context();
  ctx->gpu = gpu::NvmlGpuBackend::load("/nonexistent/libnvidia-ml.so.1");
  test::TestIo io;
  auto task = async::spawn(io.get_executor(), sampler_task(ctx), "sampler");
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() >= 1; }));
  // Eleven more ticks after the one at start reach the twelfth, where a timeline would be due. The
  // backend fails the same way in each, and one event must be all that comes of it.
  for (int i = 2; i <= 12; ++i) tick(io, clock);
  auto all = drain_of(*ctx->events, "worker:gpu_event");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload.at("kind"), "gpu_error");
  EXPECT_TRUE(all[0].payload.at("gpuIndex").is_null());
  EXPECT_TRUE(ctx->events->size() == 0);  // no timeline either
  task.abort();
  run_briefly(io);
}

TEST_F(SamplerTaskTest, LiveStatsEveryTwoSecondsUntilTheQueueCloses) {
  time::ManualClock clock;
  auto ctx = test::module_context("node-l");
  ctx->gpu = fake_.load();
  test::TestIo io;
  auto task = async::spawn(io.get_executor(), live_stats_task(ctx), "live");
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 1; }));
  clock.advance(kLiveStatsPeriod);
  ASSERT_TRUE(run_until(io, [&] { return ctx->events->size() == 2; }));
  auto stats = drain_of(*ctx->events, "worker:gpu_stats");
  ASSERT_EQ(stats.size(), 2u);
  const auto& p = stats[1].payload.as_object();
  EXPECT_EQ(p.at("nodeId"), "node-l");
  ASSERT_EQ(p.at("gpus").as_array().size(), 2u);
  // GPU 1 has the idle bit set, and that bit yields no reason name, so the list is empty.
  EXPECT_EQ(json::to_compact(p.at("gpus").as_array()[1].at("throttle_reasons")), "[]");
  EXPECT_TRUE(p.at("engineSamples").as_array().empty());
  ctx->events->close();
  // The task learns of the closed queue when it next tries to send, so one more period must pass.
  // It then ends by itself, without an abort.
  clock.advance(kLiveStatsPeriod);
  ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
}

}  // namespace
}  // namespace zorv::monitor

namespace zorv::monitor {
namespace {

// A loopback HTTP peer that answers every connection with fixed bytes, or never answers.
class MetricsPeer {
 public:
  // Without an answer the peer plays the hung engine. The address is bound with port 0, so the
  // kernel picks a free one, and getsockname reads it back. Listening starts before the
  // constructor returns, so a client can connect even if the thread has not run yet.
  explicit MetricsPeer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order is needed: shutdown wakes the thread blocked in accept4, join waits until it no
  // longer touches held_, and then the connections are closed. The listening descriptor goes last,
  // so its number cannot be reused while the thread still works with it.
  ~MetricsPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Serves one connection after another on the peer's own thread and returns when accept4 fails,
  // which the destructor brings about.
  void serve() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      if (!answer_) {
        // Kept open on purpose: closing it would end the probe at once, and the test needs it to
        // run into its time-out.
        held_.push_back(conn);  // a hung engine: reads nothing, answers nothing
        continue;
      }
      std::string head;
      // The request head is read up to its blank line before answering. Closing a socket with
      // unread input can reset the connection and cost the client the answer.
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
      [[maybe_unused]] auto n = ::write(conn, answer_->data(), answer_->size());
      ::close(conn);
    }
  }

  std::optional<std::string> answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Filled by the serving thread, and read by the destructor after the join, so it needs no lock.
  std::vector<int> held_;
};

// The reason phrase is a plain X, so a standard phrase in the log can only have come from the
// status number. Content-Length is taken from the body, which keeps the two in step.
std::string http_answer(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     body.size(), body);
}

TEST(EngineMetricsRound, GoodSamplesKeptFailedAndHungProbesOmittedWithinTheBound) {
  MetricsPeer good(http_answer(200, "vllm:num_requests_running 3\nvllm:kv_cache_usage_perc 0.5\n"));
  MetricsPeer unavailable(http_answer(503, ""));
  MetricsPeer unknown(http_answer(456, ""));
  MetricsPeer hung(std::nullopt);
  // Has to be in place before the round, since the omitted probes are visible only through their
  // log lines.
  test::LogCapture logs("error");
  // One good engine beside three that fail in different ways: an error status, silence, and a
  // status number without a standard phrase. They differ in GPU ids and ports, so a mix-up between
  // targets would show in the sample.
  EngineMetricsTargets targets;
  targets["a-good"] = {"a-good", "127.0.0.1", {0, 1}, good.port(), 0};
  targets["b-503"] = {"b-503", "127.0.0.1", {2}, unavailable.port(), 0};
  targets["c-hung"] = {"c-hung", "127.0.0.1", {3}, hung.port(), 0};
  targets["d-456"] = {"d-456", "127.0.0.1", {4}, unknown.port(), 0};
  engine_metrics_replace_targets(targets);

  async::Runtime rt(2);
  const auto started = std::chrono::steady_clock::now();
  auto samples = rt.block_on(engine_metrics_round(77));
  const auto took = std::chrono::steady_clock::now() - started;
  // The hung probe uses up its time-out; the two seconds on top are room for a slow machine.
  EXPECT_LT(took, kEngineProbeTimeout + std::chrono::seconds(2));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].workload_id, "a-good");
  // The time stamp is the value passed to the round, not a clock reading.
  EXPECT_EQ(samples[0].ts, 77u);
  EXPECT_EQ(samples[0].gpu_ids, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(samples[0].num_running, 3u);
  EXPECT_EQ(samples[0].kv_cache_pct, 50.0);
  // The round also publishes its result process-wide, and the failed engines must be missing there
  // as well.
  auto registry = engine_metrics_samples_snapshot();
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_TRUE(registry.contains("a-good"));

  // Three lines, one each for the 503, the 456 and the hung engine.
  EXPECT_EQ(logs.count("engine metrics probe omitted", "gpu_zorvane_worker::engine_metrics"), 3u);
  // A set, because the order in which the probes fail is of no interest here.
  std::set<std::string> errors;
  for (const auto& l : logs.lines()) {
    if (l.message == "engine metrics probe omitted") errors.insert(l.field);
  }
  // The status with its standard phrase, whatever phrase the engine sent.
  EXPECT_TRUE(errors.contains("HTTP 503 Service Unavailable"));
  EXPECT_TRUE(errors.contains("HTTP 456 <unknown status code>"))
      << fmt::format("{}", fmt::join(errors, " | "));
  // The peers and their ports vanish with this test, so the targets must not outlive it.
  engine_metrics_replace_targets({});
}

}  // namespace
}  // namespace zorv::monitor
