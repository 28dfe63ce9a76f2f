// The session's Docker recovery watcher, every minute and once at its start. With a Docker client
// it keeps the managed-container snapshot and the GPU claims in line with the containers that
// exist. Without one it waits for the daemon to answer, then makes the session reconnect, so that
// the next session registers Docker again, and ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/async/notify.h"
#include "common/time/time.h"
#include "docker/client.h"

namespace zorv::docker_module {

inline constexpr std::chrono::seconds kDockerRecoveryPeriod{60};
// The whole connect-and-ping of a daemon that may be back.
inline constexpr std::chrono::seconds kDockerRecoveryPingLimit{2};

// Runs until aborted, or, without a client, until the daemon answered.
boost::asio::awaitable<void> docker_recovery_watcher(
    std::optional<docker::Client> client, std::shared_ptr<async::Notify> reconnect,
    time::Clock::duration period = kDockerRecoveryPeriod);

// One round with a client: lists every container; publishes the managed ones as the snapshot
// unless `first` (the session has just published its own); then reconciles the GPU claims. A
// failed listing publishes an empty snapshot (not on the first round) and skips the claims.
boost::asio::awaitable<void> docker_recovery_round(const docker::Client& client, bool first);

}  // namespace zorv::docker_module
