// Hardware control: GPU details, clock locks and power limits through the GPU backend, and the
// NVML write check that explains why writes cannot work on this node.
//
// The work of each command, synchronous: it blocks (NVML, the /proc read of the write check), so
// the module (hwctl_module.h) runs it on the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/module.h"
#include "gpu/backend.h"
#include "gpu/records.h"

namespace zorv::hwctl {

enum class EngineRuntimeKind { kDocker, kProcess };

inline constexpr const char* kProcSelfStatus = "/proc/self/status";

// What the command work uses. `proc_status` is the file read for "Uid:" and "CapEff:".
struct HwctlContext {
  gpu::GpuBackend& backend;
  EngineRuntimeKind runtime = EngineRuntimeKind::kDocker;
  std::filesystem::path proc_status = kProcSelfStatus;
};

struct GpuSettings {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lock;  // min, max MHz
  std::optional<std::uint32_t> power;                           // W
  bool reset = false;
};

struct HwctlStatus {
  bool available = false;
  std::string detail;
};

// The rest of the first line of `status_file` that starts with `key`, trimmed; nothing when the
// file cannot be read or no line starts with the key.
std::optional<std::string> read_proc_self_status_field(
    std::string_view key, const std::filesystem::path& status_file = kProcSelfStatus);
// True when the effective user id (second value of "Uid:") is exactly "0".
bool hwctl_running_as_root(const std::filesystem::path& status_file = kProcSelfStatus);
// Why NVML writes cannot work here, or nothing. Blocks (reads the status file, asks the backend).
std::optional<std::string> nvml_write_blocker(
    gpu::GpuBackend& backend, const std::filesystem::path& status_file = kProcSelfStatus);

// Blocks.
HwctlStatus hwctl_module_status(const HwctlContext& ctx);

// The request rounded to whole watts within the GPU's limits; nothing unless it is a positive
// finite number.
std::optional<std::uint32_t> clamp_power_watts(const gpu::GpuDetails* details, double requested);

// Applies the steps in order (reset, persistence + lock, power); the first failure ends it and is
// the failure text. Earlier steps stay applied. Blocks.
std::optional<std::string> apply_gpu_settings(const HwctlContext& ctx, std::uint32_t index,
                                              const GpuSettings& settings);

// The "cmd:gpu_details" array: 25 keys per GPU, non-finite numbers as null.
boost::json::value gpu_details_to_json(std::span<const gpu::GpuDetails> details);

// The work of each command (it blocks).
HandlerResult host_nvidia(const HwctlContext& ctx, const boost::json::value& payload);
HandlerResult apply_throttles(const HwctlContext& ctx, const boost::json::value& payload);
HandlerResult gpu_details(const HwctlContext& ctx);

}  // namespace zorv::hwctl
