/*
 * Keeps the worker linked to a controller: it reads the identity, picks an address, runs one
 * session, then recovers, waits or stops depending on how that ended. Steps that reach outside go
 * through SupervisorHooks, whose empty entries are filled in first. Companion tasks start before
 * the first session, and a hand-over replacement must bind its data gateway and be marked ready
 * before it connects. Hand-over state is checked ahead of the session's result and overrides it.
 * Between attempts the loop keeps only the backoff, the address index and a pending redirect.
 */
#include "link/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/log/log.h"
#include "gateway/data_gateway.h"
#include "gateway/model_transfer.h"
#include "gateway/ports.h"
#include "gateway/relay_gate.h"
#include "handover/environment.h"
#include "handover/store.h"
#include "handover/systemd.h"
#include "gpu/backend.h"
#include "link/discovery.h"
#include "link/connection.h"
#include "link/health.h"
#include "link/log_target.h"
#include "link/renewal.h"
#include "link/router.h"
#include "trust/identity.h"
#include "trust/tls.h"
#include "core/ws_message.h"

namespace zorv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The 30 s in this text is the wait the main loop sets for kNotReady; change the two together.
constexpr std::string_view kRevokedHint =
    "this node was removed or its certificate revoked — re-enroll with a fresh token: create "
    "one on the controller; on this host stop the worker, move the identity folder aside, run the "
    "enroll command and start the worker again. Backing off 30s.";
constexpr std::string_view kCaReplacedHint =
    "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — "
    "create a fresh token on the controller, move the identity folder aside and run the enroll "
    "command";

// The operator's way back: where the identity is and the enroll command for this controller
// (its address without the session path, as enroll takes it).
void log_reenroll_steps(std::string_view hint, std::string_view url) {
  std::string_view authority = url;
  // An address that does not end with the session path is printed unchanged.
  if (authority.ends_with(ws::kWorkerPath)) authority.remove_suffix(ws::kWorkerPath.size());
  log::error(kConnectionTarget, hint,
             {{"identity_dir", identity_dir().string()},
              {"command", fmt::format("echo \"$TOKEN\" | gpu-zorvane-worker enroll --controller "
                                      "{} --token-stdin",
                                      authority)}});
}

// Limits the default `discover` hook only; the directed search after a dead pin uses
// kDiscoveryWindow.
constexpr std::chrono::seconds kSupervisorDiscoveryWindow{10};

// The replacement's gateway is bound: the controller may now authorise the drain.
std::expected<void, StartupError> mark_replacement_ready() {
  auto marked = handover::load_replacement_handover(handover::HandoverState::kReplacementReady);
  if (marked) return {};
  // The old generation went away before readiness and this process has completed the hand-over
  // meanwhile: there is nothing left to be ready for.
  if (handover::handover_completed()) return {};
  // Any other failure becomes a Config error, which ends the supervisor before its first connect.
  return std::unexpected(StartupError::Config{marked.error().to_string()});
}

// Fills only the hooks left empty, so a caller's own functions stay in place. `run_session` gets
// no default here although the main loop calls it unconditionally, so it must be set already;
// `exit` may stay empty, because finish_handover_abort tests it.
void fill_defaults(SupervisorHooks& hooks) {
  if (!hooks.load_identity) hooks.load_identity = [] { return identity_store(identity_dir()); };
  if (!hooks.replacement_pending) {
    hooks.replacement_pending = [] {
      return handover::read_handover_environment().has_value() && !handover::handover_completed();
    };
  }
  if (!hooks.start_companions) hooks.start_companions = start_supervisor_companions;
  if (!hooks.discover) {
    hooks.discover = [](const WorkerConfig& config) -> boost::asio::awaitable<std::optional<std::string>> {
      auto searching = broadcast_first_announce(config.cluster, config.discovery_port,
                                                kSupervisorDiscoveryWindow);
      auto found = co_await std::move(searching);
      if (!found) co_return std::nullopt;
      // The session uses the announced mTLS port: host "ctl" with port 8443 is passed on as
      // "ctl:8443".
      co_return ws_url_for_address(found->host + ":" + std::to_string(found->mtls_port));
    };
  }
  if (!hooks.local_reenroll) {
    hooks.local_reenroll = [](WorkerConfig config, std::string url,
                              std::optional<std::string> dead_pin) {
      return local_reenroll_step(std::move(config), std::move(url), std::move(dead_pin));
    };
  }
  if (!hooks.directed_discovery) {
    hooks.directed_discovery = [](std::vector<std::string> urls, std::string cluster,
                                  std::uint16_t port) {
      return discover_controllers(std::move(urls), std::move(cluster), port, kDiscoveryWindow);
    };
  }
  if (!hooks.lan_enroll) {
    hooks.lan_enroll = [](DiscoveredController controller, std::string cluster,
                          EnrollMetadata metadata) {
      return lan_discovery_enroll(std::move(controller), std::move(cluster), std::move(metadata));
    };
  }
  if (!hooks.mark_replacement_ready) hooks.mark_replacement_ready = mark_replacement_ready;
}

