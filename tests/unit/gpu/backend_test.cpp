/*
 * Runs the NVML-backed GPU backend against a fake NVML library whose answers come from a JSON
 * scenario, so that no real card or driver is needed. A test writes a scenario, loads the backend
 * through FakeNvml or by path, calls its queries or writes, and compares the records, the error
 * texts or the calls the fake logged. The small helpers at the top turn each list query into JSON,
 * so that whole machines can be compared with golden text in one step. Timestamps come from a
 * ManualClock that has to be alive before the query runs. The last two tests form a pair: the
 * first starts this same binary again as a child process, and the second is the part that runs
 * there.
 */
#include "gpu/backend.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "common/time/time.h"
#include "gpu/records.h"
#include "support/test_support.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::gpu {
namespace {

namespace bj = boost::json;
using test::FakeNvml;

// Reports a failed query as a test failure and then carries on with an empty list, so the caller's
// golden comparison fails too instead of the test ending in an exception. The records go through
// write_gpu_stats, the production writer, so the goldens pin the JSON keys as well as the values.
bj::value stats_json(GpuBackend& b) {
  auto stats = b.stats();
  // The streamed error() is evaluated only when the check fails, which matters because a
  // successful result holds no error to read.
  EXPECT_TRUE(stats.has_value()) << stats.error();
  bj::object o;
  write_gpu_stats(o, stats.value_or(std::vector<GpuStats>{}));
  return o;
}

// The order of the indices matters: the health records are expected back in the order asked for,
// not in device order. FourGpuHealth relies on this by asking for 2, 1, 0.
bj::value health_json(GpuBackend& b, std::vector<std::uint32_t> indices) {
  auto health = b.memory_health(indices);
  EXPECT_TRUE(health.has_value()) << health.error();
  bj::object o;
  write_gpu_health(o, health.value_or(std::vector<GpuHealth>{}));
  return o;
}

// Unlike the stats and health helpers, which fill an object under a "gpus" or "health" key, this
// one returns the bare array that inventory_to_json builds.
bj::value inventory_json(GpuBackend& b) {
  auto inv = b.inventory();
  EXPECT_TRUE(inv.has_value()) << inv.error();
  return inventory_to_json(inv.value_or(std::vector<GpuInventoryEntry>{}));
}

// Details are written to JSON by the hardware-control module; here every field is compared as a
// flat object in record order so that the backend's side is checked on its own.
bj::value details_json(GpuBackend& b) {
  auto details = b.details();
  EXPECT_TRUE(details.has_value()) << details.error();
  bj::array out;
  // value_or returns a temporary, and the range-for keeps it alive for the whole loop, so the
  // reference d stays valid.
  for (const auto& d : details.value_or(std::vector<GpuDetails>{})) {
    bj::array peers;
    for (auto p : d.interconnect_peers) peers.emplace_back(p);
    // The golden objects need every key listed here. An unknown fan speed is written as null, so
    // it stays distinct from a fan that reports 0, and the four PCIe values are strings in the
    // order current generation, maximum generation, current width, maximum width.
    out.emplace_back(bj::object{
        {"index", d.index},
        {"name", d.name},
        {"pci_bus_id", d.pci_bus_id},
        {"serial", d.serial},
        {"vram_total", d.vram_total},
        {"vram_used", d.vram_used},
        {"vram_free", d.vram_free},
        {"vram_physical_gb", d.vram_physical_gb},
        {"utilization", d.utilization},
        {"temperature", d.temperature},
        {"power_draw", d.power_draw},
        {"power_limit", d.power_limit},
        {"power_max_limit", d.power_max_limit},
        {"power_min_limit", d.power_min_limit},
        {"clock_graphics_mhz", d.clock_graphics_mhz},
        {"clock_graphics_max_mhz", d.clock_graphics_max_mhz},
        {"clock_memory_mhz", d.clock_memory_mhz},
        {"clock_memory_max_mhz", d.clock_memory_max_mhz},
        {"compute_capability", d.compute_capability},
        {"pcie", bj::array{bj::string(d.pcie_gen), bj::string(d.pcie_gen_max),
                             bj::string(d.pcie_width), bj::string(d.pcie_width_max)}},
        {"fan_speed", d.fan_speed ? bj::value(*d.fan_speed) : bj::value(nullptr)},
        {"interconnect_peers", std::move(peers)},
    });
  }
  return out;
}

// Four GPUs: two NVLinked A100s, a GPU with failing and missing queries, and a MIG device handle.
constexpr const char* kFourGpus = R"({
  "driver_version": "550.54.15",
  "gpus": [
    {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-aaaaaaaa-0000-0000-0000-000000000000",
     "serial": "1320000000001", "pci_bus_id": "00000000:07:00.0",
     "memory": {"total": 85899345920, "used": 1073741824, "free": 84825604096},
     "utilization": {"gpu": 37, "memory": 12}, "temperature": 41, "power_usage_mw": 123456,
     "enforced_power_limit_mw": 400000, "power_management_limit_mw": 400000,
     "power_limit_constraints_mw": [100000, 400000],
     "clocks": {"graphics": 1410, "sm": 1410, "memory": 1593},
     "max_clocks": {"graphics": 1410, "sm": 1410, "memory": 1593},
     "compute_capability": [8, 0], "throttle_reasons": 5,
     "ecc": {"corrected": 0, "uncorrected": 0},
     "retired_pages": {"single_bit": 0, "double_bit": 0}, "retired_pages_pending": 0,
     "pcie": {"gen": 4, "gen_max": 4, "width": 16, "width_max": 16, "replay": 0},
     "nvlink": [{"state": 1, "remote_bus_id": "00000000:0F:00.0"},
                {"state": 1, "remote_bus_id": "00000000:0F:00.0"},
                {"state": 0},
                {"state": 1, "remote_bus_id": "00000000:07:00.0"},
                {"state": 1, "remote_bus_id": "00000000:99:00.0"}]},
    {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-bbbbbbbb-0000-0000-0000-000000000000",
     "serial": "1320000000002", "pci_bus_id": "00000000:0F:00.0",
     "memory": {"total": 85899345920, "used": 0, "free": 85899345920},
     "utilization": {"gpu": 0, "memory": 0}, "temperature": 35, "power_usage_mw": 60500,
     "power_management_limit_mw": 400000, "power_limit_constraints_mw": [100000, 449999],
     "clocks": {"graphics": 210, "memory": 1593},
     "max_clocks": {"graphics": 1410, "sm": 1410, "memory": 1593},
     "compute_capability": [8, 0], "throttle_reasons": 1,
     "ecc": {"corrected": 12},
     "retired_pages": {"single_bit": 2, "double_bit": 1}, "retired_pages_pending": 1,
     "pcie": {"gen": 3, "gen_max": 4, "width": 8, "width_max": 16, "replay": 7},
     "fan_speed": 0,
     "nvlink": [{"state": 1, "remote_bus_id": "00000000:07:00.0"},
                {"state": 2},
                {"state": 1, "remote_bus_id": "00000000:87:00.0"}]},
    {"name": "NVIDIA RTX A5000", "uuid": "GPU-cccccccc-0000-0000-0000-000000000000",
     "pci_bus_id": "00000000:87:00.0",
     "memory": {"total": 25837000000, "used": 5000000000, "free": 20837000000},
     "utilization": {"gpu": 100, "memory": 55}, "temperature": 83, "power_usage_mw": 299850,
     "enforced_power_limit_mw": 300000, "throttle_reasons": 168,
     "clocks": {"sm": 1695}, "retired_pages_pending": 7, "fan_speed": 77,
     "fail": {"nvmlDeviceGetName": 3, "nvmlDeviceGetUUID": 15, "nvmlDeviceGetSerial": 4}},
    {"name": "NVIDIA A100-SXM4-80GB MIG 1g.10gb", "uuid": "MIG-dddddddd-0000-0000-0000-000000000000",
     "mig_parent": 0,
     "memory": {"total": 10737418240, "used": 0, "free": 10737418240},
     "utilization": {"gpu": 0, "memory": 0}, "temperature": 41, "power_usage_mw": 0,
     "enforced_power_limit_mw": 0, "compute_capability": [8, 0],
     "max_clocks": {"sm": 1410}}
  ]
})";

