/*
 * Runs one model import from request to reply. The engine reads the manifest, prepares the primary
 * hub, then picks a path by whether the source still exists, the mode and the source kind: verify
 * an earlier move, import one raw folder, or work through hub repositories. Blocking work runs in
 * import jobs, and a target is inspected under its own lock, after any interrupted move onto it
 * has been recovered where the source was consumed. A model that cannot be imported becomes a
 * failed entry in the outcome, while an error ends the whole run. The task wrapper turns
 * exceptions into results, so the operation is finished and unregistered on those ways out too.
 */
#include "import/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <variant>

#include "cache/activity.h"
#include "cache/hub_layout.h"
#include "cache/models_event.h"
#include "cache/private_metadata.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "cache/weights_verify.h"
#include "common/async/abort.h"
#include "common/async/runtime.h"
#include "common/log/log.h"
#include "common/panic.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/manifest.h"
#include "core/node_paths.h"
#include "import/hub_import.h"
#include "import/import_job.h"
#include "import/import_staging.h"
#include "import/import_tree.h"
#include "import/move_revalidation.h"
#include "import/private_import.h"
#include "import/source.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kModelImportTarget = "gpu_zorvane_worker::model_import";
inline constexpr std::string_view kAnalysingPhase = "analysing import source";
inline constexpr std::string_view kReconcilingPhase = "reconciling residual move source";
inline constexpr std::string_view kVerifiedMovedPhase = "verified previously moved repositories";
inline constexpr std::string_view kProofReadyPhase = "private model content proof ready";
inline constexpr std::string_view kImportTaskFailed = "model import task failed";

using EngineResult = ImportResultOf<ImportOutcome>;

// Compares ids exactly, by a linear search through the request's selection.
bool is_selected(const ImportModelFolderPayload& request, const std::string& id) {
  return std::find(request.selected_unit_ids.begin(), request.selected_unit_ids.end(), id) !=
         request.selected_unit_ids.end();
}

// Keeps the order of `unit_ids`, not that of the request. With units a, b, c and a selection of c,
// a the result is a, c. An empty result is how callers learn that a repository was not selected at
// all.
std::vector<std::string> selected_ids_of(const ImportModelFolderPayload& request,
                                         const std::vector<std::string>& unit_ids) {
  std::vector<std::string> out;
  for (const auto& id : unit_ids) {
    if (is_selected(request, id)) out.push_back(id);
  }
  return out;
}

// The probed folder of a repository, as the probe named it.
std::string repository_source_path(const ProbeModelFolderResponse& expected,
                                   const ProbeRepository& repository) {
  // A "." means the probed folder is itself the repository. Joining it would give "/models/x/."
  // instead of "/models/x", and this string is compared as a whole with the source in a move's
  // identity record.
  if (repository.source_relative_path == ".") return expected.canonical_path;
  return (stdfs::path(expected.canonical_path) / repository.source_relative_path).string();
}

// The outcome for one target: verify_consumed_target sets exactly one of the two, and callers
// append whichever is set to their own lists.
struct Verified {
  std::optional<PublishedModel> published;
  std::optional<FailedModel> failed;
};

