// The staging folder an import builds a model in beside its place in the primary hub: its name,
// the identity file that decides whether a partial staging may be resumed, safe folder creation
// inside it, how much of a file is already staged, the ownership marker of worker-owned model
// folders, and the publication of a complete staging folder in one rename. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/read.h"
#include "import/operation.h"
#include "import/resumable_copy.h"

namespace zorv::model_import {

// Identity of a staging folder built file by file from a hub repository's selected files.
inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";

// "." + the destination's name + ".zorv-import-" + revision, beside the destination.
ImportResultOf<std::filesystem::path> import_staging_dir_name(
    const std::filesystem::path& destination, std::string_view revision);
// The staging folder's sibling file "<name>.identity".
ImportResultOf<std::filesystem::path> import_staging_identity_path(
    const std::filesystem::path& staging);

// Keeps the staging folder when its identity file holds exactly `identity` (neither followed
// through a link), else starts it afresh; then (re)writes the identity.
ImportResultOf<void> prepare_import_staging(const std::filesystem::path& staging,
                                            std::string_view identity);
// Removes the staging folder and its identity file.
ImportResultOf<void> reset_import_staging(const std::filesystem::path& staging);
// Makes `path` a real directory: whatever else is there (a link, a file) is removed first.
ImportResultOf<void> ensure_import_directory(const std::filesystem::path& path);
// Makes every folder of `relative_path`'s parent below `staging` a real directory.
ImportResultOf<void> create_staging_parent_dirs(const std::filesystem::path& staging,
                                                std::string_view relative_path);

struct StagedFile {
  bool present = false;
  std::uint64_t size = 0;
  bool operator==(const StagedFile&) const = default;
};
// A regular file (not a link) strictly inside the staging folder, and its length.
StagedFile staged_file_size(const std::filesystem::path& staging, std::string_view relative_path);
// What of `files` (each with `relative_path` and `size`) an earlier attempt already staged below
// `dir`, each file counted up to its size; `what` names the copy in the overflow error.
template <class Files>
ImportResultOf<std::uint64_t> bytes_already_staged(const std::filesystem::path& dir,
                                                   const Files& files, std::string_view what) {
  std::uint64_t staged = 0;
  for (const auto& f : files) {
    const auto present = staged_file_size(dir, f.relative_path);
    if (!present.present) continue;
    const std::uint64_t kept = present.size < f.size ? present.size : f.size;
    if (kept > UINT64_MAX - staged) {
      return std::unexpected(ImportError::rejected(std::string(what) + " progress overflow"));
    }
    staged += kept;
  }
  return staged;
}

// The ownership marker's JSON text, revision always given.
std::string import_write_staging_lock(std::string_view repo_id, std::string_view revision,
                                      std::string_view node_id, std::string_view source);
// The destination's marker with the source "selected-folder-import".
ImportResultOf<void> write_selected_import_marker(const std::filesystem::path& destination,
                                                  std::string_view repo_id,
                                                  std::string_view revision,
                                                  std::string_view node_id);
// Removes the folder's weights verification marker; failures are ignored.
void import_clear_verification_marker(const std::filesystem::path& folder);
// Whole seconds since the Unix epoch.
std::uint64_t unix_now_secs();

// Publishes a complete staging folder as `destination` in one rename, with the ownership marker
// written first. The staging data and the hub folder reach the disk before the marker and the
// rename. A destination that already holds the revision keeps it, and the staging folder is
// dropped only when the destination holds the same files with the same sizes. An incomplete
// destination is replaced only when it carries the ownership marker.
ImportResultOf<void> publish_staged_repository(const std::filesystem::path& staging,
                                               const std::filesystem::path& destination,
                                               std::string_view repo_id, std::string_view revision,
                                               std::string_view node_id,
                                               const ImportOperation* operation, bool check_cancel);

// ---- moves ----

// What a move is about to rename into its staging folder, recorded beside that folder before the
// rename ("<staging>.move"): a crash between the rename and the publication leaves the data in the
// staging folder, and a retry that finds the source gone learns from it whose data that is.
struct MoveIdentity {
  std::string source;  // the canonical folder that was renamed
  std::string hf_repo;
  std::string revision;
  bool operator==(const MoveIdentity&) const = default;
};
constexpr auto json_record(json::Tag<MoveIdentity>) {
  return json::record<MoveIdentity>(
      "MoveIdentity", json::Unknown::kDeny,
      json::field("source", &MoveIdentity::source, json::kRequired),
      json::field("hfRepo", &MoveIdentity::hf_repo, json::kRequired),
      json::field("revision", &MoveIdentity::revision, json::kRequired));
}
std::string write_move_identity_text(const MoveIdentity& identity);
std::optional<MoveIdentity> parse_move_identity(std::string_view text);

ImportResultOf<std::filesystem::path> import_move_identity_path(
    const std::filesystem::path& staging);
// Written durably (the hub folder flushed too) before the rename it describes.
ImportResultOf<void> write_move_identity(const std::filesystem::path& staging,
                                         const MoveIdentity& identity);
// The record beside the staging folder, none when absent or unreadable (never followed).
std::optional<MoveIdentity> read_move_identity(const std::filesystem::path& staging);
// Removes the record; a missing one is fine.
void remove_move_identity(const std::filesystem::path& staging);
// Before a fresh move: a record whose data never reached `moved` (the rename did not happen) is
// dropped; one whose data is there refuses the move, so that the only copy is never reset.
ImportResultOf<void> clear_stale_move_identity(const std::filesystem::path& staging,
                                               const std::filesystem::path& moved);

// ---- leftovers ----

// Removes the records beside `staging` ("<staging>.identity", "<staging>.move") when the staging
// folder itself is gone: they describe nothing then (a publication a kill cut short before its
// clean-up). A staging folder that is there keeps its records: a copy resumes from it, and a
// move's may hold the only copy of a model.
void drop_orphan_staging_records(const std::filesystem::path& staging);
// The same for every staging record in the primary hub of `cache_root`, at start before any import
// runs; the number of records removed.
std::size_t sweep_import_leftovers(const std::filesystem::path& cache_root);

// Removes the staging folders of `destination`, of any revision, that no record keeps (neither a
// copy's identity nor a move's record): those of links, which every attempt starts afresh. Called
// before a source is hashed: a link's staging holds hard links to the source's files, and their
// removal moves those files' change times, which must not happen between hashing and import.
void clear_unrecorded_stagings(const std::filesystem::path& destination);

// A test sandbox's pause point (ZORV_TEST_IMPORT_PAUSE names it; honoured only when ZORV_TEST_ROOT
// is set): logs that it is reached and holds the calling thread until the test has opened the
// FIFO "import-pause" in the test root for writing (and written or closed it), or, without that
// FIFO, until the process is killed.
void import_test_pause(std::string_view point);

}  // namespace zorv::model_import