TEST(NvmlGpuBackend, FourGpuInventory) {
  FakeNvml fake(kFourGpus);
  auto b = fake.load();
  ASSERT_FALSE(b->load_error()) << *b->load_error();
  // Sizes are in GiB with one decimal: 25837000000 bytes are about 24.06 GiB, written as 24.1. The
  // upper power constraint of 449999 mW becomes 450.0 W. clock_max_mhz follows the "sm" maximum,
  // as GPU 3 shows, since that is the only maximum clock it has. Values a card does not answer are
  // left out, except compute_capability, which becomes null.
  EXPECT_JSON_EQ(inventory_json(*b), R"([
    {"index": 0, "name": "NVIDIA A100-SXM4-80GB", "pci_bus_id": "00000000:07:00.0",
     "gpu_uuid": "GPU-aaaaaaaa-0000-0000-0000-000000000000", "gpu_uuid_kind": "physical",
     "parent_gpu_uuid": null, "vram_gb": 80.0, "nvlink_peers": [1], "vendor": "nvidia",
     "compute_capability": "8.0", "clock_max_mhz": 1410, "power_max_limit_w": 400.0},
    {"index": 1, "name": "NVIDIA A100-SXM4-80GB", "pci_bus_id": "00000000:0F:00.0",
     "gpu_uuid": "GPU-bbbbbbbb-0000-0000-0000-000000000000", "gpu_uuid_kind": "physical",
     "parent_gpu_uuid": null, "vram_gb": 80.0, "nvlink_peers": [0], "vendor": "nvidia",
     "compute_capability": "8.0", "clock_max_mhz": 1410, "power_max_limit_w": 450.0},
    {"index": 2, "name": "NVIDIA GPU", "pci_bus_id": "00000000:87:00.0",
     "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 24.1,
     "nvlink_peers": [], "vendor": "nvidia", "compute_capability": null},
    {"index": 3, "name": "NVIDIA A100-SXM4-80GB MIG 1g.10gb",
     "gpu_uuid": "MIG-dddddddd-0000-0000-0000-000000000000", "gpu_uuid_kind": "mig",
     "parent_gpu_uuid": "GPU-aaaaaaaa-0000-0000-0000-000000000000", "vram_gb": 10.0,
     "nvlink_peers": [], "vendor": "nvidia", "compute_capability": "8.0", "clock_max_mhz": 1410}
  ])");
}

// Stats use whole MiB, with each figure rounded down separately, so used and free need not add up
// to the total: GPU 2 gives 4768 + 19871 = 24639 against a total of 24640. Power is not rounded
// here, so 123456 mW stays 123.456 W, while the details round it to 123.5.
TEST(NvmlGpuBackend, FourGpuStats) {
  FakeNvml fake(kFourGpus);
  auto b = fake.load();
  // GPU 1 has no enforced power limit, and its 400.0 W comes from the management limit instead.
  // GPUs 1 and 3 report no SM clock, so clock_sm_mhz is absent for them rather than 0.
  EXPECT_JSON_EQ(stats_json(*b), R"({"gpus": [
    {"index": 0, "name": "NVIDIA A100-SXM4-80GB", "vram_total": 81920, "vram_used": 1024,
     "ours": false, "vram_free": 80896, "utilization": 37.0, "utilization_memory": 12.0,
     "temperature": 41.0, "power_draw": 123.456, "power_limit": 400.0, "clock_sm_mhz": 1410},
    {"index": 1, "name": "NVIDIA A100-SXM4-80GB", "vram_total": 81920, "vram_used": 0,
     "ours": false, "vram_free": 81920, "utilization": 0.0, "utilization_memory": 0.0,
     "temperature": 35.0, "power_draw": 60.5, "power_limit": 400.0},
    {"index": 2, "name": "NVIDIA GPU", "vram_total": 24640, "vram_used": 4768,
     "ours": false, "vram_free": 19871, "utilization": 100.0, "utilization_memory": 55.0,
     "temperature": 83.0, "power_draw": 299.85, "power_limit": 300.0, "clock_sm_mhz": 1695},
    {"index": 3, "name": "NVIDIA A100-SXM4-80GB MIG 1g.10gb", "vram_total": 10240,
     "vram_used": 0, "ours": false, "vram_free": 10240, "utilization": 0.0,
     "utilization_memory": 0.0, "temperature": 41.0, "power_draw": 0.0, "power_limit": 0.0}
  ]})");
}

// Health counters are independent of each other: one the card does not answer becomes null while
// the others keep their values. GPU 1 has a corrected ECC count of 12 but no uncorrected one, and
// both outcomes appear in the same record.
TEST(NvmlGpuBackend, FourGpuHealth) {
  FakeNvml fake(kFourGpus);
  auto b = fake.load();
  // The clock is never passed to the backend, yet sampledAt must equal its value, so it has to
  // exist before the health query and stay in scope while the query runs.
  time::ManualClock clock(1700000000123);
  // Pending retirement is a tri-state: 0 reads as false, 1 as true, and GPU 2's value of 7 as
  // null, because it is neither of the two. A counter that is really zero, as on GPU 0, must stay
  // 0 and not turn into null.
  EXPECT_JSON_EQ(health_json(*b, {2, 1, 0}), R"({"health": [
    {"gpuIndex": 2, "sampledAt": 1700000000123, "eccCorrectedAggregate": null,
     "eccUncorrectedAggregate": null, "retiredPagesSingleBit": null,
     "retiredPagesDoubleBit": null, "retiredPagesPending": null, "pcieReplayCounter": null},
    {"gpuIndex": 1, "sampledAt": 1700000000123, "eccCorrectedAggregate": 12,
     "eccUncorrectedAggregate": null, "retiredPagesSingleBit": 2,
     "retiredPagesDoubleBit": 1, "retiredPagesPending": true, "pcieReplayCounter": 7},
    {"gpuIndex": 0, "sampledAt": 1700000000123, "eccCorrectedAggregate": 0,
     "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0,
     "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 0}
  ]})");
  // One bad index fails the whole request. Index 0 is valid, but 9 lies beyond the four devices,
  // so the caller gets the error text and no partial list.
  auto missing = b->memory_health(std::vector<std::uint32_t>{0, 9});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "a supplied argument was invalid");
}