// Only a missing pin counts as a dead trust anchor. Other TLS failures are treated as ordinary
// connection errors, so they never start a re-enrollment.
bool is_pin_mismatch(const StartupError& error) {
  const auto* tls_error = std::get_if<StartupError::Tls>(&error.v);
  return tls_error != nullptr && tls_error->cause == StartupError::Tls::Cause::kPinNotFound;
}

// The identity store is files (which a retry loop or a FIFO can hold up): read on the blocking
// pool, so the runtime and the stop signal stay live.
boost::asio::awaitable<std::expected<WorkerIdentity, StartupError>> load_identity_off_runtime(
    const SupervisorHooks& hooks) {
  auto load = async::blocking(hooks.load_identity);
  co_return co_await std::move(load);
}

// Logs how a session ended (one that was not a leader redirect, a refused certificate or a dead
// pin) and sets the wait before the next attempt.
void report_outcome(const SessionResult& result, const std::string& url, Backoff& backoff) {
  // The backoff is left untouched here, so repeated connection failures keep the growing wait that
  // Backoff::take builds up. A session that did run sets a fixed wait at the end of this function
  // instead.
  if (!result) {
    log::warn(kConnectionTarget, "connection error", {{"error", result.error().to_string()}});
    return;
  }
  const SessionEnd& end = *result;
  if (end.is<SessionEnd::RegistrationRejected>()) {
    log::warn(kConnectionTarget, "registration rejected — backing off 30s");
  } else if (end.is<SessionEnd::ProtocolMismatch>()) {
    const auto& mismatch = end.as<SessionEnd::ProtocolMismatch>();
    health_set_protocol_mismatch(mismatch.expected, mismatch.received);
    (void)handover::notify_systemd_status("Protocol mismatch: controller " + mismatch.expected +
                                ", worker " + mismatch.received + "; rebuild worker");
    log::warn(kConnectionTarget,
              "worker protocol mismatch — rebuild or update this worker before retrying; "
              "backing off 15 minutes",
              {{"controller", url},
               {"expected_revision", mismatch.expected},
               {"received_revision", mismatch.received}});
  }
  // A plain disconnect is not logged here, but it does bring the wait back to 1 s, however long
  // earlier failures had made it.
  backoff.set(backoff_for_outcome(end));
}

// Tells the main loop what to do next: kReenrolled connects again at once, kNotReady waits 30 s
// and retries, and kParked makes no further attempt.
enum class Recovery { kReenrolled, kNotReady, kParked };

// After a refused client certificate: the local enrollment token, if the controller published one.
boost::asio::awaitable<Recovery> recover_refused_certificate(const SupervisorHooks& hooks,
                                                            const WorkerConfig& config,
                                                            const std::string& url) {
  // No dead pin is passed, because here the controller refused the worker's certificate and the
  // pinned CA itself is not in question.
  auto stepping = hooks.local_reenroll(config, url, std::nullopt);
  if (co_await std::move(stepping)) co_return Recovery::kReenrolled;
  // The manual steps are logged only when no self-enroll file is configured. With one, the next
  // refused attempt tries the local token again.
  if (!config.self_enroll_file) {
    log_reenroll_steps(kRevokedHint, url);
  } else {
    log::warn(kConnectionTarget,
              "waiting for the controller-managed local enrollment token; backing off 30s");
  }
  co_return Recovery::kNotReady;
}

// A missing backend and a failed device query both count as 0 GPUs, so neither stops the
// enrollment that needs the number. The query runs on the blocking pool, and its lambda holds its
// own reference to the backend.
boost::asio::awaitable<std::uint32_t> gpu_count_of(std::shared_ptr<gpu::GpuBackend> gpu) {
  if (!gpu) co_return 0;
  auto counting = async::blocking([gpu] { return gpu->device_count(); });
  auto count = co_await std::move(counting);
  co_return count ? static_cast<std::uint32_t>(*count) : 0u;
}

