// A GPU backend that has no GPUs and accepts every write: tests derive from it and override only
// what their case is about.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/backend.h"

namespace zorv::test {

// Answers each backend call with a fixed value, keeps no state and calls none of its own methods.
// The answers are therefore independent: a subclass whose device_count() returns 2 still gets the
// default stats() and inventory() until it overrides those too.
class StubGpuBackend : public gpu::GpuBackend {
 public:
  std::string name() const override { return "nvidia"; }
  gpu::Result<std::uint32_t> device_count() override { return 0u; }
  std::optional<std::string> driver_version() override { return std::nullopt; }
  gpu::Result<std::vector<gpu::GpuStats>> stats() override { return {}; }
  gpu::Result<std::vector<gpu::GpuInventoryEntry>> inventory() override { return {}; }
  gpu::Result<std::vector<gpu::GpuClockReasons>> clock_reasons(
      std::span<const std::uint32_t>) override {
    return {};
  }
  gpu::Result<std::vector<gpu::GpuHealth>> memory_health(std::span<const std::uint32_t>) override {
    return {};
  }
  gpu::Result<std::vector<std::uint32_t>> compute_processes(const std::string&) override {
    return {};
  }
  gpu::Result<gpu::GpuLiveSample> live_sample(const std::string&) override { return {}; }
  gpu::Result<std::vector<gpu::GpuDetails>> details() override { return {}; }
  // Here {} is an empty optional, so the caller sees no limits at all, not a GpuClockLimits filled
  // with zeros.
  std::optional<gpu::GpuClockLimits> clock_limits(std::uint32_t) override { return {}; }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t) override { return {}; }
  // The setters drop their arguments, so no later read reflects a write; a test that checks what
  // was set must record it in its own override.
  gpu::Result<void> set_persistence_mode(std::uint32_t, std::uint32_t) override { return {}; }
  gpu::Result<void> set_locked_clocks(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return {};
  }
  gpu::Result<void> reset_locked_clocks(std::uint32_t) override { return {}; }
  gpu::Result<void> set_power_limit(std::uint32_t, std::uint32_t) override { return {}; }
};

}  // namespace zorv::test