// Details fill gaps differently from the inventory: a missing string becomes empty and a missing
// number becomes 0, while fan_speed alone can be null. GPU 1 reports a fan speed of 0 and must
// keep it, whereas GPU 0 reports none.
TEST(NvmlGpuBackend, FourGpuDetails) {
  FakeNvml fake(kFourGpus);
  auto b = fake.load();
  // vram_physical_gb is snapped to a nominal card size and is not the rounded GiB figure of the
  // inventory, so GPU 2 shows 24.0 here and 24.1 there. GPU 3 has only an "sm" maximum clock,
  // which does not count as a graphics maximum, so clock_graphics_max_mhz stays 0.
  EXPECT_JSON_EQ(details_json(*b), R"([
    {"index": 0, "name": "NVIDIA A100-SXM4-80GB", "pci_bus_id": "00000000:07:00.0",
     "serial": "1320000000001", "vram_total": 81920, "vram_used": 1024, "vram_free": 80896,
     "vram_physical_gb": 80.0, "utilization": 37, "temperature": 41, "power_draw": 123.5,
     "power_limit": 400.0, "power_max_limit": 400.0, "power_min_limit": 100.0,
     "clock_graphics_mhz": 1410, "clock_graphics_max_mhz": 1410, "clock_memory_mhz": 1593,
     "clock_memory_max_mhz": 1593, "compute_capability": "8.0", "pcie": ["4", "4", "16", "16"],
     "fan_speed": null, "interconnect_peers": [1]},
    {"index": 1, "name": "NVIDIA A100-SXM4-80GB", "pci_bus_id": "00000000:0F:00.0",
     "serial": "1320000000002", "vram_total": 81920, "vram_used": 0, "vram_free": 81920,
     "vram_physical_gb": 80.0, "utilization": 0, "temperature": 35, "power_draw": 60.5,
     "power_limit": 400.0, "power_max_limit": 450.0, "power_min_limit": 100.0,
     "clock_graphics_mhz": 210, "clock_graphics_max_mhz": 1410, "clock_memory_mhz": 1593,
     "clock_memory_max_mhz": 1593, "compute_capability": "8.0", "pcie": ["3", "4", "8", "16"],
     "fan_speed": 0, "interconnect_peers": [0]},
    {"index": 2, "name": "NVIDIA GPU", "pci_bus_id": "00000000:87:00.0", "serial": "",
     "vram_total": 24640, "vram_used": 4768, "vram_free": 19871, "vram_physical_gb": 24.0,
     "utilization": 100, "temperature": 83, "power_draw": 299.9, "power_limit": 300.0,
     "power_max_limit": 0.0, "power_min_limit": 0.0, "clock_graphics_mhz": 0,
     "clock_graphics_max_mhz": 0, "clock_memory_mhz": 0, "clock_memory_max_mhz": 0,
     "compute_capability": "", "pcie": ["", "", "", ""], "fan_speed": 77,
     "interconnect_peers": []},
    {"index": 3, "name": "NVIDIA A100-SXM4-80GB MIG 1g.10gb", "pci_bus_id": "", "serial": "",
     "vram_total": 10240, "vram_used": 0, "vram_free": 10240, "vram_physical_gb": 10.0,
     "utilization": 0, "temperature": 41, "power_draw": 0.0, "power_limit": 0.0,
     "power_max_limit": 0.0, "power_min_limit": 0.0, "clock_graphics_mhz": 0,
     "clock_graphics_max_mhz": 0, "clock_memory_mhz": 0, "clock_memory_max_mhz": 0,
     "compute_capability": "8.0", "pcie": ["", "", "", ""], "fan_speed": null,
     "interconnect_peers": []}
  ])");
}

// Covers the queries that take single devices or index lists. Those returning one record signal a
// missing answer by an empty result, so the checks below look only at whether there is a value.
TEST(NvmlGpuBackend, FourGpuSmallQueries) {
  FakeNvml fake(kFourGpus);
  auto b = fake.load();
  EXPECT_EQ(b->name(), "nvidia");
  EXPECT_EQ(b->device_count(), 4u);
  EXPECT_EQ(b->driver_version(), "550.54.15");

  // As in the health test, the clock must be in place before clock_reasons is called, because the
  // sampled_at check below expects exactly this value.
  time::ManualClock clock(1700000000000);
  // The results follow the requested order, so position 0 holds GPU 2, position 1 holds GPU 0 and
  // position 2 holds GPU 1.
  auto reasons = b->clock_reasons(std::vector<std::uint32_t>{2, 0, 1});
  ASSERT_TRUE(reasons) << reasons.error();
  ASSERT_EQ(reasons->size(), 3u);
  EXPECT_EQ((*reasons)[0].index, 2u);
  // The mask 168 is 8 + 32 + 128, and the names come out from the lowest bit to the highest, which
  // the vector comparison enforces.
  EXPECT_EQ((*reasons)[0].reasons,
            (std::vector<std::string>{"hw_slowdown", "sw_thermal_slowdown", "hw_power_brake"}));
  EXPECT_EQ((*reasons)[0].clock_sm_mhz, 1695u);
  // GPU 0 has mask 5, that is 1 + 4. The idle bit 1 produces no name, so only the power cap for
  // bit 4 remains.
  EXPECT_EQ((*reasons)[1].reasons, std::vector<std::string>{"sw_power_cap"});
  EXPECT_EQ((*reasons)[2].reasons, std::vector<std::string>{});  // idle bit only
  EXPECT_EQ((*reasons)[2].clock_sm_mhz, std::nullopt);
  EXPECT_EQ((*reasons)[2].sampled_at, 1700000000000u);

  EXPECT_EQ(b->pcie_link(1)->generation, 3u);
  EXPECT_EQ(b->pcie_link(1)->width, 8u);
  // GPU 2 exists but has no PCIe data, and 17 is no device at all. Both give an empty result, so a
  // caller cannot tell the two apart.
  EXPECT_FALSE(b->pcie_link(2));
  EXPECT_FALSE(b->pcie_link(17));

  // GPU 1 has only a management limit of 400000 mW, so this also checks the fallback for
  // power_limit_w. The maximum of 449999 mW is rounded to 450.0.
  auto limits = b->clock_limits(1);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->power_limit_w, 400.0);
  EXPECT_EQ(limits->power_max_limit_w, 450.0);
  EXPECT_EQ(limits->driver_version, "550.54.15");
  EXPECT_EQ(limits->max_graphics_mhz, 1410u);
  EXPECT_FALSE(limits->memory_app_clock_mhz);
  EXPECT_TRUE(limits->has_nvlink_peers);
  // A device with hardly any data still yields a limits record with the gaps left empty. Only an
  // index outside the list, here 4 with devices 0 to 3, yields no record.
  EXPECT_FALSE(b->clock_limits(2)->has_nvlink_peers);
  EXPECT_FALSE(b->clock_limits(4));
}

// Eight H100s in a full NVLink mesh (seven active links each, the rest inactive), figures varying
// with the index so that every GPU's record is distinct.
std::string eight_gpus() {
  // The addresses ascend with the index. Peer indices in the goldens are found by matching a
  // link's remote address against this table, so changing an entry also changes the expected
  // pci_bus_id values.
  const char* bus[] = {"00000000:18:00.0", "00000000:2A:00.0", "00000000:3A:00.0",
                       "00000000:5D:00.0", "00000000:9A:00.0", "00000000:AB:00.0",
                       "00000000:BA:00.0", "00000000:DB:00.0"};
  bj::array gpus;
  for (int i = 0; i < 8; ++i) {
    bj::array links;
    for (int k = 0; k < 18; ++k) {
      if (k < 7) {
        // For k from 0 to 6 the offset k + 1 runs from 1 to 7, so a GPU links to every other one
        // once and never to itself. GPU 6 links to 7, 0, 1, 2, 3, 4, 5 in that order, while the
        // goldens list its peers in ascending order, so the backend's order must not depend on the
        // link order.
        links.push_back(bj::object{{"state", 1}, {"remote_bus_id", bus[(i + k + 1) % 8]}});
      } else {
        links.push_back(bj::object{{"state", 0}});
      }
    }
    // Exactly 81559 MiB, or about 79.65 GiB. The same number therefore shows up as 81559 in stats,
    // 79.6 in the inventory and 80.0 as the physical size in details.
    const std::uint64_t total = 85520809984ULL;
    // The cast has to come before the shift: each step is 1 GiB, and from i = 2 on the result no
    // longer fits in a 32-bit int.
    const std::uint64_t used = static_cast<std::uint64_t>(i) << 30;
    // Boost.JSON turns a braced list into an object when every element is a pair starting with a
    // string, and into an array otherwise. So {{"total", total}, ...} becomes an object and
    // {200000, 700000} stays an array, which is the shape the scenario needs for the constraints.
    gpus.push_back(bj::object{
        {"name", "NVIDIA H100 80GB HBM3"},
        {"uuid", "GPU-0000000" + std::to_string(i)},
        {"serial", "16523000000" + std::to_string(i)},
        {"pci_bus_id", bus[i]},
        {"memory", {{"total", total}, {"used", used}, {"free", total - used}}},
        {"utilization", {{"gpu", 10 * i}, {"memory", i}}},
        {"temperature", 30 + i},
        {"power_usage_mw", 100500 + 1000 * i},
        {"enforced_power_limit_mw", 700000},
        {"power_limit_constraints_mw", {200000, 700000}},
        {"clocks", {{"graphics", 1980}, {"sm", 1980}, {"memory", 2619}}},
        {"max_clocks", {{"graphics", 1980}, {"sm", 1980}, {"memory", 2619}}},
        {"compute_capability", {9, 0}},
        {"throttle_reasons", 1 << i},
        {"ecc", {{"corrected", i}, {"uncorrected", 0}}},
        {"retired_pages", {{"single_bit", 0}, {"double_bit", 0}}},
        {"retired_pages_pending", 0},
        {"pcie", {{"gen", 5}, {"gen_max", 5}, {"width", 16}, {"width_max", 16}, {"replay", 3 * i}}},
        {"nvlink", std::move(links)},
    });
  }
  // The driver version is part of the scenario root next to the GPU list. The array is moved in
  // because it is not needed again.
  return bj::serialize(bj::object{{"driver_version", "570.86.15"}, {"gpus", std::move(gpus)}});
}

