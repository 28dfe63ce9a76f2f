// Node-wide facts about how inference engines run: the engine runtime kind, the names that mark a
// container as one of the worker's own engines, and the process-wide snapshot of those containers
// whose digest the heartbeat reports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/client.h"

namespace zorv {

inline constexpr std::string_view kEngineRuntimeDocker = "docker";
inline constexpr std::string_view kEngineRuntimeProcess = "process";

// "process" when ZORV_ENGINE_RUNTIME is exactly "process", else "docker". Read on every call.
std::string_view engine_runtime_kind();
inline bool process_engine_runtime() { return engine_runtime_kind() == kEngineRuntimeProcess; }

// Name prefixes of managed engine containers, in the order they are tested.
inline constexpr std::string_view kManagedEnginePrefixes[] = {"recipe-", "bench-infer-",
                                                              "engine-test-", "infer-"};

// True when `name` starts with a managed prefix, as it stands.
bool has_managed_engine_prefix(std::string_view name);
// The same after removing one leading "/" (Docker lists names as "/name").
bool is_managed_engine_container(std::string_view name);

// A managed container: (container id, container name without the leading "/").
using ManagedContainer = std::pair<std::string, std::string>;

struct ContainerSnapshot {
  std::vector<ManagedContainer> containers;  // sorted by id
  std::string digest;                        // fnv1a64_hex of snapshot_text(containers)

  bool operator==(const ContainerSnapshot&) const = default;
};

// The managed containers of a listing: names with every leading "/" removed, containers without
// an id or a name skipped.
std::vector<ManagedContainer> managed_containers_of(
    const std::vector<docker::ContainerSummary>& containers);
// Lists every container, running or not, and keeps the managed ones; a failed listing gives the
// empty list.
boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(
    const docker::Client& client);

// The address at which the node reaches an engine container: its address on `network` when it
// has one there, else on any network, else the top-level address, else "127.0.0.1".
std::string docker_engine_host(const docker::ContainerInspect& container,
                               const std::optional<std::string>& network);

// One "id/name" line per container, joined by "\n" without a final newline.
std::string container_snapshot_text(const std::vector<ManagedContainer>& containers);

// Sorts the list by id (stable), computes its digest and replaces the process-wide snapshot.
void publish_container_snapshot(std::vector<ManagedContainer> containers);
// A copy of the process-wide snapshot; before the first publish, the empty list and the digest of
// the empty text.
ContainerSnapshot snapshot_managed_containers();

}  // namespace zorv