// One target of a consumed source, under its target lock: a crashed move's staging folder is
// published first, then the destination decides.
boost::asio::awaitable<ImportResultOf<Verified>> verify_consumed_target(
    ContextPtr ctx, ImportOperationPtr op, stdfs::path hub, ImportTarget target, bool raw,
    std::string source, std::string absent_reason) {
  using Result = ImportResultOf<Verified>;
  if (op->cancelled()) co_return Result(std::unexpect, ImportError::cancelled());
  const stdfs::path destination = hub / cache::hf_repo_folder_name(target.hf_repo);
  // The lock is taken before anything is read, since recovery may publish into the destination and
  // the inspection must describe that same state. It is held by `guard` until the coroutine
  // returns.
  auto lock = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, target.hf_repo);
  auto locking = cache::lock_model_target_unless(lock, wait_import_cancelled(op));
  auto guard = co_await std::move(locking);
  // The wait ends without a guard when the cancellation comes first, so nothing has been touched
  // yet.
  if (!guard) co_return Result(std::unexpect, ImportError::cancelled());
  const cache::CacheWatchGuard in_use = cache::model_dir_use_acquire(target.hf_repo);
  auto inspecting = import_job(
      [destination, target, raw, source,
       node_id = ctx->worker_id]() -> ImportResultOf<std::pair<InterruptedMove, DestinationState>> {
        // Recovery has to come before the inspection: a staging folder it publishes is then found
        // as Present, where the reverse order would report the model as absent.
        auto recovered = recover_interrupted_move(destination, target, raw, source, node_id);
        if (!recovered) return std::unexpected(std::move(recovered.error()));
        auto state = inspect_import_destination(destination, target, raw);
        if (!state) return std::unexpected(std::move(state.error()));
        return std::pair{std::move(*recovered), std::move(*state)};
      },
      kInspectTaskFailed);
  auto inspected = co_await std::move(inspecting);
  if (!inspected) co_return Result(std::unexpect, std::move(inspected.error()));
  const auto& [recovered, state] = *inspected;
  Verified out;
  if (const auto* present = std::get_if<DestinationPresent>(&state)) {
    // The last value says whether the model was already there: true when an earlier attempt had
    // finished it, false when the recovery just above published it.
    out.published =
        PublishedModel{target.hf_repo, target.revision, present->size_bytes, !recovered.published};
  } else if (std::holds_alternative<DestinationAbsent>(state)) {
    // When recovery kept files back, its reason replaces the general one, because it tells the
    // operator where those files are.
    out.failed = FailedModel{target.hf_repo, recovered.kept.value_or(absent_reason)};
  } else {
    std::string reason = std::get<DestinationConflict>(state).text;
    // Here both reasons are given: the conflict is about the destination, the kept files are about
    // the staging folder.
    if (recovered.kept) reason += "; " + *recovered.kept;
    out.failed = FailedModel{target.hf_repo, std::move(reason)};
  }
  co_return out;
}

// The source is gone and the mode is move: the destinations of an earlier attempt are verified.
boost::asio::awaitable<EngineResult> move_retry_branch(ContextPtr ctx, ImportOperationPtr op,
                                                       stdfs::path hub) {
  // Both references point into the operation, which the `op` parameter keeps alive across the
  // suspensions below.
  const ImportModelFolderPayload& request = op->request();
  const ProbeModelFolderResponse& expected = request.expected;
  std::vector<std::pair<ImportTarget, std::string>> targets;  // with the folder that was moved
  bool raw = false;
  if (expected.kind == ImportSourceKind::kRawWeights) {
    raw = true;
    // The slug gives the target its name, so without it there is no destination to look for and
    // the request is rejected as a whole.
    if (!request.slug) {
      co_return EngineResult(std::unexpect, ImportError::rejected("raw move retry has no slug"));
    }
    const std::string name = "zorv/" + *request.slug;
    // With the source gone its content can no longer be hashed, so the root recorded earlier is
    // the only revision to check against. Without it the model is reported as failed in a normal
    // outcome, not as an error.
    if (!request.expected_root_sha256) {
      co_return build_import_outcome(
          request.path, {},
          {FailedModel{name,
                       "source was consumed but the expected rootSha256 proof was not persisted; "
                       "verify the destination manually before retrying"}});
    }
    // A raw model's revision is its content root, and its expected size is the probed total.
    ImportTarget target;
    target.hf_repo = name;
    target.revision = *request.expected_root_sha256;
    target.size_bytes = expected.total_bytes;
    targets.emplace_back(std::move(target), expected.canonical_path);
  } else {
    for (const auto& repository : expected.repositories) {
      // A move consumes only selected repositories, so a missing source folder does not fit a
      // request that leaves one of them out. The request is refused while the targets are still
      // being collected, before one of them is verified or recovered.
      if (selected_ids_of(request, repository.unit_ids).empty()) {
        co_return EngineResult(
            std::unexpect,
            ImportError::rejected(
                "move source is absent while an unselected repository must remain present"));
      }
      targets.emplace_back(repository, repository_source_path(expected, repository));
    }
  }
  std::vector<PublishedModel> published;
  std::vector<FailedModel> failed;
  // Targets are handled one at a time, so one target lock is held at once. An absent or
  // conflicting destination is recorded and the loop goes on; an error such as a cancellation ends
  // the run without an outcome.
  for (auto& [target, source] : targets) {
    auto verifying = verify_consumed_target(ctx, op, hub, target, raw, source,
                                            "destination is absent after the source was consumed");
    auto verified = co_await std::move(verifying);
    if (!verified) co_return EngineResult(std::unexpect, std::move(verified.error()));
    if (verified->published) published.push_back(std::move(*verified->published));
    if (verified->failed) failed.push_back(std::move(*verified->failed));
  }
  auto outcome = build_import_outcome(request.path, std::move(published), std::move(failed));
  const auto activity = staging::start_model_activity(*ctx, request.operation_id, request.path);
  staging::import_activity_touch(activity, std::string(kVerifiedMovedPhase));
  co_return outcome;
}

