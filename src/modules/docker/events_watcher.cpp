#include "modules/docker/events_watcher.h"

#include "common/log/log.h"
#include "engine/container_events.h"

namespace zorv::docker_module {

namespace {
constexpr std::string_view kEventsWatcherLog = "gpu_zorvane_worker::modules::docker";
}  // namespace

boost::asio::awaitable<void> container_events_watcher(docker::Client client, ContextPtr ctx,
                                                      time::Clock::duration resubscribe_delay) {
  for (;;) {
    docker::EventFilters containers{{"type", {"container"}}};
    auto subscribing = client.events(std::move(containers));
    auto stream = co_await std::move(subscribing);
    // A subscription the daemon refused is an error item followed by the end of the stream.
    while (stream) {
      auto reading = stream->next();
      auto item = co_await std::move(reading);
      if (!item) continue;  // an error item: dropped; a broken connection ends the stream next
      if (!*item) break;
      auto handling = handle_container_event(client, ctx->events, ctx->worker_id, **item);
      co_await std::move(handling);
    }
    log::warn(kEventsWatcherLog, "docker events stream ended — resubscribing in 5s");
    co_await time::sleep_for(resubscribe_delay);
  }
}

}  // namespace zorv::docker_module
