/*
 * Decides what an import may do with a destination folder by checking it in steps, from presence
 * and links to ownership, completeness, revision and size, where the first failed step settles the
 * answer. A mismatch comes back as a conflict value with its text, while a failed lookup or
 * measurement comes back as an error. The two helpers then act on a model found in place: one
 * clears leftover staging records, the other removes the source of a move.
 */
#include "import/destination.h"

#include "cache/hub_layout.h"
#include "cache/private_metadata.h"
#include "cache/weights_manifest.h"
#include "cache/weights_verify.h"
#include "import/import_staging.h"
#include "import/import_tree.h"
#include "import/probe_fs.h"

namespace zorv::model_import {

ImportResultOf<DestinationState> inspect_import_destination(
    const std::filesystem::path& destination, const ImportTarget& target, bool raw) {
  auto there = link_free_stat(destination);
  if (!there) {
    return std::unexpected(
        ImportError::io_failure("inspect import destination: " + fs_error_text(there.error())));
  }
  if (!*there) return DestinationAbsent{};
  const std::string& repo = target.hf_repo;
  // Tested before the steps below, which look inside the folder and could otherwise judge what a
  // link points to.
  if (cache::is_linked_repo_dir(destination)) {
    return DestinationConflict{
        cache::linked_folder_refusal("model repository folder", destination)};
  }
  if (!cache::has_cache_lock_marker(destination)) {
    return DestinationConflict{repo + " is not owned by GPU Zorvane"};
  }
  if (!cache::is_repo_dir_complete(destination)) {
    return DestinationConflict{repo + " is present but incomplete"};
  }
  // A ref that cannot be read becomes "unknown" and so ends in the revision conflict below.
  const std::string found = cache::read_repo_ref(destination).value_or("unknown");
  if (found != target.revision) {
    std::string text = repo + " holds revision " + found + ", expected " + target.revision;
    if (raw) text += ". Choose a new slug, or delete the existing model and import it again";
    return DestinationConflict{std::move(text)};
  }
  std::uint64_t size = 0;
  // A raw model's size is taken from its manifest, once the marker check has tied that manifest to
  // the snapshot; a hub folder has its tree measured instead.
  if (raw) {
    const auto metadata = cache::read_private_model_metadata(destination, repo, target.revision);
    if (!metadata) return DestinationConflict{repo + " has absent or incoherent private metadata"};
    const auto snapshot = destination / "snapshots" / target.revision;
    if (!cache::check_weights_manifest_paths(metadata->manifest) ||
        !cache::check_weights_manifest_consistency(metadata->manifest) ||
        !cache::is_weights_marker_current(destination, metadata->manifest, snapshot)) {
      return DestinationConflict{repo + " has no current manifest verification proof"};
    }
    size = metadata->manifest.total_size;
  } else {
    auto measured = verify_destination_tree(destination);
    if (!measured) return std::unexpected(std::move(measured.error()));
    size = *measured;
  }
  if (size != target.size_bytes) {
    return DestinationConflict{repo + " has an unexpected volume: " + std::to_string(size) +
                               " bytes, expected " + std::to_string(target.size_bytes)};
  }
  return DestinationPresent{size};
}

ImportResultOf<DestinationState> settle_present_destination(
    ImportResultOf<DestinationState> state, const std::filesystem::path& destination,
    std::string_view revision) {
  // An absent, conflicting or failed state leaves the records alone. A staging name that cannot be
  // built is ignored, so this step cannot change the answer.
  if (state && std::holds_alternative<DestinationPresent>(*state)) {
    if (auto staging = import_staging_dir_name(destination, revision)) {
      drop_orphan_staging_records(*staging);
    }
  }
  return state;
}

ImportResultOf<void> remove_source_after_idempotent_move(const std::filesystem::path& path,
                                                         const ImportOperation* operation) {
  if (operation != nullptr && operation->cancelled()) {
    return std::unexpected(ImportError::cancelled());
  }
  return remove_stale_import_entry(path);
}

}  // namespace zorv::model_import
