// The monitor module: live GPU statistics on request, the session's sampler (GPU events, the
// timeline, engine metrics), the heartbeat and error-report tasks, and the GPU diagnostics.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "common/async/task.h"
#include "core/module.h"

namespace zorv::monitor {

class MonitorModule final : public TableModule<MonitorModule> {
  // Declared before the table that names them.
  boost::asio::awaitable<HandlerResult> live_start(Call call);
  boost::asio::awaitable<HandlerResult> live_stop(Call call);
  boost::asio::awaitable<HandlerResult> crash_diagnostic(Call call);
  boost::asio::awaitable<HandlerResult> xid_journal(Call call);

 public:
  static constexpr std::string_view kName = "monitor";
  static constexpr Command kCommands[] = {
      {"cmd:gpu_live_start", &MonitorModule::live_start},
      {"cmd:gpu_live_stop", &MonitorModule::live_stop},
      {"cmd:gpu_crash_diagnostic", &MonitorModule::crash_diagnostic},
      {"cmd:gpu_xid_journal", &MonitorModule::xid_journal},
  };

  // Ends the live-statistics task with the session's module.
  ~MonitorModule() override;

  // The heartbeat, the error-report flusher and the sampler, in that order.
  std::vector<async::TaskHandle> background_tasks(ContextPtr ctx,
                                                  boost::asio::any_io_executor ex) override;
  // Asks the backend for its device count: blocks.
  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  std::mutex live_mutex_;
  std::optional<async::TaskHandle> live_task_;
};

}  // namespace zorv::monitor
