/*
 * Runs torture_run and burn_in_loop on the calling thread against a ScriptedHost, so a 60 s stress
 * test finishes without real waiting and every time in the expectations is exact. A test scripts
 * the host's answers, runs the loop, then checks both what the loop reported and what the host
 * recorded. The torture tests go through run_torture, which drains the outbound queue after the
 * run and splits progress from the final result. The burn-in test changes its script from the
 * on_step hook while the loop is running, because that loop returns only after cancel is set.
 */
#include "modules/gpu_reintegration/logic.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "support/log_capture.h"
#include "unit/gpu/gpu_test_support.h"
#include "unit/modules/gpu_reintegration/scripted_host.h"

namespace zorv::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHost;

constexpr const char* kRunUuid = "GPU-aaaa";
constexpr const char* kRunClaim = "zorv-reintegration-torture-GPU-aaaa-0";

// Holds what a run put on the queue, kept in sending order so that tests can index into the
// progress messages.
struct TortureOutcome {
  std::vector<boost::json::object> progress;
  boost::json::object result;
  // Kept apart from the result because an empty object alone would not tell a missing result from
  // an empty one.
  bool result_sent = false;
};

// Runs a 60 s test to its end on the calling thread.
TortureOutcome run_torture(ScriptedHost& host, const std::atomic<bool>& cancel,
                           std::uint64_t duration = 60) {
  // The queue is drained only after the run returns, so it has to hold a whole run at once: the
  // passing 60 s test sends 11 progress messages and one result.
  auto events = std::make_shared<OutboundQueue>(kOutboundQueueCapacity);
  TortureActive active;
  // The caller registers the GPU before the run and torture_run takes it out again. An entry left
  // behind would keep a burn-in loop on that GPU idle, as the BurnIn test shows.
  active.insert(kRunUuid);
  torture_run(host, kRunUuid, duration, kRunClaim, cancel, events, active);
  EXPECT_FALSE(active.contains(kRunUuid));
  TortureOutcome out;
  while (auto m = events->try_receive()) {
    if (m->type == "worker:gpu_torture_progress") {
      out.progress.push_back(m->payload.as_object());
    } else {
      EXPECT_EQ(m->type, "worker:gpu_torture_result");
      // Checked before the assignment, since a second result would silently overwrite the first.
      EXPECT_FALSE(out.result_sent) << "a second result";
      out.result = m->payload.as_object();
      out.result_sent = true;
    }
  }
  return out;
}

