/*
 * Manages the folder an import fills beside its destination and turns it into the published
 * repository by one rename. Records next to that folder say what it holds: an identity text
 * decides whether staged files are kept or wiped, and a move record tells where moved files came
 * from. Publication checks the destination, syncs the staged tree, writes the ownership marker and
 * then renames, in that order. The cleanup functions drop records without a folder and folders
 * without a record. This state lives on disk, so a later run can resume or clean up after a kill.
 */
#include "import/import_staging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>

#include "cache/copy.h"
#include "cache/hub_layout.h"
#include "cache/weights_verify.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/json/read.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/config.h"
#include "import/import_tree.h"
#include "import/probe_fs.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

ImportError staging_io(std::string text) { return ImportError::io_failure(std::move(text)); }

// The result may differ from the path's real bytes, so it belongs in messages and must not be used
// to open anything.
std::string staging_path_text(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

// Whether `name` in `dir` is a regular file (not followed) holding exactly `expected`.
bool holds_exactly(const fs::TreeDir& dir, const std::string& name, std::string_view expected) {
  // A failed read counts as a mismatch, so the caller starts the staging folder afresh instead of
  // resuming on an unknown identity.
  auto content = dir.read_file(name, expected.size());
  return content && *content == expected;
}

bool is_real_directory(const fs::TreeDir& dir, const std::string& name) {
  // stat answers on two levels: an error when the entry cannot be looked at, an empty optional
  // when it is absent. Both mean false here, but other functions below treat them differently.
  auto st = dir.stat(name);
  return st && *st && S_ISDIR((**st).st_mode);
}

// Relative path -> size of every file below `at` in `repo` (a repository folder), a snapshot's
// links resolved inside the repository. False when something cannot be read, or a link leads out.
bool list_file_sizes(const fs::TreeDir& repo, const std::string& at,
                     std::map<std::string, std::uint64_t>& out, const std::string& prefix = "",
                     unsigned depth = 0) {
  // The snapshot itself is depth 0, so folders nested up to 16 levels below it are listed. A
  // seventeenth level fails the whole listing, which the caller takes as "not the same files".
  if (depth > 16) return false;
  auto entries = repo.list(at);
  if (!entries) return false;
  for (const auto& e : *entries) {
    const std::string rel = at + "/" + e.name;
    // Two paths are carried along: for "model.bin" in "snapshots/r1/onnx", rel is
    // "snapshots/r1/onnx/model.bin", used to reach the entry, and shown is "onnx/model.bin", the
    // key that can be compared between two repositories.
    const std::string shown = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      if (!list_file_sizes(repo, rel, out, shown, depth + 1)) return false;
      continue;
    }
    struct ::stat st = e.st;
    if (S_ISLNK(st.st_mode)) {
      // The size recorded is that of the link's target, so a file linked in one repository and
      // stored plainly in the other still compares equal.
      auto resolved = repo.resolve_inner_links(rel);
      if (!resolved) return false;
      auto target = repo.stat(*resolved);
      if (!target || !*target) return false;
      st = **target;
    }
    if (S_ISREG(st.st_mode)) out[shown] = static_cast<std::uint64_t>(st.st_size);
  }
  return true;
}

// The staging folder holds nothing the destination's snapshot of `revision` lacks: the same files
// with the same sizes.
bool destination_holds_staged_files(const fs::TreeDir& hub, const std::string& staging,
                                    const std::string& destination, std::string_view revision) {
  auto staged_repo = hub.open_dir(staging);
  auto present_repo = hub.open_dir(destination);
  if (!staged_repo || !present_repo) return false;
  std::map<std::string, std::uint64_t> staged;
  std::map<std::string, std::uint64_t> present;
  const std::string snapshot = "snapshots/" + std::string(revision);
  // The maps must be equal both ways: an extra file in the destination is a mismatch too. A
  // listing that fails on either side gives false, which keeps the staging folder.
  return list_file_sizes(*staged_repo, snapshot, staged) &&
         list_file_sizes(*present_repo, snapshot, present) && staged == present;
}

