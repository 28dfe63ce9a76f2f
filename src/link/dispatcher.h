// Runs one controller command: answers cmd:host_status itself, hands every other command to the
// first module that lists it, and sends exactly one "worker:command_response".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"

namespace zorv {

inline constexpr std::string_view kHostStatusCommand = "cmd:host_status";
inline constexpr std::string_view kCommandResponseType = "worker:command_response";

// Why NVML writes cannot work on this node, or nothing. Blocks (reads /proc, asks the backend).
using NvmlWriteBlocker = std::function<std::optional<std::string>(const ModuleContext&)>;

// The hardware-control module's check, over the context's GPU backend.
std::optional<std::string> default_nvml_write_blocker(const ModuleContext& ctx);

// The payload of "worker:command_response".
struct CommandResponse {
  std::string request_id;  // empty when the command carried none
  bool success = false;
  boost::json::value data;  // written only on success (null included)
  std::string error;        // written only on failure
};

// `requestId`, `success`, then `data` on success or `error` on failure.
boost::json::object to_json(CommandResponse response);

// The response for a command's outcome: its data, or the failure text.
boost::json::object command_response(std::string_view request_id,
                                     const std::expected<boost::json::value, std::string>& outcome);

// The cmd:host_status answer. Build info, the write check, module status and reports (in module
// order) and the manifest read run on the blocking pool.
boost::asio::awaitable<boost::json::object> host_status(
    std::shared_ptr<const ModuleList> modules, ContextPtr ctx,
    NvmlWriteBlocker blocker = default_nvml_write_blocker);

// One task per command, no time-out: responses leave in completion order. A response that cannot
// be queued within 2 s makes the session reconnect. Aborting the task drops the command and its
// response. The module's handler runs on `module_executor` when one is given (the dispatcher
// itself stays where it was spawned), else beside the dispatcher.
boost::asio::awaitable<void> dispatch_module_command(
    std::shared_ptr<const ModuleList> modules, ContextPtr ctx, std::string command,
    std::string request_id, boost::json::value payload,
    NvmlWriteBlocker blocker = default_nvml_write_blocker,
    std::optional<std::string> payload_repeated_key = std::nullopt,
    boost::asio::any_io_executor module_executor = {});

}  // namespace zorv