// The controller no longer presents the pinned CA: a republished local token, else a LAN
// re-enrollment with the controller found by a directed search.
boost::asio::awaitable<Recovery> recover_dead_pin(const SupervisorHooks& hooks,
                                                 const WorkerConfig& config,
                                                 const std::string& url,
                                                 const std::string& dead_pin,
                                                 std::shared_ptr<gpu::GpuBackend> gpu) {
  // The local token comes first because it needs no network search; success here skips discovery
  // entirely.
  auto stepping = hooks.local_reenroll(config, url, dead_pin);
  if (co_await std::move(stepping)) co_return Recovery::kReenrolled;

  health_set_awaiting_enrollment(true);
  auto searching = hooks.directed_discovery({url}, config.cluster, config.discovery_port);
  std::optional<DiscoveredController> found = co_await std::move(searching);
  // The answers are sorted out in order: none at all, one that still names the dead pin and so
  // offers no replacement CA, one with enrollment disabled, and only then one worth enrolling
  // with. The first three keep the stored identity and fall through to kNotReady.
  if (!found) {
    log::info(kConnectionTarget,
              "no directed LAN discovery response from the controller; keeping the existing "
              "identity");
  } else if (found->spki_pin == dead_pin) {
    log::info(kConnectionTarget,
              "the discovery response still names the dead CA pin; keeping the existing identity",
              {{"host", found->host}});
  } else if (found->enrollment_mode == EnrollmentMode::kDisabled) {
    log::info(kConnectionTarget, "controller found, but LAN re-enrollment is disabled",
              {{"host", found->host}});
  } else {
    auto counting = gpu_count_of(gpu);
    const std::uint32_t gpus = co_await std::move(counting);
    // The metadata is gathered on the blocking pool. The lambda captures `config` and `gpus` by
    // value, so the job does not depend on this coroutine's frame.
    auto describing = async::blocking([config, gpus] { return enroll_metadata(config, gpus); });
    EnrollMetadata metadata = co_await std::move(describing);
    log::info(kConnectionTarget, "trying LAN re-enrollment after controller CA replacement",
              {{"host", found->host},
               {"mode", std::string(enrollment_mode_name(found->enrollment_mode))}});
    auto enrolling = hooks.lan_enroll(*found, config.cluster, std::move(metadata));
    auto enrolled = co_await std::move(enrolling);
    if (enrolled) {
      health_set_awaiting_enrollment(false);
      log::info(kConnectionTarget, "LAN re-enrollment persisted; reconnecting with the replacement CA");
      co_return Recovery::kReenrolled;
    }
    // A refusal that demands a token cannot be cured by retrying, so it parks the supervisor. Any
    // other enrollment error is logged below and leads to another attempt.
    if (const auto* refusal = std::get_if<StartupError::TokenlessRefused>(&enrolled.error().v)) {
      log::warn(kConnectionTarget, "LAN re-enrollment requires an explicit token",
                {{"reason", refusal->text}});
      health_set_explicit_token_required();
      log::error(kConnectionTarget,
                 "LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
      co_return Recovery::kParked;
    }
    log::warn(kConnectionTarget, "LAN re-enrollment is not ready; keeping the existing identity",
              {{"error", enrolled.error().to_string()}});
  }
  // Reached with no answer, a dead pin in the answer, disabled enrollment or a failed enrollment.
  // The operator's steps are logged on each such pass unless a self-enroll file is configured.
  if (!config.self_enroll_file) log_reenroll_steps(kCaReplacedHint, url);
  co_return Recovery::kNotReady;
}

// The replacement's data gateway binds its port; wait on the port's own notification (which keeps
// a permit for a bind that lands between the check and the wait), not on the hand-over's.
boost::asio::awaitable<void> gateway_bound() {
  while (gateway::bound_data_port() == 0) co_await gateway::bound_data_port_notify().notified();
}

enum class AbortWait { kFinalized, kPending };

// One pass of the replacement's wait for the old generation to finalise the abort.
boost::asio::awaitable<handover::HandoverResult<AbortWait>> wait_for_abort_finalization(
    const SupervisorHooks& hooks, const std::string& generation) {
  using handover::HandoverState;
  const auto path = handover::handover_record_path(handover::worker_runtime_dir());
  // Fixed once per call, so polling does not extend it. When finish_handover_abort calls again
  // after a timeout, the new pass gets a full deadline of its own.
  const auto deadline = time::Clock::now() + hooks.abort_finalization_deadline;
  for (;;) {
    auto reading = handover::read_handover_record(path);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Tested before the deadline, so a finalization seen by the last read still counts even if the
    // time has run out by then.
    if (record->state == HandoverState::kAbortFinalized) co_return AbortWait::kFinalized;
    // Only a requested abort and a resumed old generation can still lead to finalization. Any
    // other state is an error at once, instead of a wait that runs to the deadline.
    if (record->state != HandoverState::kAbortRequested &&
        record->state != HandoverState::kOldResumed) {
      co_return std::unexpected(handover::HandoverError::State{
          "handover state " + std::string(handover::handover_state_name(record->state)) +
          " cannot wait for abort finalization"});
    }
    const auto now = time::Clock::now();
    if (now >= deadline) {
      co_return std::unexpected(handover::HandoverError::Timeout{
          .operation = "the old generation to finalize the handover abort",
          .generation = generation,
          .timeout = hooks.abort_finalization_deadline,
          .last_state = record->state,
          .remediation = "send cmd:handover_abort_finalize to the old generation"});
    }
    // At least 1 ms, so a poll step configured as zero cannot turn this into a busy loop.
    const auto step =
        std::max<time::Clock::duration>(hooks.abort_finalization_poll_step, milliseconds(1));
    // Never sleeps past the deadline: with a 500 ms step and 200 ms left it sleeps 200 ms, and the
    // record is read once more before the timeout is reported.
    co_await time::sleep_for(std::min<time::Clock::duration>(step, deadline - now));
  }
}

// A replacement whose hand-over was aborted: once the old generation has finalised the abort,
// close the relay gate and leave when the last relayed stream has ended. Returns only with the
// error that ends the supervisor.
boost::asio::awaitable<StartupError> finish_handover_abort(const SupervisorHooks& hooks) {
  // Gives each failure below the same prefix and turns it into the Config error that the
  // supervisor returns.
  auto fail = [](const handover::HandoverError& error) -> StartupError {
    return StartupError::Config{"replacement cannot finish the handover abort: " +
                                error.to_string()};
  };
  auto environment = handover::read_handover_environment();
  if (!environment) {
    co_return fail(handover::HandoverError::State{"this worker is not a handover replacement"});
  }
  // A timeout is not fatal. It is logged and reported to systemd, and another pass begins with the
  // gateway still serving; other errors, such as an unreadable record or an unexpected state, end
  // the supervisor.
  for (;;) {
    auto waiting = wait_for_abort_finalization(hooks, environment->generation);
    auto waited = co_await std::move(waiting);
    if (waited) break;
    if (!waited.error().is<handover::HandoverError::Timeout>()) co_return fail(waited.error());
    const std::string text = waited.error().to_string();
    log::error(kConnectionTarget, "replacement abort is not finalized; keeping its gateway active",
               {{"error", text}});
    // The status call goes to the blocking pool with its own copy of the text, which keeps the
    // runtime free while it runs.
    auto telling = async::blocking([text] {
      (void)handover::notify_systemd_status(
          "Worker handover abort still awaits controller finalization: " + text);
    });
    co_await std::move(telling);
  }
  log::info(kConnectionTarget, "handover abort finalized; replacement drains its relay and exits");
  // New streams must be stopped before the count is watched; otherwise fresh ones could keep it
  // from ever reaching zero.
  gateway::relay_stop_accepting_streams();
  // The count decides, not the notification: each wake-up checks it again, and with no active
  // streams the wait is skipped.
  while (gateway::relay_active_stream_count() != 0) {
    co_await gateway::relay_drain_notify().notified();
  }
  if (hooks.exit) {
    hooks.exit(0);
    // A test's exit returns: park like an ended process would.
    async::Notify never;
    for (;;) co_await never.notified();
  }
  async::exit_process(0);
}

}  // namespace

