#include "startup/agent.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <utility>

#include "cache/hub_layout.h"
#include "common/async/child.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/log/log.h"
#include "common/memory/resident.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/build_info.h"
#include "core/cache_roots.h"
#include "core/config.h"
#include "core/file_limit.h"
#include "core/logging.h"
#include "core/manifest.h"
#include "core/node_paths.h"
#include "core/process_digest.h"
#include "core/worker_state.h"
#include "gpu/backend.h"
#include "gpu/xid_journal.h"
#include "handover/environment.h"
#include "import/import_staging.h"
#include "link/enroll.h"
#include "link/health.h"
#include "link/session.h"
#include "link/supervisor.h"
#include "modules/hwctl/hwctl.h"
#include "rgb/led/durable_replay.h"
#include "rgb/led/lighting_state.h"
#include "startup/artifact_record.h"
#include "trust/identity.h"
#include "trust/tls.h"

namespace zorv {
namespace {

constexpr std::string_view kAgentTarget = "gpu_zorvane_worker";

constexpr std::string_view kNotRootWarning =
    "not running as root (euid != 0) — GPU clock/power control (NVML writes) and native LED "
    "locate are DISABLED. Run the worker as root to pin NVIDIA clock frequency; monitoring and "
    "model serving still work.";

constexpr std::string_view kAuthorityOnly =
    "expected authority only (scheme://host:port; the worker adds /ws/worker itself)";

// Start-up (and the first session's) code runs once; by this long after, what the worker keeps
// running is its periodic work.
constexpr auto kStartupPagesDelay = std::chrono::seconds(60);

boost::asio::awaitable<void> release_startup_pages() {
  co_await time::sleep_for(kStartupPagesDelay);
  auto job = async::blocking([] { return memory::release_idle_pages(); });
  const memory::Released released = co_await std::move(job);
  log::debug(kAgentTarget, "start-up pages released",
             {{"bytes", released.bytes}, {"ranges", released.ranges}});
}

// The supervisor's error in a form the completion machinery can default-construct.
boost::asio::awaitable<std::optional<StartupError>> supervise(WorkerConfig config,
                                                              std::shared_ptr<gpu::GpuBackend> gpu,
                                                              SupervisorHooks hooks) {
  co_return co_await controller_connection_supervisor(std::move(config), std::move(gpu),
                                                      std::move(hooks));
}

using IdentityRead = std::expected<WorkerIdentity, StartupError>;

boost::asio::awaitable<std::optional<IdentityRead>> read_identity_off_runtime() {
  auto reading = async::blocking([] { return identity_store(identity_dir()); });
  co_return co_await std::move(reading);
}

// The identity store is files that can hold a reader for ever (a FIFO, a stuck mount): it is read
// on the blocking pool, against the stop signal. Nothing when the signal came first.
boost::asio::awaitable<std::optional<IdentityRead>> read_identity_unless_stopped(
    ShutdownSignal& shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto group = boost::asio::experimental::make_parallel_group(
      async::co_spawn_child(ex, shutdown.wait()),
      async::co_spawn_child(ex, read_identity_off_runtime()));
  auto race =
      group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto [order, signal_error, read_error, identity] = co_await std::move(race);
  if (order[0] == 0) co_return std::nullopt;
  if (read_error) std::rethrow_exception(read_error);
  co_return std::move(identity);
}

struct EnrollOutcome {
  std::optional<StartupError> error;
  bool stopped = false;  // the stop signal came during enrollment
  bool refused = false;  // parked after a tokenless refusal, then stopped
};

// Waits until the task is aborted; the enrollment stage parks here after a tokenless refusal.
boost::asio::awaitable<void> park_forever() {
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<std::optional<StartupError>> enrollment_stage_result(
    EnrollmentStageParams params) {
  auto running = run_enrollment_stage(std::move(params));
  auto result = co_await std::move(running);
  if (!result) co_return std::move(result.error());
  co_return std::nullopt;
}

// The enrollment stage against the stop signal.
boost::asio::awaitable<EnrollOutcome> enroll_unless_stopped(ShutdownSignal& shutdown,
                                                            const WorkerConfig& config,
                                                            std::uint32_t gpu_count) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto parked = std::make_shared<std::atomic<bool>>(false);
  EnrollmentStageParams params;
  params.config = config;
  auto describing =
      async::blocking([config, gpu_count] { return enroll_metadata(config, gpu_count); });
  params.metadata = co_await std::move(describing);
  params.wait_for_stop = [parked]() -> boost::asio::awaitable<void> {
    parked->store(true);
    return park_forever();
  };
  auto group = boost::asio::experimental::make_parallel_group(
      async::co_spawn_child(ex, shutdown.wait()),
      async::co_spawn_child(ex, enrollment_stage_result(std::move(params))));
  auto race =
      group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto [order, signal_error, stage_exception, stage_error] = co_await std::move(race);
  EnrollOutcome out;
  if (order[0] == 0) {
    out.stopped = true;
    out.refused = parked->load();
    co_return out;
  }
  if (stage_exception) std::rethrow_exception(stage_exception);
  out.error = std::move(stage_error);
  co_return out;
}

bool is_abort(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == boost::asio::error::operation_aborted;
}

}  // namespace

std::expected<void, StartupError> check_controller_address(std::string_view address) {
  std::string_view rest = text::trim(address);
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(StartupError::Config{"controller URL " + std::string(address) +
                                                " carries a query/fragment — " +
                                                std::string(kAuthorityOnly)});
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view path = rest.substr(slash + 1);
  if (path.empty() || path == "ws/worker") return {};
  return std::unexpected(StartupError::Config{"controller URL " + std::string(address) +
                                              " carries a path (/" + std::string(path) + ") — " +
                                              std::string(kAuthorityOnly)});
}

StartupLocalState startup_local_state_task(const std::filesystem::path& manifest_path,
                                           gpu::GpuBackend& backend) {
  StartupLocalState out{std::nullopt, std::vector<gpu::GpuInventoryEntry>{}};
  // A broken manifest leaves the remembered folder as it is: its cache disks are unknown, and the
  // default folder must not be made (or remembered) in their place.
  auto manifest = read_node_manifest_if_present(manifest_path);
  if (!manifest) {
    out.models_path_warning = std::move(manifest.error());
    out.inventory = backend.inventory();
    return out;
  }
  const NodeCachePaths paths = resolve_manifest_cache_paths(*manifest);
  if (auto saved = set_local_models_path(manifest_path, paths.primary.host_path.string()); !saved) {
    out.models_path_warning = saved.error().to_string();
  }
  // Removals, writes and imports a kill cut short left their trees, temporaries and records in the
  // hubs the worker writes (imports write the primary hub only); a cache that another worker holds
  // is that worker's to sweep. The shared origin's hub is written by other nodes too: a temporary
  // there may be a live write of theirs.
  if (!cache_root_refusal(paths.primary.host_path)) {
    out.removed_leftovers = cache::sweep_hub_leftovers_at_start(paths.primary.host_path);
    out.removed_leftovers += model_import::sweep_import_leftovers(paths.primary.host_path);
  }
  if (paths.shared_origin) {
    if (const auto* host = std::get_if<std::filesystem::path>(&paths.shared_origin->value)) {
      out.removed_leftovers += cache::sweep_removed_repos(*host);
    }
  }
  out.inventory = backend.inventory();
  return out;
}

ShutdownSignal::ShutdownSignal(const boost::asio::any_io_executor& ex) : signals_(ex) {
  boost::system::error_code ec;
  signals_.add(SIGTERM, ec);
  if (!ec) signals_.add(SIGINT, ec);
  registered_ = !ec;
}

boost::asio::awaitable<void> ShutdownSignal::wait() {
  if (received_) co_return;
  if (!registered_) {
    // Without the registration the worker stops only when it is killed.
    boost::asio::steady_timer forever(signals_.get_executor(),
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  co_await signals_.async_wait(boost::asio::use_awaitable);
  received_ = true;
}

namespace {

boost::asio::awaitable<void> warm_up_tls() {
  auto warming = async::blocking([] { tls::warm_up_client_configs(); });
  co_await std::move(warming);
}

// systemd starts a service with a soft limit of 1024 descriptors, fewer than the gateway's and the
// transfers' connections plus the files they serve; a hard limit that is lower than wished still
// runs the worker.
void raise_open_file_limit_logged() {
  auto raised = raise_open_file_limit();
  if (!raised) {
    log::warn(kAgentTarget, "could not raise the open file limit", {{"error", raised.error()}});
  } else if (raised->after != raised->before) {
    log::info(kAgentTarget, "open file limit raised",
              {{"from", std::uint64_t{raised->before}}, {"to", std::uint64_t{raised->after}}});
  } else {
    log::debug(kAgentTarget, "open file limit already at its hard limit",
               {{"limit", std::uint64_t{raised->after}}});
  }
}

boost::asio::awaitable<std::expected<void, StartupError>> run_worker_steps() {
  // Registered before anything is logged: a signal that arrives during start-up is held for the
  // final wait instead of killing the process.
  const auto ex = co_await boost::asio::this_coro::executor;
  ShutdownSignal shutdown(ex);
  // Docker's answers for the registration take longer than the rest of the start-up: asked now,
  // they are in by the time the controller is connected.
  start_first_session_probes(ex);
  // The executable's digest, from the runtime directory's record when the file is the one it
  // names, else hashed: off the runtime threads either way.
  auto compute_digest =
      async::blocking([record = artifact_record_path(handover::worker_runtime_dir())] {
        return recorded_artifact_digest("/proc/self/exe", record);
      });
  auto digest = co_await std::move(compute_digest);
  if (!digest) co_return std::unexpected(StartupError::Io{digest.error()});
  if (digest->record_error) {
    log::debug(kAgentTarget, "could not keep the executable's digest for the next start",
               {{"error", digest->record_error->to_string()}});
  }
  const BuildInfo info = build_info_with_digest(std::move(digest->sha256));
  log::info(kAgentTarget, "worker starting",
            {{"version", info.build_id},
             {"build_profile", std::string(build_profile_display(info.build_profile))},
             {"built_at", info.built_at},
             {"commit", info.commit},
             {"dirty", info.dirty},
             {"artifact_sha256", info.artifact_sha256},
             {"protocol_revision", info.protocol_revision}});
  install_panic_hook();
  raise_open_file_limit_logged();
  // Every cache root this worker writes is held by it alone from here until it exits.
  enable_cache_root_locks();

  // May create the node-id file (a durable write).
  auto read_config = async::blocking([] { return read_worker_config(); });
  const WorkerConfig config = co_await std::move(read_config);
  for (const auto& url : config.controller_urls) {
    if (auto checked = check_controller_address(url); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }

  // Loading and initialising NVML can block for seconds on a sick driver. Every awaited job is
  // built before its co_await: GCC 12 destroys a lambda temporary's captures twice when the lambda
  // is created inside the co_await expression (here it freed the backend under the later calls).
  auto load = async::blocking([] { return gpu::NvmlGpuBackend::load(); });
  std::shared_ptr<gpu::NvmlGpuBackend> nvml_backend = co_await std::move(load);
  const bool nvml_loaded = !nvml_backend->load_error();
  std::shared_ptr<gpu::GpuBackend> backend = std::move(nvml_backend);
  auto probe = async::blocking([backend] { return backend->device_count(); });
  auto count = co_await std::move(probe);
  if (count) {
    log::info(kAgentTarget, "gpu probe", {{"node_id", config.node_id}, {"gpu_count", *count}});
  } else {
    log::info(kAgentTarget, "gpu probe",
              {{"node_id", config.node_id}, {"gpu_error", count.error()}});
  }

  if (!hwctl::hwctl_running_as_root()) log::warn(kAgentTarget, kNotRootWarning);

  const std::filesystem::path manifest = manifest_path();
  std::vector<gpu::GpuInventoryEntry> replay_gpus;
  try {
    // Named, not a temporary: GCC 12 destroys a temporary's captures twice when its co_await
    // sits in a try block.
    auto task = [manifest, backend] { return startup_local_state_task(manifest, *backend); };
    auto run_task = async::blocking(std::move(task));
    auto local = co_await std::move(run_task);
    if (local.removed_leftovers > 0) {
      log::info(kAgentTarget, "removed what interrupted cache changes left in the cache",
                {{"entries", static_cast<std::uint64_t>(local.removed_leftovers)}});
    }
    if (local.models_path_warning) {
      log::warn(kAgentTarget,
                "could not save local models folder; continuing with resolved configuration",
                {{"error", *local.models_path_warning}});
    }
    if (local.inventory) {
      replay_gpus = std::move(*local.inventory);
    } else if (nvml_loaded) {
      // Without NVML the probe's line above has said why; every GPU read fails the same way.
      log::warn(kAgentTarget, "could not inventory GPUs for durable LED replay",
                {{"error", local.inventory.error()}});
    }
  } catch (const std::exception& e) {
    if (is_abort(e)) throw;
    log::warn(kAgentTarget, "worker local-state startup task failed; continuing without LED replay",
              {{"error", std::string(e.what())}});
  }
  co_await rgb::run_durable_led_replay(rgb::lighting_state(), std::move(replay_gpus), manifest);

  // The journal of this boot survives a restart of the worker; without NVML there is nothing of
  // this run to add to it, and the file is left as it is.
  const std::filesystem::path journal = gpu::xid_journal_path(manifest);
  auto restore = async::blocking([journal, nvml_loaded] {
    gpu::restore_xid_journal(journal, gpu::read_boot_id(), nvml_loaded);
  });
  co_await std::move(restore);
  gpu::start_xid_listener(
      gpu::XidListenerOptions{.journal_path = journal, .library_file = nvml::kLibraryName});

  async::spawn(ex, health_server(config.health_bind, config.health_port), "health");
  async::spawn(ex, release_startup_pages(), "startup-pages");

  auto reading = read_identity_unless_stopped(shutdown);
  std::optional<IdentityRead> read = co_await std::move(reading);
  if (!read) {
    log::info(kAgentTarget, "shutting down");
    co_return std::expected<void, StartupError>{};
  }
  IdentityRead& identity = *read;
  if (!identity) {
    if (!identity.error().is<StartupError::NotEnrolled>()) {
      co_return std::unexpected(std::move(identity.error()));
    }
    auto enrolling = enroll_unless_stopped(shutdown, config, count ? *count : 0);
    const EnrollOutcome outcome = co_await std::move(enrolling);
    if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
    if (outcome.refused) co_return std::expected<void, StartupError>{};
    if (outcome.stopped) {
      log::info(kAgentTarget, "shutting down");
      co_return std::expected<void, StartupError>{};
    }
  }

  // The supervisor against the stop signal. The group completes only once the loser has been
  // cancelled and has ended, so the session's link is closed before "shutting down" is logged
  // and no frame follows it.
  SupervisorHooks hooks;
  hooks.run_session = controller_session;
  if (auto period = test_keepalive_period()) hooks.keepalive = *period;
  auto group = boost::asio::experimental::make_parallel_group(
      async::co_spawn_child(ex, shutdown.wait()),
      async::co_spawn_child(ex, supervise(config, backend, std::move(hooks))));
  auto race =
      group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto [order, signal_error, supervisor_error, supervisor_result] = co_await std::move(race);
  if (order[0] == 1 && !supervisor_error && supervisor_result) {
    co_return std::unexpected(std::move(*supervisor_result));
  }
  log::info(kAgentTarget, "shutting down");
  co_return std::expected<void, StartupError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, StartupError>> run_worker() {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Beside the hashing and the rest of the start-up. Joined before returning: the process must not
  // exit, and clean OpenSSL up, while it runs.
  auto warming = async::spawn(ex, warm_up_tls(), "tls-warm-up");
  auto steps = run_worker_steps();
  auto result = co_await std::move(steps);
  auto warmed = warming.join();
  co_await std::move(warmed);
  co_return result;
}

std::optional<std::chrono::milliseconds> test_keepalive_period() {
  if (!env_nonempty("ZORV_TEST_ROOT")) return std::nullopt;
  auto ms = env_number("ZORV_TEST_KEEPALIVE_MS", 1, 24 * 3600 * 1000, "the standard period");
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

}  // namespace zorv
