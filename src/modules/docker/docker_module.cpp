#include "modules/docker/docker_module.h"

#include <charconv>

#include "common/async/task.h"
#include "common/env/env.h"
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
  if (env::nonempty("ZORV_TEST_ROOT")) {
    if (auto text = env::nonempty("ZORV_TEST_DOCKER_RECOVERY_MS")) {
      std::uint32_t ms = 0;
      auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
      if (ec == std::errc() && ptr == text->data() + text->size() && ms > 0) {
        return std::chrono::milliseconds(ms);
      }
    }
  }
  return kDockerRecoveryPeriod;
}

}  // namespace zorv::docker_module
