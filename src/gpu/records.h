// The records the GPU backend returns and the JSON forms the worker sends them in. Key order is
// the declaration order below; "omitted" fields leave their key out, "null" fields write null.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::gpu {

// One GPU as registered with the controller.
struct GpuInventoryEntry {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> pci_bus_id;       // omitted when absent
  std::optional<std::string> gpu_uuid;         // omitted
  std::optional<std::string> gpu_uuid_kind;    // "mig" or "physical"; omitted
  std::optional<std::string> parent_gpu_uuid;  // null
  double vram_gb = 0;
  std::vector<std::uint32_t> nvlink_peers;  // ascending, no repeats
  std::string vendor = "nvidia";
  std::optional<std::string> compute_capability;  // null
  std::optional<std::uint32_t> clock_max_mhz;     // omitted
  std::optional<double> power_max_limit_w;        // omitted
};

// One GPU's statistics. The backend leaves `ours`, `throttle_reasons` and `throttle_at` unset.
struct GpuStats {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t vram_total = 0;  // MiB
  std::uint64_t vram_used = 0;
  bool ours = false;
  std::uint64_t vram_free = 0;
  double utilization = 0;
  double utilization_memory = 0;
  double temperature = 0;
  double power_draw = 0;                                     // W
  double power_limit = 0;                                    // W
  std::optional<std::uint32_t> clock_sm_mhz;                 // omitted
  std::optional<std::vector<std::string>> throttle_reasons;  // omitted
  std::optional<std::uint64_t> throttle_at;                  // omitted
};

// Memory-health figures of one GPU; every key is always written, absent figures as null.
struct GpuHealth {
  std::int32_t gpu_index = 0;
  std::uint64_t sampled_at = 0;
  std::optional<std::uint64_t> ecc_corrected_aggregate;
  std::optional<std::uint64_t> ecc_uncorrected_aggregate;
  std::optional<std::uint64_t> retired_pages_single_bit;
  std::optional<std::uint64_t> retired_pages_double_bit;
  std::optional<bool> retired_pages_pending;
  std::optional<std::uint64_t> pcie_replay_counter;
};

struct EccSnapshot {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;
};

// Latest metrics of one running inference engine.
struct EngineMetricsSample {
  std::uint64_t ts = 0;
  std::string workload_id;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<double> kv_cache_pct;  // 0..100
  std::optional<std::uint64_t> num_running;
  std::optional<std::uint64_t> num_waiting;
};

struct GpuClockReasons {
  std::uint32_t index = 0;
  std::uint64_t sampled_at = 0;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::vector<std::string> reasons;  // throttle reason names in table order
};

struct GpuLiveSample {
  double temperature_c = 0;
  std::optional<double> memory_temperature_c;
  double power_w = 0;
  std::optional<std::uint64_t> throttle_reasons_mask;
};

struct GpuClockLimits {
  double power_limit_w = 0;
  double power_max_limit_w = 0;
  std::string driver_version;
  bool graphics_clock_pinned = false;
  std::uint32_t pinned_graphics_mhz = 0;
  std::uint32_t max_graphics_mhz = 0;
  std::optional<std::uint32_t> memory_app_clock_mhz;
  bool has_nvlink_peers = false;
};

struct GpuDetails {
  std::uint32_t index = 0;
  std::string name;
  std::string pci_bus_id;
  std::string serial;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  double vram_physical_gb = 0;
  std::uint32_t utilization = 0;
  std::uint32_t temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  double power_max_limit = 0;
  double power_min_limit = 0;
  std::uint32_t clock_graphics_mhz = 0;
  std::uint32_t clock_graphics_max_mhz = 0;
  std::uint32_t clock_memory_mhz = 0;
  std::uint32_t clock_memory_max_mhz = 0;
  std::string compute_capability;
  std::string pcie_gen;
  std::string pcie_gen_max;
  std::string pcie_width;
  std::string pcie_width_max;
  std::optional<std::uint32_t> fan_speed;
  std::vector<std::uint32_t> interconnect_peers;
};

// The clock-throttle reasons NVML reports, in the order they are listed.
struct ThrottleReason {
  std::uint64_t mask;
  std::string_view name;
};
std::span<const ThrottleReason> throttle_reason_table();
// Names of the table rows whose bit is set, in table order; other bits are ignored.
std::vector<std::string> throttle_reason_names(std::uint64_t mask);

boost::json::object to_json(const GpuInventoryEntry& entry);
boost::json::object to_json(const GpuStats& stats);
boost::json::object to_json(const GpuHealth& health);
boost::json::object to_json(const EccSnapshot& snapshot);
boost::json::object to_json(const EngineMetricsSample& sample);

boost::json::array inventory_to_json(std::span<const GpuInventoryEntry> entries);

// Each writes its key and the array (or object) into `out`.
void write_gpu_stats(boost::json::object& out, std::span<const GpuStats> stats);
void write_engine_samples(boost::json::object& out, std::span<const EngineMetricsSample> samples);
void write_gpu_health(boost::json::object& out, std::span<const GpuHealth> health);
void write_ecc_snapshot(boost::json::object& out, std::string_view key,
                        const EccSnapshot& snapshot);

}  // namespace zorv::gpu
