/*
 * Brings a Hugging Face style repository from a source folder into the hub cache, either by moving
 * the whole repository or by copying or hard-linking selected files. The coroutine at the end
 * drives the work: it takes the target lock, inspects the destination, fills a staging folder
 * beside it and publishes from there. The blocking steps are separate functions run through
 * import_job, and each failure comes back as an ImportError value that ends the import. Ownership
 * markers and move records are written in a fixed order around the data, so that a retry can tell
 * what an interrupted attempt left behind.
 */
#include "import/hub_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "cache/copy.h"
#include "cache/disk_reservation.h"
#include "cache/hub_layout.h"
#include "cache/plan_publish.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "common/async/runtime.h"
#include "common/text/text.h"
#include "import/import_job.h"
#include "import/import_staging.h"
#include "import/import_tree.h"
#include "import/probe_fs.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kMarkerTaskFailed = "model ownership marker task failed";

// For message text only: the conversion is lossy, so the result may no longer name the same file
// and must not be used to open one.
std::string hub_path_text(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

ImportResultOf<std::uint64_t> selected_total(const std::vector<SelectedFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    // The test runs before the addition because unsigned addition wraps silently. With total at
    // UINT64_MAX - 10, a file of 10 bytes is still accepted and one of 11 bytes is rejected.
    if (f.size > UINT64_MAX - total) {
      return std::unexpected(ImportError::rejected("selected import size overflow"));
    }
    total += f.size;
  }
  return total;
}

// The returned reservation is an owning object. Callers keep it in a local variable, so it lasts
// until their staging work returns.
ImportResultOf<std::unique_ptr<cache::DiskReservation>> reserve(const stdfs::path& at,
                                                                std::uint64_t bytes) {
  auto granted = cache::reserve_disk_space(at, bytes);
  if (!granted) return std::unexpected(ImportError::io_failure(std::move(granted.error())));
  return std::move(*granted);
}

ImportResultOf<void> cancelled_check(const ImportOperation& operation) {
  if (operation.cancelled()) return std::unexpected(ImportError::cancelled());
  return {};
}

// The staged entries reach the disk, then the staging folder's own entry in the hub: the marker
// written next vouches for them.
ImportResultOf<void> sync_selected_staging(const stdfs::path& staging) {
  if (auto synced = cache::sync_tree_to_disk(staging); !synced) {
    return std::unexpected(ImportError::io_failure("sync import staging " +
                                                   hub_path_text(synced.error().first) + ": " +
                                                   os_error_text(synced.error().second.value())));
  }
  // Syncing the tree does not cover the directory entry that names the staging folder. That entry
  // lives in the parent, which needs its own sync.
  if (auto ec = cache::sync_path_to_disk(staging.parent_path())) {
    return std::unexpected(ImportError::io_failure("sync primary hub " +
                                                   hub_path_text(staging.parent_path()) + ": " +
                                                   os_error_text(ec.value())));
  }
  return {};
}

}  // namespace

// Merges the files of the selected units into one list, keyed by relative path, so a file shared
// by several units appears once and the result is sorted by path. If one unit holds files of 5 and
// 7 bytes and another holds the same 7-byte file plus one of 9, the list has three files and
// totals 21 bytes, not 28.
ImportResultOf<std::vector<SelectedFile>> collect_selected_files(
    const RepositoryPlan& plan, const std::vector<std::string>& selected_ids) {
  std::map<std::string, SelectedFile> by_path;
  // The snapshot entries below the source folder.
  const std::string& repository = plan.repository.source_relative_path;
  // Repository "a/b" at revision "r1" gives "a/b/snapshots/r1/". For "." the folder part is
  // dropped and the prefix is "snapshots/r1/", so the path has no "./" component.
  const std::string snapshot = (repository == "." ? std::string() : repository + "/") +
                               "snapshots/" + plan.repository.revision + "/";
  // The loop stops at the shorter of the two lists, so a unit without an entry in both contributes
  // nothing.
  for (std::size_t u = 0; u < plan.units.size() && u < plan.unit_files.size(); ++u) {
    const auto& unit = plan.unit_files[u];
    // A selected id that matches no unit is not reported here; it just adds no files.
    if (std::find(selected_ids.begin(), selected_ids.end(), unit.id) == selected_ids.end()) {
      continue;
    }
    for (const std::size_t index : unit.files) {
      // The indexes come from the plan and are checked before use. One bad index rejects the whole
      // selection instead of importing a partial unit.
      if (index >= plan.files.size()) {
        return std::unexpected(
            ImportError::rejected("import unit references an absent planned file"));
      }
      const auto& f = plan.files[index];
      // try_emplace keeps the first entry for a path and ignores later ones.
      by_path.try_emplace(f.relative_path,
                          SelectedFile{f.relative_path, snapshot + f.relative_path, f.size});
    }
  }
  std::vector<SelectedFile> files;
  files.reserve(by_path.size());
  for (auto& [path, file] : by_path) files.push_back(std::move(file));
  return files;
}

