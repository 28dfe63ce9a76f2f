// The hardware-control module: the command-module face of modules/hwctl/hwctl.h. It has no state
// and no background tasks.
#pragma once

#include <filesystem>

#include "core/module.h"
#include "modules/hwctl/hwctl.h"

namespace zorv::hwctl {

class HwctlModule final : public TableModule<HwctlModule> {
  // Declared before the table that names them.
  boost::asio::awaitable<HandlerResult> handle_host_nvidia(Call call);
  boost::asio::awaitable<HandlerResult> handle_apply_throttles(Call call);
  boost::asio::awaitable<HandlerResult> handle_gpu_details(Call call);

 public:
  static constexpr std::string_view kName = "hwctl";
  static constexpr Command kCommands[] = {
      {"cmd:host_nvidia", &HwctlModule::handle_host_nvidia},
      {"cmd:apply_throttles", &HwctlModule::handle_apply_throttles},
      {"cmd:gpu_details", &HwctlModule::handle_gpu_details},
  };

  explicit HwctlModule(EngineRuntimeKind runtime = EngineRuntimeKind::kDocker,
                       std::filesystem::path proc_status = kProcSelfStatus)
      : runtime_(runtime), proc_status_(std::move(proc_status)) {}

  // Asks the backend for its device count and reads /proc/self/status: blocks, so the dispatcher
  // calls it on the blocking pool.
  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  using Work = HandlerResult (*)(const HwctlContext&, const boost::json::value&);

  boost::asio::awaitable<HandlerResult> on_pool(Call call, Work work);

  EngineRuntimeKind runtime_;
  std::filesystem::path proc_status_;
};

}  // namespace zorv::hwctl
