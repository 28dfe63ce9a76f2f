#include "link/dispatcher.h"

#include <algorithm>
#include <boost/json/array.hpp>

#include "core/build_info.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/log/log.h"
#include "common/text/error_line.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/event_queue.h"
#include "gpu/backend.h"
#include "handover/environment.h"
#include "core/manifest.h"
#include "core/manifest_patch.h"
#include "link/log_target.h"
#include "modules/hwctl/hwctl.h"

namespace zorv {

namespace bj = boost::json;

std::optional<std::string> default_nvml_write_blocker(const ModuleContext& ctx) {
  if (!ctx.gpu) return "the GPU backend is not loaded";
  return hwctl::nvml_write_blocker(*ctx.gpu);
}

bj::object to_json(CommandResponse response) {
  bj::object o;
  o.reserve(3);
  o.emplace("requestId", std::move(response.request_id));
  o.emplace("success", response.success);
  if (response.success) {
    o.emplace("data", std::move(response.data));
  } else {
    o.emplace("error", std::move(response.error));
  }
  return o;
}

bj::object command_response(std::string_view request_id,
                            const std::expected<bj::value, std::string>& outcome) {
  CommandResponse response{.request_id = std::string(request_id), .success = outcome.has_value()};
  if (outcome) {
    response.data = *outcome;
  } else {
    response.error = outcome.error();
  }
  return to_json(std::move(response));
}

namespace {

// What host status needs from the disk, the GPU and the modules; gathered off the runtime.
struct HostStatusFacts {
  bj::value build_info = nullptr;
  std::optional<std::string> write_blocker;
  bj::array modules;
  bj::value manifest = nullptr;
};

bj::object module_entry(Module& module, const ModuleContext& ctx) {
  ModuleStatus status = module.status(ctx);
  bj::object entry;
  entry.emplace("name", status.name);
  entry.emplace("available", status.available);
  entry.emplace("detail", status.detail);
  if (auto report = module.status_report(ctx); report && report->is_object()) {
    // A key the entry already has keeps its place and takes the report's value.
    for (const auto& kv : report->get_object()) entry.insert_or_assign(kv.key(), kv.value());
  }
  return entry;
}

// The first module, in module order, that lists the command.
Module* owner_of(const ModuleList& modules, std::string_view command) {
  for (const auto& module : modules) {
    const auto commands = module->commands();
    if (std::find(commands.begin(), commands.end(), command) != commands.end()) {
      return module.get();
    }
  }
  return nullptr;
}

boost::asio::awaitable<std::expected<bj::value, std::string>> run_command(
    std::shared_ptr<const ModuleList> modules, ContextPtr ctx, std::string command,
    bj::value payload, NvmlWriteBlocker blocker, std::optional<std::string> repeated_key,
    boost::asio::any_io_executor module_executor) {
  if (command == kHostStatusCommand) {
    auto answer = host_status(modules, ctx, std::move(blocker));
    co_return bj::value(co_await std::move(answer));
  }
  Module* module = owner_of(*modules, command);
  if (module == nullptr) co_return std::unexpected("not implemented: " + command);
  // A module's status may ask NVML or read files: never on a runtime thread. The job keeps the
  // module list alive should this task be aborted meanwhile.
  auto check = async::blocking([modules, module, ctx] { return module->status(*ctx); });
  ModuleStatus status = co_await std::move(check);
  if (!status.available) {
    co_return std::unexpected("capability unavailable: " + std::string(module->name()) +
                              " \u2014 " + status.detail);
  }
  if (repeated_key) {
    const std::string duplicate = "duplicate field `" + *repeated_key + "`";
    switch (module->repeated_payload_key(command)) {
      case Module::RepeatedKey::kRead:
        break;
      case Module::RepeatedKey::kRefuse:
        co_return std::unexpected(duplicate);
      case Module::RepeatedKey::kRefuseAsPayload:
        co_return std::unexpected(ModuleError::bad_payload(duplicate).to_string());
    }
  }
  auto handled = module->handle(std::move(command), std::move(payload), ctx);
  std::optional<HandlerResult> result;
  if (module_executor) {
    // Joined: aborting the command stops the handler before the dispatcher's frame goes.
    auto handling = async::run_joined(std::move(module_executor), std::move(handled), "module");
    result.emplace(co_await std::move(handling));
  } else {
    result.emplace(co_await std::move(handled));
  }
  if (!*result) co_return std::unexpected(result->error().to_string());
  co_return std::move(**result);
}

}  // namespace

boost::asio::awaitable<bj::object> host_status(std::shared_ptr<const ModuleList> modules,
                                               ContextPtr ctx, NvmlWriteBlocker blocker) {
  // Module status and reports may ask NVML or read files too. The job may outlive this frame
  // when the task is aborted: it owns what it uses.
  auto gather = async::blocking([modules, ctx, blocker = std::move(blocker)] {
    HostStatusFacts facts;
    if (auto info = build_info()) facts.build_info = serialize_build_info(*info);
    facts.write_blocker = blocker(*ctx);
    facts.modules.reserve(modules->size());
    for (const auto& module : *modules) facts.modules.push_back(module_entry(*module, *ctx));
    if (auto manifest = parse_node_manifest(ctx->manifest_path)) {
      facts.manifest = manifest_summary(*manifest);
    }
    return facts;
  });
  HostStatusFacts facts = co_await std::move(gather);

  bj::object answer;
  answer.reserve(7);
  answer.emplace("available", true);
  answer.emplace("version", kBuildId);
  answer.emplace("buildInfo", std::move(facts.build_info));
  answer.emplace("nvmlWriteSupported", !facts.write_blocker.has_value());
  answer.emplace("nvmlWriteBlocker",
                 facts.write_blocker ? bj::value(*facts.write_blocker) : bj::value(nullptr));
  answer.emplace("modules", std::move(facts.modules));
  answer.emplace("manifest", std::move(facts.manifest));
  co_return answer;
}

namespace {
constexpr std::chrono::seconds kAbortReplyFlushLimit{2};

// "command finished" at info: the command, its request id, how long it took, and whether it
// succeeded, with the first line of its error (URL queries hidden) when it did not.
void log_command_finished(std::string_view command, std::string_view request_id,
                          time::Clock::duration took,
                          const std::expected<bj::value, std::string>& outcome) {
  log::Fields fields{
      {"command", command},
      {"request_id", request_id},
      {"duration_ms",
       static_cast<std::uint64_t>(
           std::chrono::duration_cast<std::chrono::milliseconds>(took).count())},
      {"ok", outcome.has_value()}};
  if (!outcome) fields.push_back({"error", text::error_line_for_log(outcome.error())});
  log::info(kConnectionTarget, "command finished", fields);
}

}  // namespace

boost::asio::awaitable<void> dispatch_module_command(std::shared_ptr<const ModuleList> modules,
                                                     ContextPtr ctx, std::string command,
                                                     std::string request_id, bj::value payload,
                                                     NvmlWriteBlocker blocker,
                                                     std::optional<std::string> repeated_key,
                                                     boost::asio::any_io_executor module_executor) {
  const bool is_handover_abort = command == "cmd:handover_abort";
  const std::string command_name = command;
  const auto started = time::Clock::now();
  log::debug(kConnectionTarget, "command started",
             {{"command", command_name}, {"request_id", request_id}});
  auto run = run_command(modules, ctx, std::move(command), std::move(payload), std::move(blocker),
                         std::move(repeated_key), std::move(module_executor));
  auto outcome = co_await std::move(run);
  log_command_finished(command_name, request_id, time::Clock::now() - started, outcome);
  const bool abort_accepted = outcome.has_value() && is_handover_abort &&
                              handover::replacement_abort_requested();
  CommandResponse response{.request_id = std::move(request_id), .success = outcome.has_value()};
  if (outcome) {
    response.data = std::move(*outcome);
  } else {
    response.error = std::move(outcome.error());
  }
  auto send = queue_terminal_worker_event(*ctx, std::string(kCommandResponseType),
                                          to_json(std::move(response)));
  co_await std::move(send);
  // An aborted hand-over's replacement leaves the controller to the resumed old generation once
  // its answer is out; its supervisor then waits for the abort's finalisation. The session's end
  // aborts the writer, so the answer is first given a bounded time to leave the queue.
  if (abort_accepted && ctx->reconnect) {
    const auto until = time::Clock::now() + kAbortReplyFlushLimit;
    while (ctx->events && !ctx->events->closed() && ctx->events->size() != 0 &&
           time::Clock::now() < until) {
      co_await time::sleep_for(std::chrono::milliseconds(10));
    }
    co_await time::sleep_for(std::chrono::milliseconds(50));
    ctx->reconnect->notify_one();
  }
}

}  // namespace zorv