// Decides between absent, present and conflict for a selection. Absent also covers a folder of
// ours that lacks some of the files, since publication can add them. Conflict means that something
// there must not be overwritten. Errors are kept for inspections that could not be carried out.
ImportResultOf<DestinationState> inspect_selected_destination(
    const stdfs::path& destination, const ProbeRepository& repository,
    const std::vector<SelectedFile>& files) {
  auto there = link_free_stat(destination);
  if (!there) {
    return std::unexpected(
        ImportError::io_failure("inspect import destination: " + fs_error_text(there.error())));
  }
  if (!*there) return DestinationAbsent{};
  if (cache::is_linked_repo_dir(destination)) {
    return DestinationConflict{
        cache::linked_folder_refusal("model repository folder", destination)};
  }
  // Ownership is checked before the contents, so a folder without our marker is refused even when
  // its files would match.
  if (!cache::has_cache_lock_marker(destination)) {
    return DestinationConflict{"refusing to write into a model cache not owned by GPU Zorvane"};
  }
  const auto found = cache::read_repo_ref(destination);
  // Only a ref naming another revision is a conflict. A folder with no ref passes here, but the
  // final test then keeps it from counting as present.
  if (found && *found != repository.revision) {
    return DestinationConflict{repository.hf_repo + " holds revision " + *found + ", expected " +
                               repository.revision};
  }
  auto folder = open_link_free_dir(destination);
  if (!folder) {
    return std::unexpected(
        ImportError::io_failure("inspect import destination: " + fs_error_text(folder.error())));
  }
  const std::string snapshot = "snapshots/" + repository.revision + "/";
  bool missing = false;
  for (const auto& f : files) {
    auto st = folder->stat(snapshot + f.relative_path);
    if (!st) {
      // A parent component that is not a folder means the file itself cannot exist, so it counts
      // as missing. The loop goes on because a later file may still reveal a conflict.
      if (st.error().code == std::errc::not_a_directory) {
        missing = true;
        continue;
      }
      // A link on the way to the file stands where a folder of ours belongs.
      if (st.error().code == fs::TreeErrc::kLinkInPath) {
        return DestinationConflict{repository.hf_repo + " has a non-regular destination entry at " +
                                   f.relative_path};
      }
      return std::unexpected(ImportError::io_failure("inspect selected destination file " +
                                                     f.relative_path + ": " +
                                                     fs_error_text(st.error())));
    }
    if (!*st) {
      missing = true;
      continue;
    }
    if (!S_ISREG((**st).st_mode)) {
      return DestinationConflict{repository.hf_repo + " has a non-regular destination entry at " +
                                 f.relative_path};
    }
    // Only the size is compared, not the content. A different size is a conflict rather than a
    // missing file, so the existing file is not replaced.
    if (static_cast<std::uint64_t>((**st).st_size) != f.size) {
      return DestinationConflict{repository.hf_repo + " has " + std::to_string((**st).st_size) +
                                 " bytes at " + f.relative_path + ", expected " +
                                 std::to_string(f.size)};
    }
  }
  // Both conditions are needed. With files of 3 and 4 bytes in place and a matching ref the result
  // is present with 7 bytes; if one file or the ref is missing it is absent, and the import runs
  // to complete the folder.
  if (!missing && found) {
    auto total = selected_total(files);
    if (!total) return std::unexpected(std::move(total.error()));
    return DestinationPresent{*total};
  }
  return DestinationAbsent{};
}

