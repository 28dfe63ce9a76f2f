#include "gpu/records.h"

#include <array>

namespace zorv::gpu {

namespace json = boost::json;

namespace {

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

template <class T>
json::value or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::value(*v);
}

json::array u32_array(const std::vector<std::uint32_t>& v) {
  json::array out;
  out.reserve(v.size());
  for (auto x : v) out.emplace_back(static_cast<std::uint64_t>(x));
  return out;
}

}  // namespace

std::span<const ThrottleReason> throttle_reason_table() { return kThrottleReasons; }

std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (const auto& row : kThrottleReasons) {
    if ((mask & row.mask) != 0) names.emplace_back(row.name);
  }
  return names;
}

json::object to_json(const GpuInventoryEntry& e) {
  json::object o;
  o["index"] = e.index;
  o["name"] = e.name;
  if (e.pci_bus_id) o["pci_bus_id"] = *e.pci_bus_id;
  if (e.gpu_uuid) o["gpu_uuid"] = *e.gpu_uuid;
  if (e.gpu_uuid_kind) o["gpu_uuid_kind"] = *e.gpu_uuid_kind;
  o["parent_gpu_uuid"] = or_null(e.parent_gpu_uuid);
  o["vram_gb"] = e.vram_gb;
  o["nvlink_peers"] = u32_array(e.nvlink_peers);
  o["vendor"] = e.vendor;
  o["compute_capability"] = or_null(e.compute_capability);
  if (e.clock_max_mhz) o["clock_max_mhz"] = *e.clock_max_mhz;
  if (e.power_max_limit_w) o["power_max_limit_w"] = *e.power_max_limit_w;
  return o;
}

json::object to_json(const GpuStats& s) {
  json::object o;
  o["index"] = s.index;
  o["name"] = s.name;
  o["vram_total"] = s.vram_total;
  o["vram_used"] = s.vram_used;
  o["ours"] = s.ours;
  o["vram_free"] = s.vram_free;
  o["utilization"] = s.utilization;
  o["utilization_memory"] = s.utilization_memory;
  o["temperature"] = s.temperature;
  o["power_draw"] = s.power_draw;
  o["power_limit"] = s.power_limit;
  if (s.clock_sm_mhz) o["clock_sm_mhz"] = *s.clock_sm_mhz;
  if (s.throttle_reasons) {
    json::array reasons;
    for (const auto& r : *s.throttle_reasons) reasons.emplace_back(r);
    o["throttle_reasons"] = std::move(reasons);
  }
  if (s.throttle_at) o["throttle_at"] = *s.throttle_at;
  return o;
}

json::object to_json(const GpuHealth& h) {
  json::object o;
  o["gpuIndex"] = h.gpu_index;
  o["sampledAt"] = h.sampled_at;
  o["eccCorrectedAggregate"] = or_null(h.ecc_corrected_aggregate);
  o["eccUncorrectedAggregate"] = or_null(h.ecc_uncorrected_aggregate);
  o["retiredPagesSingleBit"] = or_null(h.retired_pages_single_bit);
  o["retiredPagesDoubleBit"] = or_null(h.retired_pages_double_bit);
  o["retiredPagesPending"] = or_null(h.retired_pages_pending);
  o["pcieReplayCounter"] = or_null(h.pcie_replay_counter);
  return o;
}

json::object to_json(const EccSnapshot& s) {
  json::object o;
  o["corrected"] = or_null(s.corrected);
  o["uncorrected"] = or_null(s.uncorrected);
  o["retiredPending"] = or_null(s.retired_pending);
  return o;
}

json::object to_json(const EngineMetricsSample& s) {
  json::object o;
  o["ts"] = s.ts;
  o["workloadId"] = s.workload_id;
  o["gpuIds"] = u32_array(s.gpu_ids);
  if (s.kv_cache_pct) o["kvCachePct"] = *s.kv_cache_pct;
  if (s.num_running) o["numRunning"] = *s.num_running;
  if (s.num_waiting) o["numWaiting"] = *s.num_waiting;
  return o;
}

json::array inventory_to_json(std::span<const GpuInventoryEntry> entries) {
  json::array out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(to_json(e));
  return out;
}

namespace {
template <class T>
json::array array_of(std::span<const T> items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& i : items) out.emplace_back(to_json(i));
  return out;
}
}  // namespace

void write_gpu_stats(json::object& out, std::span<const GpuStats> stats) {
  out["gpus"] = array_of(stats);
}

void write_engine_samples(json::object& out, std::span<const EngineMetricsSample> samples) {
  out["engineSamples"] = array_of(samples);
}

void write_gpu_health(json::object& out, std::span<const GpuHealth> health) {
  out["health"] = array_of(health);
}

void write_ecc_snapshot(json::object& out, std::string_view key, const EccSnapshot& snapshot) {
  out[key] = to_json(snapshot);
}

}  // namespace zorv::gpu
