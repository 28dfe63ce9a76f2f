// The session's container events watcher: follows the Docker event stream for containers and hands
// each event of the worker's own containers on (container_events.h). A stream that ends is
// subscribed again after a pause; events of the pause are not replayed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "common/time/time.h"
#include "core/module.h"
#include "docker/client.h"

namespace zorv::docker_module {

inline constexpr std::chrono::seconds kEventsResubscribeDelay{5};

// Runs until aborted.
boost::asio::awaitable<void> container_events_watcher(
    docker::Client client, ContextPtr ctx,
    time::Clock::duration resubscribe_delay = kEventsResubscribeDelay);

}  // namespace zorv::docker_module
