/*
 * Runs a staging command from registration to reply, and stops one on request. stage_resources
 * registers a StageOperation under the command's id, waits for the target lock and then runs the
 * model and image steps, with both waits raced against abandonment. cancel_stage_resources finds
 * that operation by id, marks it abandoned and waits for its finished state before it thinks of
 * purging. The operation object is what the two share: abandoned flag, target lock and finish
 * notification. A purge needs the same target lock, so it cannot run beside a stage that holds it.
 */
#include "staging/stage_command.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <exception>

#include "cache/repo_id.h"
#include "cache/target_lock.h"
#include "common/async/runtime.h"
#include "core/node_paths.h"
#include "cache/inventory.h"
#include "cache/maintenance.h"
#include "cache/status.h"
#include "cache/activity.h"
#include "cache/stage_operation.h"

namespace zorv::cache {

// The match is exact and case-sensitive: "Primary" fails with a text that lists both accepted
// names, and a number fails earlier as a wrong type.
json::Result<CacheStorageKind> from_json(json::Tag<CacheStorageKind>, const boost::json::value& v,
                                         const json::Context& ctx) {
  // Used only for the error text, so it has to be kept in step with the comparisons below.
  static constexpr std::array<std::string_view, 2> kStorageNames = {"primary", "shared"};
  const auto* s = v.if_string();
  if (!s) return std::unexpected(json::invalid_type(ctx, v, "a string"));
  if (*s == "primary") return CacheStorageKind::kPrimary;
  if (*s == "shared") return CacheStorageKind::kShared;
  return std::unexpected(ctx.fail(v, json::unknown_variant_text(*s, kStorageNames)));
}

}  // namespace zorv::cache

namespace zorv::staging {

namespace {

namespace asio = boost::asio;

// Runs `op` until it ends or the operation is abandoned, whichever comes first; none when the
// abandon won (`op` is cancelled then). An exception from `op` propagates.
template <class T>
asio::awaitable<std::optional<T>> until_abandoned(asio::awaitable<T> op, StageOperationPtr stage) {
  auto ex = co_await asio::this_coro::executor;
  // The child coroutine stores its result here. That is sound because the group completes only
  // after both children have ended, so this frame outlives the writer.
  std::optional<T> out;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, async::detail::store_result(std::move(op), out), asio::deferred),
      asio::co_spawn(ex, wait_stage_operation_abandoned(stage), asio::deferred));
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The first to end cancels the other, and order[0] gives its index: 0 for the work, 1 for the
  // abandon wait. The loser has ended too by the time this resumes.
  auto [order, op_error, abandon_error] = co_await std::move(race);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return out;
  }
  // The abandon wait only fails when this task itself is being aborted.
  if (abandon_error) std::rethrow_exception(abandon_error);
  // Whatever `op` may have stored while it was being cancelled is dropped, so the caller sees an
  // abandon and not a half-valid result.
  co_return std::nullopt;
}

// Runs the steps strictly in order and ends at the first failure with that step's text: cache
// check, model, inventory, engine image. It knows nothing of the abandon itself; the caller races
// it and cancels it.
asio::awaitable<std::expected<void, std::string>> run_stage_work(ContextPtr ctx,
                                                                 StageResourcesPayload payload,
                                                                 StageOperationPtr op,
                                                                 StageSteps steps) {
  if (payload.target_storage == cache::CacheStorageKind::kPrimary) {
    // Its space is checked by the model staging once a present copy does not do: a verified copy
    // needs no room.
    auto check = async::blocking(
        [manifest = ctx->manifest_path] { return cache::check_models_cache_readable(manifest); });
    auto usable = co_await std::move(check);
    if (!usable) co_return std::unexpected(std::move(usable.error()));
  }

  // The plan and token are moved out, since nothing later needs them. The operation id is copied,
  // because the image pull below passes it on as well.
  StageModelRequest request;
  request.model = payload.model.to_model_ref();
  request.plan = std::move(payload.source_plan);
  request.upstream_token = std::move(payload.hf_token);
  request.operation_id = payload.operation_id;
  request.direct_download = payload.direct_download;
  request.target = payload.target_storage;
  request.context = ctx;
  // Hands the model step this command's operation and the limiter that belongs to it.
  request.handles = StageOperationHandles{op, op->limiter};
  auto staging = steps.stage_model(std::move(request));
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(std::move(staged.error().message));

  // The job is built before its co_await, as elsewhere here, because GCC 12 destroys a lambda's
  // captures twice when it is created inside the await expression.
  auto load = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  auto paths = co_await std::move(load);
  // The model is in place; a manifest broken meanwhile only delays the inventory (and is warned).
  if (paths) {
    // Refreshed before the image pull, so a pull that fails does not leave the new model out of
    // the inventory.
    auto refresh = cache::refresh_cache_inventory(std::move(*paths));
    co_await std::move(refresh);
  }

  // Without an engine the command is done once the model is staged. A failed pull fails the whole
  // command, but the model stays staged.
  if (payload.engine) {
    auto pull = steps.pull_image(ctx, payload.engine->docker_image, payload.engine->source,
                                 payload.operation_id);
    auto pulled = co_await std::move(pull);
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  }
  co_return std::expected<void, std::string>{};
}

