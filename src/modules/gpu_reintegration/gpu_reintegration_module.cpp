/*
 * Checks the payloads of the torture and burn-in commands, starts OS threads for the runs and
 * keeps a record of each so that it can be cancelled and joined. The set of GPUs under torture
 * test is shared with the threads: a start enters its GPU there first, which makes a burn-in on it
 * yield, and then waits for that burn-in's `holding` to turn false. Threads get copies of shared
 * pointers and never the module itself, so they may outlive it. Stopping is by flag; only the
 * session end waits for threads.
 */
#include "modules/gpu_reintegration/gpu_reintegration_module.h"

#include <boost/json.hpp>
#include <set>
#include <system_error>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/log/log.h"
#include "common/panic.h"
#include "common/time/time.h"
#include "gpu/backend.h"

namespace zorv::gpu_reintegration {

namespace {

namespace gj = boost::json;
constexpr std::string_view kModuleLogTarget = "gpu_zorvane_worker::modules::gpu_reintegration";

// Strict on purpose of the callers' key lists: one key outside `keys` refuses the whole payload.
// The returned pointer leads into `payload`, which must outlive it.
std::expected<const gj::object*, ModuleError> payload_object(
    const gj::value& payload, std::initializer_list<std::string_view> keys) {
  const gj::object* obj = payload.if_object();
  if (obj == nullptr) return std::unexpected(ModuleError::bad_payload("payload must be an object"));
  for (const auto& kv : *obj) {
    if (std::find(keys.begin(), keys.end(), std::string_view(kv.key())) == keys.end()) {
      return std::unexpected(ModuleError::bad_payload("unexpected field " + std::string(kv.key())));
    }
  }
  return obj;
}

// `v` may be null, which is how a missing key arrives. The kind is tested before get_string, which
// requires a string, and the length is counted in bytes.
std::expected<std::string, ModuleError> gpu_uuid(const gj::value* v, std::string_view field) {
  if (v == nullptr || !v->is_string() || v->get_string().empty() ||
      v->get_string().size() > kMaxUuidBytes) {
    return std::unexpected(
        ModuleError::bad_payload(std::string(field) + " must be a GPU UUID of 1..=128 characters"));
  }
  return std::string(v->get_string());
}

// Drops a stopped thread without waiting for it.
void release(std::thread& t) {
  // Destroying or overwriting a std::thread that is still joinable terminates the program, so this
  // has to come before either.
  if (t.joinable()) t.detach();
}

}  // namespace

GpuReintegrationModule::GpuReintegrationModule(HostFactory make_host)
    : make_host_(std::move(make_host)) {
  if (!make_host_) {
    make_host_ =
        [](std::shared_ptr<gpu::GpuBackend> backend) -> std::shared_ptr<ReintegrationHost> {
      return std::make_shared<MachineReintegrationHost>(std::move(backend));
    };
  }
}

// Does not block. Detached threads can go on after the module is gone because they share ownership
// of the host, their flags and the torture set.
GpuReintegrationModule::~GpuReintegrationModule() {
  // Normally emptied by on_session_end; what is left is cancelled and left to end alone.
  auto drop = [](Run& run) {
    if (run.cancel) run.cancel->store(true, std::memory_order_release);
    release(run.thread);
  };
  for (auto& [uuid, run] : torture_runs_) drop(run);
  for (auto& [uuid, run] : burn_in_runs_) drop(run);
  for (auto& run : stopped_threads_) drop(run);
}

// The host is built once, under the lock, and then kept: the GPU backend of the first call stays
// in use. Callers check that the context has a backend before they come here.
std::shared_ptr<ReintegrationHost> GpuReintegrationModule::host_for(const ContextPtr& ctx) {
  std::lock_guard lock(host_mutex_);
  if (!host_) host_ = make_host_(ctx->gpu);
  return host_;
}

// Both kinds of run draw from one counter, so two runs on the same GPU get different names. The
// first torture run on "GPU-a" gets the prefix followed by "torture-GPU-a-0".
std::string GpuReintegrationModule::claim_name(std::string_view kind, const std::string& uuid) {
  const std::uint64_t n = run_counter_.fetch_add(1);
  return std::string(gpu::kReintegrationPrefix) + std::string(kind) + "-" + uuid + "-" +
         std::to_string(n);
}

boost::asio::awaitable<HandlerResult> GpuReintegrationModule::torture_start(Call call) {
  auto obj = payload_object(call.payload, {"gpuUuid", "durationSec"});
  if (!obj) co_return std::unexpected(obj.error());
  auto uuid = gpu_uuid((*obj)->if_contains("gpuUuid"), "gpuUuid");
  if (!uuid) co_return std::unexpected(uuid.error());
  const gj::value* d = (*obj)->if_contains("durationSec");
  // Stays 0 for a missing, negative or non-integer value, and the range check below then refuses
  // it. 60 and 3600 themselves are accepted.
  std::uint64_t duration = 0;
  if (d != nullptr && d->is_uint64()) duration = d->get_uint64();
  if (d != nullptr && d->is_int64() && d->get_int64() >= 0) duration = d->get_int64();
  if (duration < 60 || duration > 3600) {
    co_return std::unexpected(
        ModuleError::bad_payload("durationSec must be an integer in 60..=3600"));
  }
  if (!call.ctx->gpu) co_return std::unexpected(ModuleError::failed("GPU backend unavailable"));
  auto host = host_for(call.ctx);

  // The insertion is the lock between two starts on one GPU: the second finds the entry and is
  // refused. It also has to precede the wait below, since the entry is what the burn-in reacts to.
  if (!torture_active_->insert(*uuid)) {
    co_return std::unexpected(
        ModuleError::failed("gpu_busy: a torture test already runs on this GPU"));
  }
  // Every way out of the start, an abort of this command included, undoes the insertion unless
  // the test thread took it over.
  struct Undo {
    std::shared_ptr<TortureActive> set;
    std::string uuid;
    bool armed = true;
    ~Undo() {
      if (armed) set->erase(uuid);
    }
  } undo{torture_active_, *uuid};

  // Copied out under the lock and awaited without it. The shared pointer keeps the watch alive
  // even if a burn-in command drops the run in the meantime.
  std::shared_ptr<async::Watch<bool>> holding;
  {
    std::lock_guard lock(burn_in_mutex_);
    if (auto it = burn_in_runs_.find(*uuid); it != burn_in_runs_.end())
      holding = it->second.holding;
  }
  if (holding) {
    // The burn-in sees the torture test and gives the GPU back; its thread wakes this wait.
    auto released =
        [](std::shared_ptr<async::Watch<bool>> holding) -> boost::asio::awaitable<void> {
      for (;;) {
        // The version is read before the value, so a change that falls between the check and the
        // wait still ends the wait.
        const auto seen = holding->version();
        if (!holding->get()) co_return;
        auto changing = holding->changed(seen);
        co_await std::move(changing);
      }
    };
    auto bounded = async::with_timeout(released(holding), kBurnInReleaseWait);
    if (!co_await std::move(bounded)) {
      co_return std::unexpected(
          ModuleError::failed("gpu_busy: the burn-in did not release the GPU in time"));
    }
  }

  // Runs on the blocking pool, as the host calls may take a while. The result is the reason for a
  // refusal, or empty when the GPU is free.
  auto checks = async::blocking([host, uuid = *uuid]() -> std::optional<std::string> {
    if (host->gpu_held_by_other_workload(uuid)) {
      return "gpu_busy: a GPU Zorvane workload holds this GPU";
    }
    auto procs = host->compute_processes(uuid);
    // When the processes cannot be listed the test is refused; the GPU is not assumed to be free.
    if (!procs) return "cannot list the compute processes of " + uuid + ": " + procs.error();
    // The worker's own pid is left out, because its burn-in threads run in this very process.
    const std::uint32_t own = host->process_id();
    std::vector<std::uint32_t> others;
    for (auto pid : *procs) {
      if (pid != own) others.push_back(pid);
    }
    if (others.empty()) return std::nullopt;
    std::string ids;
    for (auto pid : others) ids += (ids.empty() ? "" : ", ") + std::to_string(pid);
    return "gpu_busy: compute process(es) PID " + ids + " on this GPU";
  });
  if (auto refused = co_await std::move(checks)) {
    co_return std::unexpected(ModuleError::failed(*refused));
  }

  // Thread and record share the flags, so either one may go away first.
  Run run;
  run.cancel = std::make_shared<std::atomic<bool>>(false);
  run.finished = std::make_shared<std::atomic<bool>>(false);
  try {
    run.thread = async::spawn_thread(
        "gpu-torture",
        [host, uuid = *uuid, duration, claim = claim_name("torture", *uuid), cancel = run.cancel,
         finished = run.finished, events = call.ctx->events, active = torture_active_] {
          // An exception is a bug: reported as a panic, and the GPU is given back.
          try {
            torture_run(*host, uuid, duration, claim, *cancel, events, *active);
          } catch (...) {
            report_panic(describe_current_exception("thread 'gpu-torture' (" + uuid + ")"));
            // Undo no longer covers a running thread. If the entry stayed in the set, later starts
            // on this GPU would be refused as busy.
            active->erase(uuid);
          }
          // Set as the thread's last step, on the exception path too. The release store pairs with
          // the acquire loads that decide whether a run is still alive.
          finished->store(true, std::memory_order_release);
        });
  } catch (const std::system_error& e) {
    co_return std::unexpected(
        ModuleError::failed(std::string("cannot spawn the test: ") + e.what()));
  }
  // From here the thread is in charge of the entry. There is no suspension point between the spawn
  // and this line, so an abort cannot slip in between.
  undo.armed = false;
  {
    std::lock_guard lock(torture_mutex_);
    // Either a new empty run or the earlier one on this GPU, whose thread must be detached before
    // the assignment replaces it.
    auto& slot = torture_runs_[*uuid];
    release(slot.thread);  // a finished run's thread
    slot = std::move(run);
  }
  co_return gj::value(gj::object{{"started", true}});
}

// Only raises the flag and does not wait for the test to stop. The reply is false when the GPU has
// no run or its run has already finished.
boost::asio::awaitable<HandlerResult> GpuReintegrationModule::torture_cancel(Call call) {
  auto obj = payload_object(call.payload, {"gpuUuid"});
  if (!obj) co_return std::unexpected(obj.error());
  auto uuid = gpu_uuid((*obj)->if_contains("gpuUuid"), "gpuUuid");
  if (!uuid) co_return std::unexpected(uuid.error());
  bool cancelled = false;
  {
    std::lock_guard lock(torture_mutex_);
    auto it = torture_runs_.find(*uuid);
    if (it != torture_runs_.end() && !it->second.finished->load(std::memory_order_acquire)) {
      it->second.cancel->store(true, std::memory_order_release);
      cancelled = true;
    }
  }
  co_return gj::value(gj::object{{"cancelled", cancelled}});
}

// The list is the complete wanted set, not an addition. With A and B burning in, a command for B
// and C stops A, leaves B alone and starts C; an empty list stops them all.
boost::asio::awaitable<HandlerResult> GpuReintegrationModule::burn_in(Call call) {
  auto obj = payload_object(call.payload, {"gpuUuids"});
  if (!obj) co_return std::unexpected(obj.error());
  const gj::value* list = (*obj)->if_contains("gpuUuids");
  if (list == nullptr || !list->is_array()) {
    co_return std::unexpected(ModuleError::bad_payload("gpuUuids must be an array"));
  }
  if (list->get_array().size() > kMaxBurnInGpus) {
    co_return std::unexpected(ModuleError::bad_payload("gpuUuids holds at most 64 entries"));
  }
  std::vector<std::string> uuids;
  for (const auto& element : list->get_array()) {
    auto uuid = gpu_uuid(&element, "gpuUuids[]");
    if (!uuid) co_return std::unexpected(uuid.error());
    // A repeated UUID is kept once, at its first place. The limit above counts the entries before
    // this.
    if (std::find(uuids.begin(), uuids.end(), *uuid) == uuids.end()) uuids.push_back(*uuid);
  }
  if (!call.ctx->gpu) co_return std::unexpected(ModuleError::failed("GPU backend unavailable"));
  auto host = host_for(call.ctx);

  std::optional<std::string> spawn_error;
  {
    // Held over both loops, so that two commands cannot mix their changes. Nothing is awaited
    // under it.
    std::lock_guard lock(burn_in_mutex_);
    for (auto it = burn_in_runs_.begin(); it != burn_in_runs_.end();) {
      const bool wanted = std::find(uuids.begin(), uuids.end(), it->first) != uuids.end();
      // A wanted run whose thread has finished is removed as well, so that the second loop starts
      // it again.
      if (wanted && !it->second.finished->load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      it->second.cancel->store(true, std::memory_order_release);
      {
        // Taken inside burn_in_mutex_; code that needs both must keep this order. The session end
        // takes them one after the other.
        std::lock_guard stopped(stopped_mutex_);
        // Finished threads are dropped here, so the list does not keep growing with each change of
        // the set.
        std::erase_if(stopped_threads_, [](Run& r) {
          if (!r.finished->load(std::memory_order_acquire)) return false;
          release(r.thread);
          return true;
        });
        // The thread may still be winding down, so its whole record is kept for the session end to
        // join.
        stopped_threads_.push_back(std::move(it->second));
      }
      it = burn_in_runs_.erase(it);
    }
    for (const auto& uuid : uuids) {
      if (burn_in_runs_.contains(uuid)) continue;
      Run run;
      run.cancel = std::make_shared<std::atomic<bool>>(false);
      // Starts as false, so a torture start does not wait for a burn-in that has not taken the GPU
      // yet.
      run.holding = std::make_shared<async::Watch<bool>>(false);
      run.finished = std::make_shared<std::atomic<bool>>(false);
      try {
        run.thread =
            async::spawn_thread("gpu-burn-in", [host, uuid, claim = claim_name("burn-in", uuid),
                                                cancel = run.cancel, holding = run.holding,
                                                finished = run.finished, active = torture_active_] {
              try {
                burn_in_loop(*host, uuid, claim, *cancel, *holding, *active);
              } catch (...) {
                report_panic(describe_current_exception("thread 'gpu-burn-in' (" + uuid + ")"));
                // Wakes a torture start that is waiting for the release; otherwise it would run
                // into its time limit.
                holding->set(false);
              }
              finished->store(true, std::memory_order_release);
            });
      } catch (const std::system_error& e) {
        spawn_error = std::string("cannot spawn the burn-in: ") + e.what();
        // Burn-ins started earlier in this loop keep running and stay recorded, although the
        // command reports an error; the remaining GPUs are not tried.
        break;
      }
      burn_in_runs_.emplace(uuid, std::move(run));
    }
  }
  if (spawn_error) co_return std::unexpected(ModuleError::failed(*spawn_error));
  gj::array reply;
  for (const auto& uuid : uuids) reply.push_back(gj::value(uuid));
  co_return gj::value(gj::object{{"gpuUuids", std::move(reply)}});
}

// Ready means that the backend exists and can count its devices; the count itself is not looked
// at.
ModuleStatus GpuReintegrationModule::status(const ModuleContext& ctx) {
  if (!ctx.gpu) return ModuleStatus{std::string(kName), false, "GPU backend unavailable"};
  auto count = ctx.gpu->device_count();
  if (!count) return ModuleStatus{std::string(kName), false, count.error()};
  return ModuleStatus{std::string(kName), true, "CUDA torture test and burn-in"};
}

boost::asio::awaitable<void> GpuReintegrationModule::on_session_end() {
  auto threads = std::make_shared<std::vector<std::thread>>();
  // Moves the thread out of its run, so that the clear() calls below destroy no joinable thread.
  // Raising the flags for all runs before any join lets them wind down side by side.
  auto take = [&](Run& run) {
    if (run.cancel) run.cancel->store(true, std::memory_order_release);
    if (run.thread.joinable()) threads->push_back(std::move(run.thread));
  };
  {
    std::lock_guard lock(torture_mutex_);
    for (auto& [uuid, run] : torture_runs_) take(run);
    torture_runs_.clear();
  }
  {
    std::lock_guard lock(burn_in_mutex_);
    for (auto& [uuid, run] : burn_in_runs_) take(run);
    burn_in_runs_.clear();
  }
  {
    std::lock_guard lock(stopped_mutex_);
    for (auto& run : stopped_threads_) take(run);
    stopped_threads_.clear();
  }
  if (threads->empty()) co_return;
  // The job owns the threads: after the wait runs out it goes on joining them on the pool.
  auto join = [](std::shared_ptr<std::vector<std::thread>> all) -> boost::asio::awaitable<void> {
    // Joining blocks, so it is done on the pool and not on the session's executor.
    auto job = async::blocking([all] {
      for (auto& t : *all) t.join();
    });
    co_await std::move(job);
  };
  // One limit for all threads together, not for each.
  auto bounded = async::with_timeout(join(threads), kSessionEndJoinWait);
  if (!co_await std::move(bounded)) {
    log::warn(kModuleLogTarget, "GPU re-integration threads still running after the session end");
  }
}

}  // namespace zorv::gpu_reintegration
