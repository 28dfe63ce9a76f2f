// Which of the node's own workloads hold which GPUs. A released claim still counts as held for a
// grace period, so a GPU that an engine just left is not handed out or reported idle at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "gpu/backend.h"

namespace zorv::gpu {

// Claims under this prefix belong to the GPU re-integration tests.
inline constexpr std::string_view kReintegrationPrefix = "zorv-reintegration-";
inline constexpr time::Clock::duration kClaimGrace = std::chrono::seconds(60);

// Claims are keyed by the workload's id: a container id, a process workload id, or a
// re-integration test's name.
struct GpuClaim {
  std::vector<std::int32_t> gpu_indices;
  std::optional<time::Clock::time_point> released_at;
  // Held by a host process or a re-integration test: ended only by an explicit release, never by
  // the container reconciliation.
  bool explicit_release = false;
  time::Clock::time_point claimed_at{};

  bool operator==(const GpuClaim&) const = default;
};

// A GPU index a claim can hold: 0 to INT32_MAX.
bool is_claimable_gpu_index(std::int64_t id);
// The ids of `ids` a claim can hold, in order; the others are dropped, never wrapped onto another
// GPU's index.
std::vector<std::int32_t> claimable_gpu_indices(std::span<const std::int64_t> ids);
std::vector<std::int32_t> claimable_gpu_indices(std::span<const std::uint32_t> ids);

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
  // The container reconciliation, in one critical section: releases every container claim (not
  // explicit, not yet released) made by `listed_at` whose key is not in `present` (the
  // containers listed then that had neither exited nor died), and gives the ids of `running` that
  // have no claim at all. A claim made after the listing began is left alone: its container may
  // simply be too new to be listed.
  std::vector<std::string> release_absent_docker_claims(const std::set<std::string>& present,
                                                        const std::vector<std::string>& running,
                                                        time::Clock::time_point listed_at);
  // A copy of the claim under `workload`, if there is one (expired ones included until dropped).
  std::optional<GpuClaim> claim(const std::string& workload) const;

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