// These tasks belong to the supervisor's scope, not to a session, so they run on across
// reconnects. The data gateway has to be among them, because a replacement waits for its port
// before the first session.
void start_supervisor_companions(async::TaskScope& scope) {
  scope.spawn(cert_renewal_watchdog(identity_dir()), "cert-renewal");
  scope.spawn(retry_unstored_credentials(identity_dir()), "credential-store-retry");
  scope.spawn(gateway::run_data_gateway(), "data-gateway");
  scope.spawn(gateway::run_model_transfer_listener(), "model-transfer");
}

// Maps each way a session can end to the wait before the next attempt, from 1 s after a disconnect
// to 900 s (15 minutes) after a protocol mismatch, where a quick retry would meet the same
// mismatch. A new alternative needs its own branch, or the lambda would end without a value. The
// log texts in report_outcome name the same waits.
time::Clock::duration backoff_for_outcome(const SessionEnd& end) {
  return std::visit(
      [](const auto& v) -> time::Clock::duration {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SessionEnd::Disconnected>) return seconds(1);
        if constexpr (std::is_same_v<T, SessionEnd::RegistrationRejected>) return seconds(30);
        if constexpr (std::is_same_v<T, SessionEnd::CertificateRefused>) return seconds(30);
        if constexpr (std::is_same_v<T, SessionEnd::LeaderRedirect>) return kLeaderRedirectDelay;
        if constexpr (std::is_same_v<T, SessionEnd::ProtocolMismatch>) return seconds(900);
      },
      end.v);
}

