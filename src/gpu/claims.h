// Which of the node's own workloads hold which GPUs. A released claim still counts as held for a
// grace period, so a GPU that an engine just left is not handed out or reported idle at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "gpu/backend.h"

namespace zorv::gpu {

// Claims under this prefix belong to the GPU re-integration tests.
inline constexpr std::string_view kReintegrationPrefix = "zorv-reintegration-";
inline constexpr time::Clock::duration kClaimGrace = std::chrono::seconds(60);

struct GpuClaim {
  std::vector<std::int32_t> gpu_indices;
  std::optional<time::Clock::time_point> released_at;
  bool explicit_release = false;
};

class GpuClaimRegistry {
 public:
  // The process-wide registry, created empty on first use.
  static GpuClaimRegistry& instance();

  // Inserts or replaces the claim of `workload`; an empty list does nothing.
  void claim_gpus(const std::string& workload, std::vector<std::int32_t> indices,
                  bool explicit_release);
  // Starts the grace period; a second release keeps the first release time.
  void release_gpu_claim(const std::string& workload);
  // True when a held claim other than a re-integration one lists `index`.
  bool gpu_held_by_other_workload(std::int32_t index) const;
  // Drops claims past their grace, then the union of every remaining claim's indices.
  std::set<std::int32_t> held_gpu_indices();
  // Releases every container claim (not explicit) whose container is no longer listed.
  void release_absent_docker_claims(const std::set<std::string>& existing);

 private:
  static bool held(const GpuClaim& claim, time::Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, GpuClaim> claims_;
};

// Turns GPU UUIDs into NVML indices through the backend's inventory, remembering each answer for
// its own lifetime. MIG instances never resolve; letter case is ignored.
class GpuUuidResolver {
 public:
  explicit GpuUuidResolver(GpuBackend& backend) : backend_(backend) {}

  // Blocks on the backend when the UUID is not cached yet.
  std::optional<std::uint32_t> gpu_index_for_uuid(const std::string& uuid);

 private:
  GpuBackend& backend_;
  std::mutex mutex_;
  std::map<std::string, std::uint32_t> cache_;
};

}  // namespace zorv::gpu
