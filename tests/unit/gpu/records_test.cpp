/*
 * Pins the JSON form of the GPU records and the names given to throttle reason bits. Most goldens
 * are compared as compact text, so key order and the difference between 0 and 0.0 are part of what
 * is checked. The records treat unset values differently: stats and engine samples leave the key
 * out, while health and ECC records write null.
 */
#include "gpu/records.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::gpu {
namespace {

namespace bj = boost::json;

TEST(GpuRecords, StatsWithoutOptionalsHaveElevenKeys) {
  GpuStats s{.index = 3,
             .name = "NVIDIA L40S",
             .vram_total = 46068,
             .vram_used = 0,
             .vram_free = 46068,
             .utilization = 0,
             .utilization_memory = 0,
             .temperature = 30,
             .power_draw = 33.25,
             .power_limit = 350};
  auto o = to_json(s);
  // The flag "ours" is written even when false, and whole-number floats keep their ".0"; only the
  // unset optionals are missing.
  EXPECT_EQ(o.size(), 11u);
  EXPECT_EQ(zorv::json::to_compact(o),
            R"({"index":3,"name":"NVIDIA L40S","vram_total":46068,"vram_used":0,"ours":false,)"
            R"("vram_free":46068,"utilization":0.0,"utilization_memory":0.0,"temperature":30.0,)"
            R"("power_draw":33.25,"power_limit":350.0})");
  s.ours = true;
  s.clock_sm_mhz = 2520;
  // An empty list counts as set and is written as [], unlike an unset one, which has no key.
  s.throttle_reasons = std::vector<std::string>{};
  s.throttle_at = 1700000000000;
  bj::object wrapped;
  write_gpu_stats(wrapped, std::vector<GpuStats>{s});
  EXPECT_JSON_EQ(wrapped, R"({"gpus": [{"index": 3, "name": "NVIDIA L40S", "vram_total": 46068,
    "vram_used": 0, "ours": true, "vram_free": 46068, "utilization": 0.0,
    "utilization_memory": 0.0, "temperature": 30.0, "power_draw": 33.25, "power_limit": 350.0,
    "clock_sm_mhz": 2520, "throttle_reasons": [], "throttle_at": 1700000000000}]})");
}

TEST(GpuRecords, InventoryOmitAndNullRules) {
  GpuInventoryEntry e{
      .index = 0, .name = "NVIDIA GPU", .gpu_uuid_kind = "physical", .vram_gb = 24.0};
  // Unset parent and compute capability are written as null, so a reader finds these keys even
  // when there is no value.
  EXPECT_EQ(zorv::json::to_compact(to_json(e)),
            R"({"index":0,"name":"NVIDIA GPU","gpu_uuid_kind":"physical","parent_gpu_uuid":null,)"
            R"("vram_gb":24.0,"nvlink_peers":[],"vendor":"nvidia","compute_capability":null})");
}

TEST(GpuRecords, HealthAlwaysHasEightKeys) {
  bj::object o;
  write_gpu_health(o, std::vector<GpuHealth>{GpuHealth{
                          .gpu_index = 1, .sampled_at = 5, .retired_pages_pending = false}});
  // A pending flag that is known to be false stays false; null is kept for values that were not
  // read.
  EXPECT_EQ(zorv::json::to_compact(o),
            R"({"health":[{"gpuIndex":1,"sampledAt":5,"eccCorrectedAggregate":null,)"
            R"("eccUncorrectedAggregate":null,"retiredPagesSingleBit":null,)"
            R"("retiredPagesDoubleBit":null,"retiredPagesPending":false,)"
            R"("pcieReplayCounter":null}]})");
}

TEST(GpuRecords, EccSnapshotAndEngineSamples) {
  bj::object o;
  // The caller chooses the key, and both writers add to the same object without disturbing what is
  // there.
  write_ecc_snapshot(o, "eccBefore", EccSnapshot{.corrected = 4});
  EngineMetricsSample partial{
      .ts = 9, .workload_id = "wl-1", .gpu_ids = {0, 2}, .kv_cache_pct = 42.0, .num_running = 3};
  // A waiting count of 0 is a set value and is written, and gpuIds appears even when empty.
  EngineMetricsSample waiting{.ts = 9, .workload_id = "wl-2", .num_waiting = 0};
  write_engine_samples(o, std::vector<EngineMetricsSample>{partial, waiting});
  EXPECT_EQ(zorv::json::to_compact(o),
            R"({"eccBefore":{"corrected":4,"uncorrected":null,"retiredPending":null},)"
            R"("engineSamples":[{"ts":9,"workloadId":"wl-1","gpuIds":[0,2],"kvCachePct":42.0,)"
            R"("numRunning":3},{"ts":9,"workloadId":"wl-2","gpuIds":[],"numWaiting":0}]})");
}

TEST(GpuRecords, ThrottleReasonsInTableOrder) {
  // The order is the table's, not that of the bits: display_clock_setting is 0x100 yet comes
  // before hw_slowdown, which is 0x8. Nine bits are set but eight names come back, as bit 0 has no
  // name.
  EXPECT_EQ(throttle_reason_names(0x1FF),
            (std::vector<std::string>{"applications_clocks_setting", "sw_power_cap", "sync_boost",
                                      "display_clock_setting", "hw_slowdown", "sw_thermal_slowdown",
                                      "hw_thermal_slowdown", "hw_power_brake"}));
  // Bits without a name are skipped silently.
  EXPECT_TRUE(throttle_reason_names(0x1 | 0x200 | (1ULL << 63)).empty());
  EXPECT_EQ(throttle_reason_names(0x104),
            (std::vector<std::string>{"sw_power_cap", "display_clock_setting"}));
}

}  // namespace
}  // namespace zorv::gpu