// Acknowledged and stopped are constants because callers get here only when no operation was found
// or the one found has unregistered. The variable parts are `found` and `cleanup`: not_requested,
// blocked, absent or purged.
boost::json::value cancel_reply(bool found, std::string_view cleanup) {
  boost::json::object o;
  o["acknowledged"] = true;
  o["stopped"] = true;
  o["found"] = found;
  o["cleanup"] = cleanup;
  return o;
}

// Compared by the folder the ids map to, as the target locks are.
bool stage_target_registered(const std::string& repo, cache::CacheStorageKind storage) {
  const auto folder = cache::hf_repo_folder_name(repo);
  for (const auto& op : registered_stage_operations()) {
    if (cache::hf_repo_folder_name(op->repo_id) == folder && op->target_storage == storage) {
      return true;
    }
  }
  return false;
}

}  // namespace

ModelRef ModelRefPayload::to_model_ref() const {
  ModelRef m;
  m.hf_repo = hf_repo;
  m.source = source;
  m.manifest = manifest;
  m.downloadable = downloadable;
  m.revision = revision;
  return m;
}

// The lambdas are not coroutines themselves: they return the callee's awaitable, so no suspended
// frame depends on the lambda object.
StageSteps default_stage_steps() {
  return StageSteps{
      .stage_model = [](StageModelRequest r) { return stage_model_files(std::move(r)); },
      .pull_image =
          [](ContextPtr ctx, std::string image, std::optional<LanRegistrySource> lan,
             std::optional<std::string> operation_id) {
            return pull_engine_image_from_sources(std::move(ctx), std::move(image),
                                                  std::move(lan), std::move(operation_id));
          },
  };
}