// Moves the whole repository folder into staging, then publishes it as the destination. Between
// the two moves the data exists only under the staging name, so the move record is written before
// the first move and removed once the data has left staging. If publication fails, the folder goes
// back to the source when that can be done without displacing anything.
ImportResultOf<void> publish_hub_repository(const stdfs::path& source, const stdfs::path& staging,
                                            const stdfs::path& destination,
                                            const ProbeRepository& repository,
                                            const std::string& node_id,
                                            const ImportOperation& operation,
                                            const staging::ActivityRecord* activity) {
  if (activity != nullptr) staging::begin_import_phase(*activity, std::string(kMovePhase));
  // This runs before the reset, so if it fails the staging folder has not been reset.
  if (auto cleared = clear_stale_move_identity(staging, staging); !cleared) return cleared;
  if (auto reset = reset_import_staging(staging); !reset) return reset;
  // Zero bytes are reserved because a rename relocates the folder without writing its data a
  // second time.
  auto reservation = reserve(staging, 0);
  if (!reservation) return std::unexpected(std::move(reservation.error()));
  const CopyStep step{&operation, activity, std::string(kMovePhase), repository.size_bytes};
  // Last cancellation check before the source is touched. Cancelling here leaves the source in
  // place and no new move record.
  if (auto go_on = copy_step_check(step, 0); !go_on) return go_on;
  // Once renamed, the staging folder holds the only copy: a retry after a crash finds it by this.
  if (auto recorded = write_move_identity(
          staging, MoveIdentity{source.string(), repository.hf_repo, repository.revision});
      !recorded) {
    return recorded;
  }
  // On failure the record is withdrawn, so that a retry does not take the staging folder for a
  // completed first move.
  if (auto moved = move_link_free_folder(source, staging); !moved) {
    remove_move_identity(staging);
    return std::unexpected(
        ImportError::io_failure("move repository: " + fs_error_text(moved.error())));
  }
  import_test_pause("after-move-rename");
  if (activity != nullptr) {
    staging::report_byte_progress(*activity, kMovePhase, repository.size_bytes,
                                  repository.size_bytes);
  }
  auto published = publish_staged_repository(staging, destination, repository.hf_repo,
                                             repository.revision, node_id, &operation, false);
  if (published) {
    remove_move_identity(staging);
    return published;
  }
  // The failure may have come before or after the staging folder was renamed to the destination,
  // so the disk is asked where the data is now.
  const auto staging_state = link_free_stat(staging);
  const auto source_state = link_free_stat(source);
  const bool staging_there = staging_state && *staging_state;
  // A source that cannot be inspected counts as present. The restore then stays away from a path
  // that may be occupied.
  const bool source_there = !source_state || *source_state;
  // Staging holds the data and the source path is free, so the folder goes back. If that fails,
  // both errors are reported and the record stays, since staging still holds the only copy. If
  // both paths exist, nothing is moved and the record also stays.
  if (staging_there && !source_there) {
    if (auto restored = move_link_free_folder(staging, source); !restored) {
      return std::unexpected(published.error().followed_by(
          "restore repository after failed publication: " + fs_error_text(restored.error())));
    }
    remove_move_identity(staging);
  } else if (!staging_there) {
    remove_move_identity(staging);
  }
  // The publication error is returned even after a successful restore: the source is whole again,
  // but the import did not happen.
  return published;
}