TEST(TortureRun, PassedTestMemoryThenComputeWithBoundedSamplesAndProgress) {
  // The fixed start makes the timestamps exact: 1700000000000 ms plus 60 s gives endedAt
  // 1700000060000.
  time::ManualClock clock(1'700'000'000'000);
  ScriptedHost host(clock);
  // The core temperature steps from 61.0 to 70.5 halfway through, so maxCoreC is right only if
  // sampling goes on into the compute phase.
  host.sample = [](test::nanoseconds at) {
    return gpu::GpuLiveSample{
        .temperature_c = at < 30s ? 61.0 : 70.5, .memory_temperature_c = 80.0, .power_w = 350.25};
  };
  std::atomic<bool> cancel{false};
  auto out = run_torture(host, cancel);
  ASSERT_TRUE(out.result_sent);
  // Passes start at 0, 9 and 18 s; the one running at 24 s completes at 27 s.
  EXPECT_EQ(host.passes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                             {0, 0}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA}}));
  EXPECT_EQ(host.burns, 33);  // 27..60 s in 1 s slices
  EXPECT_EQ(host.claims, (std::vector<std::string>{std::string("claim ") + kRunClaim,
                                                   std::string("release ") + kRunClaim}));
  EXPECT_EQ(host.sessions_alive, 0);
  // At most one sample a second: 4 memory checks, 33 compute checks.
  EXPECT_EQ(host.samples, 37);
  // An uncorrected count of 3 is no failure by itself, because it is the same before and after.
  // The "ecc rose" case below goes from 3 to 4 and fails.
  EXPECT_JSON_EQ(out.result, R"({"gpuUuid": "GPU-aaaa", "passed": true, "failure": null,
    "detail": "10.5 GiB tested over 3 memory pass(es), then sustained compute",
    "startedAt": 1700000000000, "endedAt": 1700000060000, "bootId": "boot-1",
    "driverVersion": "550.54.15",
    "eccBefore": {"corrected": 0, "uncorrected": 3, "retiredPending": false},
    "eccAfter": {"corrected": 0, "uncorrected": 3, "retiredPending": false},
    "thermal": {"maxCoreC": 70.5, "maxMemoryC": 80.0, "maxPowerW": 350.25,
                "hwThermalSlowdown": false},
    "xidCodes": [], "patternErrors": 0})");
  // Progress at most every 5 s, and at once when the compute phase starts.
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& p : out.progress) {
    // as_uint64() throws unless the value is stored as unsigned, so the payload has to be built
    // with an unsigned elapsedSec.
    seen.emplace_back(std::string(p.at("phase").as_string()), p.at("elapsedSec").as_uint64());
  }
  // Memory passes take 9 s, longer than the 5 s limit, so each step reports. At 27 s the last
  // memory entry and the first compute entry share the same second, and from there the 1 s burns
  // give one report every five.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"memory", 0},
                                                                      {"memory", 9},
                                                                      {"memory", 18},
                                                                      {"memory", 27},
                                                                      {"compute", 27},
                                                                      {"compute", 32},
                                                                      {"compute", 37},
                                                                      {"compute", 42},
                                                                      {"compute", 47},
                                                                      {"compute", 52},
                                                                      {"compute", 57}}));
  // Entry 4 is the first compute report: 27 s of 60 s is 0.45.
  EXPECT_EQ(out.progress[4].at("progress").as_double(), 0.45);
  EXPECT_JSON_EQ(out.progress[0], R"({"gpuUuid": "GPU-aaaa", "phase": "memory", "progress": 0.0,
    "elapsedSec": 0, "at": 1700000000000})");
}

