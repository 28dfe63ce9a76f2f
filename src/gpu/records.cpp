/*
 * Turns GPU and engine records into JSON and throttle bit masks into names. Each record type has a
 * constant table pairing JSON keys with struct members; a to_json overload hands table and record
 * to the shared record writer, and the array writers call those overloads for each element. A new
 * struct member therefore stays out of the JSON until its table lists it. The functions keep no
 * state between calls.
 */
#include "gpu/records.h"

#include <array>

#include "common/json/read.h"

namespace zorv::gpu {

namespace bj = boost::json;

namespace {

// Row order is output order and does not follow the bit values: 0x100 stands before 0x8. Moving a
// row changes the order of the names in the results.
constexpr std::array<ThrottleReason, 8> kThrottleReasons{{
    {0x2, "applications_clocks_setting"},
    {0x4, "sw_power_cap"},
    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},
    {0x8, "hw_slowdown"},
    {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},
    {0x80, "hw_power_brake"},
}};

}  // namespace

// The span points at static data, so it stays valid for the life of the program.
std::span<const ThrottleReason> throttle_reason_table() { return kThrottleReasons; }

// Walks the table rather than the bits. A mask of 0x109 gives "display_clock_setting" and then
// "hw_slowdown"; bit 0x1 has no row and is dropped. A mask of 0 gives an empty list.
std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (const auto& row : kThrottleReasons) {
    if ((mask & row.mask) != 0) names.emplace_back(row.name);
  }
  return names;
}

namespace {

using json::kSkipIfNone;

// Key order is the table's order; kSkipIfNone fields are left out when empty, other optional
// fields are written as null.
constexpr auto kInventoryRecord = json::record<GpuInventoryEntry>(
    "GpuInventoryEntry", json::Unknown::kIgnore, json::field("index", &GpuInventoryEntry::index),
    json::field("name", &GpuInventoryEntry::name),
    json::field("pci_bus_id", &GpuInventoryEntry::pci_bus_id, kSkipIfNone),
    json::field("gpu_uuid", &GpuInventoryEntry::gpu_uuid, kSkipIfNone),
    json::field("gpu_uuid_kind", &GpuInventoryEntry::gpu_uuid_kind, kSkipIfNone),
    json::field("parent_gpu_uuid", &GpuInventoryEntry::parent_gpu_uuid),
    json::field("vram_gb", &GpuInventoryEntry::vram_gb),
    json::field("nvlink_peers", &GpuInventoryEntry::nvlink_peers),
    json::field("vendor", &GpuInventoryEntry::vendor),
    json::field("compute_capability", &GpuInventoryEntry::compute_capability),
    json::field("clock_max_mhz", &GpuInventoryEntry::clock_max_mhz, kSkipIfNone),
    json::field("power_max_limit_w", &GpuInventoryEntry::power_max_limit_w, kSkipIfNone));

// The keys are what readers of the JSON see, so renaming a member is harmless while changing a
// string is not. The last three fields leave their key out until someone fills them in, whereas
// "ours" is a plain bool and is written even when it was never set.
constexpr auto kStatsRecord = json::record<GpuStats>(
    "GpuStats", json::Unknown::kIgnore, json::field("index", &GpuStats::index),
    json::field("name", &GpuStats::name), json::field("vram_total", &GpuStats::vram_total),
    json::field("vram_used", &GpuStats::vram_used), json::field("ours", &GpuStats::ours),
    json::field("vram_free", &GpuStats::vram_free),
    json::field("utilization", &GpuStats::utilization),
    json::field("utilization_memory", &GpuStats::utilization_memory),
    json::field("temperature", &GpuStats::temperature),
    json::field("power_draw", &GpuStats::power_draw),
    json::field("power_limit", &GpuStats::power_limit),
    json::field("clock_sm_mhz", &GpuStats::clock_sm_mhz, kSkipIfNone),
    json::field("throttle_reasons", &GpuStats::throttle_reasons, kSkipIfNone),
    json::field("throttle_at", &GpuStats::throttle_at, kSkipIfNone));

// No field is marked as skippable, so a figure that could not be read is written as null and
// cannot be mistaken for a count of 0. The keys are camel case here, unlike those of the two
// tables above.
constexpr auto kHealthRecord = json::record<GpuHealth>(
    "GpuHealth", json::Unknown::kIgnore, json::field("gpuIndex", &GpuHealth::gpu_index),
    json::field("sampledAt", &GpuHealth::sampled_at),
    json::field("eccCorrectedAggregate", &GpuHealth::ecc_corrected_aggregate),
    json::field("eccUncorrectedAggregate", &GpuHealth::ecc_uncorrected_aggregate),
    json::field("retiredPagesSingleBit", &GpuHealth::retired_pages_single_bit),
    json::field("retiredPagesDoubleBit", &GpuHealth::retired_pages_double_bit),
    json::field("retiredPagesPending", &GpuHealth::retired_pages_pending),
    json::field("pcieReplayCounter", &GpuHealth::pcie_replay_counter));

// "retiredPending" has three states: true, false, and null for unknown.
constexpr auto kEccRecord = json::record<EccSnapshot>(
    "EccSnapshot", json::Unknown::kIgnore, json::field("corrected", &EccSnapshot::corrected),
    json::field("uncorrected", &EccSnapshot::uncorrected),
    json::field("retiredPending", &EccSnapshot::retired_pending));

// The three optional metrics lose their key when absent, so "numWaiting": 0 means an empty queue
// and a missing key means no reading.
constexpr auto kEngineSampleRecord = json::record<EngineMetricsSample>(
    "EngineMetricsSample", json::Unknown::kIgnore, json::field("ts", &EngineMetricsSample::ts),
    json::field("workloadId", &EngineMetricsSample::workload_id),
    json::field("gpuIds", &EngineMetricsSample::gpu_ids),
    json::field("kvCachePct", &EngineMetricsSample::kv_cache_pct, kSkipIfNone),
    json::field("numRunning", &EngineMetricsSample::num_running, kSkipIfNone),
    json::field("numWaiting", &EngineMetricsSample::num_waiting, kSkipIfNone));

}  // namespace