// Fills the staging folder with the selected files by copying or hard-linking and syncs it to
// disk. The source is only read or linked, never removed. A copy continues from what an earlier
// attempt staged, while linking starts from an empty folder.
ImportResultOf<void> import_selected_files_task(const std::vector<SelectedFile>& files,
                                                const stdfs::path& source_root,
                                                const stdfs::path& staging, ImportMode mode,
                                                const ImportOperation& operation,
                                                const staging::ActivityRecord* activity) {
  auto total = selected_total(files);
  if (!total) return std::unexpected(std::move(total.error()));
  // A move takes the whole repository folder and goes through publish_hub_repository instead.
  if (mode == ImportMode::kMove) {
    return std::unexpected(ImportError::rejected("partial move cannot stage selected files"));
  }
  // The source folder, opened once along its probed path: every file is read below it.
  auto source = open_link_free_dir(source_root);
  if (!source) {
    return std::unexpected(
        ImportError::io_failure("open import source: " + fs_error_text(source.error())));
  }
  if (mode == ImportMode::kCopy) {
    if (activity != nullptr)
      staging::begin_import_phase(*activity, std::string(kCopySelectedPhase));
    // Staging is prepared rather than reset, so that bytes from an interrupted copy can be counted
    // and reused below.
    if (auto prepared = prepare_import_staging(staging, kSelectedFilesIdentity); !prepared) {
      return prepared;
    }
    const auto already = bytes_already_staged(staging, files, "selected copy");
    if (!already) return std::unexpected(already.error());
    const std::uint64_t staged = *already;
    // Only the remainder is reserved: with 10 GB selected and 4 GB staged, that is 6 GB. The
    // comparison guards the unsigned subtraction, which would wrap to a huge value if more were
    // staged than selected.
    auto reservation = reserve(staging, staged >= *total ? 0 : *total - staged);
    if (!reservation) return std::unexpected(std::move(reservation.error()));
    const CopyStep step{&operation, activity, std::string(kCopySelectedPhase), *total};
    for (const auto& f : files) {
      if (auto go_on = cancelled_check(operation); !go_on) return go_on;
      if (auto made = create_staging_parent_dirs(staging, f.relative_path); !made) return made;
      if (auto copied = resumable_copy_file(*source, f.source_rel, staging / f.relative_path,
                                            f.size, step, **reservation, std::nullopt);
          !copied) {
        return std::unexpected(std::move(copied.error()));
      }
    }
  } else {
    if (activity != nullptr)
      staging::begin_import_phase(*activity, std::string(kLinkSelectedPhase));
    if (auto reset = reset_import_staging(staging); !reset) return reset;
    if (auto made = make_link_free_dirs(staging); !made) {
      return std::unexpected(ImportError::io_failure("create selected import staging: " +
                                                     fs_error_text(made.error())));
    }
    // Hard links share the data of the source files, so no space is needed for file contents.
    auto reservation = reserve(staging, 0);
    if (!reservation) return std::unexpected(std::move(reservation.error()));
    for (const auto& f : files) {
      if (auto go_on = cancelled_check(operation); !go_on) return go_on;
      if (auto made = create_staging_parent_dirs(staging, f.relative_path); !made) return made;
      const stdfs::path target = staging / f.relative_path;
      // A hard link cannot be created over an existing name, so a leftover entry has to go first.
      if (auto removed = remove_stale_import_entry(target); !removed) return removed;
      // A failed link ends the import, for example when source and hub are on different
      // filesystems. It does not turn into a copy, which would use disk space that was not
      // reserved.
      if (auto linked = hard_link_source_file(*source, f.source_rel, target); !linked) {
        return std::unexpected(
            ImportError::io_failure("hardlink " + hub_path_text(source->path() / f.source_rel) +
                                    " without fallback: " + fs_error_text(linked.error())));
      }
      if (activity != nullptr) {
        staging::report_byte_progress(*activity, kLinkSelectedPhase, f.size, *total);
      }
    }
  }
  return sync_selected_staging(staging);
}

