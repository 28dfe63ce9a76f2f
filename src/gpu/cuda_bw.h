// Host-to-device and device-to-host copy bandwidth of GPUs, measured in the worker's own process
// through the CUDA driver (opened afresh for each run and closed at its end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/backend.h"
#include "platform/cuda.h"

namespace zorv::gpu {

inline constexpr std::size_t kBandwidthBufferBytes = 268435456;  // 256 MiB each way
inline constexpr int kBandwidthWarmupCopies = 3;
inline constexpr int kBandwidthTimedCopies = 20;

struct BandwidthTarget {
  std::uint64_t index = 0;
  std::string pci_bus_id;
};

struct BandwidthMeasurement {
  std::uint64_t index = 0;
  std::optional<double> h2d_gbps;  // both present or both absent
  std::optional<double> d2h_gbps;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> link_under_load;  // generation, width
  std::optional<std::string> error;  // present exactly when the values are absent

  bool operator==(const BandwidthMeasurement&) const = default;
};

// The matching key of a PCI bus id: lower case, the domain cut or padded to four digits.
std::string normalize_cuda_bus_id(std::string_view text);

// Decimal GB/s of the timed copies in `seconds`, one decimal (half away from zero).
double bandwidth_gbps(double seconds);

// Blocking: one measurement per target, in order, or one error for the whole run (library,
// entry point, cuInit, device count). Elapsed time is read from time::Clock.
std::expected<std::vector<BandwidthMeasurement>, std::string> cuda_bandwidth_probe(
    const std::vector<BandwidthTarget>& targets, GpuBackend& backend,
    const std::string& library_file = cuda::kLibraryName);

// Runs the probe on the blocking pool; a job that throws is "bandwidth measurement task failed:
// " and its text, the probe's own error passes unchanged.
boost::asio::awaitable<std::expected<std::vector<BandwidthMeasurement>, std::string>>
pcie_measure_bandwidth(std::vector<BandwidthTarget> targets, std::shared_ptr<GpuBackend> backend,
                       std::string library_file = cuda::kLibraryName);

}  // namespace zorv::gpu
