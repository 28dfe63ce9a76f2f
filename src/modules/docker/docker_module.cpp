#include "modules/docker/docker_module.h"

#include <cstdint>
#include <limits>

#include "common/async/task.h"
#include "core/config.h"
#include "modules/docker/events_watcher.h"
#include "modules/docker/recovery_watcher.h"

namespace zorv::docker_module {

ModuleStatus DockerModule::status(const ModuleContext&) {
  return ModuleStatus{std::string(kName), client_.has_value() || process_runtime_, detail_};
}

std::vector<async::TaskHandle> DockerModule::background_tasks(ContextPtr ctx,
                                                              boost::asio::any_io_executor ex) {
  std::vector<async::TaskHandle> tasks;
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
