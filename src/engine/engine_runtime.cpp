/*
 * Decides which engine runtime is in use, picks the managed engines out of a Docker listing by
 * name prefix, and chooses the address of an engine container. It also holds the process-wide
 * snapshot of managed containers: publishing sorts the list, hashes its text and replaces the old
 * snapshot in one set, so list and digest belong together.
 */
#include "engine/engine_runtime.h"

#include <algorithm>

#include "common/async/registry.h"
#include "common/crypto/fnv1a.h"
#include "core/config.h"

namespace zorv {

std::string_view engine_runtime_kind() {
  // Exact comparison: " process" or "Process" select Docker (with a warning).
  auto value = env_choice("ZORV_ENGINE_RUNTIME", {kEngineRuntimeDocker, kEngineRuntimeProcess},
                          kEngineRuntimeDocker);
  // Returns the constant rather than the local value, so the view stays valid after the call.
  if (value == kEngineRuntimeProcess) return kEngineRuntimeProcess;
  return kEngineRuntimeDocker;
}

bool has_managed_engine_prefix(std::string_view name) {
  return std::ranges::any_of(kManagedEnginePrefixes,
                             [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_managed_engine_container(std::string_view name) {
  // Removes a single slash, so "/infer-a" matches and "//infer-a" does not.
  if (name.starts_with('/')) name.remove_prefix(1);
  return has_managed_engine_prefix(name);
}

std::string container_snapshot_text(const std::vector<ManagedContainer>& containers) {
  std::string text;
  // The text follows the order of the list, so equal sets give equal text only if sorted alike;
  // publishing sorts before it calls this.
  for (const auto& [id, name] : containers) {
    if (!text.empty()) text += '\n';
    text += id;
    text += '/';
    text += name;
  }
  return text;
}

std::vector<ManagedContainer> managed_containers_of(
    const std::vector<docker::ContainerSummary>& containers) {
  std::vector<ManagedContainer> out;
  for (const auto& c : containers) {
    if (c.names.empty() || c.id.empty()) continue;
    // Only the first name decides; a managed prefix on a later name has no effect.
    std::string_view name = c.names.front();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty() || !is_managed_engine_container(name)) continue;
    out.emplace_back(c.id, std::string(name));
  }
  return out;
}

boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(
    const docker::Client& client) {
  docker::ListContainersOptions all{.all = true};  // no temporary in the co_await (GCC 12)
  auto listing = co_await client.list_containers(std::move(all));
  if (!listing) co_return std::vector<ManagedContainer>{};
  co_return managed_containers_of(*listing);
}

std::string docker_engine_host(const docker::ContainerInspect& container,
                               const std::optional<std::string>& network) {
  if (network) {
    auto it = container.network_ip_addresses.find(*network);
    // An entry with an empty address counts as no address, and the search goes on to the other
    // networks.
    if (it != container.network_ip_addresses.end() && !it->second.empty()) return it->second;
  }
  for (const auto& [name, address] : container.network_ip_addresses) {
    if (!address.empty()) return address;
  }
  if (!container.ip_address.empty()) return container.ip_address;
  return "127.0.0.1";
}

namespace {

async::Registry<ContainerSnapshot>& snapshot_cell() {
  // Never destroyed: read by late tasks at exit.
  static auto* cell = new async::Registry<ContainerSnapshot>([] {
    // An empty list renders as empty text, so publishing an empty list gives the same snapshot as
    // this initial one.
    return ContainerSnapshot{{}, crypto::fnv1a64_hex("")};
  });
  return *cell;
}

}  // namespace

void publish_container_snapshot(std::vector<ManagedContainer> containers) {
  std::ranges::stable_sort(containers, {}, &ManagedContainer::first);
  // The digest is taken after the sort, so the listing order of distinct ids does not change it,
  // and before the list is moved away in the next statement.
  std::string digest = crypto::fnv1a64_hex(container_snapshot_text(containers));
  snapshot_cell().set(ContainerSnapshot{std::move(containers), std::move(digest)});
}

ContainerSnapshot snapshot_managed_containers() { return snapshot_cell().get(); }

}  // namespace zorv