// Compares complete outputs for a uniform eight-GPU machine, where the figures differ by index so
// that a mixed-up record is noticed. The goldens have to be changed together with the formulas in
// eight_gpus().
TEST(NvmlGpuBackend, EightGpuGoldens) {
  FakeNvml fake(eight_gpus());
  auto b = fake.load();
  ASSERT_FALSE(b->load_error()) << *b->load_error();
  EXPECT_JSON_EQ(inventory_json(*b), R"([
    {"index": 0, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:18:00.0", "gpu_uuid": "GPU-00000000", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [1, 2, 3, 4, 5, 6, 7], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0},
    {"index": 1, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:2A:00.0", "gpu_uuid": "GPU-00000001", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [0, 2, 3, 4, 5, 6, 7], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0},
    {"index": 2, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:3A:00.0", "gpu_uuid": "GPU-00000002", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [0, 1, 3, 4, 5, 6, 7], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0},
    {"index": 3, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:5D:00.0", "gpu_uuid": "GPU-00000003", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [0, 1, 2, 4, 5, 6, 7], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0},
    {"index": 4, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:9A:00.0", "gpu_uuid": "GPU-00000004", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [0, 1, 2, 3, 5, 6, 7], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0},
    {"index": 5, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:AB:00.0", "gpu_uuid": "GPU-00000005", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [0, 1, 2, 3, 4, 6, 7], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0},
    {"index": 6, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:BA:00.0", "gpu_uuid": "GPU-00000006", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [0, 1, 2, 3, 4, 5, 7], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0},
    {"index": 7, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:DB:00.0", "gpu_uuid": "GPU-00000007", "gpu_uuid_kind": "physical", "parent_gpu_uuid": null, "vram_gb": 79.6, "nvlink_peers": [0, 1, 2, 3, 4, 5, 6], "vendor": "nvidia", "compute_capability": "9.0", "clock_max_mhz": 1980, "power_max_limit_w": 700.0}
  ])");
  // For index 5 the used memory is 5 << 30 bytes, or 5120 MiB, which leaves 81559 - 5120 = 76439
  // free. Its power is 100500 + 5000 mW, or 105.5 W. The totals are whole MiB, so used and free
  // add up exactly here.
  EXPECT_JSON_EQ(stats_json(*b), R"({"gpus": [
    {"index": 0, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 0, "ours": false, "vram_free": 81559, "utilization": 0.0, "utilization_memory": 0.0, "temperature": 30.0, "power_draw": 100.5, "power_limit": 700.0, "clock_sm_mhz": 1980},
    {"index": 1, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 1024, "ours": false, "vram_free": 80535, "utilization": 10.0, "utilization_memory": 1.0, "temperature": 31.0, "power_draw": 101.5, "power_limit": 700.0, "clock_sm_mhz": 1980},
    {"index": 2, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 2048, "ours": false, "vram_free": 79511, "utilization": 20.0, "utilization_memory": 2.0, "temperature": 32.0, "power_draw": 102.5, "power_limit": 700.0, "clock_sm_mhz": 1980},
    {"index": 3, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 3072, "ours": false, "vram_free": 78487, "utilization": 30.0, "utilization_memory": 3.0, "temperature": 33.0, "power_draw": 103.5, "power_limit": 700.0, "clock_sm_mhz": 1980},
    {"index": 4, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 4096, "ours": false, "vram_free": 77463, "utilization": 40.0, "utilization_memory": 4.0, "temperature": 34.0, "power_draw": 104.5, "power_limit": 700.0, "clock_sm_mhz": 1980},
    {"index": 5, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 5120, "ours": false, "vram_free": 76439, "utilization": 50.0, "utilization_memory": 5.0, "temperature": 35.0, "power_draw": 105.5, "power_limit": 700.0, "clock_sm_mhz": 1980},
    {"index": 6, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 6144, "ours": false, "vram_free": 75415, "utilization": 60.0, "utilization_memory": 6.0, "temperature": 36.0, "power_draw": 106.5, "power_limit": 700.0, "clock_sm_mhz": 1980},
    {"index": 7, "name": "NVIDIA H100 80GB HBM3", "vram_total": 81559, "vram_used": 7168, "ours": false, "vram_free": 74391, "utilization": 70.0, "utilization_memory": 7.0, "temperature": 37.0, "power_draw": 107.5, "power_limit": 700.0, "clock_sm_mhz": 1980}
  ]})");
  // Placed before the health query so that all eight records carry this timestamp.
  time::ManualClock clock(1700000000000);
  EXPECT_JSON_EQ(health_json(*b, {0, 1, 2, 3, 4, 5, 6, 7}), R"({"health": [
    {"gpuIndex": 0, "sampledAt": 1700000000000, "eccCorrectedAggregate": 0, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 0},
    {"gpuIndex": 1, "sampledAt": 1700000000000, "eccCorrectedAggregate": 1, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 3},
    {"gpuIndex": 2, "sampledAt": 1700000000000, "eccCorrectedAggregate": 2, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 6},
    {"gpuIndex": 3, "sampledAt": 1700000000000, "eccCorrectedAggregate": 3, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 9},
    {"gpuIndex": 4, "sampledAt": 1700000000000, "eccCorrectedAggregate": 4, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 12},
    {"gpuIndex": 5, "sampledAt": 1700000000000, "eccCorrectedAggregate": 5, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 15},
    {"gpuIndex": 6, "sampledAt": 1700000000000, "eccCorrectedAggregate": 6, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 18},
    {"gpuIndex": 7, "sampledAt": 1700000000000, "eccCorrectedAggregate": 7, "eccUncorrectedAggregate": 0, "retiredPagesSingleBit": 0, "retiredPagesDoubleBit": 0, "retiredPagesPending": false, "pcieReplayCounter": 21}
  ]})");
  EXPECT_JSON_EQ(details_json(*b), R"([
    {"index": 0, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:18:00.0", "serial": "165230000000", "vram_total": 81559, "vram_used": 0, "vram_free": 81559, "vram_physical_gb": 80.0, "utilization": 0, "temperature": 30, "power_draw": 100.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [1, 2, 3, 4, 5, 6, 7]},
    {"index": 1, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:2A:00.0", "serial": "165230000001", "vram_total": 81559, "vram_used": 1024, "vram_free": 80535, "vram_physical_gb": 80.0, "utilization": 10, "temperature": 31, "power_draw": 101.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [0, 2, 3, 4, 5, 6, 7]},
    {"index": 2, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:3A:00.0", "serial": "165230000002", "vram_total": 81559, "vram_used": 2048, "vram_free": 79511, "vram_physical_gb": 80.0, "utilization": 20, "temperature": 32, "power_draw": 102.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [0, 1, 3, 4, 5, 6, 7]},
    {"index": 3, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:5D:00.0", "serial": "165230000003", "vram_total": 81559, "vram_used": 3072, "vram_free": 78487, "vram_physical_gb": 80.0, "utilization": 30, "temperature": 33, "power_draw": 103.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [0, 1, 2, 4, 5, 6, 7]},
    {"index": 4, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:9A:00.0", "serial": "165230000004", "vram_total": 81559, "vram_used": 4096, "vram_free": 77463, "vram_physical_gb": 80.0, "utilization": 40, "temperature": 34, "power_draw": 104.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [0, 1, 2, 3, 5, 6, 7]},
    {"index": 5, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:AB:00.0", "serial": "165230000005", "vram_total": 81559, "vram_used": 5120, "vram_free": 76439, "vram_physical_gb": 80.0, "utilization": 50, "temperature": 35, "power_draw": 105.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [0, 1, 2, 3, 4, 6, 7]},
    {"index": 6, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:BA:00.0", "serial": "165230000006", "vram_total": 81559, "vram_used": 6144, "vram_free": 75415, "vram_physical_gb": 80.0, "utilization": 60, "temperature": 36, "power_draw": 106.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [0, 1, 2, 3, 4, 5, 7]},
    {"index": 7, "name": "NVIDIA H100 80GB HBM3", "pci_bus_id": "00000000:DB:00.0", "serial": "165230000007", "vram_total": 81559, "vram_used": 7168, "vram_free": 74391, "vram_physical_gb": 80.0, "utilization": 70, "temperature": 37, "power_draw": 107.5, "power_limit": 700.0, "power_max_limit": 700.0, "power_min_limit": 200.0, "clock_graphics_mhz": 1980, "clock_graphics_max_mhz": 1980, "clock_memory_mhz": 2619, "clock_memory_max_mhz": 2619, "compute_capability": "9.0", "pcie": ["5", "5", "16", "16"], "fan_speed": null, "interconnect_peers": [0, 1, 2, 3, 4, 5, 6]}
  ])");
  // Each GPU has the mask 1 << i, which makes this a table of the reason names for bits 0 to 7 one
  // at a time. Bit 0 is the idle bit and gives an empty list.
  auto reasons = b->clock_reasons(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(reasons);
  const std::vector<std::vector<std::string>> want = {{},
                                                      {"applications_clocks_setting"},
                                                      {"sw_power_cap"},
                                                      {"hw_slowdown"},
                                                      {"sync_boost"},
                                                      {"sw_thermal_slowdown"},
                                                      {"hw_thermal_slowdown"},
                                                      {"hw_power_brake"}};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*reasons)[i].reasons, want[i]) << i;
}

// A machine without GPUs is a success with empty lists, not an error. value() throws if a query
// does fail, so such a failure cannot pass unnoticed.
TEST(NvmlGpuBackend, NoGpus) {
  FakeNvml fake(R"({"gpus": []})");
  auto b = fake.load();
  EXPECT_EQ(b->device_count(), 0u);
  EXPECT_TRUE(b->stats().value().empty());
  EXPECT_TRUE(b->inventory().value().empty());
  EXPECT_TRUE(b->details().value().empty());
}

TEST(NvmlGpuBackend, MissingLibraryFailsEveryOperationWithTheInitText) {
  // The file is never created, so loading fails. load still returns a backend object that keeps
  // the reason, and callers are expected to ask load_error() instead of checking for a missing
  // object.
  auto b = NvmlGpuBackend::load(test::TempDir().path() / "libnvidia-ml.so.1");
  ASSERT_TRUE(b->load_error());
  EXPECT_TRUE(b->load_error()->starts_with("NVML init failed: ")) << *b->load_error();
  EXPECT_NE(b->load_error()->find("libnvidia-ml.so.1"), std::string::npos) << *b->load_error();
  // Operations that can return an error repeat the load error word for word, including the writes
  // and the lookup by UUID. Those that return only an optional value stay empty, and name() needs
  // no library at all.
  EXPECT_EQ(b->device_count().error(), *b->load_error());
  EXPECT_EQ(b->stats().error(), *b->load_error());
  EXPECT_EQ(b->set_power_limit(0, 300).error(), *b->load_error());
  EXPECT_EQ(b->live_sample("GPU-x").error(), *b->load_error());
  EXPECT_FALSE(b->driver_version());
  EXPECT_FALSE(b->clock_limits(0));
  EXPECT_FALSE(b->pcie_link(0));
  EXPECT_EQ(b->name(), "nvidia");

  // With neither a library nor a stored reason there is no text to repeat, so the backend falls
  // back to a fixed message.
  NvmlGpuBackend bare(nullptr, std::nullopt);
  EXPECT_EQ(bare.inventory().error(), "NVML unavailable");
}

// Separates two ways of failing after the library file has opened: init runs and returns an error
// code, or the init function is not exported at all. Both get the same prefix, but only the second
// names the symbol.
TEST(NvmlGpuBackend, InitFailureAndMissingInitSymbol) {
  {
    FakeNvml fake(R"({"init_return": 9, "gpus": []})");
    auto b = fake.load();
    // The fake returns 9 from init, and the backend adds the text for that code to its own prefix.
    // The comparison covers the full string, so the wording is part of what callers see.
    EXPECT_EQ(b->load_error(), "NVML init failed: NVIDIA driver is not loaded");
  }
  {
    FakeNvml fake(R"({"gpus": []})");
    auto b = fake.load("noinit");
    ASSERT_TRUE(b->load_error());
    EXPECT_TRUE(b->load_error()->starts_with("NVML init failed: function symbol failed to load: "))
        << *b->load_error();
    EXPECT_NE(b->load_error()->find("nvmlInit_v2"), std::string::npos);
  }
}

// Uses the same four GPUs with a library variant that lacks several functions. Since the scenario
// does contain the links, fan speed and throttle mask, an empty field here can only come from the
// missing function and not from missing data.
TEST(NvmlGpuBackend, LibraryWithoutSomeEntryPointsDegradesPerField) {
  FakeNvml fake(kFourGpus);
  auto b = fake.load("minimal");
  ASSERT_FALSE(b->load_error());
  // No NVLink state query: no peers. No fan query: no fan speed.
  auto inv = b->inventory();
  ASSERT_TRUE(inv) << inv.error();
  // With the full library GPU 0 has peer 1, and GPU 1 below has a fan speed of 0, so both checks
  // would fail if the functions were present.
  EXPECT_TRUE((*inv)[0].nvlink_peers.empty());
  EXPECT_FALSE(b->details().value()[1].fan_speed);
  // The retired-pages query falls back to the older entry point.
  auto health = b->memory_health(std::vector<std::uint32_t>{1});
  EXPECT_EQ(health.value()[0].retired_pages_single_bit, 2u);
  // No throttle-reason query: no reasons, the clock still read.
  auto reasons = b->clock_reasons(std::vector<std::uint32_t>{0});
  // The mask in the scenario is 5, which would give sw_power_cap if it could be read.
  EXPECT_TRUE(reasons.value()[0].reasons.empty());
  EXPECT_EQ(reasons.value()[0].clock_sm_mhz, 1410u);
  // A write whose entry point is missing fails with the loader's reason.
  auto lock = b->set_locked_clocks(0, 1410, 1410);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("function symbol failed to load: ")) << lock.error();
  EXPECT_NE(lock.error().find("nvmlDeviceSetGpuLockedClocks"), std::string::npos);
  // The live sample's field query is missing too: no memory temperature, the rest is read.
  auto live = b->live_sample("GPU-aaaaaaaa-0000-0000-0000-000000000000");
  ASSERT_TRUE(live) << live.error();
  EXPECT_FALSE(live->memory_temperature_c);
  EXPECT_FALSE(live->throttle_reasons_mask);
  EXPECT_EQ(live->power_w, 123.456);
}

// Each scenario has two GPUs where the first answers everything and the second fails one query.
// The whole stats call must then fail with that query's text, so the good first record is not
// handed out as a partial list.
TEST(NvmlGpuBackend, RequiredQueryFailureEndsListOperations) {
  struct Case {
    const char* fn;
    int code;
    std::string text;
  };
  // Each row names the function that fails on the second GPU, the return code the fake gives for
  // it, and the text the backend must produce. The second row also shows that a failing memory
  // query ends the call like the others.
  const Case cases[] = {
      {"nvmlDeviceGetTemperature", 15,
       "device fell off the bus or has otherwise become inacessible"},
      {"nvmlDeviceGetMemoryInfo_v2", 3,
       "the requested operation is not available on the target device"},
      {"nvmlDeviceGetPowerUsage", 999, "an internal driver error occurred"},
      {"nvmlDeviceGetHandleByIndex_v2", 4,
       "the current user does not have permission to perform this operation"},
      {"nvmlDeviceGetUtilizationRates", 10, "the provided timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    // The pieces are joined into one JSON text in which only the second GPU gets a "fail" object.
    // The closing "}}]}" ends, in order, that object, the GPU, the list and the root, so a change
    // to the nesting has to be made there too.
    FakeNvml fake(std::string(R"({"gpus": [)") +
                  R"({"memory": {"total": 1, "used": 0, "free": 1}, "utilization": {"gpu": 0,
                     "memory": 0}, "temperature": 1, "power_usage_mw": 1,
                     "enforced_power_limit_mw": 1},)" +
                  R"({"memory": {"total": 1, "used": 0, "free": 1}, "utilization": {"gpu": 0,
                     "memory": 0}, "temperature": 1, "power_usage_mw": 1,
                     "enforced_power_limit_mw": 1, "fail": {")" +
                  c.fn + R"(": )" + std::to_string(c.code) + "}}]}");
    auto b = fake.load();
    auto stats = b->stats();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), c.text);
  }
  // Both power-limit queries failing is fatal to stats; one of them is not.
  FakeNvml fake(R"({"gpus": [{"memory": {"total": 1, "used": 0, "free": 1},
    "utilization": {"gpu": 0, "memory": 0}, "temperature": 1, "power_usage_mw": 1}]})");
  // This GPU has neither an enforced nor a management limit. GPU 1 in kFourGpus covers the other
  // half, with only a management limit that stats accepts as 400 W.
  EXPECT_EQ(fake.load()->stats().error(),
            "the requested operation is not available on the target device");
}