// Returns the current wait and stores the next one: double, plus 0 to 999 ms taken from the
// clock's millisecond part, limited by the cap. From 1 s with `unix_ms` ending in 250 it returns 1
// s and stores 2.25 s; a call ending in 500 then returns 2.25 s and stores 5 s, if the cap allows.
// The cap applies only to the stored value, so a wait put in by `set` is returned in full the
// first time.
time::Clock::duration Backoff::take(std::uint64_t unix_ms) {
  const auto wait = current_;
  const auto jitter = milliseconds(unix_ms % 1000);
  current_ = std::min<time::Clock::duration>(2 * wait + jitter, kBackoffCap);
  return wait;
}

// Picks the address by priority: a pending redirect, the configured list, then the address stored
// with the identity. An empty result leaves the caller to try discovery.
std::optional<std::string> choose_controller_url(std::optional<std::string>& pending_redirect,
                                                 const WorkerConfig& config,
                                                 const IdentityMeta& identity,
                                                 std::size_t attempt_index) {
  // The redirect is used as it stands and cleared in the same step, so it serves one attempt; if
  // that fails, the next goes back to the usual choice.
  if (pending_redirect) return std::exchange(pending_redirect, std::nullopt);
  if (!config.controller_urls.empty()) {
    // The index only grows and the remainder wraps it: with three addresses, attempt 4 takes index
    // 1. The check for an empty list also guards this division.
    return ws_url_for_address(
        config.controller_urls[attempt_index % config.controller_urls.size()]);
  }
  if (!identity.controller_url.empty()) return ws_url_for_address(identity.controller_url);
  return std::nullopt;
}

