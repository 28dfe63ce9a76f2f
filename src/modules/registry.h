// The sixteen command modules in their fixed order. The order decides which module answers a
// command name that two lists share (the first); no name is shared today.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/module.h"

namespace zorv::modules {

struct ModuleTableEntry {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// Names and command lists, in module order.
std::span<const ModuleTableEntry> module_table();

// Stands in for a module whose subsystem is not built yet: it owns its command names, so the
// controller hears "not implemented: <command>" from it rather than from the dispatcher. A name
// it does not own fails as "<module> owns no command <command>".
class ShellModule final : public Module {
 public:
  explicit ShellModule(const ModuleTableEntry& entry, std::optional<ModuleStatus> status = {})
      : entry_(entry), status_(std::move(status)) {}

  std::string_view name() const override { return entry_.name; }
  std::span<const std::string_view> commands() const override { return entry_.commands; }
  boost::asio::awaitable<HandlerResult> handle(std::string command, boost::json::value payload,
                                               const ModuleContext& ctx) override;
  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  ModuleTableEntry entry_;
  std::optional<ModuleStatus> status_;  // reported instead of "not implemented"
};

// What a session prepared for its modules.
struct SessionModuleInputs {
  // The Docker state's status text ("docker socket reachable", "docker socket unavailable: ...").
  std::optional<std::string> docker_status;
  bool docker_available = false;
};

// Fresh module values for one controller session, in module order.
ModuleList build_modules(const SessionModuleInputs& inputs = {});

}  // namespace zorv::modules
