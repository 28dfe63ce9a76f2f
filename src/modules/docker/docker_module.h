// The docker command module: the containers of the node's Docker Engine under the controller's
// direct control, their live log streams, a local health probe and the HTTP forwarder, and the
// session's Docker watchers (events, recovery). The session probes the daemon and hands the module
// its client, when the daemon answered, and its status text. Under the process runtime the
// "cmd:docker_*" commands act on the host-process engines instead.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "core/module.h"
#include "docker/client.h"
#include "engine/forward_policy.h"
#include "modules/docker/log_streams.h"

namespace zorv::docker_module {

// How long each command may take before it is abandoned; none for a name not in the table.
std::optional<time::Clock::duration> docker_command_timeout(std::string_view command);

// Runs `op` under the command's time-out: past it the operation is dropped (its connections
// closed) and the answer is "<name without cmd:> exceeded worker timeout of <ms>ms".
boost::asio::awaitable<HandlerResult> with_command_timeout(
    std::string_view command, boost::asio::awaitable<HandlerResult> op);

// Bytes as a JSON string, read as lossy UTF-8. A large text (a log tail, a forwarded body of
// megabytes) is read and copied on the blocking pool: its fresh pages alone held a runtime thread.
boost::asio::awaitable<boost::json::value> text_value(std::string bytes);

class DockerModule final : public TableModule<DockerModule> {
  boost::asio::awaitable<HandlerResult> launch(Call call);
  boost::asio::awaitable<HandlerResult> start(Call call);
  boost::asio::awaitable<HandlerResult> restart(Call call);
  boost::asio::awaitable<HandlerResult> stop(Call call);
  boost::asio::awaitable<HandlerResult> remove(Call call);
  boost::asio::awaitable<HandlerResult> inspect(Call call);
  boost::asio::awaitable<HandlerResult> logs(Call call);
  boost::asio::awaitable<HandlerResult> wait_exit(Call call);
  boost::asio::awaitable<HandlerResult> log_stream_start(Call call);
  boost::asio::awaitable<HandlerResult> log_stream_stop(Call call);
  boost::asio::awaitable<HandlerResult> health_check(Call call);
  boost::asio::awaitable<HandlerResult> http_forward(Call call);

  // Every command goes through here: the process-runtime emulation of "cmd:docker_*" when engines
  // run as host processes, and the command's time-out around either.
  template <Handler Body>
  boost::asio::awaitable<HandlerResult> timed(Call call) {
    const std::string_view command = call.command;
    if (process_runtime_ && command.starts_with("cmd:docker_")) {
      return with_command_timeout(command, emulate_on_processes(std::move(call)));
    }
    return with_command_timeout(command, (this->*Body)(std::move(call)));
  }

 public:
  static constexpr std::string_view kName = "docker";
  static constexpr Command kCommands[] = {
      {"cmd:docker_launch", &DockerModule::timed<&DockerModule::launch>},
      {"cmd:docker_start", &DockerModule::timed<&DockerModule::start>},
      {"cmd:docker_restart", &DockerModule::timed<&DockerModule::restart>},
      {"cmd:docker_stop", &DockerModule::timed<&DockerModule::stop>},
      {"cmd:docker_remove", &DockerModule::timed<&DockerModule::remove>},
      {"cmd:docker_inspect", &DockerModule::timed<&DockerModule::inspect>},
      {"cmd:docker_logs", &DockerModule::timed<&DockerModule::logs>},
      {"cmd:docker_wait_exit", &DockerModule::timed<&DockerModule::wait_exit>},
      {"cmd:log_stream_start", &DockerModule::timed<&DockerModule::log_stream_start>},
      {"cmd:log_stream_stop", &DockerModule::timed<&DockerModule::log_stream_stop>},
      {"cmd:health_check", &DockerModule::timed<&DockerModule::health_check>},
      {"cmd:http_forward", &DockerModule::timed<&DockerModule::http_forward>},
  };

  // `detail`: "docker socket reachable", "docker socket unavailable: ...", "docker ping failed:
  // ..." or, under the process runtime, "process runtime compatibility commands available".
  DockerModule(std::string detail, std::optional<docker::Client> client, bool process_runtime,
               std::vector<ForwardAllowedHost> forward_allowed_hosts = {})
      : detail_(std::move(detail)),
        client_(std::move(client)),
        process_runtime_(process_runtime),
        forward_allowed_hosts_(std::move(forward_allowed_hosts)) {}

  // Available with a Docker client, or under the process runtime (which emulates the commands).
  ModuleStatus status(const ModuleContext& ctx) override;
  // The recovery watcher always; the events watcher when there is a client.
  std::vector<async::TaskHandle> background_tasks(ContextPtr ctx,
                                                  boost::asio::any_io_executor ex) override;
  // A payload that names a field twice is refused rather than read by its last value; the
  // process-runtime emulation reads single keys loosely.
  RepeatedKey repeated_payload_key(std::string_view) const override {
    return process_runtime_ ? RepeatedKey::kRead : RepeatedKey::kRefuse;
  }

 private:
  boost::asio::awaitable<HandlerResult> emulate_on_processes(Call call);
  // The client, or Unavailable "docker".
  std::expected<docker::Client, ModuleError> require_client() const;

  std::string detail_;
  std::optional<docker::Client> client_;
  bool process_runtime_;
  std::vector<ForwardAllowedHost> forward_allowed_hosts_;
  std::shared_ptr<LogStreamTable> log_streams_ = std::make_shared<LogStreamTable>();
};

// The recovery watcher's period: a minute, or ZORV_TEST_DOCKER_RECOVERY_MS in a test sandbox
// (ZORV_TEST_ROOT set).
time::Clock::duration docker_recovery_period();

}  // namespace zorv::docker_module
