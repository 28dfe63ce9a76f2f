// The hardware-control module: the command-module face of modules/hwctl/hwctl.h. It has no state
// and no background tasks.
#pragma once

#include <filesystem>

#include "core/module.h"
#include "modules/hwctl/hwctl.h"

namespace zorv::hwctl {

class HwctlModule final : public Module {
 public:
  explicit HwctlModule(EngineRuntimeKind runtime = EngineRuntimeKind::kDocker,
                       std::filesystem::path proc_status = kProcSelfStatus)
      : runtime_(runtime), proc_status_(std::move(proc_status)) {}

  std::string_view name() const override { return kModuleName; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  boost::asio::awaitable<zorv::HandlerResult> handle(std::string command,
                                                     boost::json::value payload,
                                                     const ModuleContext& ctx) override;
  // Asks the backend for its device count and reads /proc/self/status: blocks, so the dispatcher
  // calls it on the blocking pool.
  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  EngineRuntimeKind runtime_;
  std::filesystem::path proc_status_;
};

ModuleError to_module_error(const HwctlError& e);

}  // namespace zorv::hwctl