asio::awaitable<std::expected<boost::json::value, std::string>> stage_resources(
    ContextPtr ctx, StageResourcesPayload payload, StageSteps steps) {
  // Comes first because the lock and the registration below are both keyed by this id.
  if (auto valid = cache::check_repo_id(payload.model.hf_repo); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Copied because the payload is moved into the work below while `finish` still needs the id.
  const std::string operation_id = payload.operation_id;
  // Only obtains the lock object; the wait for it happens below, once the operation is registered
  // and can be cancelled.
  auto lock = cache::acquire_model_target_lock(payload.target_storage, payload.model.hf_repo);

  // A cap or budget of 0 means none / the default; the operation reads them so.
  auto op = std::make_shared<StageOperation>(payload.model.hf_repo, payload.target_storage,
                                             payload.max_bytes_per_second, payload.max_connections);
  auto ex = co_await asio::this_coro::executor;
  auto registered = register_stage_operation(operation_id, op, async::unstranded(ex));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  // From here on each co_return goes through `finish`, which completes the guard before it reports
  // the activity.
  StageOperationGuard guard = std::move(*registered);

  auto finish = [&](std::optional<std::string> error)
      -> std::expected<boost::json::value, std::string> {
    guard.complete();
    report_import_activity(*ctx, operation_id);
    if (error) return std::unexpected(std::move(*error));
    boost::json::object o;
    o["staged"] = true;
    return boost::json::value(std::move(o));
  };

  // Raced against the abandon so that a cancel can also end a stage that is still queued behind
  // another one for the same target.
  auto locking = until_abandoned(lock->lock(), op);
  auto held = co_await std::move(locking);
  if (!held) co_return finish(std::string(kTransferCancelledText));
  {
    // Moves the held lock out of this frame into the operation, so its lifetime follows the
    // operation and not this coroutine's locals.
    std::lock_guard l(op->target_lock_mutex);
    op->target_lock = std::move(*held);
  }

  auto running = until_abandoned(run_stage_work(ctx, std::move(payload), op, std::move(steps)), op);
  auto work = co_await std::move(running);
  std::optional<std::string> error;
  // Two layers: an empty optional means the abandon won, while a present value holding an error
  // means that a step failed.
  if (!work) {
    error = std::string(kTransferCancelledText);
  } else if (!*work) {
    error = std::move(work->error());
  }
  // Read again because an abandon can arrive just after the work has ended. The drain must come
  // before `finish`, or the operation would be completed with work still running. In that late
  // case the work's own result is kept.
  if (op->abandoned.load(std::memory_order_acquire)) {
    auto drained = wait_stage_work_drained(op);
    co_await std::move(drained);
  }
  co_return finish(std::move(error));
}

asio::awaitable<std::expected<boost::json::value, std::string>> cancel_stage_resources(
    ContextPtr ctx, StageControlCommand command) {
  // Stays false for an id that is unknown or already gone. This is no error, and a requested purge
  // still goes ahead.
  bool found = false;
  if (auto op = find_stage_operation(command.operation_id)) {
    mark_stage_operation_abandoned(*op);
    while (true) {
      // The epoch is taken before the state, so a change that lands between the load and the wait
      // is not slept through.
      const auto epoch = op->finished_notify.epoch();
      const auto state = op->finished.load(std::memory_order_acquire);
      // A retained target ends the command with an error, before any purge is tried.
      if (state == StageFinishState::kRetained) {
        co_return std::unexpected("Staging stop not confirmed for " + command.operation_id +
                                  "; the target remains retained");
      }
      if (state == StageFinishState::kUnregistered) break;
      auto finished = op->finished_notify.wait(epoch);
      co_await std::move(finished);
    }
    found = true;
  }

  // Answered only after the stop, so even a plain cancel confirms that the operation has ended.
  // The missing-repoId error below likewise leaves the operation stopped.
  if (!command.purge) co_return cancel_reply(found, "not_requested");
  if (!command.repo_id) co_return std::unexpected("repoId is required when purge is true");

  const std::string repo = *command.repo_id;
  if (auto valid = cache::check_repo_id(repo); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto lock = cache::acquire_model_target_lock(command.target_storage, repo);
  // Does not wait: a target in use is reported as blocked. Once taken, the lock is held until this
  // coroutine returns, which covers the purge and the refresh.
  auto held = lock->try_lock();
  if (!held) co_return cancel_reply(found, "blocked");
  // Having the lock is not enough, since a stage registers before it locks and may be about to
  // start on this target.
  if (stage_target_registered(repo, command.target_storage)) {
    co_return cancel_reply(found, "blocked");
  }

  auto load = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  auto resolved = co_await std::move(load);
  // Unlike after staging, a manifest that cannot be read is an error here, because it names the
  // folder to purge.
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  NodeCachePaths paths = std::move(*resolved);
  std::filesystem::path root;
  if (command.target_storage == cache::CacheStorageKind::kShared) {
    // Null both when there is no shared origin and when the origin is not a host path, such as an
    // NFS export.
    const auto* host = paths.shared_origin
                           ? std::get_if<std::filesystem::path>(&paths.shared_origin->value)
                           : nullptr;
    if (!host) {
      co_return std::unexpected(
          "shared purge requires a writable mounted-path origin on this node");
    }
    root = *host;
  } else {
    root = paths.primary.host_path;
  }

  using PurgeResult = std::expected<cache::PurgeOutcome, std::string>;
  // Root and repo are copied into the job because it runs on the blocking pool. The second
  // callback turns an exception into an ordinary error text.
  auto purge = async::blocking(
      [root, repo]() -> PurgeResult { return cache::purge_cached_model_task(root, repo); },
      [](std::string what) -> PurgeResult {
        return std::unexpected("purge task panicked: " + std::move(what));
      });
  auto purged = co_await std::move(purge);
  if (!purged) co_return std::unexpected(std::move(purged.error()));
  // Either removal counts as a purge: leftover staging without a repository gives "purged", and
  // only when both are false is it "absent", with no refresh needed.
  if (!purged->staging_removed && !purged->repository_removed) {
    co_return cancel_reply(found, "absent");
  }
  auto refresh = cache::refresh_cache_inventory(std::move(paths));
  co_await std::move(refresh);
  co_return cancel_reply(found, "purged");
}

}  // namespace zorv::staging
