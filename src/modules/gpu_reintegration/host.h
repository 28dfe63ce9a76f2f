// The seam between the GPU re-integration tests and the machine: every query, claim, CUDA session,
// clock and sleep of a torture run or a burn-in goes through one ReintegrationHost, so the runs can
// be driven by a scripted host in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/backend.h"
#include "gpu/claims.h"
#include "platform/cuda.h"

namespace zorv::gpu_reintegration {

struct EccSnapshot {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;

  bool operator==(const EccSnapshot&) const = default;
};

// One GPU opened for stress: owned by the thread that opened it and dropped there.
class StressSession {
 public:
  virtual ~StressSession() = default;
  virtual std::uint64_t tested_bytes() const = 0;
  virtual std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                                std::uint32_t pattern) = 0;
  virtual std::expected<void, std::string> compute_burn(std::chrono::nanoseconds budget) = 0;
};

// Every operation may be called from any thread and blocks its caller.
class ReintegrationHost {
 public:
  virtual ~ReintegrationHost() = default;
  virtual gpu::Result<std::vector<std::uint32_t>> compute_processes(const std::string& uuid) = 0;
  virtual gpu::Result<gpu::GpuLiveSample> live_sample(const std::string& uuid) = 0;
  virtual std::optional<EccSnapshot> ecc_snapshot(const std::string& uuid) = 0;
  virtual std::optional<std::string> driver_version() = 0;
  virtual std::optional<std::string> xid_boot_id() = 0;
  virtual std::vector<std::uint64_t> xid_codes_between(const std::string& uuid, std::uint64_t from,
                                                       std::uint64_t to) = 0;
  virtual bool gpu_held_by_other_workload(const std::string& uuid) = 0;
  virtual void set_gpu_claim(const std::string& uuid, const std::string& claim_name,
                             bool claim) = 0;
  virtual std::expected<std::unique_ptr<StressSession>, std::string> open_cuda_session(
      const std::string& uuid, bool burn_in) = 0;
  virtual std::uint32_t process_id() = 0;
  virtual std::uint64_t wall_clock_ms() = 0;
  // Time since a process-wide origin taken on first use.
  virtual std::chrono::nanoseconds monotonic_now() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;
};

// The host over the session's GPU backend, the process-wide claim registry and Xid journal, and
// the CUDA driver. Its clocks are the worker's (time::Clock, time::unix_ms).
class MachineReintegrationHost : public ReintegrationHost {
 public:
  explicit MachineReintegrationHost(
      std::shared_ptr<gpu::GpuBackend> backend,
      cuda::CudaTortureLoader& loader = cuda::CudaTortureLoader::process_wide())
      : backend_(std::move(backend)), resolver_(*backend_), loader_(loader) {}

  gpu::Result<std::vector<std::uint32_t>> compute_processes(const std::string& uuid) override;
  gpu::Result<gpu::GpuLiveSample> live_sample(const std::string& uuid) override;
  std::optional<EccSnapshot> ecc_snapshot(const std::string& uuid) override;
  std::optional<std::string> driver_version() override;
  std::optional<std::string> xid_boot_id() override;
  std::vector<std::uint64_t> xid_codes_between(const std::string& uuid, std::uint64_t from,
                                               std::uint64_t to) override;
  bool gpu_held_by_other_workload(const std::string& uuid) override;
  void set_gpu_claim(const std::string& uuid, const std::string& claim_name, bool claim) override;
  std::expected<std::unique_ptr<StressSession>, std::string> open_cuda_session(
      const std::string& uuid, bool burn_in) override;
  std::uint32_t process_id() override;
  std::uint64_t wall_clock_ms() override;
  std::chrono::nanoseconds monotonic_now() override;
  void sleep(std::chrono::nanoseconds d) override;

 private:
  std::shared_ptr<gpu::GpuBackend> backend_;
  gpu::GpuUuidResolver resolver_;
  cuda::CudaTortureLoader& loader_;
};

}  // namespace zorv::gpu_reintegration
