// The lifecycle events of the worker's own containers: "worker:container_event" and its builder
// (also used for host-process engines that exit), and what a Docker event means for the node's
// bookkeeping. Managed engine containers that stop, die, are OOM-killed or are destroyed leave the
// running-workload registry, the engine-metrics targets and samples and the GPU claims; the
// managed-container snapshot is refreshed on each of their lifecycle events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_queue.h"
#include "docker/client.h"

namespace zorv {

inline constexpr std::string_view kContainerEventMessage = "worker:container_event";

struct ContainerEventRecord {
  std::string node_id;
  std::string event;  // "started", "stopped", "died", "oom"
  std::string container_id;
  std::string container_name;  // without leading "/"

  bool operator==(const ContainerEventRecord&) const = default;
};

// {"nodeId", "event", "containerId", "containerName"}.
boost::json::object container_event_payload(const ContainerEventRecord& record);
// Queues the message without waiting; a full queue drops it with a warning.
void send_container_event(const EventSender& events, const ContainerEventRecord& record);

enum class ContainerClass { kManagedEngine, kApplication, kOther };
// By name, leading slashes removed: a managed engine prefix, "zorv-app-", or anything else (an
// empty name too).
ContainerClass container_class(std::string_view name);

// The message's event for a Docker action: "start" -> "started", "stop" -> "stopped", "die" ->
// "died", "oom" -> "oom"; none for any other action.
std::optional<std::string_view> container_event_for(std::string_view action);

// Clears what the node keeps of a managed engine that ended, each keyed by its container id, in
// this order: its running-workload entries, its engine-metrics target and sample, its GPU claim
// (released: its grace period begins).
void forget_ended_engine(const std::string& container_id);

// Lists every container and publishes the managed ones as the snapshot (an empty snapshot when the
// listing fails).
boost::asio::awaitable<void> refresh_container_snapshot(const docker::Client& client);

// One item of the container event stream: cleans up after a managed engine that ended, refreshes
// the snapshot on a managed container's lifecycle event (awaited before anything is sent), then
// sends the message the action maps to, for managed and application containers.
boost::asio::awaitable<void> handle_container_event(const docker::Client& client,
                                                    const EventSender& events,
                                                    const std::string& node_id,
                                                    const docker::Event& event);

}  // namespace zorv