// Runs one repository import under the target lock. A move goes through inspection and
// publish_hub_repository; the other modes go through inspection, staging, marker, publication and
// a second marker. The last field of the result is true when the destination already held the data
// and nothing was transferred.
boost::asio::awaitable<ImportResultOf<PublishedModel>> import_hub_units(
    ContextPtr ctx, ImportOperationPtr operation, std::shared_ptr<const RepositoryPlan> plan,
    std::vector<std::string> selected_ids, ImportMode mode, stdfs::path hub) {
  using Result = ImportResultOf<PublishedModel>;
  auto collected = collect_selected_files(*plan, selected_ids);
  if (!collected) co_return Result(std::unexpect, std::move(collected.error()));
  auto files = std::make_shared<const std::vector<SelectedFile>>(std::move(*collected));
  auto total = selected_total(*files);
  if (!total) co_return Result(std::unexpect, std::move(total.error()));
  // A reference into the plan, which the coroutine's own shared pointer keeps alive across each
  // suspension. The jobs capture copies or the plan pointer instead.
  const ProbeRepository& repository = plan->repository;
  const stdfs::path destination = hub / cache::hf_repo_folder_name(repository.hf_repo);

  auto lock =
      cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, repository.hf_repo);
  // Waiting for the lock ends early on cancellation, in which case the guard is empty. Once
  // obtained, the guard lives until the coroutine returns, so inspection and publication see the
  // same destination state as far as other lock holders are concerned.
  auto locking = cache::lock_model_target_unless(lock, wait_import_cancelled(operation));
  auto guard = co_await std::move(locking);
  if (!guard) co_return Result(std::unexpect, ImportError::cancelled());
  const cache::CacheWatchGuard in_use = cache::model_dir_use_acquire(repository.hf_repo);
  // Cancellation may also arrive just as the lock is granted, so it is checked again before any
  // disk work.
  if (operation->cancelled()) co_return Result(std::unexpect, ImportError::cancelled());

  auto staging_name = import_staging_dir_name(destination, repository.revision);
  if (!staging_name) co_return Result(std::unexpect, std::move(staging_name.error()));
  const stdfs::path staging = *staging_name;
  const std::string node_id = ctx->worker_id;

  if (mode == ImportMode::kMove) {
    auto inspecting = import_job(
        [destination, repository] {
          return settle_present_destination(
              inspect_import_destination(destination, repository, false), destination,
              repository.revision);
        },
        kInspectTaskFailed);
    auto state = co_await std::move(inspecting);
    if (!state) co_return Result(std::unexpect, std::move(state.error()));
    // The destination already holds the repository, as after a move that was interrupted late.
    // Only the source is left to remove, and failing to remove it fails the move.
    if (const auto* present = std::get_if<DestinationPresent>(&*state)) {
      auto removing = import_job(
          [source = plan->repository_folder, operation] {
            return remove_source_after_idempotent_move(source, operation.get());
          },
          kRemoveSourceTaskFailed);
      auto removed = co_await std::move(removing);
      if (!removed) co_return Result(std::unexpect, std::move(removed.error()));
      co_return PublishedModel{repository.hf_repo, repository.revision, present->size_bytes, true};
    }
    if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
      co_return Result(std::unexpect, ImportError::rejected(conflict->text));
    }
    // Left by an earlier attempt; removed without a link on the way being followed.
    (void)remove_stale_import_entry(cache::build_lock_marker_path(destination));
    // The activity starts after the early returns, so a destination that is already present or in
    // conflict starts none.
    const auto activity =
        staging::start_model_activity(*ctx, operation->request().operation_id, repository.hf_repo);
    auto moving = import_job(
        [plan, staging, destination, node_id, operation, activity] {
          return publish_hub_repository(plan->repository_folder, staging, destination,
                                        plan->repository, node_id, *operation, &activity);
        },
        "model repository move task failed");
    auto moved = co_await std::move(moving);
    if (!moved) co_return Result(std::unexpect, std::move(moved.error()));
    co_return PublishedModel{repository.hf_repo, repository.revision, repository.size_bytes, false};
  }

  auto checking = import_job(
      [destination, repository, files] {
        return settle_present_destination(
            inspect_selected_destination(destination, repository, *files), destination,
            repository.revision);
      },
      kInspectTaskFailed);
  auto state = co_await std::move(checking);
  if (!state) co_return Result(std::unexpect, std::move(state.error()));
  if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
    co_return Result(std::unexpect, ImportError::rejected(conflict->text));
  }
  // Nothing is staged and the source stays as it is, since neither copy nor hardlink mode takes it
  // away.
  if (std::holds_alternative<DestinationPresent>(*state)) {
    co_return PublishedModel{repository.hf_repo, repository.revision, *total, true};
  }

  const auto activity =
      staging::start_model_activity(*ctx, operation->request().operation_id, repository.hf_repo);
  auto staging_files = import_job(
      [files, source_root = plan->source_root, staging, mode, operation, activity] {
        return import_selected_files_task(*files, source_root, staging, mode, *operation,
                                          &activity);
      },
      "model repository import task failed");
  auto staged = co_await std::move(staging_files);
  if (!staged) co_return Result(std::unexpect, std::move(staged.error()));

  // The marker goes in before the first file is published. Inspection refuses an existing folder
  // without an ownership marker, so in the reverse order a crash during publication could leave a
  // folder that retries reject.
  auto marking = import_job(
      [destination, repository, node_id] {
        return write_selected_import_marker(destination, repository.hf_repo, repository.revision,
                                            node_id);
      },
      kMarkerTaskFailed);
  auto marked = co_await std::move(marking);
  if (!marked) co_return Result(std::unexpect, std::move(marked.error()));

  std::vector<cache::PlannedPublishFile> planned;
  planned.reserve(files->size());
  // The paths are relative to the snapshot, matching the layout of the staging folder, not the
  // longer paths used to read the source.
  for (const auto& f : *files) planned.push_back({f.relative_path, f.size});
  auto publishing =
      cache::publish_plan_into_cache(staging, destination, repository.revision, std::move(planned));
  auto published = co_await std::move(publishing);
  if (!published) co_return Result(std::unexpect, ImportError::io_failure(published.error()));

  auto finishing = import_job(
      [destination, repository, node_id, staging] {
        // The marker is written again after publication, and the staging identity file is removed
        // only if that succeeds. The unlink result is ignored because the model is already in
        // place and a leftover identity file does not make the import fail.
        auto again = write_selected_import_marker(destination, repository.hf_repo,
                                                  repository.revision, node_id);
        if (again) {
          if (auto identity = import_staging_identity_path(staging)) {
            if (auto hub = open_link_free_parent(*identity)) (void)hub->dir.unlink(hub->name);
          }
        }
        return again;
      },
      kMarkerTaskFailed);
  auto finished = co_await std::move(finishing);
  if (!finished) co_return Result(std::unexpect, std::move(finished.error()));
  co_return PublishedModel{repository.hf_repo, repository.revision, *total, false};
}

}  // namespace zorv::model_import