// The argument type picks the table. Each call builds a new object and leaves the record
// unchanged.
bj::object to_json(const GpuInventoryEntry& e) { return json::write_record(kInventoryRecord, e); }
bj::object to_json(const GpuStats& s) { return json::write_record(kStatsRecord, s); }
bj::object to_json(const GpuHealth& h) { return json::write_record(kHealthRecord, h); }
bj::object to_json(const EccSnapshot& s) { return json::write_record(kEccRecord, s); }
bj::object to_json(const EngineMetricsSample& s) {
  return json::write_record(kEngineSampleRecord, s);
}

// Keeps the order of the entries; an empty span gives an empty array.
bj::array inventory_to_json(std::span<const GpuInventoryEntry> entries) {
  bj::array out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(to_json(e));
  return out;
}

namespace {
// Works for a type that has a to_json overload. T is deduced from a span of const elements, so a
// caller holding a vector has to convert it first, as the parameters of the writers below do.
template <class T>
bj::array array_of(std::span<const T> items) {
  bj::array out;
  out.reserve(items.size());
  for (const auto& i : items) out.emplace_back(to_json(i));
  return out;
}
}  // namespace

// Assigning through the key replaces an earlier "gpus" value and leaves the other keys of the
// object alone. With no statistics the key is still written, holding an empty array.
void write_gpu_stats(bj::object& out, std::span<const GpuStats> stats) {
  out["gpus"] = array_of(stats);
}

void write_engine_samples(bj::object& out, std::span<const EngineMetricsSample> samples) {
  out["engineSamples"] = array_of(samples);
}

void write_gpu_health(bj::object& out, std::span<const GpuHealth> health) {
  out["health"] = array_of(health);
}

// The caller names the key, so one object can carry several snapshots under different keys; using
// the same key again replaces the earlier one.
void write_ecc_snapshot(bj::object& out, std::string_view key, const EccSnapshot& snapshot) {
  out[key] = to_json(snapshot);
}

}  // namespace zorv::gpu
