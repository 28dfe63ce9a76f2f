#include "modules/hwctl/hwctl_module.h"

#include "gpu/backend.h"

namespace zorv::hwctl {

ModuleError to_module_error(const HwctlError& e) {
  switch (e.kind) {
    case HwctlError::Kind::kUnavailable:
      return ModuleError::unavailable(e.text);
    case HwctlError::Kind::kBadPayload:
      return ModuleError::bad_payload(e.text);
    case HwctlError::Kind::kOther:
      break;
  }
  return ModuleError::failed(e.text);
}

boost::asio::awaitable<zorv::HandlerResult> HwctlModule::handle(std::string command,
                                                                boost::json::value payload,
                                                                const ModuleContext& ctx) {
  if (!ctx.gpu) co_return std::unexpected(ModuleError::failed("NVML unavailable"));
  const HwctlContext hc{*ctx.gpu, runtime_, proc_status_};
  auto op = handle_command(hc, std::move(command), std::move(payload));
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(to_module_error(result.error()));
  co_return std::move(*result);
}

ModuleStatus HwctlModule::status(const ModuleContext& ctx) {
  if (!ctx.gpu) return ModuleStatus{std::string(kModuleName), false, "NVML unavailable"};
  const auto s = hwctl_module_status(HwctlContext{*ctx.gpu, runtime_, proc_status_});
  return ModuleStatus{std::string(kModuleName), s.available, s.detail};
}

}  // namespace zorv::hwctl