// Returns only with an error that ends the supervisor: an identity that cannot be loaded, a
// replacement that does not become ready, or a hand-over abort that cannot be finished. Session
// endings and connection errors are handled inside the loop.
boost::asio::awaitable<StartupError> controller_connection_supervisor(
    WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu, SupervisorHooks hooks) {
  fill_defaults(hooks);
  // Checks that an identity can be loaded before any companion starts. The value itself is not
  // used later, since each attempt loads its own.
  auto first = co_await load_identity_off_runtime(hooks);
  if (!first) co_return std::move(first.error());

  const auto ex = co_await boost::asio::this_coro::executor;
  async::TaskScope companions(ex);
  hooks.start_companions(companions);

  // Must follow the start of the companions, because it waits for the port that the data gateway
  // task binds. Readiness is marked only after the bind, so the controller cannot authorise the
  // drain while nothing is listening.
  if (hooks.replacement_pending()) {
    auto bound = async::with_timeout(gateway_bound(), kReplacementReadyDeadline);
    if (!co_await std::move(bound)) {
      co_return StartupError::Config{
          "replacement data gateway did not bind before the readiness deadline"};
    }
    // A durable write of the hand-over record: off the runtime as well.
    auto marking = async::blocking(hooks.mark_replacement_ready);
    if (auto ready = co_await std::move(marking); !ready) co_return std::move(ready.error());
  }

  Backoff backoff;
  std::size_t attempt_index = 0;
  std::optional<std::string> pending_redirect;

  for (;;) {
    // Read again for every attempt, so that an identity replaced by a re-enrollment is used by the
    // next session. A failure here ends the supervisor even after earlier sessions ran.
    auto identity = co_await load_identity_off_runtime(hooks);
    if (!identity) co_return std::move(identity.error());

    std::optional<std::string> chosen =
        choose_controller_url(pending_redirect, config, identity->meta, attempt_index);
    // Discovery is the last resort, tried only when redirect, configuration and identity all gave
    // no address.
    if (!chosen && config.discovery_enabled && hooks.discover) {
      chosen = co_await hooks.discover(config);
    }
    // With no address at all the attempt still runs, using this constant, so its failure takes the
    // same path through logging and backoff as any other.
    const std::string url = chosen.value_or(std::string(kUnreachableControllerUrl));
    log::info(kConnectionTarget, "connecting", {{"url", url}});

    // What a dead pin is judged by, kept before the identity moves into the session.
    std::string dead_pin = tls::spki_pin_of_pem(identity->ca_pem).value_or(identity->meta.spki_pin);
    SessionParams params{.connect_timeout = hooks.connect_timeout,
                         .keepalive = hooks.keepalive,
                         .url = url,
                         .identity = std::move(*identity),
                         .config = config,
                         .gpu = gpu};
    const SessionResult result = co_await hooks.run_session(std::move(params));

    // Tested before the session's result and before the hand-over flag, so an aborted replacement
    // leaves the loop for good, whatever the session returned.
    if (handover::replacement_abort_requested()) {
      auto finishing = finish_handover_abort(hooks);
      co_return co_await std::move(finishing);
    }
    if (handover::handover_in_progress()) {
      // The old generation gives its controller link to the replacement and waits until the
      // hand-over is over (aborted or abandoned: the flag clears). Releasing the link is itself a
      // notification, and a notification alone is no end: the flag decides.
      handover::set_handover_link_released(true);
      for (;;) {
        // The count is taken before the flag is checked. A notification that arrives between the
        // check and the wait then makes the count differ from `seen`, so the wait need not miss
        // it.
        const auto seen = handover::handover_notification_count();
        if (!handover::handover_in_progress()) break;
        co_await handover::await_handover_notification(seen);
      }
      // `continue` skips the sleep at the end of the loop, so the next connect follows at once;
      // the 1 s applies to the first failure after it.
      backoff.set(seconds(1));
      continue;
    }

    if (result && result->is<SessionEnd::LeaderRedirect>()) {
      const std::string& target = result->as<SessionEnd::LeaderRedirect>().url;
      log::info(kConnectionTarget, "following leader redirect", {{"url", target}});
      // Neither the backoff nor the address index changes on a redirect; the only wait is the
      // fixed delay below.
      pending_redirect = target;
      co_await time::sleep_for(kLeaderRedirectDelay);
      continue;
    }
    // Stays empty for ordinary endings. An empty optional compares unequal to every Recovery
    // value, so the checks below are skipped and the wait from report_outcome stands.
    std::optional<Recovery> recovery;
    if (result && result->is<SessionEnd::CertificateRefused>()) {
      log::warn(kConnectionTarget, "controller refused the connection",
                {{"reason", result->as<SessionEnd::CertificateRefused>().reason}});
      auto recovering = recover_refused_certificate(hooks, config, url);
      recovery = co_await std::move(recovering);
    } else if (!result && is_pin_mismatch(result.error())) {
      log::warn(kConnectionTarget,
                "the controller does not present the pinned CA — this identity's trust anchor is "
                "dead",
                {{"error", result.error().to_string()}});
      auto recovering = recover_dead_pin(hooks, config, url, dead_pin, gpu);
      recovery = co_await std::move(recovering);
    } else {
      report_outcome(result, url, backoff);
    }
    // Goes straight back to load the new identity, without sleeping or moving to another address.
    if (recovery == Recovery::kReenrolled) {
      backoff.set(seconds(1));
      continue;
    }
    if (recovery == Recovery::kParked) {
      // No further attempt: the process runs on (health endpoint, signals) until it is stopped.
      async::Notify never;
      for (;;) co_await never.notified();
    }
    if (recovery == Recovery::kNotReady) backoff.set(seconds(30));

    // Moves to the next configured address only after an attempt that ends in a wait. With two
    // addresses, failures alternate between index 0 and 1, while redirects, hand-overs and
    // re-enrollments keep the current index.
    if (!pending_redirect && config.controller_urls.size() >= 2) ++attempt_index;
    // A wait set above is slept in full, and the doubled one is stored for later: after a rejected
    // registration this sleeps 30 s, and a connection error next time would wait 60 s plus jitter,
    // or the cap if that is lower.
    const auto wait = backoff.take(now_unix_ms());
    co_await time::sleep_for(wait);
  }
}

}  // namespace zorv
