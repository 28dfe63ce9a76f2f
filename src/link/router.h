// The session router: what one text frame from the controller means. Registration answers and
// the answers to the worker's own pending requests are handled here; every other "cmd:" frame
// becomes one dispatcher task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "core/module.h"
#include "core/startup_error.h"
#include "core/ws_message.h"
#include "link/session_end.h"

namespace zorv {

// The session's running commands. Finished handles are pruned once the list has doubled since the
// last pruning (and holds at least 64), so it stays within twice the commands still running plus
// 64, and appending stays cheap when thousands run at once.
struct CommandTasks {
  std::mutex mutex;
  std::vector<async::TaskHandle> tasks;
  std::size_t prune_at = 0;  // the size that triggers the next pruning

  void add(async::TaskHandle handle);
  // Everything, leaving the list empty (teardown).
  std::vector<async::TaskHandle> take();
};

// The unreachable placeholder: a name under a reserved domain that never resolves.
inline constexpr std::string_view kUnreachableControllerUrl =
    "wss://controller-address-invalid.invalid:0/ws/worker";

struct ControllerHostPort {
  std::string host;
  std::uint16_t port = 8443;
};

// Host and port of a controller URL of any accepted scheme (8443 when it names none); Config
// errors "bad port in " / "no host in " + the URL.
std::expected<ControllerHostPort, StartupError> controller_host_port(std::string_view url);

// "wss://<host>:<port>/ws/worker" for a controller address of any accepted scheme, or the
// placeholder when the address does not parse.
std::string ws_url_for_address(std::string_view address);

struct RouterInputs {
  std::shared_ptr<const ModuleContext> ctx;
  std::shared_ptr<const ModuleList> modules;
  std::shared_ptr<CommandTasks> commands;
  // Where dispatcher tasks run: the frame loop's own thread, so that a command answered without a
  // module (and every answer) reaches the writer without waking another thread.
  boost::asio::any_io_executor executor;
  // Where a module's handler runs; none: beside its dispatcher.
  boost::asio::any_io_executor module_executor = {};
};

// Continue (nullopt) or end the session. Waits only for short mutex sections; the commands run as
// tasks in `commands`, the credential writes of an acknowledgement as blocking-pool jobs.
std::optional<SessionEnd> route_controller_message(std::string_view text,
                                                   const RouterInputs& inputs);
// The same for a message parsed already (none: it did not parse).
std::optional<SessionEnd> route_parsed_message(std::optional<WsMessage> message,
                                               const RouterInputs& inputs);

}  // namespace zorv
