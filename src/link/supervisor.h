// The connection supervisor: keeps an enrolled worker connected for the life of the process,
// one session at a time, choosing the controller address and waiting between attempts according
// to how the last one ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.h"
#include "common/time/time.h"
#include "core/config.h"
#include "trust/identity.h"
#include "link/enroll.h"
#include "link/session.h"
#include "link/session_end.h"
#include "core/startup_error.h"

namespace zorv {

namespace gpu {
class GpuBackend;
}

inline constexpr std::chrono::seconds kBackoffCap{30};
inline constexpr std::chrono::milliseconds kLeaderRedirectDelay{250};
inline constexpr std::chrono::seconds kReplacementReadyDeadline{30};
inline constexpr std::chrono::seconds kAbortFinalizationDeadline{120};
inline constexpr std::chrono::milliseconds kAbortFinalizationPollStep{250};

// The first wait after a session that ended this way (a leader redirect waits 250 ms instead).
time::Clock::duration backoff_for_outcome(const SessionEnd& end);

// The wait between attempts: the current value is slept, then doubled plus the jitter (the Unix
// milliseconds modulo 1000 taken just before the sleep), capped at 30 s.
class Backoff {
 public:
  time::Clock::duration current() const { return current_; }
  void set(time::Clock::duration d) { current_ = d; }
  // The wait to sleep now; the back-off becomes the next one.
  time::Clock::duration take(std::uint64_t unix_ms);

 private:
  time::Clock::duration current_ = std::chrono::seconds(1);
};

// The URL of the next attempt, first match wins: the pending redirect (cleared by the use), the
// configured address at attempt_index modulo their number, the identity's controller address.
// Nothing when none applies (the caller then searches the LAN or uses the placeholder).
std::optional<std::string> choose_controller_url(std::optional<std::string>& pending_redirect,
                                                 const WorkerConfig& config,
                                                 const IdentityMeta& identity,
                                                 std::size_t attempt_index);

struct SupervisorHooks {
  // Runs one session (controller_session); required.
  std::function<boost::asio::awaitable<SessionResult>(SessionParams)> run_session;
  // Loads the identity for the start and for every attempt, on the blocking pool;
  // identity_store(identity_dir()) by default.
  std::function<std::expected<WorkerIdentity, StartupError>()> load_identity;
  // The LAN broadcast search for a controller when discovery is enabled and no address is known:
  // the URL of the first announce heard within 10 s by default.
  std::function<boost::asio::awaitable<std::optional<std::string>>(const WorkerConfig&)> discover;
  // Recovery after a refused certificate or a dead CA pin: the local re-enrollment step
  // (local_reenroll_step), the directed LAN search of the current controller
  // (discover_controllers, 5 s) and LAN re-enrollment (lan_discovery_enroll) by default.
  std::function<boost::asio::awaitable<bool>(WorkerConfig, std::string,
                                             std::optional<std::string>)>
      local_reenroll;
  std::function<boost::asio::awaitable<std::optional<DiscoveredController>>(
      std::vector<std::string>, std::string, std::uint16_t)>
      directed_discovery;
  std::function<boost::asio::awaitable<std::expected<void, StartupError>>(
      DiscoveredController, std::string, EnrollMetadata)>
      lan_enroll;
  // Whether this process is a hand-over replacement whose hand-over has not completed yet; by
  // default whether the hand-over environment is present and handover_completed() is not set.
  std::function<bool()> replacement_pending;
  // Moves the hand-over record to replacement_ready once the gateway is bound, on the blocking
  // pool; load_replacement_handover(replacement_ready) by default.
  std::function<std::expected<void, StartupError>()> mark_replacement_ready;
  // Starts the tasks that live beside the sessions for the life of the supervisor (the
  // certificate-renewal watchdog, the data gateway, the model-transfer listener); the scope aborts
  // them when the supervisor ends. start_supervisor_companions by default.
  std::function<void(async::TaskScope&)> start_companions;
  // Ends the process once an aborted hand-over's replacement has no stream left;
  // async::exit_process by default.
  std::function<void(int)> exit;
  // The replacement's wait for the old generation to finalise an abort: one pass's deadline and
  // its poll step.
  time::Clock::duration abort_finalization_deadline = kAbortFinalizationDeadline;
  time::Clock::duration abort_finalization_poll_step = kAbortFinalizationPollStep;
  time::Clock::duration keepalive = kKeepAlivePeriod;
  time::Clock::duration connect_timeout = kConnectTimeout;
};

// The renewal watchdog, the data gateway and the model-transfer listener, each spawned once.
void start_supervisor_companions(async::TaskScope& scope);

// Returns only with an error that must stop the worker; cancelled by being dropped (abort).
boost::asio::awaitable<StartupError> controller_connection_supervisor(
    WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu, SupervisorHooks hooks = {});

}  // namespace zorv
