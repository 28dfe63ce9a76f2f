/*
 * Runs rounds in a loop: with a client it lists the containers and passes the list to the snapshot
 * and then to the claim reconciliation; without one it probes the local daemon. The client is not
 * replaced within the loop, so a successful probe notifies `reconnect` and returns. Each step is
 * awaited before the next, so rounds do not overlap.
 */
#include "modules/docker/recovery_watcher.h"

#include "common/async/timeout.h"
#include "common/log/log.h"
#include "engine/claim_reconciliation.h"
#include "engine/engine_runtime.h"

namespace zorv::docker_module {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRecoveryLog = "gpu_zorvane_worker::modules::docker";

asio::awaitable<bool> daemon_answers() {
  auto client = docker::Client::connect_local();
  if (!client) co_return false;
  auto pinging = client->ping();
  auto pong = co_await std::move(pinging);
  co_return pong.has_value();
}

}  // namespace

asio::awaitable<void> docker_recovery_round(const docker::Client& client, bool first) {
  // Taken before the request, so that the time is not later than the state the listing shows.
  const auto listed_at = time::Clock::now();
  docker::ListContainersOptions all{.all = true};
  auto listing = client.list_containers(std::move(all));
  auto containers = co_await std::move(listing);
  if (!first) {
    publish_container_snapshot(containers ? managed_containers_of(*containers)
                                          : std::vector<ManagedContainer>{});
  }
  if (!containers) co_return;
  auto reconciling = reconcile_gpu_claims(client, *containers, listed_at);
  co_await std::move(reconciling);
}

asio::awaitable<void> docker_recovery_watcher(std::optional<docker::Client> client,
                                              std::shared_ptr<async::Notify> reconnect,
                                              time::Clock::duration period) {
  bool first = true;
  for (;;) {
    const auto tick = time::Clock::now();
    if (client) {
      auto round = docker_recovery_round(*client, first);
      co_await std::move(round);
    } else {
      auto probing = async::with_timeout(daemon_answers(), kDockerRecoveryPingLimit);
      auto answered = co_await std::move(probing);
      if (answered.value_or(false)) {
        log::info(kRecoveryLog, "docker recovered — reconnecting to refresh worker capabilities");
        reconnect->notify_one();
        co_return;
      }
    }
    first = false;
    // The next tick a period after this one began; a round that took longer is not caught up.
    const auto next = tick + period;
    const auto now = time::Clock::now();
    // With a period of 60 s, a round of 5 s is followed by a sleep of 55 s, while one of 70 s is
    // followed by a full 60 s.
    co_await time::sleep_for(next > now ? next - now : period);
  }
}

}  // namespace zorv::docker_module
