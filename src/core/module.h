// The command-module interface: every controller command is answered by one of the sixteen
// modules, each of which owns a fixed list of command names. Also the per-session context the
// modules receive and the error their handlers return.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/notify.h"
#include "common/async/task.h"
#include "common/time/time.h"
#include "core/config.h"
#include "core/event_queue.h"

namespace zorv {

namespace gpu {
class GpuBackend;
}

// Whether a module can serve commands on this node now.
struct ModuleStatus {
  std::string name;
  bool available = false;
  std::string detail;  // shown in cmd:host_status and in the dispatcher's refusal

  bool operator==(const ModuleStatus&) const = default;
};

// A command handler's failure; to_string() is what the controller reads.
class ModuleError {
 public:
  enum class Kind {
    kUnavailable,  // "capability unavailable: " + text
    kBadPayload,   // "bad payload: " + text
    kFailed,       // the text alone
  };

  static ModuleError unavailable(std::string text) { return {Kind::kUnavailable, std::move(text)}; }
  static ModuleError bad_payload(std::string text) { return {Kind::kBadPayload, std::move(text)}; }
  static ModuleError failed(std::string text) { return {Kind::kFailed, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;

  bool operator==(const ModuleError&) const = default;

 private:
  ModuleError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Built once per controller session and immutable afterwards; shared by the session, the modules'
// background tasks and the dispatcher tasks.
struct ModuleContext {
  std::string worker_id;
  WorkerConfig config;
  std::filesystem::path manifest_path;
  std::filesystem::path runtime_dir;
  time::Clock::time_point session_started;
  std::shared_ptr<gpu::GpuBackend> gpu;
  EventSender events;
  // Notifying it ends the session and reconnects; a notification given while nobody waits is
  // kept for the next wait (Notify::notify_one).
  std::shared_ptr<async::Notify> reconnect;
};

// A copy in a new shared allocation, for a handler that starts a task outliving its own call. The
// copy shares the GPU backend, the outbound queue and the reconnect signal.
std::shared_ptr<ModuleContext> module_context_to_arc(const ModuleContext& ctx);

using HandlerResult = std::expected<boost::json::value, ModuleError>;

// Shared between the session and every dispatcher task of it at the same time: implementations
// keep mutable state behind their own synchronisation, and handle() may run concurrently.
class Module {
 public:
  virtual ~Module() = default;

  virtual std::string_view name() const = 0;
  // Fixed, in the module's own order; routing looks only at these.
  virtual std::span<const std::string_view> commands() const = 0;
  // `ctx` outlives the returned awaitable (the dispatcher holds it).
  virtual boost::asio::awaitable<HandlerResult> handle(std::string command,
                                                       boost::json::value payload,
                                                       const ModuleContext& ctx) = 0;
  // Tasks the module spawns on `ex` for this session; the session aborts them at its end.
  virtual std::vector<async::TaskHandle> background_tasks(std::shared_ptr<const ModuleContext> ctx,
                                                          boost::asio::any_io_executor ex);
  // Synchronous, computed afresh on every call; the dispatcher calls it on the blocking pool.
  virtual ModuleStatus status(const ModuleContext& ctx) = 0;
  // Awaited at session end, in module order, after every command of the session has stopped.
  virtual boost::asio::awaitable<void> on_session_end();
  // Extra keys for this module's cmd:host_status entry (only an object is merged); called on the
  // blocking pool.
  virtual std::optional<boost::json::value> status_report(const ModuleContext& ctx);
};

using ModulePtr = std::shared_ptr<Module>;
using ModuleList = std::vector<ModulePtr>;
using ContextPtr = std::shared_ptr<const ModuleContext>;

}  // namespace zorv
