// The docker command module: the containers of the node's Docker Engine under the controller's
// direct control, and the session's Docker watchers (events, recovery). The session probes the
// daemon and hands the module its client, when the daemon answered, and its status text.
#pragma once

#include <optional>
#include <string>

#include "common/time/time.h"
#include "core/module.h"
#include "docker/client.h"

namespace zorv::docker_module {

class DockerModule final : public TableModule<DockerModule> {
 public:
  static constexpr std::string_view kName = "docker";
  // The commands are built with the docker command family; until then they answer
  // "not implemented".
  static constexpr Command kCommands[] = {
      {"cmd:docker_launch", &DockerModule::not_implemented},
      {"cmd:docker_start", &DockerModule::not_implemented},
      {"cmd:docker_restart", &DockerModule::not_implemented},
      {"cmd:docker_stop", &DockerModule::not_implemented},
      {"cmd:docker_remove", &DockerModule::not_implemented},
      {"cmd:docker_inspect", &DockerModule::not_implemented},
      {"cmd:docker_logs", &DockerModule::not_implemented},
      {"cmd:docker_wait_exit", &DockerModule::not_implemented},
      {"cmd:log_stream_start", &DockerModule::not_implemented},
      {"cmd:log_stream_stop", &DockerModule::not_implemented},
      {"cmd:health_check", &DockerModule::not_implemented},
      {"cmd:http_forward", &DockerModule::not_implemented},
  };

  // `detail`: "docker socket reachable", "docker socket unavailable: ...", "docker ping failed:
  // ..." or, under the process runtime, "process runtime compatibility commands available".
  DockerModule(std::string detail, std::optional<docker::Client> client, bool process_runtime)
      : detail_(std::move(detail)), client_(std::move(client)), process_runtime_(process_runtime) {}

  // Available with a Docker client, or under the process runtime (which emulates the commands).
  ModuleStatus status(const ModuleContext& ctx) override;
  // The recovery watcher always; the events watcher when there is a client.
  std::vector<async::TaskHandle> background_tasks(ContextPtr ctx,
                                                  boost::asio::any_io_executor ex) override;

 private:
  std::string detail_;
  std::optional<docker::Client> client_;
  bool process_runtime_;
};

// The recovery watcher's period: a minute, or ZORV_TEST_DOCKER_RECOVERY_MS in a test sandbox
// (ZORV_TEST_ROOT set).
time::Clock::duration docker_recovery_period();

}  // namespace zorv::docker_module