// The hub that holds `entry` (the staging folder, the destination), opened without a link on the
// way (made first with `make`), and the entry's name in it.
ImportResultOf<LinkFreeEntry> hub_entry(const stdfs::path& entry, std::string_view what,
                                        bool make = false) {
  // Normalising works on the text alone: "/a/hub/../hub/x" becomes "/a/hub/x", which is split into
  // the folder to open and the name "x" used in calls relative to it.
  const stdfs::path normal = entry.lexically_normal();
  auto hub =
      make ? make_link_free_dirs(normal.parent_path()) : open_link_free_dir(normal.parent_path());
  if (!hub) return std::unexpected(staging_io(std::string(what) + fs_error_text(hub.error())));
  return LinkFreeEntry{std::move(*hub), normal.filename().string()};
}

}  // namespace

// Destination "/hub/m" and revision "r1" give "/hub/.m.zorv-import-r1". The name depends on
// nothing else, so a later run finds what an earlier one left, and being a sibling lets
// publication be a single rename.
ImportResultOf<stdfs::path> import_staging_dir_name(const stdfs::path& destination,
                                                    std::string_view revision) {
  const std::string name = destination.filename().string();
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(ImportError::rejected("model target name is not valid UTF-8"));
  }
  return destination.parent_path() / ("." + name + ".zorv-import-" + std::string(revision));
}

// The record stands beside the staging folder, not in it, so it is not carried into the published
// repository: ".m.zorv-import-r1" gets ".m.zorv-import-r1.identity".
ImportResultOf<stdfs::path> import_staging_identity_path(const stdfs::path& staging) {
  const std::string name = staging.filename().string();
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(ImportError::rejected("import staging name is not valid UTF-8"));
  }
  return staging.parent_path() / (name + ".identity");
}

