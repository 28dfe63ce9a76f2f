// The selfupdate module: the controller's handles on a running hand-over. It reports the
// hand-over's state, authorises the drain and requests an abort (both sent to the replacement),
// and finalises an abort (sent to the old generation once it has resumed). In a replacement whose
// hand-over is not committed yet it also reports systemd barrier failures and the commit.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"
#include "handover/record.h"

namespace zorv::selfupdate {

inline constexpr std::string_view kHandoverMetricMessage = "worker:handover_metric";
inline constexpr std::chrono::milliseconds kHandoverMetricInterval{100};

// The stored record without its secrets.
struct HandoverSummary {
  std::string generation;
  handover::HandoverState state = handover::HandoverState::kPrepared;
  std::uint32_t old_pid = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::uint16_t old_gateway_port = 0;
  std::uint16_t gateway_port = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::int64_t created_at_ms = 0;
};
boost::json::value to_json(const HandoverSummary& summary);

// worker-handover.json of `runtime_dir`, without the private-file check; nothing on any failure.
// Blocks.
std::optional<HandoverSummary> read_handover_summary(const std::filesystem::path& runtime_dir);

// The abort finalisation started last in this process.
struct AbortFinalization {
  std::string generation;
  std::optional<std::uint32_t> replacement_pid;
  std::optional<std::uint64_t> replacement_start_ticks;
  bool operator==(const AbortFinalization&) const = default;
};
std::optional<AbortFinalization> abort_finalization_guard();
// Tests only.
void reset_abort_finalization_guard_for_test();

struct SelfupdateOptions {
  bool process_runtime = false;
  // The embedded update key when unset; an empty text is no key.
  std::optional<std::string> public_key;
  // The update marker under /var/lib/gpu-zorvane when unset.
  std::optional<std::filesystem::path> marker_path;
  // How long the finaliser waits for the aborted replacement to exit, and how often it looks.
  std::chrono::milliseconds finalize_exit_timeout{300000};
  std::chrono::milliseconds finalize_poll_step{250};
};

class SelfupdateModule final : public TableModule<SelfupdateModule> {
  boost::asio::awaitable<HandlerResult> drain(Call call);
  boost::asio::awaitable<HandlerResult> status_command(Call call);
  boost::asio::awaitable<HandlerResult> abort(Call call);
  boost::asio::awaitable<HandlerResult> abort_finalize(Call call);

 public:
  static constexpr std::string_view kName = "selfupdate";
  static constexpr Command kCommands[] = {
      {"cmd:handover_drain", &SelfupdateModule::drain},
      {"cmd:handover_status", &SelfupdateModule::status_command},
      {"cmd:handover_abort", &SelfupdateModule::abort},
      {"cmd:handover_abort_finalize", &SelfupdateModule::abort_finalize},
  };

  SelfupdateModule();
  explicit SelfupdateModule(SelfupdateOptions options);

  // In a replacement whose hand-over is not committed: the metric task.
  std::vector<async::TaskHandle> background_tasks(ContextPtr ctx,
                                                  boost::asio::any_io_executor ex) override;
  // Reads the update marker: blocks.
  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  SelfupdateOptions options_;
};

// The metric task of a replacement: worker:handover_metric whenever the barrier failures rise,
// worker:handover_complete once the hand-over is committed.
boost::asio::awaitable<void> send_handover_metric(ContextPtr ctx, std::string node_id,
                                                  std::string generation);

}  // namespace zorv::selfupdate