// The same failure is worded in two ways: device_count() adds its own prefix, while the list
// operations pass on the plain NVML text. The scenario still holds one GPU, so the errors stem
// from the count call alone.
TEST(NvmlGpuBackend, CountFailureTexts) {
  FakeNvml fake(R"({"fail": {"nvmlDeviceGetCount_v2": 9}, "gpus": [{}]})");
  auto b = fake.load();
  EXPECT_EQ(b->device_count().error(), "NVML device_count failed: NVIDIA driver is not loaded");
  EXPECT_EQ(b->stats().error(), "NVIDIA driver is not loaded");
  EXPECT_EQ(b->inventory().error(), "NVIDIA driver is not loaded");
  EXPECT_EQ(b->details().error(), "NVIDIA driver is not loaded");
}

// Looks up processes by GPU UUID. An idle GPU gives an empty list, which must stay distinct from a
// failed query, because treating an error as empty would make a busy or lost card look free.
TEST(NvmlGpuBackend, ComputeProcesses) {
  FakeNvml fake(R"({"gpus": [
    {"uuid": "GPU-idle"},
    {"uuid": "GPU-busy", "processes": [4242, 17, 99]},
    {"uuid": "GPU-lost", "fail": {"nvmlDeviceGetComputeRunningProcesses_v3": 15}},
    {"uuid": "GPU-absurd", "processes": [1], "process_count_reported": 4294967295}
  ]})");
  auto b = fake.load();
  EXPECT_EQ(b->compute_processes("GPU-idle"), std::vector<std::uint32_t>{});
  // The process ids keep the order the library reports; they are not sorted.
  EXPECT_EQ(b->compute_processes("GPU-busy"), (std::vector<std::uint32_t>{4242, 17, 99}));
  EXPECT_EQ(b->compute_processes("GPU-lost").error(),
            "device fell off the bus or has otherwise become inacessible");
  // The UUID match is case-sensitive, so the lower-case form of an existing UUID is not found.
  EXPECT_EQ(b->compute_processes("gpu-busy").error(), "a query to find an object was unsuccessful");
  // The library claims 4294967295 processes for this GPU. The backend must return the size error
  // with that count in its text instead of trying to hold a list of that length.
  EXPECT_EQ(b->compute_processes("GPU-absurd").error(),
            "an input argument is not large enough, needs to be at least 4294967295");
}