ImportResultOf<void> reset_import_staging(const stdfs::path& staging) {
  auto identity = import_staging_identity_path(staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The folder goes before its record. A stop between the two leaves a record without a folder,
  // which prepare_import_staging resets again and the orphan cleanup can drop.
  if (auto removed = remove_stale_import_entry(staging); !removed) {
    return std::unexpected(staging_io("reset import staging: " + removed.error().display()));
  }
  if (auto removed = remove_stale_import_entry(*identity); !removed) {
    return std::unexpected(
        staging_io("reset import staging identity: " + removed.error().display()));
  }
  return {};
}

// Partly staged files survive only when the stored identity equals identity_text byte for byte and
// the folder is a real directory. The text must therefore cover everything that decides whether
// old files can be reused; any change in it discards them.
ImportResultOf<void> prepare_import_staging(const stdfs::path& staging,
                                            std::string_view identity_text) {
  auto identity = import_staging_identity_path(staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto hub = hub_entry(staging, "create import staging: ", true);
  if (!hub) return std::unexpected(std::move(hub.error()));
  const std::string identity_name = identity->filename().string();
  if (!holds_exactly(hub->dir, identity_name, identity_text) ||
      !is_real_directory(hub->dir, hub->name)) {
    if (auto reset = reset_import_staging(staging); !reset) return reset;
  }
  // This runs for a kept folder as well as for one just reset, and the write below then puts the
  // same identity back.
  if (auto made = hub->dir.make_dirs(hub->name, 0777); !made) {
    return std::unexpected(staging_io("create import staging: " + fs_error_text(made.error())));
  }
  // Written durably: an identity that names a staging folder must not outlive a lost one.
  if (auto written = hub->dir.write_durably(identity_name, identity_text, 0600); !written) {
    return std::unexpected(
        staging_io("write import staging identity: " + fs_error_text(written.error())));
  }
  return {};
}

namespace {

// Makes `rel` below `dir` a real folder: whatever else stands there (a link, a file, a FIFO) is
// removed first.
ImportResultOf<void> ensure_directory_below(const fs::TreeDir& dir, const std::string& rel) {
  auto st = dir.stat(rel);
  // An entry that cannot be looked at is an error, not an absent one: the removal below is for
  // something known to be there.
  if (!st)
    return std::unexpected(staging_io("inspect import directory: " + fs_error_text(st.error())));
  if (*st && S_ISDIR((**st).st_mode)) return {};
  if (*st) {
    if (auto removed = dir.remove_tree(rel); !removed) {
      return std::unexpected(staging_io("remove stale file: " + fs_error_text(removed.error())));
    }
  }
  if (auto made = dir.make_dirs(rel, 0777); !made) {
    return std::unexpected(
        staging_io("create safe import directory: " + fs_error_text(made.error())));
  }
  return {};
}

}  // namespace

ImportResultOf<void> ensure_import_directory(const stdfs::path& path) {
  const stdfs::path normal = path.lexically_normal();
  // The root and the empty path have no last name to create, so there is nothing to do for them.
  if (!normal.has_relative_path()) return {};
  auto parent = make_link_free_dirs(normal.parent_path());
  if (!parent) {
    return std::unexpected(
        staging_io("create safe import directory: " + fs_error_text(parent.error())));
  }
  return ensure_directory_below(*parent, normal.filename().string());
}

// For "a/b/c.bin" this makes "a", then "a/b", and leaves "c.bin" alone. Working from the top down
// means a link or file standing at "a" is replaced before anything is made through it. A path with
// no folder part needs just the staging folder.
ImportResultOf<void> create_staging_parent_dirs(const stdfs::path& staging,
                                                std::string_view relative_path) {
  if (auto made = ensure_import_directory(staging); !made) return made;
  auto dir = open_link_free_dir(staging);
  if (!dir) {
    return std::unexpected(staging_io("inspect import directory: " + fs_error_text(dir.error())));
  }
  const stdfs::path parent = stdfs::path(relative_path).parent_path();
  std::string at;
  for (const auto& part : parent) {
    // Refusing these parts keeps what is made below the staging folder; an absolute path is caught
    // by its first part, "/". Parts already handled stay: in "a/../b.bin", "a" exists by the time
    // ".." is refused.
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) {
      return std::unexpected(ImportError::rejected("private import path is no longer canonical"));
    }
    at = at.empty() ? part.string() : at + "/" + part.string();
    if (auto made = ensure_directory_below(*dir, at); !made) return made;
  }
  return {};
}

// A link, a folder, an absent file and a failed look all give the same default answer. A caller
// learns of a regular file and its size, but not why there is none.
StagedFile staged_file_size(const stdfs::path& staging, std::string_view relative_path) {
  auto dir = open_link_free_dir(staging);
  if (!dir) return {};
  auto st = dir->stat(relative_path);
  if (!st || !*st || !S_ISREG((**st).st_mode)) return {};
  return {true, static_cast<std::uint64_t>((**st).st_size)};
}

// The source argument tells the two import paths apart in the marker: "selected-folder-import" for
// selected files, "import" for a staged repository that is renamed into place.
std::string import_write_staging_lock(std::string_view repo_id, std::string_view revision,
                                      std::string_view node_id, std::string_view source) {
  return cache::ownership_marker_json(repo_id, std::string(revision), node_id, source);
}

ImportResultOf<void> write_selected_import_marker(const stdfs::path& destination,
                                                  std::string_view repo_id,
                                                  std::string_view revision,
                                                  std::string_view node_id) {
  const std::string record =
      import_write_staging_lock(repo_id, revision, node_id, "selected-folder-import");
  // The folder that takes the marker must already exist, because hub_entry is called without make
  // and reports a missing one as an error.
  auto hub = hub_entry(cache::build_lock_marker_path(destination),
                       "write selected import ownership marker: ");
  if (!hub) return std::unexpected(std::move(hub.error()));
  if (auto written = hub->dir.write_durably(hub->name, record, 0600); !written) {
    return std::unexpected(
        staging_io("write selected import ownership marker: " + fs_error_text(written.error())));
  }
  return {};
}

// Best effort: an absent marker, a parent that cannot be opened and a failed unlink all pass in
// silence, so callers must not rely on the marker being gone.
void import_clear_verification_marker(const stdfs::path& folder) {
  if (auto at = open_link_free_parent(cache::build_weights_marker_path(folder))) {
    (void)at->dir.unlink(at->name);
  }
}

// A clock set before 1970 gives 0. Cast directly, -5 seconds would become 18446744073709551611.
std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// An absent destination is filled. An incomplete one carrying the cache's own marker is cleared
// first. A complete one with the same revision and files counts as already published. Other
// contents are refused, and the staging folder stays for a later attempt.
ImportResultOf<void> publish_staged_repository(const stdfs::path& staging,
                                               const stdfs::path& destination,
                                               std::string_view repo_id, std::string_view revision,
                                               std::string_view node_id,
                                               const ImportOperation* operation,
                                               bool check_cancel) {
  // Cancellation is looked at here, before anything has changed, and not again: past this point
  // publication runs to its end or to an error. With check_cancel false, a cancelled operation is
  // published all the same.
  if (check_cancel && operation != nullptr && operation->cancelled()) {
    return std::unexpected(ImportError::cancelled());
  }
  // The hub is opened once: the checks, the marker and the rename all name the same folder.
  auto at = hub_entry(destination, "publish imported repository: ");
  if (!at) return std::unexpected(std::move(at.error()));
  const fs::TreeDir& hub = at->dir;
  const std::string& name = at->name;
  // Named by import_staging_dir_name: a sibling of the destination.
  const std::string staging_name = staging.filename().string();
  auto found_entry = hub.stat(name);
  if (!found_entry) {
    return std::unexpected(
        staging_io("inspect import destination: " + fs_error_text(found_entry.error())));
  }
  // This comes before the cache checks so that a link is neither judged complete nor cleared as if
  // it were the repository itself.
  if (*found_entry && S_ISLNK((**found_entry).st_mode)) {
    return std::unexpected(
        ImportError::rejected("publish conflict: " + cache::linked_folder_refusal(
                                                         "model repository folder", destination)));
  }
  if (*found_entry) {
    if (cache::is_repo_dir_complete(destination)) {
      const auto found = cache::read_repo_ref(destination);
      if (found && *found == revision) {
        // The staging folder may hold the only copy of the model (a move): it goes only when the
        // destination holds the same files.
        if (!destination_holds_staged_files(hub, staging_name, name, revision)) {
          return std::unexpected(ImportError::rejected(
              "publish conflict: destination already holds revision " + std::string(revision) +
              " with other files; the staged files are kept at " + staging_path_text(staging)));
        }
        (void)remove_stale_import_entry(staging);
        // This is success without a rename or a new marker; the destination stays as it was found.
        // A staging folder that could not be removed does not turn it into a failure.
        return {};
      }
      // A complete repository whose revision cannot be read ends here too, reported as "unknown".
      return std::unexpected(ImportError::rejected(
          "publish conflict: destination already holds revision " + found.value_or("unknown")));
    }
    // Only a folder this worker wrote may be thrown away.
    if (!cache::has_cache_lock_marker(destination)) {
      return std::unexpected(ImportError::rejected("publish conflict: incomplete destination " +
                                                   staging_path_text(destination) +
                                                   " is not owned by GPU Zorvane"));
    }
    // Out of the hub by one rename first: a kill midway never leaves part of it in the hub.
    if (auto removed = cache::remove_repo_from_hub(hub, name); !removed) {
      return std::unexpected(
          staging_io("remove incomplete import destination: " + fs_error_text(removed.error())));
    }
  }

  // The staged data reaches the disk before the marker that vouches for it and the rename.
  const stdfs::path hub_path = destination.parent_path();
  if (auto synced = cache::sync_tree_to_disk(staging); !synced) {
    return std::unexpected(staging_io("sync import staging " +
                                      staging_path_text(synced.error().first) + ": " +
                                      os_error_text(synced.error().second.value())));
  }
  // The marker is written before the rename, so a kill between the two leaves a marker without a
  // repository. The other order could leave a repository without its marker, which a later import
  // would refuse as not owned if it were found incomplete.
  const std::string record = import_write_staging_lock(repo_id, revision, node_id, "import");
  const std::string marker = cache::build_lock_marker_path(destination).filename().string();
  if (auto written = hub.write_durably(marker, record, 0600); !written) {
    return std::unexpected(
        staging_io("write import ownership marker: " + fs_error_text(written.error())));
  }
  // Both names are relative to the hub opened above. If the rename fails, the new marker is taken
  // back, as it would speak for a folder that was not published.
  if (auto renamed = hub.rename(staging_name, name); !renamed) {
    (void)hub.unlink(marker);
    return std::unexpected(
        staging_io("publish imported repository: " + fs_error_text(renamed.error())));
  }
  // The rename changed the hub folder's entries, so that folder is synced to make the change
  // outlast a power loss. An error here comes after the repository already stands under its final
  // name, so failure does not mean the destination is absent.
  if (auto ec = cache::sync_path_to_disk(hub_path)) {
    return std::unexpected(staging_io("sync primary hub " + staging_path_text(hub_path) + ": " +
                                      os_error_text(ec.value())));
  }
  return {};
}

// These keys must stay the ones the MoveIdentity reader expects, or records left by an earlier run
// can no longer be read back.
std::string write_move_identity_text(const MoveIdentity& identity) {
  boost::json::object o;
  o.emplace("source", identity.source);
  o.emplace("hfRepo", identity.hf_repo);
  o.emplace("revision", identity.revision);
  return json::to_compact(o);
}

std::optional<MoveIdentity> parse_move_identity(std::string_view text) {
  auto parsed = json::parse_as<MoveIdentity>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The ".move" suffix must stay listed in kStagingRecordSuffixes. Otherwise
// clear_unrecorded_stagings would take a folder holding moved files for one without a record and
// delete it.
ImportResultOf<stdfs::path> import_move_identity_path(const stdfs::path& staging) {
  const std::string name = staging.filename().string();
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(ImportError::rejected("import staging name is not valid UTF-8"));
  }
  return staging.parent_path() / (name + ".move");
}

// Written durably because, after a kill, this record may be all that tells where the files in the
// staging folder came from. The hub folder must already exist.
ImportResultOf<void> write_move_identity(const stdfs::path& staging, const MoveIdentity& identity) {
  auto path = import_move_identity_path(staging);
  if (!path) return std::unexpected(std::move(path.error()));
  auto hub = hub_entry(*path, "write move identity: ");
  if (!hub) return std::unexpected(std::move(hub.error()));
  if (auto written = hub->dir.write_durably(hub->name, write_move_identity_text(identity), 0600);
      !written) {
    return std::unexpected(staging_io("write move identity: " + fs_error_text(written.error())));
  }
  return {};
}

// A missing, unreadable or malformed record gives nullopt alike, so nullopt does not prove that no
// move was interrupted. clear_stale_move_identity checks the entries themselves for that reason.
std::optional<MoveIdentity> read_move_identity(const stdfs::path& staging) {
  auto path = import_move_identity_path(staging);
  if (!path) return std::nullopt;
  auto hub = open_link_free_parent(*path);
  if (!hub) return std::nullopt;
  auto text = hub->dir.read_file(hub->name, 64 * 1024);
  if (!text) return std::nullopt;
  return parse_move_identity(*text);
}

void remove_move_identity(const stdfs::path& staging) {
  auto path = import_move_identity_path(staging);
  if (!path) return;
  auto hub = open_link_free_parent(*path);
  if (!hub) return;
  auto st = hub->dir.stat(hub->name);
  if (!st || !*st) return;
  // The folder is synced only after an unlink that worked, so that a power loss does not bring the
  // record back.
  if (hub->dir.unlink(hub->name)) (void)cache::sync_path_to_disk(path->parent_path());
}

// Here moved is the place where an interrupted move would have left its files. A record with
// nothing there is stale and is removed; a record with files there refuses the import, so they are
// not wiped by a different one.
ImportResultOf<void> clear_stale_move_identity(const stdfs::path& staging,
                                               const stdfs::path& moved) {
  auto path = import_move_identity_path(staging);
  if (!path) return std::unexpected(std::move(path.error()));
  auto record = link_free_stat(*path);
  // Only a record known to be absent ends the check. One that cannot be looked at goes on to the
  // test of the data.
  if (record && !*record) return {};
  // What cannot be looked at counts as there: the only copy is never reset on a guess.
  auto data = link_free_stat(moved);
  if (!data || *data) {
    return std::unexpected(ImportError::rejected(
        "an interrupted move left its files in " + staging_path_text(staging) +
        "; they are kept there until the same import is sent again"));
  }
  remove_move_identity(staging);
  return {};
}

namespace {

// import_staging_dir_name and the two record path functions spell out the same strings on their
// own. A change on one side alone would hide leftovers from the cleanup, or records from the check
// that protects their folders.
constexpr std::string_view kStagingInfix = ".zorv-import-";
constexpr std::array<std::string_view, 2> kStagingRecordSuffixes = {".identity", ".move"};

// The record `name` in `hub` goes when the staging folder it names is absent; true when removed.
bool drop_orphan_record(const fs::TreeDir& hub, std::string_view name) {
  // ".m.zorv-import-r1.move" is cut to ".m.zorv-import-r1", and that name is looked up. A file
  // such as "notes.move" fails the test for the leading dot and the infix and is left alone.
  for (const auto suffix : kStagingRecordSuffixes) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view staging = name.substr(0, name.size() - suffix.size());
    if (!staging.starts_with('.') || staging.find(kStagingInfix) == std::string_view::npos) {
      return false;
    }
    // What cannot be looked at counts as there.
    auto there = hub.stat(staging);
    if (!there || *there) return false;
    return hub.unlink(name).has_value();
  }
  return false;
}

// The names in `hub` that begin with `prefix` and hold the staging infix.
std::vector<std::string> staging_names(const fs::TreeDir& hub, std::string_view prefix) {
  // Names are gathered before the callers remove anything, so deletions do not disturb the
  // directory read. The list holds staging folders and their records alike, since both contain the
  // infix.
  std::vector<std::string> names;
  auto reader = fs::DirReader::open(hub.fd());
  if (!reader) return names;
  while (true) {
    auto entry = reader->next_name();
    // A read error ends the loop just as the end of the folder does. The list may then be short,
    // which only means that some leftovers stay for another run.
    if (!entry || !*entry) break;
    const std::string_view name = (*entry)->name;
    if (name.starts_with(prefix) && name.find(kStagingInfix) != std::string_view::npos) {
      names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace

// Checks the records of this one staging folder by name, without listing the hub. While the folder
// stands, both are kept.
void drop_orphan_staging_records(const stdfs::path& staging) {
  auto hub = open_link_free_parent(staging);
  if (!hub) return;
  for (const auto suffix : kStagingRecordSuffixes) {
    (void)drop_orphan_record(hub->dir, hub->name + std::string(suffix));
  }
}

// The count covers removed records, not folders: staging folders are left in place here, as they
// may still be resumed. It is also 0 when the cache root or the hub cannot be opened.
std::size_t sweep_import_leftovers(const stdfs::path& cache_root) {
  auto root = fs::TreeDir::open_root(cache_root);
  if (!root) return 0;
  auto hub = root->open_dir(cache::kHubDirName);
  if (!hub) return 0;
  std::size_t removed = 0;
  for (const auto& name : staging_names(*hub, ".")) {
    if (drop_orphan_record(*hub, name)) ++removed;
  }
  return removed;
}

// Must not run beside prepare_import_staging for the same destination: between making the folder
// and writing its identity, that folder has no record and would be deleted here.
void clear_unrecorded_stagings(const stdfs::path& destination) {
  auto hub = open_link_free_parent(destination);
  if (!hub) return;
  // For destination "m" the prefix is ".m.zorv-import-", which covers stagings of every revision
  // but not those of a destination "m2".
  const std::string prefix = "." + hub->name + std::string(kStagingInfix);
  for (const auto& name : staging_names(hub->dir, prefix)) {
    auto st = hub->dir.stat(name);
    // The records share the prefix and turn up in this list too; being files, they are skipped.
    if (!st || !*st || !S_ISDIR((**st).st_mode)) continue;
    // One record of either kind keeps the folder, since it may hold files to resume or the only
    // copy of a moved model.
    const bool recorded = std::any_of(
        kStagingRecordSuffixes.begin(), kStagingRecordSuffixes.end(), [&](std::string_view suffix) {
          auto record = hub->dir.stat(name + std::string(suffix));
          return !record || *record;  // what cannot be looked at counts as there
        });
    if (!recorded) (void)hub->dir.remove_tree(name);
  }
}

// Returns at once unless ZORV_TEST_ROOT is set and ZORV_TEST_IMPORT_PAUSE equals point. Otherwise
// it blocks the calling thread with no time limit.
void import_test_pause(std::string_view point) {
  const auto root = env_nonempty("ZORV_TEST_ROOT");
  if (!root) return;
  const auto wanted = env_nonempty("ZORV_TEST_IMPORT_PAUSE");
  if (!wanted || *wanted != point) return;
  log::warn("gpu_zorvane_worker::model_import", "import paused for the test",
            {{"point", std::string(point)}});
  // The test's own FIFO: the import goes on once the test has opened it for writing, having
  // changed what it wanted to change meanwhile. Opened without blocking and without following a
  // link; the wait is for a writer to come (and go).
  auto fifo = fs::open_private(*root + "/import-pause",
                               {.flags = O_RDONLY | O_NONBLOCK, .regular = false,
                                .single_link = false});
  // The type is checked on the open descriptor, so what is tested is exactly what is polled.
  struct ::stat st {};
  if (fifo && ::fstat(fifo->get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    ::pollfd ready{.fd = fifo->get(), .events = POLLIN, .revents = 0};
    // A timeout of -1 waits without limit, and a signal starts the wait again. A writer that
    // closes without sending anything also ends it, because poll reports POLLHUP even when only
    // POLLIN is asked for.
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  // Without it only a kill ends the wait: the test checks what a crash at this point leaves.
  while (true) ::pause();
}

}  // namespace zorv::model_import
