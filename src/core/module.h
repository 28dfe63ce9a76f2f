// The command-module interface: every controller command is answered by one of the sixteen
// modules, each of which owns a fixed list of command names. Also the per-session context the
// modules receive and the error their handlers return.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <iterator>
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
#include "core/error_report.h"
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
  // A failure that also names the error-report kind it belongs to; the tag never changes the text.
  static ModuleError failed(std::string text, ErrorReportTag tag) {
    ModuleError e{Kind::kFailed, std::move(text)};
    e.tag_ = tag;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::optional<ErrorReportTag> tag() const { return tag_; }
  std::string to_string() const;

  bool operator==(const ModuleError&) const = default;

 private:
  ModuleError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<ErrorReportTag> tag_;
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
using ContextPtr = std::shared_ptr<const ModuleContext>;

// Shared between the session and every dispatcher task of it at the same time: implementations
// keep mutable state behind their own synchronisation, and handle() may run concurrently.
class Module {
 public:
  virtual ~Module() = default;

  virtual std::string_view name() const = 0;
  // Fixed, in the module's own order; routing looks only at these.
  virtual std::span<const std::string_view> commands() const = 0;
  // A job the handler sends to the blocking pool keeps its own copy of `ctx`: an aborted
  // command's frame is freed while the job still runs.
  virtual boost::asio::awaitable<HandlerResult> handle(std::string command,
                                                       boost::json::value payload,
                                                       ContextPtr ctx) = 0;
  // Tasks the module spawns on `ex` for this session; the session aborts them at its end.
  virtual std::vector<async::TaskHandle> background_tasks(ContextPtr ctx,
                                                          boost::asio::any_io_executor ex);
  // Synchronous, computed afresh on every call; the dispatcher calls it on the blocking pool.
  virtual ModuleStatus status(const ModuleContext& ctx) = 0;
  // Awaited at session end, in module order, after every command of the session has stopped.
  virtual boost::asio::awaitable<void> on_session_end();
  // Extra keys for this module's cmd:host_status entry (only an object is merged); called on the
  // blocking pool.
  virtual std::optional<boost::json::value> status_report(const ModuleContext& ctx);
  // How a payload that repeats a key is met before the handler runs (the envelope reader keeps the
  // last value of a repeated key and only reports it).
  enum class RepeatedKey {
    kRead,             // the handler gets the last value
    kRefuse,           // "duplicate field `k`"
    kRefuseAsPayload,  // the same as a BadPayload, as the command's other reading errors
  };
  virtual RepeatedKey repeated_payload_key(std::string_view /*command*/) const {
    return RepeatedKey::kRead;
  }
};

using ModulePtr = std::shared_ptr<Module>;
using ModuleList = std::vector<ModulePtr>;

// One command as its handler receives it. `command` is the name in the module's table.
struct Call {
  std::string_view command;
  boost::json::value payload;
  ContextPtr ctx;
};

// The answer of a command whose subsystem is not built yet.
ModuleError not_implemented_error(std::string_view command);
// The answer of a module asked for a command it does not list.
ModuleError foreign_command_error(std::string_view module, std::string_view command);

// The one shape of every module: `Derived::kName` and a constant table `Derived::kCommands` of
// {command, handler} rows that is both the advertised command list and the dispatch. Handlers
// return ModuleError themselves; one that sends work to the blocking pool hands the job
// `call.ctx` and copies, never references into its own frame or the module. The handlers are
// declared before the table that names them:
//
//   class PcieModule final : public TableModule<PcieModule> {
//     boost::asio::awaitable<HandlerResult> aer(Call call);
//
//    public:
//     static constexpr std::string_view kName = "pcie";
//     static constexpr Command kCommands[] = {{"cmd:pcie_aer", &PcieModule::aer},
//                                             {"cmd:pcie_bandwidth", &PcieModule::not_implemented}};
//     ModuleStatus status(const ModuleContext& ctx) override;
//   };
template <class Derived>
class TableModule : public Module {
 public:
  using Handler = boost::asio::awaitable<HandlerResult> (Derived::*)(Call call);
  struct Command {
    std::string_view name;
    Handler handler;
  };

  // The command names of the table, in table order.
  static std::span<const std::string_view> command_names() {
    static constexpr auto names = [] {
      std::array<std::string_view, std::size(Derived::kCommands)> out{};
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = Derived::kCommands[i].name;
      return out;
    }();
    return names;
  }

  std::string_view name() const final { return Derived::kName; }
  std::span<const std::string_view> commands() const final { return command_names(); }

  boost::asio::awaitable<HandlerResult> handle(std::string command, boost::json::value payload,
                                               ContextPtr ctx) final {
    for (const Command& row : Derived::kCommands) {
      if (row.name != command) continue;
      auto op = (static_cast<Derived&>(*this).*
                 row.handler)(Call{row.name, std::move(payload), std::move(ctx)});
      co_return co_await std::move(op);
    }
    // Commands a module answers without listing them: the dispatcher routes by the list, so only
    // a direct caller reaches these.
    if constexpr (requires { Derived::kUnlistedCommands; }) {
      for (const Command& row : Derived::kUnlistedCommands) {
        if (row.name != command) continue;
        auto op = (static_cast<Derived&>(*this).*
                   row.handler)(Call{row.name, std::move(payload), std::move(ctx)});
        co_return co_await std::move(op);
      }
    }
    if constexpr (requires { Derived::foreign_command(command); }) {
      co_return std::unexpected(Derived::foreign_command(command));
    } else {
      co_return std::unexpected(foreign_command_error(Derived::kName, command));
    }
  }

 protected:
  // The handler of a command whose subsystem is not built yet.
  boost::asio::awaitable<HandlerResult> not_implemented(Call call) {
    co_return std::unexpected(not_implemented_error(call.command));
  }
};

}  // namespace zorv