// Checks how the memory temperature is taken from field 82, whose value comes with a type and its
// own return code. Anything unusable there leaves only memory_temperature_c empty, while the core
// temperature is required.
TEST(NvmlGpuBackend, LiveSampleFieldValue) {
  FakeNvml fake(R"({"gpus": [
    {"uuid": "GPU-u", "temperature": 60, "power_usage_mw": 250500, "throttle_reasons": 65,
     "field_82": {"type": 1, "value": 71}},
    {"uuid": "GPU-z", "temperature": 60, "power_usage_mw": 1, "field_82": {"type": 1, "value": 0}},
    {"uuid": "GPU-d", "temperature": 60, "power_usage_mw": 1, "field_82": {"type": 0, "value": 66.5}},
    {"uuid": "GPU-s", "temperature": 60, "power_usage_mw": 1, "field_82": {"type": 4, "value": -3}},
    {"uuid": "GPU-f", "temperature": 60, "power_usage_mw": 1, "field_82": {"return": 3}},
    {"uuid": "GPU-t", "power_usage_mw": 1}
  ]})");
  auto b = fake.load();
  auto u = b->live_sample("GPU-u");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->temperature_c, 60.0);
  // The same field is read according to its type: the integer 71 becomes 71.0 here, and the type 0
  // value further down keeps its fraction as 66.5.
  EXPECT_EQ(u->memory_temperature_c, 71.0);
  EXPECT_EQ(u->power_w, 250.5);
  // The raw mask is passed through here, unlike clock_reasons, which turns the bits into names.
  EXPECT_EQ(u->throttle_reasons_mask, 65u);
  // A reading of 0 counts as no reading, as do the negative value -3 and the field with an error
  // code of its own below. Reporting them as numbers would look like a real temperature.
  EXPECT_FALSE(b->live_sample("GPU-z")->memory_temperature_c);
  EXPECT_EQ(b->live_sample("GPU-d")->memory_temperature_c, 66.5);
  EXPECT_FALSE(b->live_sample("GPU-s")->memory_temperature_c);
  EXPECT_FALSE(b->live_sample("GPU-f")->memory_temperature_c);
  // This GPU has no core temperature, so the whole sample fails instead of coming back with a gap.
  EXPECT_EQ(b->live_sample("GPU-t").error(),
            "the requested operation is not available on the target device");
}