// Repository by repository; a repository's failure is recorded and the next one goes on.
boost::asio::awaitable<EngineResult> hub_branch(ContextPtr ctx, ImportOperationPtr op,
                                                stdfs::path hub, std::vector<MoveWorkItem> items) {
  const ImportModelFolderPayload& request = op->request();
  std::vector<PublishedModel> published;
  std::vector<FailedModel> failed;
  for (auto& item : items) {
    // Cancelling between repositories does not undo those already published: they stay on disk,
    // though the reply is then an error that does not list them.
    if (op->cancelled()) co_return EngineResult(std::unexpect, ImportError::cancelled());
    if (auto* plan = std::get_if<RepositoryPlan>(&item)) {
      // The name and the selected ids are copied out first, because the plan is moved into shared
      // ownership just below and the failure text still needs the name afterwards.
      const std::string hf_repo = plan->repository.hf_repo;
      // Only the selected units are handed on: for a repository with units a and b and a selection
      // of b, the import gets b alone.
      auto ids = selected_ids_of(request, plan->repository.unit_ids);
      auto shared = std::make_shared<const RepositoryPlan>(std::move(*plan));
      auto importing =
          import_hub_units(ctx, op, std::move(shared), std::move(ids), request.mode, hub);
      auto imported = co_await std::move(importing);
      if (imported) {
        // Only a cancellation stops the remaining repositories. Other errors are turned into the
        // text of a failed model.
        published.push_back(std::move(*imported));
      } else if (imported.error().kind() == ImportError::Kind::kCancelled) {
        co_return EngineResult(std::unexpect, std::move(imported.error()));
      } else {
        failed.push_back(FailedModel{hf_repo, imported.error().display()});
      }
      continue;
    }
    // An earlier move attempt already took this repository out of the source, so there is nothing
    // left to import and its destination is verified instead. The reference stays valid because
    // `items` lives in this coroutine.
    const auto& consumed = std::get<ConsumedRepository>(item).repository;
    auto verifying = verify_consumed_target(
        ctx, op, hub, consumed, false, repository_source_path(request.expected, consumed),
        "destination is absent after the repository was consumed");
    auto verified = co_await std::move(verifying);
    // Unlike a failed import above, an error here ends the whole run, because the state of the
    // destination could not be established.
    if (!verified) co_return EngineResult(std::unexpect, std::move(verified.error()));
    if (verified->published) published.push_back(std::move(*verified->published));
    if (verified->failed) failed.push_back(std::move(*verified->failed));
  }
  co_return build_import_outcome(request.path, std::move(published), std::move(failed));
}

