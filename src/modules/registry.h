// The sixteen command modules in their fixed order. The order decides which module answers a
// command name that two lists share (the first); no name is shared today.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/module.h"
#include "docker/client.h"
#include "engine/forward_policy.h"

namespace zorv::modules {

// What a session prepared for its modules.
struct SessionModuleInputs {
  // The Docker state's status text ("docker socket reachable", "docker socket unavailable: ...").
  std::string docker_status;
  // The client of a daemon that answered the session's ping.
  std::optional<docker::Client> docker_client;
  // Engines run as host processes (ZORV_ENGINE_RUNTIME=process): the hardware-control module
  // then refuses NVML writes, and the docker module emulates its commands.
  bool process_runtime = false;
  // ZORV_HTTP_FORWARD_ALLOWED_HOSTS, read once for the session.
  std::vector<ForwardAllowedHost> forward_allowed_hosts;
};

struct ModuleTableEntry {
  std::string_view name;
  std::span<const std::string_view> commands;
  // A stand-in for a subsystem not built yet: it owns its command names, so the controller hears
  // "not implemented: <command>" from it rather than from the dispatcher.
  bool shell = false;
  ModulePtr (*make)(const SessionModuleInputs& inputs) = nullptr;
};

// Names, command lists and constructors, in module order.
std::span<const ModuleTableEntry> module_table();

// Fresh module values for one controller session, in module order.
ModuleList build_modules(const SessionModuleInputs& inputs = {});

}  // namespace zorv::modules