// A power limit write is checked by reading the limit back, since a driver may accept a value and
// enforce another. The enforced limit is asked first and the management limit is the fallback. An
// error here does not mean that nothing was written, which is why the log is checked in every
// case.
TEST(NvmlGpuBackend, PowerLimitWriteAndReadBack) {
  struct Case {
    std::uint32_t watts;
    const char* enforced_after;  // enforced mW after the write; "" = as written
    const char* extra;
    std::optional<std::string> error;
    unsigned written_mw;
  };
  // The rows for 300 W mark the edges of the tolerance, which fit a difference of at most 2 W
  // after rounding to whole watts. 298000 mW is 2 W off and passes, and 302499 rounds to 302 and
  // passes. 297000 is 3 W off and fails, and 302500 rounds to 303 and fails. For 4294968 W the
  // product of 4294968000 mW exceeds 32 bits, so 4294967295 is written; it reads back as 4294967
  // W, only 1 W off.
  const Case cases[] = {
      {300, "298000", "", std::nullopt, 300000},
      {300, "302499", "", std::nullopt, 300000},
      {300, "297000", "", "write accepted but the card enforces 297 W, not 300 W", 300000},
      {300, "302500", "", "write accepted but the card enforces 303 W, not 300 W", 300000},
      // Saturates at the largest milliwatt value; the read-back of that is within tolerance.
      {4294968, "", "", std::nullopt, 4294967295u},
      {250, "", R"(, "fail": {"nvmlDeviceGetEnforcedPowerLimit": 3})", std::nullopt, 250000},
      {250, "", R"(, "fail": {"nvmlDeviceGetEnforcedPowerLimit": 3,
                              "nvmlDeviceGetPowerManagementLimit": 4})",
       "write accepted but the limit could not be read back: the current user does not have "
       "permission to perform this operation",
       250000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watts);
    std::string gpu = R"({"power_management_limit_mw": 250000)";
    // The override goes in as an unquoted JSON number, and only when the case has one. Both this
    // piece and c.extra bring their own leading comma because they continue an object that is
    // already open.
    if (*c.enforced_after) gpu += std::string(R"(, "enforced_after_set_mw": )") + c.enforced_after;
    gpu += c.extra;
    gpu += "}";
    FakeNvml fake(R"({"gpus": [)" + gpu + "]}");
    auto b = fake.load();
    auto r = b->set_power_limit(0, c.watts);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    auto writes = fake.writes();
    // Exactly one write is expected in failing cases too: a mismatch is reported, but the backend
    // neither retries nor restores the earlier limit.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_JSON_EQ(writes[0], R"({"call": "nvmlDeviceSetPowerManagementLimit", "gpu": 0,
                                 "args": [)" +
                                  std::to_string(c.written_mw) + R"(], "return": 0})");
  }
}

// GPU 0 answers no application clock, so its pinned state can only follow from the locked-clock
// calls made here. The steps build on each other and their order matters, since each check looks
// at the state left by the call before it.
TEST(NvmlGpuBackend, LockedClocksCountAsPinnedOnlyForOneFrequency) {
  FakeNvml fake(R"({"gpus": [{"max_clocks": {"graphics": 1980}},
                              {"app_clocks": {"graphics": 1755, "memory": 5001}}]})");
  auto b = fake.load();
  EXPECT_FALSE(b->clock_limits(0)->graphics_clock_pinned);
  ASSERT_TRUE(b->set_locked_clocks(0, 1410, 1410));
  EXPECT_TRUE(b->clock_limits(0)->graphics_clock_pinned);
  EXPECT_EQ(b->clock_limits(0)->pinned_graphics_mhz, 1410u);
  // Resetting must clear the remembered lock; otherwise the card would still be reported as pinned
  // at 1410 MHz.
  ASSERT_TRUE(b->reset_locked_clocks(0));
  EXPECT_FALSE(b->clock_limits(0)->graphics_clock_pinned);
  // A lock from 1200 to 1800 MHz is a range in which the clock can still move, so it does not
  // count as pinned.
  ASSERT_TRUE(b->set_locked_clocks(0, 1200, 1800));
  EXPECT_FALSE(b->clock_limits(0)->graphics_clock_pinned);
  // The two bounds are equal here as well, but 0 is not a frequency to pin to, so equality alone
  // is not enough.
  ASSERT_TRUE(b->set_locked_clocks(0, 0, 0));
  EXPECT_FALSE(b->clock_limits(0)->graphics_clock_pinned);
  // The application clock, when the card answers it, is what counts.
  auto app = b->clock_limits(1);
  EXPECT_TRUE(app->graphics_clock_pinned);
  EXPECT_EQ(app->pinned_graphics_mhz, 1755u);
  EXPECT_EQ(app->memory_app_clock_mhz, 5001u);
  ASSERT_TRUE(b->set_persistence_mode(1, 1));
  // Three locks, one reset and one persistence change make five logged calls. The reads in between
  // do not count as writes.
  EXPECT_EQ(fake.writes().size(), 5u);
}

// The remembered lock may change only after the driver has accepted a call. If a refused lock were
// recorded anyway, clock_limits would report a pin that the card does not have.
TEST(NvmlGpuBackend, FailedWriteLeavesTableUnchanged) {
  FakeNvml fake(R"({"gpus": [{"fail": {"nvmlDeviceSetGpuLockedClocks": 4,
                                       "nvmlDeviceResetGpuLockedClocks": 19}}]})");
  auto b = fake.load();
  EXPECT_EQ(b->set_locked_clocks(0, 1410, 1410).error(),
            "the current user does not have permission to perform this operation");
  EXPECT_FALSE(b->clock_limits(0)->graphics_clock_pinned);
  EXPECT_EQ(b->reset_locked_clocks(0).error(),
            "operation cannot be performed because the GPU is currently in use");
  // Index 3 does not exist on this one-GPU machine, so the write fails with the text for an
  // invalid argument.
  EXPECT_EQ(b->set_persistence_mode(3, 1).error(), "a supplied argument was invalid");
}

// Memory figures may come through a second library handle that is separate from the backend's own.
// The total memory serves as a marker for which library answered: 1 MiB is the scenario at load
// time and 2 MiB the one after the rewrite.
TEST(NvmlGpuBackend, SecondMemoryHandle) {
  // Only the total differs between calls. The remaining values are there because stats fails
  // without them.
  auto scenario = [](int total_mib) {
    return R"({"gpus": [{"memory": {"total": )" + std::to_string(total_mib * 1048576) +
           R"(, "used": 0, "free": 0}, "utilization": {"gpu": 0, "memory": 0},
           "temperature": 1, "power_usage_mw": 1, "enforced_power_limit_mw": 1}]})";
  };
  // The second handle is opened (and NVML initialised through it) at the first memory query:
  // a separate library file then sees the scenario of that moment, the backend's own the older.
  {
    FakeNvml fake(scenario(1));
    auto b = fake.load(
        "", {(test::TempDir().path() / "absent.so").string(),
             test::fake_nvml_dir("minimal") + "/libnvidia-ml.so", test::fake_nvml_path()});
    // The rewrite has to come after load and before the first stats call. The backend's library
    // has read the old scenario by then, and the second handle has not been opened yet.
    fake.rewrite(scenario(2));
    // The missing file is skipped and the minimal library is the first that opens, so the answer
    // is the new total of 2 MiB.
    EXPECT_EQ(b->stats().value()[0].vram_total, 2u);
  }
  // The first name that opens decides: without nvmlInit_v2 there is no second handle, and the
  // next name is not tried (it would have re-read the scenario into the backend's library).
  {
    FakeNvml fake(scenario(1));
    auto b = fake.load("", {test::fake_nvml_path("noinit"), test::fake_nvml_path()});
    fake.rewrite(scenario(2));
    // Without a second handle the query goes through the backend's own library, which still holds
    // the old total of 1 MiB.
    EXPECT_EQ(b->stats().value()[0].vram_total, 1u);
  }
}