// The raw folder hashed, proven and imported as "zorv/<slug>" under its target lock.
boost::asio::awaitable<EngineResult> raw_branch(ContextPtr ctx, ImportOperationPtr op,
                                                stdfs::path hub, std::string source) {
  const ImportModelFolderPayload& request = op->request();
  if (!request.slug) {
    co_return EngineResult(std::unexpect, ImportError::rejected("raw model import has no slug"));
  }
  const std::string name = "zorv/" + *request.slug;
  const stdfs::path destination = hub / cache::hf_repo_folder_name(name);
  // Held from before the hashing until the import is over, so the staging clean-up, the inspection
  // and the publication for this name form one sequence under the lock.
  auto lock = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, name);
  auto locking = cache::lock_model_target_unless(lock, wait_import_cancelled(op));
  auto guard = co_await std::move(locking);
  if (!guard) co_return EngineResult(std::unexpect, ImportError::cancelled());
  const cache::CacheWatchGuard in_use = cache::model_dir_use_acquire(name);
  // Checked again because the cancellation may have come while the lock was being granted, and
  // hashing a large folder is costly.
  if (op->cancelled()) co_return EngineResult(std::unexpect, ImportError::cancelled());
  const auto activity = staging::start_model_activity(*ctx, request.operation_id, name);

  auto hashing = import_job(
      [op, activity, source, destination, slug = request.slug] {
        // Runs under the target lock and before this attempt creates a staging folder of its own.
        clear_unrecorded_stagings(destination);
        return hash_private_model(op.get(), &activity, source, slug);
      },
      "private model hash task failed");
  auto hashed = co_await std::move(hashing);
  if (!hashed) co_return EngineResult(std::unexpect, std::move(hashed.error()));
  auto hash = std::make_shared<const PrivateModelHash>(std::move(*hashed));

  // The root is sent out before the source can be moved or removed. If a move is then cut short
  // after consuming the source, a retry needs this value back as `expected_root_sha256` for
  // move_retry_branch to identify the model.
  staging::ActivityPayload proof;
  proof.kind = "model";
  proof.name = name;
  proof.detail = std::string(kProofReadyPhase);
  proof.root_sha256 = hash->root_sha256;
  proof.updated_at = static_cast<std::int64_t>(time::unix_ms());
  staging::send_activity_message(ctx->events, ctx->worker_id, request.operation_id,
                                 std::move(proof));
  // A request that carries a root is bound to that content: a folder that now hashes differently
  // is refused, even if its size is the same. The check comes before the destination is inspected.
  if (request.expected_root_sha256 && *request.expected_root_sha256 != hash->root_sha256) {
    co_return EngineResult(std::unexpect,
                           ImportError::integrity_failure(
                               "private model content root is " + hash->root_sha256 +
                               ", expected persisted proof " + *request.expected_root_sha256));
  }

  // The freshly computed root and size are the target, so a destination holding other content
  // under the same slug fails the revision test and becomes a conflict.
  ImportTarget target;
  target.hf_repo = name;
  target.revision = hash->root_sha256;
  target.size_bytes = hash->total_size;
  auto inspecting = import_job(
      [destination, target] {
        // Inspection and settling share one job, so leftover records are cleared only on the
        // strength of the state just read.
        return settle_present_destination(inspect_import_destination(destination, target, true),
                                          destination, target.revision);
      },
      kInspectTaskFailed);
  auto state = co_await std::move(inspecting);
  if (!state) co_return EngineResult(std::unexpect, std::move(state.error()));
  std::vector<PublishedModel> published;
  std::vector<FailedModel> failed;
  if (std::holds_alternative<DestinationPresent>(*state)) {
    // The source may go only now: its hash was taken in this run and the destination was found to
    // hold the same revision, complete and with a current marker. A failed removal is an error, so
    // the model is not reported as published while its source remains.
    if (request.mode == ImportMode::kMove) {
      auto removing =
          import_job([source, op] { return remove_source_after_idempotent_move(source, op.get()); },
                     kRemoveSourceTaskFailed);
      auto removed = co_await std::move(removing);
      if (!removed) co_return EngineResult(std::unexpect, std::move(removed.error()));
    }
    // Nothing was written, so the model is reported as already present; the branch that does
    // import passes false.
    published.push_back(PublishedModel{name, hash->root_sha256, hash->total_size, true});
  } else if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
    failed.push_back(FailedModel{name, conflict->text});
  } else {
    // The name is derived from the destination and the root, so recover_interrupted_move, which
    // gets the same two values, looks in the same folder after a crash.
    auto staging_name = import_staging_dir_name(destination, hash->root_sha256);
    if (!staging_name) co_return EngineResult(std::unexpect, std::move(staging_name.error()));
    auto importing = import_job(
        [op, activity, hash, source, staging = *staging_name, destination, mode = request.mode,
         node_id = ctx->worker_id] {
          // Left by an earlier attempt; removed without a link on the way being followed.
          (void)remove_stale_import_entry(cache::build_lock_marker_path(destination));
          // This point is reached only with the destination absent, so an old marker vouches for
          // no model in place. It is cleared before new files arrive that it does not describe.
          import_clear_verification_marker(destination);
          return import_private_model(op.get(), &activity, *hash, source, staging, destination,
                                      mode, node_id);
        },
        "private model import task failed");
    auto imported = co_await std::move(importing);
    if (imported) {
      // Reported as newly published; the size is the hashed total, not a new measurement.
      published.push_back(PublishedModel{name, hash->root_sha256, hash->total_size, false});
    } else if (imported.error().kind() == ImportError::Kind::kCancelled ||
               imported.error().kind() == ImportError::Kind::kSystemError) {
      co_return EngineResult(std::unexpect, std::move(imported.error()));
    } else {
      failed.push_back(FailedModel{name, imported.error().display()});
    }
  }
  co_return build_import_outcome(request.path, std::move(published), std::move(failed));
}

