/*
 * Keeps one mutex-guarded map from workload to claimed GPU indices, and resolves GPU UUIDs to
 * indices through a cache with its own mutex. Whether a claim is held is worked out from its
 * release time at each query, so nothing has to run when a grace period ends. Expired entries stay
 * in the map until held_gpu_indices erases them or a new claim under the same key replaces them.
 */
#include "gpu/claims.h"

#include <limits>

#include "common/text/text.h"

namespace zorv::gpu {

bool is_claimable_gpu_index(std::int64_t id) {
  return id >= 0 && id <= std::numeric_limits<std::int32_t>::max();
}

namespace {

// Widening to 64 bits before the check is what makes it work for both id types: 4294967295 stays
// positive, exceeds INT32_MAX and is dropped, where a direct cast would give -1.
template <class T>
std::vector<std::int32_t> claimable(std::span<const T> ids) {
  std::vector<std::int32_t> out;
  out.reserve(ids.size());
  for (auto id : ids) {
    if (is_claimable_gpu_index(static_cast<std::int64_t>(id)))
      out.push_back(static_cast<std::int32_t>(id));
  }
  return out;
}

}  // namespace

std::vector<std::int32_t> claimable_gpu_indices(std::span<const std::int64_t> ids) {
  return claimable(ids);
}

std::vector<std::int32_t> claimable_gpu_indices(std::span<const std::uint32_t> ids) {
  return claimable(ids);
}

GpuClaimRegistry& GpuClaimRegistry::instance() {
  static GpuClaimRegistry registry;
  return registry;
}

bool GpuClaimRegistry::held(const GpuClaim& claim, time::Clock::time_point now) {
  if (!claim.released_at) return true;
  // An instant in the future counts as no time elapsed.
  const auto elapsed =
      now > *claim.released_at ? now - *claim.released_at : time::Clock::duration::zero();
  // The limit is inclusive: a claim released exactly 60 s ago is still held.
  return elapsed <= kClaimGrace;
}

void GpuClaimRegistry::claim_gpus(const std::string& workload, std::vector<std::int32_t> indices,
                                  bool explicit_release) {
  // Returning here leaves an earlier claim of the same workload in place; an empty list does not
  // clear it.
  if (indices.empty()) return;
  std::lock_guard lock(mutex_);
  // Replacing the whole entry also clears its release time, so a workload that claims again during
  // its grace period is held without limit once more.
  claims_[workload] =
      GpuClaim{std::move(indices), std::nullopt, explicit_release, time::Clock::now()};
}

void GpuClaimRegistry::release_gpu_claim(const std::string& workload) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(workload);
  if (it != claims_.end() && !it->second.released_at) it->second.released_at = time::Clock::now();
}

bool GpuClaimRegistry::gpu_held_by_other_workload(std::int32_t index) const {
  std::lock_guard lock(mutex_);
  const auto now = time::Clock::now();
  for (const auto& [name, claim] : claims_) {
    if (name.starts_with(kReintegrationPrefix)) continue;
    if (!held(claim, now)) continue;
    for (auto i : claim.gpu_indices) {
      if (i == index) return true;
    }
  }
  return false;
}

std::set<std::int32_t> GpuClaimRegistry::held_gpu_indices() {
  std::lock_guard lock(mutex_);
  const auto now = time::Clock::now();
  std::erase_if(claims_, [&](const auto& entry) { return !held(entry.second, now); });
  std::set<std::int32_t> out;
  for (const auto& [name, claim] : claims_)
    out.insert(claim.gpu_indices.begin(), claim.gpu_indices.end());
  return out;
}

std::vector<std::string> GpuClaimRegistry::release_absent_docker_claims(
    const std::set<std::string>& present, const std::vector<std::string>& running,
    time::Clock::time_point listed_at) {
  std::lock_guard lock(mutex_);
  const auto now = time::Clock::now();
  for (auto& [key, claim] : claims_) {
    if (!claim.explicit_release && !claim.released_at && claim.claimed_at <= listed_at &&
        !present.contains(key)) {
      claim.released_at = now;
    }
  }
  std::vector<std::string> unclaimed;
  for (const auto& id : running) {
    // Any entry counts here, even one released just above or already past its grace, so such an id
    // is not reported as unclaimed.
    if (!claims_.contains(id)) unclaimed.push_back(id);
  }
  return unclaimed;
}

std::optional<GpuClaim> GpuClaimRegistry::claim(const std::string& workload) const {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(workload);
  if (it == claims_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> GpuUuidResolver::gpu_index_for_uuid(const std::string& uuid) {
  {
    // This lock ends before the inventory call, which can block for seconds. Callers that miss at
    // the same time may each query the backend.
    std::lock_guard lock(mutex_);
    auto it = cache_.find(uuid);
    if (it != cache_.end()) return it->second;
  }
  auto inventory = backend_.inventory();
  if (!inventory) return std::nullopt;
  for (const auto& entry : *inventory) {
    if (entry.gpu_uuid_kind && *entry.gpu_uuid_kind == "mig") continue;
    if (!entry.gpu_uuid || !text::iequals(*entry.gpu_uuid, uuid)) continue;
    std::lock_guard lock(mutex_);
    // The key is the caller's own spelling, so the same UUID in another letter case misses once
    // and gets its own entry. Failed lookups are not stored and are tried again next time.
    cache_[uuid] = entry.index;
    return entry.index;
  }
  return std::nullopt;
}

}  // namespace zorv::gpu
