/*
 * Turns Docker's container events into clean-up of the node's records and messages to the event
 * queue. The container's name decides how far an event goes: a managed engine's may clear its
 * records and refresh the snapshot, an application's can only lead to a message, and the rest are
 * dropped. For a managed engine the clean-up comes first, then the awaited refresh, then the
 * message, so the message is queued when the node's own state has already been updated.
 */
#include "engine/container_events.h"

#include <array>
#include <utility>

#include "core/ws_message.h"
#include "engine/engine_metrics.h"
#include "engine/engine_runtime.h"
#include "engine/workload_registry.h"
#include "gpu/claims.h"

namespace zorv {

namespace {

constexpr std::string_view kApplicationContainerPrefix = "zorv-app-";

// The result points into the caller's text, so it must be copied to outlive it, as the event
// handler does.
std::string_view without_leading_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

bool is_one_of(std::string_view action, std::initializer_list<std::string_view> actions) {
  for (auto a : actions) {
    if (a == action) return true;
  }
  return false;
}

}  // namespace

boost::json::object container_event_payload(const ContainerEventRecord& record) {
  boost::json::object payload;
  payload["nodeId"] = record.node_id;
  payload["event"] = record.event;
  payload["containerId"] = record.container_id;
  payload["containerName"] = record.container_name;
  return payload;
}

// The time stamp is that of queueing, not the time Docker gave the event.
void send_container_event(const EventSender& events, const ContainerEventRecord& record) {
  try_queue_worker_event(events, WsMessage{std::string(kContainerEventMessage), std::nullopt,
                                           container_event_payload(record), now_unix_ms()});
}

ContainerClass container_class(std::string_view name) {
  name = without_leading_slashes(name);
  if (name.empty()) return ContainerClass::kOther;
  if (has_managed_engine_prefix(name)) return ContainerClass::kManagedEngine;
  if (name.starts_with(kApplicationContainerPrefix)) return ContainerClass::kApplication;
  return ContainerClass::kOther;
}

// The returned view refers to a string literal, so it stays valid after the call. "create" and
// "destroy" give none: they refresh a managed engine's snapshot but send no message.
std::optional<std::string_view> container_event_for(std::string_view action) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEvents = {{
      {"start", "started"},
      {"stop", "stopped"},
      {"die", "died"},
      {"oom", "oom"},
  }};
  for (const auto& [docker_action, event] : kEvents) {
    if (docker_action == action) return event;
  }
  return std::nullopt;
}

void forget_ended_engine(const std::string& container_id) {
  remove_workloads_of(container_id);
  engine_metrics_forget_workload(container_id);
  gpu::GpuClaimRegistry::instance().release_gpu_claim(container_id);
}

boost::asio::awaitable<void> refresh_container_snapshot(const docker::Client& client) {
  auto listing = list_managed_containers(client);
  publish_container_snapshot(co_await std::move(listing));
}

boost::asio::awaitable<void> handle_container_event(const docker::Client& client,
                                                    const EventSender& events,
                                                    const std::string& node_id,
                                                    const docker::Event& event) {
  // An event without a "name" attribute gets past this test but leaves the name empty, which
  // classes it as other and ends the handling below.
  if (!event.action || !event.actor) co_return;
  const std::string& action = *event.action;
  std::string id = event.actor->id.value_or("");
  std::string name;
  if (event.actor->attributes) {
    if (auto it = event.actor->attributes->find("name"); it != event.actor->attributes->end()) {
      name = std::string(without_leading_slashes(it->second));
    }
  }
  const ContainerClass kind = container_class(name);
  if (kind == ContainerClass::kOther) co_return;
  if (kind == ContainerClass::kManagedEngine) {
    // Stopping and removing one engine can bring "die", "stop" and "destroy" in turn, so the
    // clean-up may run again for an id that is already cleared.
    if (is_one_of(action, {"stop", "die", "destroy", "oom"})) forget_ended_engine(id);
    if (is_one_of(action, {"start", "stop", "die", "destroy", "oom", "create"})) {
      auto refreshing = refresh_container_snapshot(client);
      co_await std::move(refreshing);
    }
  }
  if (auto message = container_event_for(action)) {
    send_container_event(events, {node_id, std::string(*message), std::move(id), std::move(name)});
  }
}

}  // namespace zorv