// Carries both results of the probe out of its job: `answer` is compared with what the request
// expected, and `plans` is what hub_branch then works from.
struct Preflight {
  ProbeModelFolderResponse answer;
  std::vector<RepositoryPlan> plans;
};

}  // namespace

// Finishes a move that stopped between filling its staging folder and publishing it. An empty
// result means there was nothing to recover, a `kept` text means files remain in staging with the
// reason, and an error means the check itself could not be carried out. The caller must hold the
// target lock, as this may publish into the destination.
ImportResultOf<InterruptedMove> recover_interrupted_move(const stdfs::path& destination,
                                                         const ImportTarget& target, bool raw,
                                                         const std::string& source,
                                                         const std::string& node_id) {
  auto staging_name = import_staging_dir_name(destination, target.revision);
  if (!staging_name) return std::unexpected(std::move(staging_name.error()));
  const stdfs::path& staging = *staging_name;
  const auto identity = read_move_identity(staging);
  // Source, repository and revision must all match. A staging folder recorded for the same model
  // but moved from another folder is left untouched.
  if (!identity || *identity != MoveIdentity{source, target.hf_repo, target.revision}) return {};
  // A raw move puts its files in the revision's snapshot folder inside staging, while a hub move
  // makes the staging folder the repository itself. The rename is therefore looked for in
  // different places.
  const stdfs::path moved = raw ? staging / "snapshots" / target.revision : staging;
  auto there = link_free_stat(moved);
  // The identity record is dropped only when the folder is known to be absent. If the lookup
  // itself fails the record stays, so a later attempt can still recognise the files.
  if (!there || !*there) {
    // The rename never happened, or the publication finished before the record went.
    if (there) remove_move_identity(staging);
    return {};
  }
  const std::string where = text::lossy_utf8(staging.string());
  const std::string mismatch = "an interrupted move left files at " + where +
                               " that do not match the probed model; they are kept there";
  if (raw) {
    const auto metadata =
        cache::read_private_model_metadata(staging, target.hf_repo, target.revision);
    // The size comparison costs nothing next to hashing, so a manifest that cannot match is turned
    // away before the files are read.
    if (!metadata || metadata->manifest.total_size != target.size_bytes) {
      return InterruptedMove{false, mismatch};
    }
    // What the crashed attempt hashed is gone with it: the files are hashed again, and the marker
    // records what this pass read.
    const cache::HashProgress quiet = [](std::uint64_t) -> cache::WeightsResult<void> {
      return {};
    };
    // The files are read from staging but verified on behalf of `destination`, the place they are
    // about to be published to.
    if (auto verified = cache::verify_weights_files(destination, moved, metadata->manifest, node_id,
                                                    true, quiet);
        !verified) {
      // Wrong content is a finding about these files, so they are kept and reported. A failure to
      // read them proves nothing either way and is passed on as an error.
      if (verified.error().kind == cache::WeightsError::Kind::kMismatch) {
        return InterruptedMove{false, mismatch};
      }
      return std::unexpected(ImportError::weights(std::move(verified.error())));
    }
  } else {
    // Hub files carry no manifest here, so ref, completeness and exact size must agree. With 1000
    // bytes expected, a tree of 999 is kept in staging. A tree that cannot be measured is treated
    // the same way, not as an error.
    const auto found = cache::read_repo_ref(staging);
    auto measured = verify_destination_tree(staging);
    if (!cache::is_repo_dir_complete(staging) || !found || *found != target.revision || !measured ||
        *measured != target.size_bytes) {
      return InterruptedMove{false, mismatch};
    }
  }
  auto published = publish_staged_repository(staging, destination, target.hf_repo, target.revision,
                                             node_id, nullptr, false);
  if (!published) {
    // The raw check above was made for the destination, but the model did not get there, so its
    // marker must not remain.
    if (raw) import_clear_verification_marker(destination);
    // The identity record is not removed on this path, so a later attempt can match it and try the
    // publication again.
    return InterruptedMove{false, published.error().display()};
  }
  // Removed only after the publication succeeded. A crash between the two leaves a record without
  // files, which the absence test above clears on the next attempt.
  remove_move_identity(staging);
  return InterruptedMove{true, std::nullopt};
}

