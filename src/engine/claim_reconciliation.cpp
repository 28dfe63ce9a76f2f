/*
 * Brings the registry of GPU claims back in line with one listing of the daemon. The listing is
 * reduced to two sets of ids, containers that may keep a claim and managed engines that run, and
 * the registry answers with the running ones it holds no claim for. Those are inspected one at a
 * time and claimed again from the device ids they were created with.
 */
#include "engine/claim_reconciliation.h"

#include <charconv>
#include <set>

#include "engine/engine_runtime.h"
#include "gpu/claims.h"

namespace zorv {

std::vector<std::int32_t> gpu_indices_of(const std::vector<docker::DeviceRequest>& requests) {
  std::vector<std::uint32_t> out;
  for (const auto& request : requests) {
    for (std::string_view id : request.device_ids) {
      // from_chars accepts no "+", so one is cut: "+2" gives 2, while "++2" and "GPU-1a" fail the
      // digit test.
      if (id.starts_with('+')) id.remove_prefix(1);
      if (id.empty() || id.front() < '0' || id.front() > '9') continue;
      std::uint32_t value = 0;
      const auto* end = id.data() + id.size();
      auto [ptr, ec] = std::from_chars(id.data(), end, value);
      // The whole id must be the number: "1x" stops early and 4294967296 overflows, so both are
      // dropped.
      if (ec == std::errc() && ptr == end) out.push_back(value);
    }
  }
  return gpu::claimable_gpu_indices(out);
}

void register_gpu_claim(const std::string& key, bool process_held,
                        std::vector<std::int32_t> indices) {
  gpu::GpuClaimRegistry::instance().claim_gpus(key, std::move(indices), process_held);
}

boost::asio::awaitable<void> reconcile_gpu_claims(
    const docker::Client& client, const std::vector<docker::ContainerSummary>& listing,
    time::Clock::time_point listed_at) {
  std::set<std::string> present;
  std::vector<std::string> running;
  for (const auto& container : listing) {
    if (container.id.empty()) continue;
    // Created and paused containers count as present too, not just running ones.
    if (container.state != "exited" && container.state != "dead") present.insert(container.id);
    if (container.state != "running") continue;
    for (const auto& [id, name] : managed_containers_of({container})) running.push_back(id);
  }
  const std::vector<std::string> unclaimed =
      gpu::GpuClaimRegistry::instance().release_absent_docker_claims(present, running, listed_at);
  for (const auto& id : unclaimed) {
    auto inspecting = client.inspect_container(id);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) continue;
    // Not process-held, so a later round can release it once the container is gone.
    register_gpu_claim(id, false, gpu_indices_of(inspected->device_requests));
  }
}

}  // namespace zorv
