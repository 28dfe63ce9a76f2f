/*
 * Answers the stress loops' questions about a GPU from the real machine: the backend, the Xid
 * journal, the claim registry, the CUDA loader and the process clocks. Callers name a GPU by UUID;
 * where an index is needed, resolver_ supplies it, and a UUID that does not resolve gives an empty
 * or false answer instead of an error. An opened CUDA session is handed out behind an adapter, so
 * the loops see only StressSession.
 */
#include "modules/gpu_reintegration/host.h"

#include <unistd.h>

#include <thread>

#include "common/time/time.h"
#include "gpu/cuda_stress.h"
#include "gpu/xid_journal.h"

namespace zorv::gpu_reintegration {

namespace {

// Adapts gpu::TortureSession to StressSession. It is the sole owner, so dropping the adapter also
// destroys the CUDA session inside it.
class CudaStressSession final : public StressSession {
 public:
  explicit CudaStressSession(std::unique_ptr<gpu::TortureSession> session)
      : session_(std::move(session)) {}
  std::uint64_t tested_bytes() const override { return session_->tested_bytes(); }
  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                        std::uint32_t pattern) override {
    return session_->memory_pass(mode, pattern);
  }
  std::expected<void, std::string> compute_burn(std::chrono::nanoseconds budget) override {
    // The budget comes in nanoseconds but the session takes the clock's own duration; if that is
    // coarser, the cast truncates toward zero.
    return session_->compute_burn(std::chrono::duration_cast<time::Clock::duration>(budget));
  }

 private:
  std::unique_ptr<gpu::TortureSession> session_;
};

}  // namespace

gpu::Result<std::vector<std::uint32_t>> MachineReintegrationHost::compute_processes(
    const std::string& uuid) {
  return backend_->compute_processes(uuid);
}

gpu::Result<gpu::GpuLiveSample> MachineReintegrationHost::live_sample(const std::string& uuid) {
  return backend_->live_sample(uuid);
}

std::optional<EccSnapshot> MachineReintegrationHost::ecc_snapshot(const std::string& uuid) {
  auto index = resolver_.gpu_index_for_uuid(uuid);
  if (!index) return std::nullopt;
  // memory_health takes a list of indices; with one asked for, front() below is the entry that is
  // read.
  const std::uint32_t indices[] = {*index};
  auto health = backend_->memory_health(indices);
  if (!health || health->empty()) return std::nullopt;
  const auto& h = health->front();
  return EccSnapshot{h.ecc_corrected_aggregate, h.ecc_uncorrected_aggregate,
                     h.retired_pages_pending};
}

std::optional<std::string> MachineReintegrationHost::driver_version() {
  auto v = backend_->driver_version();
  // An empty version counts as unknown, so the result payload carries null, not "".
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> MachineReintegrationHost::xid_boot_id() {
  // No UUIDs are passed, because only the boot ID is read from this snapshot.
  return gpu::xid_journal_snapshot({}, 0).boot_id;
}

std::vector<std::uint64_t> MachineReintegrationHost::xid_codes_between(const std::string& uuid,
                                                                       std::uint64_t from,
                                                                       std::uint64_t to) {
  const std::string uuids[] = {uuid};
  return gpu::xid_codes_between(gpu::xid_journal_snapshot(uuids, 0), from, to);
}

bool MachineReintegrationHost::gpu_held_by_other_workload(const std::string& uuid) {
  auto index = resolver_.gpu_index_for_uuid(uuid);
  // An unresolved UUID reads as not held, so the burn-in goes on to its own process check.
  if (!index) return false;
  return gpu::GpuClaimRegistry::instance().gpu_held_by_other_workload(
      static_cast<std::int32_t>(*index));
}

void MachineReintegrationHost::set_gpu_claim(const std::string& uuid, const std::string& claim_name,
                                             bool claim) {
  auto index = resolver_.gpu_index_for_uuid(uuid);
  // Releasing needs only the claim name, so it still works when the UUID no longer resolves.
  // Claiming needs the index and is silently skipped without one.
  if (!claim) {
    gpu::GpuClaimRegistry::instance().release_gpu_claim(claim_name);
  } else if (index) {
    gpu::GpuClaimRegistry::instance().claim_gpus(claim_name, {static_cast<std::int32_t>(*index)},
                                                 true);
  }
}

std::expected<std::unique_ptr<StressSession>, std::string>
MachineReintegrationHost::open_cuda_session(const std::string& uuid, bool burn_in) {
  auto session = gpu::open_cuda_session(uuid, burn_in, loader_);
  if (!session) return std::unexpected(session.error());
  return std::make_unique<CudaStressSession>(std::move(*session));
}

std::uint32_t MachineReintegrationHost::process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint64_t MachineReintegrationHost::wall_clock_ms() { return time::unix_ms(); }

std::chrono::nanoseconds MachineReintegrationHost::monotonic_now() {
  // Initialised once, even with several threads calling. Readings count from that first call, so
  // only differences between them mean anything.
  static const time::Clock::time_point origin = time::Clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time::Clock::now() - origin);
}

void MachineReintegrationHost::sleep(std::chrono::nanoseconds d) {
  // The stress threads are OS threads of their own, never runtime threads.
  std::this_thread::sleep_for(d);
}

}  // namespace zorv::gpu_reintegration