// Prepares the hub, chooses the branch and announces the result. Early returns are errors that
// hold for the whole request; failures of single models arrive inside a successful outcome.
boost::asio::awaitable<ImportResultOf<ImportOutcome>> run_import_engine(ContextPtr ctx,
                                                                        ImportOperationPtr op) {
  const ImportModelFolderPayload& request = op->request();
  if (op->cancelled()) co_return EngineResult(std::unexpect, ImportError::cancelled());

  struct Start {
    std::optional<Manifest> manifest;
    stdfs::path hub;
    bool source_exists = false;
  };
  auto starting = import_job(
      [manifest_path = ctx->manifest_path, path = request.path]() -> ImportResultOf<Start> {
        Start out;
        // A missing manifest is accepted and leaves the optional empty, while one that cannot be
        // read rejects the import.
        auto manifest = read_node_manifest_if_present(manifest_path);
        if (!manifest) return std::unexpected(ImportError::rejected(std::move(manifest.error())));
        out.manifest = std::move(*manifest);
        const NodeCachePaths paths = resolve_manifest_cache_paths(out.manifest);
        // The cache folder is the operator's (a link there is theirs); its hub is written by
        // engines too, so a link in the hub's place is theirs and is refused, never followed.
        std::error_code ec;
        stdfs::create_directories(paths.primary.host_path, ec);
        if (ec) {
          return std::unexpected(ImportError::io_failure("cannot create primary model hub: " +
                                                         os_error_text(ec.value())));
        }
        // Resolving needs an existing folder, hence the creation first. If /data/cache links to
        // /mnt/big, the hub path is built below /mnt/big, so the link-free creation that follows
        // does not meet the operator's own link.
        const stdfs::path primary = stdfs::canonical(paths.primary.host_path, ec);
        if (ec) {
          return std::unexpected(ImportError::io_failure("cannot resolve primary cache folder: " +
                                                         os_error_text(ec.value())));
        }
        out.hub = primary / cache::kHubDirName;
        if (auto made = make_link_free_dirs(out.hub); !made) {
          return std::unexpected(ImportError::io_failure("cannot create primary model hub: " +
                                                         fs_error_text(made.error())));
        }
        // What cannot be looked at (a link on the way) is there: the probe then says what.
        auto source = link_free_stat(path);
        // Only a clear "not there" counts as absent. A lookup error gives true, which keeps an
        // unreadable source from being taken for one that a move already consumed.
        out.source_exists = !source || *source;
        return out;
      },
      "primary model hub task failed");
  auto start = co_await std::move(starting);
  if (!start) co_return EngineResult(std::unexpect, std::move(start.error()));
  const stdfs::path hub = start->hub;
  // Shared and constant, so the jobs can hold the manifest without copying it or depending on this
  // frame.
  const auto manifest = std::make_shared<const std::optional<Manifest>>(std::move(start->manifest));

  EngineResult outcome;
  if (!start->source_exists) {
    // Only a move takes its source away, so for another mode a missing folder cannot be the trace
    // of an earlier attempt.
    if (request.mode != ImportMode::kMove) {
      co_return EngineResult(std::unexpect,
                             ImportError::rejected("model import source no longer exists"));
    }
    auto retrying = move_retry_branch(ctx, op, hub);
    outcome = co_await std::move(retrying);
  } else if (request.mode != ImportMode::kMove ||
             request.expected.kind == ImportSourceKind::kRawWeights) {
    const auto activity = staging::start_model_activity(*ctx, request.operation_id, request.path);
    staging::import_activity_touch(activity, std::string(kAnalysingPhase));
    auto probing = import_job(
        [manifest, op]() -> ImportResultOf<Preflight> {
          Preflight out;
          // The same probe fills `out.plans`, so the plans describe the very state that is
          // compared with the request below.
          auto answer =
              validate_import_source(*manifest, op->request().path, model_import_cancel_check(op),
                                     default_probe_walkers(), &out.plans);
          if (!answer) return std::unexpected(ImportError::module(std::move(answer.error())));
          out.answer = std::move(*answer);
          return out;
        },
        "model import preflight task failed");
    auto probed = co_await std::move(probing);
    if (!probed) co_return EngineResult(std::unexpect, std::move(probed.error()));
    // The whole answer is compared, so a change in an unselected unit also rejects the request.
    // This happens before a model is copied, moved or removed.
    if (probed->answer != request.expected) {
      co_return EngineResult(std::unexpect,
                             ImportError::rejected("model import source changed since the "
                                                   "preflight; probe the folder again"));
    }
    // Only selected units matter here: one that cannot be imported in this mode does not block the
    // others as long as it was left out. The first unavailable one supplies the reason.
    for (const auto& unit : probed->answer.units) {
      if (!is_selected(request, unit.id)) continue;
      const ModeAvailability& mode = unit.modes.of(request.mode);
      if (mode.available) continue;
      co_return EngineResult(
          std::unexpect,
          ImportError::rejected(mode.reason.value_or(
              "selected import mode " + std::string(to_string(request.mode)) + " is unavailable")));
    }
    if (probed->answer.kind == ImportSourceKind::kRawWeights) {
      // The canonical path is passed on, not the requested one. It is also the source string that
      // move_retry_branch looks for after an interrupted raw move.
      auto importing = raw_branch(ctx, op, hub, probed->answer.canonical_path);
      outcome = co_await std::move(importing);
    } else {
      std::vector<MoveWorkItem> items;
      // Repositories without a selected unit are dropped here, so hub_branch takes no lock for
      // them and they do not appear in the outcome.
      for (auto& plan : probed->plans) {
        if (!selected_ids_of(request, plan.repository.unit_ids).empty()) {
          items.emplace_back(std::move(plan));
        }
      }
      auto importing = hub_branch(ctx, op, hub, std::move(items));
      outcome = co_await std::move(importing);
    }
  } else {
    const auto activity = staging::start_model_activity(*ctx, request.operation_id, request.path);
    staging::import_activity_touch(activity, std::string(kReconcilingPhase));
    auto reconciling = import_job(
        [manifest, op]() -> ImportResultOf<std::vector<MoveWorkItem>> {
          // Replaces the strict comparison of the other path: the items say for each repository
          // whether it is still to be imported or was already consumed, and hub_branch accepts a
          // mixture of both.
          auto items =
              revalidate_move_source(*manifest, op->request(), model_import_cancel_check(op));
          if (!items) return std::unexpected(ImportError::module(std::move(items.error())));
          return std::move(*items);
        },
        "model move reconciliation task failed");
    auto items = co_await std::move(reconciling);
    if (!items) co_return EngineResult(std::unexpect, std::move(items.error()));
    auto importing = hub_branch(ctx, op, hub, std::move(*items));
    outcome = co_await std::move(importing);
  }
  // The models event is sent for an outcome even when it lists failed models, since others may
  // have been published. A run that ends in an error sends none.
  if (!outcome) co_return outcome;
  auto announcing = cache::send_models_event(ctx, "imported");
  co_await std::move(announcing);
  co_return outcome;
}

