/*
 * Connects the monitor's commands and session tasks to the coroutines that do the work. The
 * background tasks are handed to the caller as handles, whereas the live-statistics task is kept
 * in this object under live_mutex_: a start replaces it, a stop takes it out and the destructor
 * aborts it.
 */
#include "modules/monitor/monitor_module.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "gpu/backend.h"
#include "modules/monitor/heartbeat.h"
#include "modules/monitor/telemetry.h"
#include "modules/monitor/xid_report.h"

namespace zorv::monitor {

namespace asio = boost::asio;

MonitorModule::~MonitorModule() {
  std::lock_guard lock(live_mutex_);
  if (live_task_) live_task_->abort();
}

std::vector<async::TaskHandle> MonitorModule::background_tasks(ContextPtr ctx,
                                                               asio::any_io_executor ex) {
  std::vector<async::TaskHandle> tasks;
  tasks.push_back(async::spawn(ex, heartbeat_task(ctx), "heartbeat"));
  tasks.push_back(async::spawn(ex, error_report_task(ctx), "error-reports"));
  tasks.push_back(async::spawn(ex, sampler_task(ctx), "gpu-sampler"));
  return tasks;
}

ModuleStatus MonitorModule::status(const ModuleContext& ctx) {
  if (!ctx.gpu) return ModuleStatus{std::string(kName), false, "NVML unavailable"};
  auto count = ctx.gpu->device_count();
  if (!count) return ModuleStatus{std::string(kName), false, count.error()};
  return ModuleStatus{std::string(kName), true, fmt::format("{} GPU(s)", *count)};
}

asio::awaitable<HandlerResult> MonitorModule::live_start(Call call) {
  // Fetched before the lock is taken, since a std::mutex must not be held across a suspension.
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(live_mutex_);
    // A repeated start replaces the running stream instead of adding a second one beside it.
    if (live_task_) live_task_->abort();
    live_task_ = async::spawn(async::unstranded(ex), live_stats_task(call.ctx), "gpu-live-stats");
  }
  co_return boost::json::value(boost::json::object{{"started", true}});
}

asio::awaitable<HandlerResult> MonitorModule::live_stop(Call) {
  std::optional<async::TaskHandle> task;
  {
    std::lock_guard lock(live_mutex_);
    // The swap leaves the member empty, so a second stop finds no task and answers false.
    task.swap(live_task_);
  }
  // Read before the abort, so the reply tells whether the task was still running when the command
  // came.
  const bool running = task && !task->finished();
  if (task) task->abort();
  co_return boost::json::value(boost::json::object{{"stopped", running}});
}

asio::awaitable<HandlerResult> MonitorModule::crash_diagnostic(Call call) {
  // The namespace must be spelled out: the bare name would find this member function.
  auto run = monitor::crash_diagnostic(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}
asio::awaitable<HandlerResult> MonitorModule::xid_journal(Call call) {
  auto request = read_xid_journal_request(call.payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The journal's lock is held only for in-memory work, never across I/O.
  co_return boost::json::value(
      xid_journal_report(gpu::xid_journal_snapshot(request->uuids, request->since)));
}

}  // namespace zorv::monitor
