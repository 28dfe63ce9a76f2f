/*
 * Puts a time limit around each Docker module command and supplies the parts of the module that
 * depend on whether a Docker client exists. A command's coroutine arrives at with_command_timeout
 * from the class's timed wrapper; the limit is looked up by command name and the coroutine then
 * runs against it. The other methods work from the client given at construction, which decides the
 * reported status, what the handlers can use and which watchers start.
 */
#include "modules/docker/docker_module.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "common/async/task.h"
#include "common/async/timeout.h"
#include "core/config.h"
#include "modules/docker/events_watcher.h"
#include "modules/docker/recovery_watcher.h"

namespace zorv::docker_module {

namespace asio = boost::asio;

namespace {

struct DockerCommandTimeout {
  std::string_view command;
  std::chrono::seconds limit;
};

// Names match in full, prefix included. The 610 seconds for cmd:health_check also cap the
// payload's own timeout: a probe asked to go on for 900000 ms without a 2xx is cut off here after
// 610000 ms.
constexpr DockerCommandTimeout kDockerCommandTimeouts[] = {
    {"cmd:docker_launch", std::chrono::seconds(120)},
    {"cmd:docker_start", std::chrono::seconds(60)},
    {"cmd:docker_restart", std::chrono::seconds(60)},
    {"cmd:docker_stop", std::chrono::seconds(60)},
    {"cmd:docker_remove", std::chrono::seconds(30)},
    {"cmd:docker_inspect", std::chrono::seconds(15)},
    {"cmd:docker_logs", std::chrono::seconds(15)},
    {"cmd:docker_wait_exit", std::chrono::seconds(610)},
    {"cmd:log_stream_start", std::chrono::seconds(15)},
    {"cmd:log_stream_stop", std::chrono::seconds(15)},
    {"cmd:health_check", std::chrono::seconds(610)},
    {"cmd:http_forward", std::chrono::seconds(300)},
};

}  // namespace

std::optional<time::Clock::duration> docker_command_timeout(std::string_view command) {
  for (const auto& row : kDockerCommandTimeouts) {
    if (row.command == command) return row.limit;
  }
  return std::nullopt;
}

asio::awaitable<HandlerResult> with_command_timeout(std::string_view command,
                                                    asio::awaitable<HandlerResult> op) {
  const auto limit = docker_command_timeout(command);
  if (!limit) co_return co_await std::move(op);
  auto bounded = async::with_timeout(std::move(op), *limit);
  auto result = co_await std::move(bounded);
  // An empty result means the limit ran out; an error from the operation itself is still a result
  // and passes through unchanged.
  if (result) co_return std::move(*result);
  std::string_view name = command;
  // For cmd:docker_stop the text becomes "docker_stop exceeded worker timeout of 60000ms".
  if (name.starts_with("cmd:")) name.remove_prefix(4);
  co_return std::unexpected(ModuleError::failed(
      fmt::format("{} exceeded worker timeout of {}ms", name,
                  std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count())));
}

ModuleStatus DockerModule::status(const ModuleContext&) {
  return ModuleStatus{std::string(kName), client_.has_value() || process_runtime_, detail_};
}

std::expected<docker::Client, ModuleError> DockerModule::require_client() const {
  if (!client_) return std::unexpected(ModuleError::unavailable("docker"));
  return *client_;
}

std::vector<async::TaskHandle> DockerModule::background_tasks(ContextPtr ctx,
                                                              boost::asio::any_io_executor ex) {
  std::vector<async::TaskHandle> tasks;
  // The optional client goes in as it is, so this watcher is started even when there is no client.
  tasks.push_back(
      async::spawn(ex, docker_recovery_watcher(client_, ctx->reconnect, docker_recovery_period()),
                   "docker-recovery"));
  if (client_) {
    tasks.push_back(async::spawn(ex, container_events_watcher(*client_, ctx), "docker-events"));
  }
  return tasks;
}

time::Clock::duration docker_recovery_period() {
  if (!env_nonempty("ZORV_TEST_ROOT")) return kDockerRecoveryPeriod;
  auto ms = env_number("ZORV_TEST_DOCKER_RECOVERY_MS", 1, std::numeric_limits<std::uint32_t>::max(),
                       "the standard period");
  if (!ms) return kDockerRecoveryPeriod;
  return std::chrono::milliseconds(*ms);
}

}  // namespace zorv::docker_module
