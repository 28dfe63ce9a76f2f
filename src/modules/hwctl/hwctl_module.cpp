/*
 * Puts the synchronous hardware commands on the blocking pool: each handler hands its call and a
 * work function to on_pool, which checks for a GPU backend, posts the job and passes its result
 * back. The status query makes the same backend check but calls its work directly.
 */
#include "modules/hwctl/hwctl_module.h"

#include "common/async/runtime.h"
#include "gpu/backend.h"

namespace zorv::hwctl {

boost::asio::awaitable<HandlerResult> HwctlModule::on_pool(Call call, Work work) {
  if (!call.ctx->gpu) co_return std::unexpected(ModuleError::failed("NVML unavailable"));
  // The job owns the session context and copies of the settings: an aborted command's frame is
  // freed while the job still runs.
  auto job = async::blocking([ctx = std::move(call.ctx), payload = std::move(call.payload),
                              runtime = runtime_, proc_status = proc_status_, work] {
    return work(HwctlContext{*ctx->gpu, runtime, proc_status}, payload);
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<HandlerResult> HwctlModule::handle_host_nvidia(Call call) {
  return on_pool(std::move(call), host_nvidia);
}

boost::asio::awaitable<HandlerResult> HwctlModule::handle_apply_throttles(Call call) {
  return on_pool(std::move(call), apply_throttles);
}

boost::asio::awaitable<HandlerResult> HwctlModule::handle_gpu_details(Call call) {
  // Captures nothing, so it converts to the plain function pointer Work; it also drops the
  // payload, which gpu_details does not take.
  return on_pool(std::move(call), [](const HwctlContext& ctx, const boost::json::value&) {
    return gpu_details(ctx);
  });
}

ModuleStatus HwctlModule::status(const ModuleContext& ctx) {
  if (!ctx.gpu) return ModuleStatus{std::string(kName), false, "NVML unavailable"};
  const auto s = hwctl_module_status(HwctlContext{*ctx.gpu, runtime_, proc_status_});
  return ModuleStatus{std::string(kName), s.available, s.detail};
}

}  // namespace zorv::hwctl