TEST(TortureRun, EachVerdictAndItsDetail) {
  struct Case {
    const char* name;
    // Gets the cancel flag by reference so that a hook can keep it and set it in the middle of the
    // run. The flag is a local of the loop below and outlives the call to run_torture.
    std::function<void(ScriptedHost&, std::atomic<bool>&)> script;
    std::string failure;
    std::string detail;
    bool computed;  // reached the compute phase
  };
  const Case cases[] = {
      {"pattern mismatch stops after that pass",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // The argument is the zero-based pass index, so pass 0 is clean and the second pass
         // returns 5 bad words. The run then ends before any burn.
         h.pass_result = [](std::uint64_t p) {
           return std::expected<std::uint64_t, std::string>(p == 1 ? 5 : 0);
         };
       },
       "pattern_mismatch", "5 memory word(s) read back wrong over 10.5 GiB", false},
      {"xid during compute",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // The same code comes twice but the detail names it once. Both times lie after the memory
         // phase, which ends at 27 s, so the compute phase is reached.
         h.xids = {{40s, 79}, {41s, 79}};
       },
       "xid", "Xid 79 reported during the test", true},
      {"foreign process during compute",
       [](ScriptedHost& h, std::atomic<bool>&) {
         h.processes = [](test::nanoseconds at) {
           // The worker's own PID stays in the list throughout, which shows that only other PIDs
           // count as foreign.
           std::vector<std::uint32_t> ids{ScriptedHost::kOwnPid};
           if (at > 40s) ids.push_back(4242);
           return gpu::Result<std::vector<std::uint32_t>>(ids);
         };
       },
       "gpu_busy", "another process started computing on the GPU (PID 4242)", true},
      {"open fails", [](ScriptedHost& h, std::atomic<bool>&) { h.open_error = "no CUDA device"; },
       "cuda_error", "no CUDA device", false},
      {"burn fails",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // The host counts a burn before asking for its result, so a single failed burn already
         // makes burns > 0 and the case counts as computed.
         h.burn_result = [](test::nanoseconds) {
           return std::expected<void, std::string>(std::unexpect, "cuLaunchKernel failed");
         };
       },
       "cuda_error", "cuLaunchKernel failed", true},
      {"cancelled",
       [](ScriptedHost& h, std::atomic<bool>& cancel) {
         // on_step fires after sleeps and burns but not after memory passes, so the flag is set
         // too late to stop the memory phase.
         h.on_step = [&cancel] { cancel.store(true); };
       },
       "cancelled", "cancelled", true},
      {"ecc rose", [](ScriptedHost& h, std::atomic<bool>&) { h.ecc_after->uncorrected = 4; },
       "ecc_uncorrected", "uncorrectable ECC errors rose from 3 to 4", true},
      {"retirement pending",
       [](ScriptedHost& h, std::atomic<bool>&) { h.ecc_after->retired_pending = true; },
       "retirement_pending", "memory pages are pending retirement: reboot the node before retrying",
       true},
      {"thermal slowdown",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // Bit 0x4 is set from the start and does not end the run. The verdict comes only once
         // 0x40 joins it after 45 s, and the detail quotes the 87 °C of that same sample.
         h.sample = [](test::nanoseconds at) {
           return gpu::GpuLiveSample{.temperature_c = at > 45s ? 87.0 : 60.0,
                                     .power_w = 300,
                                     .throttle_reasons_mask = at > 45s ? 0x44 : 0x4};
         };
       },
       "thermal_slowdown", "HW thermal slowdown asserted at 87 °C", true},
      {"the first verdict wins",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // The Xid at 1 s is found during the memory phase, while the pending retirement appears
         // only in the second ECC snapshot. The later finding must not replace the earlier
         // verdict.
         h.xids = {{1s, 13}};
         h.ecc_after->retired_pending = true;
       },
       "xid", "Xid 13 reported during the test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new clock, host and flag, because the host's counters and its ECC call
    // count carry over between runs.
    time::ManualClock clock;
    ScriptedHost host(clock);
    std::atomic<bool> cancel{false};
    c.script(host, cancel);
    auto out = run_torture(host, cancel);
    ASSERT_TRUE(out.result_sent);
    EXPECT_EQ(out.result.at("passed"), false);
    EXPECT_EQ(out.result.at("failure"), c.failure.c_str());
    EXPECT_EQ(out.result.at("detail"), c.detail.c_str());
    EXPECT_EQ(host.burns > 0, c.computed);
    EXPECT_EQ(host.sessions_alive, 0);
    // A claim and its release are recorded only when the session opened. With open_error set,
    // opens is 1 but there must be no claim at all.
    EXPECT_EQ(host.claims.size(), host.opens > 0 && !host.open_error ? 2u : 0u);
  }
}

TEST(TortureRun, ForeignProcessBeforeTheFirstStepNeverOpensTheGpu) {
  time::ManualClock clock;
  ScriptedHost host(clock);
  // The foreign PIDs are there from the first query. The worker's own PID 100 is left out of the
  // detail and the others are joined as "7, 9".
  host.processes = [](test::nanoseconds) {
    return gpu::Result<std::vector<std::uint32_t>>({ScriptedHost::kOwnPid, 7, 9});
  };
  std::atomic<bool> cancel{false};
  auto out = run_torture(host, cancel);
  EXPECT_EQ(host.opens, 0);
  EXPECT_TRUE(host.passes.empty());
  EXPECT_EQ(out.result.at("failure"), "gpu_busy");
  EXPECT_EQ(out.result.at("detail"), "another process started computing on the GPU (PID 7, 9)");
  // Both snapshots are still reported although no session was opened.
  EXPECT_TRUE(out.result.at("eccBefore").is_object());
  EXPECT_TRUE(out.result.at("eccAfter").is_object());
}

TEST(TortureRun, XidCodesAreDistinctAndCutToThirtyTwo) {
  time::ManualClock clock;
  ScriptedHost host(clock);
  // Offset 0 s falls on the first millisecond of the run, which the host's inclusive time window
  // still covers.
  for (std::uint64_t code = 1; code <= 40; ++code) host.xids.emplace_back(0s, code);
  // Repeats code 1, giving 41 events for 40 distinct codes, of which 1 to 32 are kept in order.
  host.xids.emplace_back(0s, 1);
  std::atomic<bool> cancel{false};
  auto out = run_torture(host, cancel);
  const auto& codes = out.result.at("xidCodes").as_array();
  ASSERT_EQ(codes.size(), 32u);
  EXPECT_EQ(codes.front(), 1u);
  EXPECT_EQ(codes.back(), 32u);
}

