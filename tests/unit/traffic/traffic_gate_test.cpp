#include "traffic/traffic_gate.h"

#include <gtest/gtest.h>

#include "engine/workload_registry.h"
#include "gateway/relay_gate.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::traffic {
namespace {

using namespace std::chrono_literals;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;
using Kind = TrafficAllowance::Kind;

void report(bool active, std::string mode = "strict", std::optional<std::uint64_t> floor = {}) {
  apply_inference_pressure(InferencePressure{active, std::move(mode), floor});
}

// Every test starts from a free gate: no relays, no report, no workloads.
class TrafficGateTest : public ::testing::Test {
 protected:
  TrafficGateTest() { reset(); }
  ~TrafficGateTest() override { reset(); }
  static void reset() {
    while (gateway::relay_active_stream_count() > 0) gateway::relay_gate_leave();
    replace_workloads({});
    reset_inference_pressure_for_tests();
  }
  static void one_workload() { replace_workloads({{8000, Workload{"c1", "127.0.0.1"}}}); }

  ::zorv::test::TestIo io_;
};

TEST_F(TrafficGateTest, Evaluation) {
  EXPECT_EQ(evaluate_traffic_gate(), (TrafficAllowance{Kind::kFree, 0}));
  // Before any report, a running workload pauses transfers.
  one_workload();
  EXPECT_EQ(evaluate_traffic_gate().kind, Kind::kPaused);
  // After the first report the registry is ignored, even when the report says inactive.
  report(false, "throttled", 1000);
  EXPECT_EQ(evaluate_traffic_gate().kind, Kind::kFree);
  // The stored floor applies while the gateway relays.
  ASSERT_TRUE(gateway::relay_gate_enter());
  EXPECT_EQ(evaluate_traffic_gate(), (TrafficAllowance{Kind::kThrottled, 1000}));
  // Strict stores 0: busy then means paused.
  report(false, "strict", 5000);
  EXPECT_EQ(evaluate_traffic_gate().kind, Kind::kPaused);
  gateway::relay_gate_leave();
  report(true, "throttled", 0);
  EXPECT_EQ(evaluate_traffic_gate().kind, Kind::kPaused);
  EXPECT_TRUE(inference_pressure().controller_managed);
  // The session's end hands the gate back to the registry; the active flag stays.
  set_traffic_gate_controller_managed(false);
  replace_workloads({});
  EXPECT_EQ(evaluate_traffic_gate().kind, Kind::kPaused);
}

TEST_F(TrafficGateTest, PressureReplies) {
  struct Case {
    InferencePressure in;
    const char* reply;
  };
  const Case cases[] = {
      {{true, "throttled", {}}, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {{true, "throttled", 0}, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {{true, "strict", 7}, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {{false, "throttled", 1000}, R"({"active":false,"mode":"throttled","floorBytesPerSecond":1000})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(apply_inference_pressure(c.in)), c.reply);
  }
  EXPECT_EQ(inference_pressure().floor_bytes_per_second, 1000u);
}

TEST_F(TrafficGateTest, PausedWaitersWakeWhenTheCauseGoes) {
  // Paused by a pressure report; the release report frees them at once.
  report(true, "strict");
  auto [t1, w1] = start(io_.get_executor(), wait_for_traffic_allowance());
  run_briefly(io_);
  EXPECT_FALSE(w1->done);
  report(false);
  ASSERT_TRUE(run_until(io_, [&] { return w1->done; }));
  EXPECT_EQ(*w1->value, std::nullopt);

  // Paused only by the local registry (no report this session): its emptying wakes them.
  reset();
  one_workload();
  auto [t2, w2] = start(io_.get_executor(), wait_for_traffic_allowance());
  run_briefly(io_);
  EXPECT_FALSE(w2->done);
  replace_workloads({});
  ASSERT_TRUE(run_until(io_, [&] { return w2->done; }));

  // ... and so does a change of the managed flag (the controller takes the gate over).
  one_workload();
  auto [t3, w3] = start(io_.get_executor(), wait_for_traffic_allowance());
  run_briefly(io_);
  EXPECT_FALSE(w3->done);
  set_traffic_gate_controller_managed(true);
  ASSERT_TRUE(run_until(io_, [&] { return w3->done; }));
}

TEST_F(TrafficGateTest, LastRelayWakesAndStillActivePressureParksAgain) {
  report(false, "strict");
  ASSERT_TRUE(gateway::relay_gate_enter());
  ASSERT_TRUE(gateway::relay_gate_enter());
  auto [task, waiter] = start(io_.get_executor(), wait_for_traffic_allowance());
  run_briefly(io_);
  gateway::relay_gate_leave();
  run_briefly(io_);
  EXPECT_FALSE(waiter->done);  // one relay still open
  gateway::relay_gate_leave();
  ASSERT_TRUE(run_until(io_, [&] { return waiter->done; }));

  report(true, "strict");
  ASSERT_TRUE(gateway::relay_gate_enter());
  auto [again, parked] = start(io_.get_executor(), wait_for_traffic_allowance());
  gateway::relay_gate_leave();
  run_briefly(io_);
  EXPECT_FALSE(parked->done);
  // A cancelled waiter leaves at once.
  again.abort();
  ASSERT_TRUE(run_until(io_, [&] { return parked->done; }));
  EXPECT_TRUE(parked->aborted());
}

// Limiter timing runs on the manual clock.
class LimiterTest : public TrafficGateTest {
 protected:
  // Starts a chunk now and records the instant it may go, relative to the test's start.
  std::shared_ptr<std::optional<time::Clock::duration>> chunk(
      std::shared_ptr<BandwidthLimiter> limiter, std::uint64_t bytes) {
    auto at = std::make_shared<std::optional<time::Clock::duration>>();
    async::spawn(io_.get_executor(), [](auto limiter, std::uint64_t bytes, auto at,
                                        time::Clock::time_point t0) -> boost::asio::awaitable<void> {
      co_await throttle_bandwidth(std::move(limiter), bytes);
      *at = time::Clock::now() - t0;
    }(std::move(limiter), bytes, at, start_));
    return at;
  }
  // Moves the clock in 100 ms steps until `done`.
  void advance_until(const std::function<bool()>& done, time::Clock::duration limit = 10s) {
    run_briefly(io_);
    for (auto passed = 0ms; !done() && passed < limit; passed += 100ms) {
      clock_.advance(100ms);
      run_briefly(io_);
    }
  }

  time::ManualClock clock_{1'700'000'000'000};
  time::Clock::time_point start_ = time::Clock::now();
};

TEST_F(LimiterTest, ChunksStartAtTheirSlots) {
  auto limiter = BandwidthLimiter::create(10'000);
  auto a = chunk(limiter, 10'000);
  auto b = chunk(limiter, 10'000);
  auto c = chunk(limiter, 10'000);
  advance_until([&] { return *a && *b && *c; });
  ASSERT_TRUE(*a && *b && *c);
  EXPECT_EQ(**a, 0s);
  EXPECT_EQ(**b, 1s);
  EXPECT_EQ(**c, 2s);
}

TEST_F(LimiterTest, CapChangesApplyFromTheNextChunk) {
  auto limiter = BandwidthLimiter::create(10'000);
  auto a = chunk(limiter, 20'000);  // holds the timeline for 2 s
  auto b = chunk(limiter, 10'000);  // waits for 2 s
  run_briefly(io_);
  limiter->set_cap(5'000);  // does not shorten or lengthen b's wait
  advance_until([&] { return *a && *b; });
  ASSERT_TRUE(*b);
  EXPECT_EQ(**b, 2s);
  // b reserved 1 s at the old cap (ending at 3 s); the next chunk is reserved at the new one.
  auto c = chunk(limiter, 5'000);
  auto d = chunk(limiter, 5'000);
  advance_until([&] { return *c && *d; });
  ASSERT_TRUE(*c && *d);
  EXPECT_EQ(**c, 3s);
  EXPECT_EQ(**d, 4s);
}

TEST_F(LimiterTest, FreeGateWithoutCapAndThrottledFloor) {
  auto uncapped = BandwidthLimiter::create(0);
  auto a = chunk(uncapped, 1'000'000);
  auto b = chunk(uncapped, 1'000'000);
  run_briefly(io_);
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(**b, 0s);

  // Throttled at 50,000 with a cap of 10,000: paced at the cap; without a cap: at the floor.
  report(false, "throttled", 50'000);
  ASSERT_TRUE(gateway::relay_gate_enter());
  auto capped = BandwidthLimiter::create(10'000);
  auto c1 = chunk(capped, 10'000);
  auto c2 = chunk(capped, 10'000);
  auto f1 = chunk(uncapped, 50'000);
  auto f2 = chunk(uncapped, 50'000);
  advance_until([&] { return *c1 && *c2 && *f1 && *f2; });
  ASSERT_TRUE(*c2 && *f2);
  EXPECT_EQ(**c2 - **c1, 1s);
  EXPECT_EQ(**f2 - **f1, 1s);
  // Paused: chunks wait for the gate, then go.
  report(true, "strict");
  gateway::relay_gate_leave();
  auto p = chunk(capped, 1);
  advance_until([&] { return p->has_value(); }, 1s);
  EXPECT_FALSE(*p);
  report(false);
  advance_until([&] { return p->has_value(); });
  EXPECT_TRUE(*p);
}

}  // namespace
}  // namespace zorv::traffic
