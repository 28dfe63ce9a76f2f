// The worker's one view of its GPUs, and its implementation over NVML.
//
// Every operation is synchronous and blocks its caller for the duration of its NVML calls (seconds
// on a failing GPU). Code on the runtime must therefore call it through
// `co_await zorv::async::blocking(...)`, never directly; OS threads of their own (the Xid journal,
// the re-integration threads) call it directly. Operations are safe to call concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/records.h"
#include "platform/nvml.h"

namespace zorv::gpu {

template <class T>
using Result = std::expected<T, std::string>;

struct PcieLink {
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
};

class GpuBackend {
 public:
  virtual ~GpuBackend() = default;

  virtual std::string name() const = 0;
  virtual Result<std::uint32_t> device_count() = 0;
  virtual std::optional<std::string> driver_version() = 0;
  virtual Result<std::vector<GpuStats>> stats() = 0;
  virtual Result<std::vector<GpuInventoryEntry>> inventory() = 0;
  virtual Result<std::vector<GpuClockReasons>> clock_reasons(
      std::span<const std::uint32_t> indices) = 0;
  virtual Result<std::vector<GpuHealth>> memory_health(std::span<const std::uint32_t> indices) = 0;
  virtual Result<std::vector<std::uint32_t>> compute_processes(const std::string& uuid) = 0;
  virtual Result<GpuLiveSample> live_sample(const std::string& uuid) = 0;
  virtual Result<std::vector<GpuDetails>> details() = 0;
  virtual std::optional<GpuClockLimits> clock_limits(std::uint32_t index) = 0;
  virtual std::optional<PcieLink> pcie_link(std::uint32_t index) = 0;
  virtual Result<void> set_persistence_mode(std::uint32_t index, std::uint32_t mode) = 0;
  virtual Result<void> set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                         std::uint32_t max_mhz) = 0;
  virtual Result<void> reset_locked_clocks(std::uint32_t index) = 0;
  virtual Result<void> set_power_limit(std::uint32_t index, std::uint32_t watts) = 0;
};

// The second, lazily opened NVML handle used only for memory figures. It is opened at most once
// (on first use): the first of `names` that opens decides whether a handle is kept.
class MemoryInfoHandle {
 public:
  explicit MemoryInfoHandle(std::vector<std::string> names);
  // The process-wide instance over "libnvidia-ml.so", then "libnvidia-ml.so.1".
  static MemoryInfoHandle& process_wide();

  // The opened library, or null when the process has none.
  std::shared_ptr<nvml::Library> library();

 private:
  std::vector<std::string> names_;
  std::once_flag once_;
  std::shared_ptr<nvml::Library> lib_;
};

class NvmlGpuBackend final : public GpuBackend {
 public:
  // Opens and initialises `library_file` ("libnvidia-ml.so.1" in production). On failure the
  // backend is built all the same and every operation fails with "NVML init failed: " + reason.
  // `memory_handle` defaults to the process-wide one.
  static std::shared_ptr<NvmlGpuBackend> load(std::string library_file = nvml::kLibraryName,
                                              MemoryInfoHandle* memory_handle = nullptr);

  NvmlGpuBackend(std::shared_ptr<nvml::Library> lib, std::optional<std::string> load_error,
                 MemoryInfoHandle* memory_handle = nullptr);

  const std::optional<std::string>& load_error() const { return load_error_; }

  std::string name() const override { return "nvidia"; }
  Result<std::uint32_t> device_count() override;
  std::optional<std::string> driver_version() override;
  Result<std::vector<GpuStats>> stats() override;
  Result<std::vector<GpuInventoryEntry>> inventory() override;
  Result<std::vector<GpuClockReasons>> clock_reasons(
      std::span<const std::uint32_t> indices) override;
  Result<std::vector<GpuHealth>> memory_health(std::span<const std::uint32_t> indices) override;
  Result<std::vector<std::uint32_t>> compute_processes(const std::string& uuid) override;
  Result<GpuLiveSample> live_sample(const std::string& uuid) override;
  Result<std::vector<GpuDetails>> details() override;
  std::optional<GpuClockLimits> clock_limits(std::uint32_t index) override;
  std::optional<PcieLink> pcie_link(std::uint32_t index) override;
  Result<void> set_persistence_mode(std::uint32_t index, std::uint32_t mode) override;
  Result<void> set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                 std::uint32_t max_mhz) override;
  Result<void> reset_locked_clocks(std::uint32_t index) override;
  Result<void> set_power_limit(std::uint32_t index, std::uint32_t watts) override;

 private:
  struct LockedRange {
    std::uint32_t min_mhz;
    std::uint32_t max_mhz;
  };
  struct MemoryFigures {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
  };

  Result<const nvml::Library*> lib() const;
  Result<std::uint32_t> count(const nvml::Library& l) const;
  Result<nvml::Device> by_index(const nvml::Library& l, std::uint32_t index) const;
  Result<nvml::Device> by_uuid(const nvml::Library& l, const std::string& uuid) const;
  Result<MemoryFigures> memory(const nvml::Library& l, nvml::Device d);
  std::map<std::string, std::uint32_t> pci_bus_map(const nvml::Library& l, std::uint32_t n) const;
  std::vector<std::uint32_t> nvlink_peers(const nvml::Library& l, nvml::Device d,
                                          std::uint32_t self,
                                          const std::map<std::string, std::uint32_t>& bus) const;
  MemoryInfoHandle& memory_handle() const;

  std::shared_ptr<nvml::Library> lib_;
  std::optional<std::string> load_error_;
  MemoryInfoHandle* memory_handle_;
  mutable std::mutex locked_mutex_;
  std::map<std::uint32_t, LockedRange> locked_clocks_;
};

// Conversions shared by the backend's operations and its tests.
std::uint64_t bytes_to_mib(std::uint64_t bytes);
double round_half_away(double v);
double watts_one_decimal(std::uint64_t milliwatts);
double gib_one_decimal(std::uint64_t bytes);
// The nominal memory size: total MiB / 1024 snapped to the nearest listed size (ties keep the
// smaller one).
double snap_physical_gb(std::uint64_t total_mib);

}  // namespace zorv::gpu