TEST(TortureRun, LongDetailIsCutToFiveHundredCharacters) {
  time::ManualClock clock;
  ScriptedHost host(clock);
  // The text is 601 characters but 602 bytes, as the last character takes two bytes in UTF-8. The
  // cut keeps 499 characters and adds an ellipsis, 500 in all: 300 x, 199 e and the ellipsis.
  host.open_error = std::string(300, 'x') + std::string(300, 'e') + "\xC3\xA9";
  std::atomic<bool> cancel{false};
  auto out = run_torture(host, cancel);
  const std::string detail(out.result.at("detail").as_string());
  EXPECT_EQ(detail, std::string(300, 'x') + std::string(199, 'e') + "\u2026");
}

TEST(BurnIn, YieldsToTortureClaimsAndForeignProcessesAndRetriesAfterFailures) {
  time::ManualClock clock;
  ScriptedHost host(clock);
  TortureActive active;
  std::atomic<bool> cancel{false};
  async::Watch<bool> holding{false};
  std::vector<std::string> trace;
  int step = 0;
  bool foreign = false;
  host.processes = [&](test::nanoseconds) {
    std::vector<std::uint32_t> ids{ScriptedHost::kOwnPid};
    if (foreign) ids.push_back(555);
    return gpu::Result<std::vector<std::uint32_t>>(ids);
  };
  // Runs inside the loop's own sleeps and burns, so a change made at step N is first seen by the
  // loop's next check and shows in the trace from entry N+1.
  host.on_step = [&] {
    trace.push_back(holding.get() ? "holding" : "idle");
    switch (++step) {
      case 2:  // a torture test wants the GPU
        active.insert(kRunUuid);
        break;
      case 4:
        active.erase(kRunUuid);
        break;
      case 6:  // an engine claims it
        host.held_by_other = true;
        break;
      case 8:
        // One reason to yield replaces the other within the same step, so the GPU is not free in
        // between and the trace stays idle from step 7 to step 10.
        host.held_by_other = false;
        foreign = true;
        break;
      case 10:
        foreign = false;
        // Step 11 is still traced as holding because the hook runs before the failed burn returns.
        // The loop lets go of the GPU afterwards, so steps 12 to 14 are idle.
        host.burn_result = [](test::nanoseconds) {
          return std::expected<void, std::string>(std::unexpect, "cuLaunchKernel failed");
        };
        break;
      case 14:
        // Ends the loop, which would otherwise go on retrying.
        cancel.store(true);
        break;
    }
  };
  ::zorv::test::LogCapture logs;
  burn_in_loop(host, kRunUuid, "zorv-reintegration-burn-in-GPU-aaaa-1", cancel, holding, active);
  EXPECT_FALSE(holding.get());
  EXPECT_EQ(host.sessions_alive, 0);
  // Each entry is the state after one sleep or burn: the first burns, the torture test's wait,
  // the reopened GPU, the engine claim's wait, the foreign process's wait, then the failing burn
  // and 250 ms sleeps without a reopen (the retry waits 30 s).
  EXPECT_EQ(trace, (std::vector<std::string>{"holding", "holding", "idle", "idle", "holding",
                                             "holding", "idle", "idle", "idle", "idle", "holding",
                                             "idle", "idle", "idle"}));
  // Opened at the start, after the torture test leaves at step 4 and after the foreign process
  // leaves at step 10. The three short sleeps after the failure stay far below the retry wait.
  EXPECT_EQ(host.opens, 3);
  EXPECT_EQ(host.claims.size(), 6u);  // three claims, three releases
  bool logged = false;
  for (const auto& line : logs.lines()) logged = logged || line.message == "burn-in kernel failed";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zorv::gpu_reintegration