// Values no real card reports must never crash the worker or corrupt its JSON.
TEST(NvmlGpuBackend, AbsurdValues) {
  FakeNvml fake(R"({"gpus": [
    {"name_hex": "4e56494449418081ff", "uuid": "GPU-x", "pci_bus_id": "00000000:01:00.0",
     "memory": {"total": 18446744073709551615, "used": 18446744073709551615, "free": 0},
     "utilization": {"gpu": 4294967295, "memory": -1}, "temperature": -40,
     "power_usage_mw": 4294967295, "enforced_power_limit_mw": 4294967295,
     "power_limit_constraints_mw": [4294967295, 4294967295],
     "retired_pages": {"single_bit": 4294967295, "double_bit": 0},
     "ecc": {"corrected": 18446744073709551615, "uncorrected": 0}}
  ]})");
  auto b = fake.load();
  auto stats = b->stats();
  ASSERT_TRUE(stats) << stats.error();
  const auto& s = (*stats)[0];
  EXPECT_EQ(s.name, "NVIDIA GPU");  // not UTF-8: a failed name query
  // The byte count is 2^64 - 1; dividing by 2^20 and rounding down gives 2^44 - 1, so the
  // conversion must stay in integers to be exact.
  EXPECT_EQ(s.vram_total, 17592186044415u);
  // As a 32-bit unsigned number -40 is 2^32 - 40 = 4294967256. The memory utilization of -1 below
  // wraps to 4294967295 in the same way. The backend passes such values on without clamping them.
  EXPECT_EQ(s.temperature, 4294967256.0);  // NVML's unsigned reading of -40, as it comes
  EXPECT_EQ(s.utilization_memory, 4294967295.0);
  EXPECT_EQ(s.power_draw, 4294967.295);

  auto inv = b->inventory();
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ((*inv)[0].name, "NVIDIA GPU");
  // 2^64 - 1 bytes divided by 2^30 is just under 2^34, and rounding to one decimal gives exactly
  // 17179869184.
  EXPECT_EQ((*inv)[0].vram_gb, 17179869184.0);
  EXPECT_EQ((*inv)[0].power_max_limit_w, 4294967.3);

  auto details = b->details();
  ASSERT_TRUE(details) << details.error();
  // The snapping to nominal sizes ends at 256, so even the largest possible memory size yields
  // that value.
  EXPECT_EQ((*details)[0].vram_physical_gb, 256.0);
  EXPECT_EQ((*details)[0].temperature, 4294967256u);

  auto health = b->memory_health(std::vector<std::uint32_t>{0});
  EXPECT_EQ(health.value()[0].retired_pages_single_bit, 4294967295u);
  EXPECT_EQ(health.value()[0].ecc_corrected_aggregate, 18446744073709551615u);

  // The records still write as JSON the controller can read back.
  bj::object out;
  // Stats and health add their own keys to the same object, so all three record kinds can be
  // checked in one document.
  write_gpu_stats(out, *stats);
  write_gpu_health(out, *health);
  out["inventory"] = inventory_to_json(*inv);
  auto text = bj::serialize(out);
  // Searching the text shows that large integers are written with all their digits and not in
  // floating-point form, which could not hold 18446744073709551615 exactly.
  EXPECT_NE(text.find(R"("vram_total":17592186044415)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("eccCorrectedAggregate":18446744073709551615)"), std::string::npos);
  EXPECT_NE(text.find(R"("name":"NVIDIA GPU")"), std::string::npos);
  EXPECT_NO_THROW(bj::parse(text));
}

// A library that reports far more devices than it hands out: every list operation ends with the
// failed lookup's text at once, without walking or allocating for four billion GPUs.
TEST(NvmlGpuBackend, AbsurdDeviceCount) {
  FakeNvml fake(R"({"device_count_reported": 4294967295, "gpus": [
    {"pci_bus_id": "00000000:01:00.0", "memory": {"total": 1073741824, "used": 0,
     "free": 1073741824}, "utilization": {"gpu": 1, "memory": 1}, "temperature": 30,
     "power_usage_mw": 1000, "enforced_power_limit_mw": 2000}]})");
  auto b = fake.load();
  // The count is passed on as reported, without checking it against the devices that can be
  // opened.
  EXPECT_EQ(b->device_count(), 4294967295u);
  // Device 0 answers, and the lookup of index 1 is the first to fail, which ends the list with the
  // text for an invalid argument.
  EXPECT_EQ(b->stats().error(), "a supplied argument was invalid");
  EXPECT_EQ(b->inventory().error(), "a supplied argument was invalid");
  EXPECT_EQ(b->details().error(), "a supplied argument was invalid");
  // Queries for one device do not depend on the count being right, so the one real GPU still
  // answers.
  ASSERT_TRUE(b->clock_limits(0));
  EXPECT_FALSE(b->clock_limits(0)->has_nvlink_peers);
}

TEST(BackendConversions, Rounding) {
  // 449.999 W rounds up to 450.0. The next value lies halfway between 299.8 and 299.9, and
  // rounding to the even digit would give 299.8.
  EXPECT_EQ(watts_one_decimal(449999), 450.0);
  EXPECT_EQ(watts_one_decimal(299850), 299.9);  // half away from zero, not to even
  EXPECT_EQ(watts_one_decimal(0), 0.0);
  EXPECT_EQ(gib_one_decimal(85899345920), 80.0);
  EXPECT_EQ(gib_one_decimal(25837000000), 24.1);
  // One byte short of a MiB counts as 0, since the conversion rounds down.
  EXPECT_EQ(bytes_to_mib(1048575), 0u);
  // Pairs of reported MiB and the nominal size expected for it. The nearest size wins and a tie
  // goes to the smaller one: 7168 MiB is 7 GiB, halfway between 6 and 8, and gives 6. Likewise
  // 163840 MiB is 160 GiB, halfway between 128 and 192, and gives 128, while one MiB more gives
  // 192. Values beyond the ends give the smallest size, 2, or the largest, 256.
  const std::pair<std::uint64_t, double> snaps[] = {
      {24268, 24}, {7168, 6},   {0, 2},          {1, 2},        {2560, 2},     {2561, 3},
      {11264, 11}, {81559, 80}, {1u << 30, 256}, {143771, 128}, {163840, 128}, {163841, 192}};
  for (auto [mib, gb] : snaps) EXPECT_EQ(snap_physical_gb(mib), gb) << mib;
}

// The production path: the library found by its bare name on the library search path. The
// child is this test binary, run again with LD_LIBRARY_PATH pointing at the fake.
TEST(NvmlLoading, BareNameThroughLibraryPath) {
  // The variable marks the child process. Together with the test filter below it keeps the child
  // from starting children of its own.
  if (std::getenv("ZORV_NVML_LOAD_CHILD") != nullptr) GTEST_SKIP() << "runs in the parent only";
  test::TempDir dir;
  auto scenario = dir.write("s.json", R"({"driver_version": "1.2.3", "gpus": [{}, {}, {}]})");
  // On Linux this link points to the running executable, so the child is this binary wherever it
  // was built or started from.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // A new process is needed because the dynamic loader reads LD_LIBRARY_PATH at program start, so
  // changing it inside the running test would have no effect on later library lookups.
  auto run = [&](std::optional<std::string> path) {
    return test::run_process({self, "--gtest_filter=NvmlLoadingChild.*"},
                             {{"ZORV_NVML_LOAD_CHILD", "1"},
                              {"ZORV_FAKE_NVML_SCENARIO", scenario.string()},
                              {"LD_LIBRARY_PATH", path}});
  };
  auto with = run(test::fake_nvml_dir());
  EXPECT_EQ(with.exit_code, 0) << with.out << with.err;
  // The three empty GPU objects in the scenario give count=3. The text has to match the printf
  // format in NvmlLoadingChild.Report, so both must be changed together.
  EXPECT_NE(with.out.find("count=3 driver=1.2.3 memory_handle=yes"), std::string::npos) << with.out;
  auto without = run(std::string());
  // The child exits with 0 even when the library is not found, because it only prints what
  // happened. The parent tells success from failure by the printed line.
  EXPECT_EQ(without.exit_code, 0) << without.out << without.err;
  EXPECT_NE(without.out.find("error=NVML init failed: libnvidia-ml.so.1: cannot open shared "
                             "object file: No such file or directory"),
            std::string::npos)
      << without.out;
}

// Skipped in an ordinary run and active only in the process started by the test above. It makes no
// checks of its own; its one line of output is the result.
TEST(NvmlLoadingChild, Report) {
  if (std::getenv("ZORV_NVML_LOAD_CHILD") == nullptr) GTEST_SKIP() << "child of NvmlLoading";
  // Called without a path, so the default library name and the system's search rules apply. The
  // other tests in the file pass a path or use the fake's loader.
  auto b = NvmlGpuBackend::load();
  if (b->load_error()) {
    std::printf("error=%s\n", b->load_error()->c_str());
  } else {
    // The fallbacks 999 and "-" keep the line printable when a query fails, and they differ from
    // the values the parent searches for, so the failure shows up there.
    std::printf("count=%u driver=%s memory_handle=%s\n", b->device_count().value_or(999),
                b->driver_version().value_or("-").c_str(),
                MemoryInfoHandle::process_wide().library() ? "yes" : "no");
  }
}

}  // namespace
}  // namespace zorv::gpu