// Wraps the engine so that its result, error or exception ends in the same closing steps: log,
// reply, activity report, finish, unregister. Their order matters, because the result is built
// from the outcome the log has already read.
boost::asio::awaitable<void> run_model_import_task(
    std::string operation_id, ContextPtr ctx, ImportOperationPtr op,
    std::shared_ptr<ImportOperationRegistry> registry) {
  log::info(kModelImportTarget, "model import started",
            {{"operation_id", operation_id},
             {"path", op->request().path},
             {"mode", to_string(op->request().mode)}});
  const auto started = time::Clock::now();
  // This only creates the awaitable. The engine's body starts at the co_await inside the try, so
  // what it throws is caught there.
  auto running = run_import_engine(ctx, op);
  EngineResult outcome;
  std::exception_ptr aborted;
  // Every step's job maps its own throw; this catches what escapes elsewhere (a bug all the same),
  // because an operation that never finishes leaves its command, a cancel and the session's end
  // waiting for ever.
  try {
    outcome = co_await std::move(running);
  } catch (const PanicReported& e) {
    // This exception type says the panic was already reported, so it is only turned into a result
    // and not reported a second time.
    outcome = EngineResult(std::unexpect, ImportError::system_error(kImportTaskFailed, e.what()));
  } catch (...) {
    // An abort has to be told apart from a fault: it is no bug and is not reported as a panic.
    if (async::is_task_abort(std::current_exception())) {
      // The task itself is being dropped: the operation ends as cancelled, then the abort goes on.
      outcome = EngineResult(std::unexpect, ImportError::cancelled());
      // Kept for later, because rethrowing here would skip the finish and unregister steps below.
      aborted = std::current_exception();
    } else {
      const PanicInfo info = describe_current_exception("task");
      report_panic(info);
      outcome =
          EngineResult(std::unexpect, ImportError::system_error(kImportTaskFailed, info.message));
    }
  }
  const std::chrono::duration<double> took = time::Clock::now() - started;
  // Rounds to a tenth of a second: 2.34 becomes 23.4, then 23, then 2.3.
  const double seconds = std::round(took.count() * 10) / 10;
  if (outcome) {
    log::info(kModelImportTarget, "model import finished",
              {{"operation_id", operation_id},
               {"status", std::string(to_string(outcome->status))},
               {"seconds", seconds}});
  } else {
    log::warn(kModelImportTarget, "model import failed",
              {{"operation_id", operation_id},
               {"error", outcome.error().display()},
               {"seconds", seconds}});
  }
  // An outcome with failed models still gives a successful reply that carries them. The error is
  // moved out here, so it must not be read after this point.
  ImportResult result = outcome ? ImportResult(import_reply_json(operation_id, *outcome))
                                : ImportResult(std::unexpect, std::move(outcome.error()));
  staging::report_import_activity(*ctx, operation_id);
  // Comes after the activity report, so whoever waits on the operation is released once that
  // report has been made.
  finish_import_operation(*op, std::move(result));
  registry->update([&](auto& ops) {
    // The pointer is compared as well as the id, so an entry that now belongs to another operation
    // under the same id is left in place.
    const auto it = ops.find(operation_id);
    if (it != ops.end() && it->second == op) ops.erase(it);
  });
  // The last step, so the abort goes on only after the operation has been finished and taken out
  // of the registry.
  if (aborted) std::rethrow_exception(aborted);
}

}  // namespace zorv::model_import
