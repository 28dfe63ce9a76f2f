#include "import/import_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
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
#include "import/probe_fs.h"

namespace zorv::model_import {

namespace {

namespace stdfs = std::filesystem;

ImportError staging_io(std::string text) { return ImportError::io_failure(std::move(text)); }

std::string staging_path_text(const stdfs::path& path) { return text::lossy_utf8(path.string()); }

std::string fs_error_text(const fs::Error& error) {
  return error.code.category() == std::system_category() ? os_error_text(error.code.value())
                                                         : error.message;
}

// Whether `path` is a regular file (not followed) holding exactly `expected`.
bool holds_exactly(const stdfs::path& path, std::string_view expected) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != expected.size()) return false;
  std::ifstream in(path, std::ios::binary);
  std::string content(expected.size(), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return in.gcount() == static_cast<std::streamsize>(content.size()) && content == expected;
}

bool is_real_directory(const stdfs::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Relative path -> size of every file below `root`, links followed to their files.
bool list_file_sizes(const stdfs::path& root, std::map<std::string, std::uint64_t>& out) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, ec);
  if (ec) return false;
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    struct ::stat st {};
    if (::stat(it->path().c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
      out[it->path().lexically_relative(root).string()] = static_cast<std::uint64_t>(st.st_size);
    }
  }
  return !ec;
}

// The staging folder holds nothing the destination's snapshot of `revision` lacks: the same files
// with the same sizes.
bool destination_holds_staged_files(const stdfs::path& staging, const stdfs::path& destination,
                                    std::string_view revision) {
  std::map<std::string, std::uint64_t> staged;
  std::map<std::string, std::uint64_t> present;
  const stdfs::path snapshot = stdfs::path("snapshots") / std::string(revision);
  return list_file_sizes(staging / snapshot, staged) &&
         list_file_sizes(destination / snapshot, present) && staged == present;
}

}  // namespace

ImportResultOf<stdfs::path> import_staging_dir_name(const stdfs::path& destination,
                                                    std::string_view revision) {
  const std::string name = destination.filename().string();
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(ImportError::rejected("model target name is not valid UTF-8"));
  }
  return destination.parent_path() / ("." + name + ".zorv-import-" + std::string(revision));
}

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
  if (auto removed = remove_stale_import_entry(staging); !removed) {
    return std::unexpected(staging_io("reset import staging: " + removed.error().display()));
  }
  if (auto removed = remove_stale_import_entry(*identity); !removed) {
    return std::unexpected(
        staging_io("reset import staging identity: " + removed.error().display()));
  }
  return {};
}

ImportResultOf<void> prepare_import_staging(const stdfs::path& staging,
                                            std::string_view identity_text) {
  auto identity = import_staging_identity_path(staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!holds_exactly(*identity, identity_text) || !is_real_directory(staging)) {
    if (auto reset = reset_import_staging(staging); !reset) return reset;
  }
  std::error_code ec;
  stdfs::create_directories(staging, ec);
  if (ec) return std::unexpected(staging_io("create import staging: " + os_error_text(ec.value())));
  // Written durably: an identity that names a staging folder must not outlive a lost one.
  if (auto written = fs::write_durably(*identity, identity_text); !written) {
    return std::unexpected(
        staging_io("write import staging identity: " + fs_error_text(written.error())));
  }
  return {};
}

ImportResultOf<void> ensure_import_directory(const stdfs::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (auto removed = remove_stale_import_entry(path); !removed) return removed;
  } else if (errno != ENOENT) {
    return std::unexpected(staging_io("inspect import directory: " + os_error_text(errno)));
  }
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) {
    return std::unexpected(
        staging_io("create safe import directory: " + os_error_text(ec.value())));
  }
  return {};
}

ImportResultOf<void> create_staging_parent_dirs(const stdfs::path& staging,
                                                std::string_view relative_path) {
  if (auto made = ensure_import_directory(staging); !made) return made;
  const stdfs::path parent = stdfs::path(relative_path).parent_path();
  stdfs::path at = staging;
  for (const auto& part : parent) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) {
      return std::unexpected(ImportError::rejected("private import path is no longer canonical"));
    }
    at /= part;
    if (auto made = ensure_import_directory(at); !made) return made;
  }
  return {};
}

StagedFile staged_file_size(const stdfs::path& staging, std::string_view relative_path) {
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(staging, ec);
  if (ec) return {};
  const stdfs::path file = staging / stdfs::path(relative_path);
  struct ::stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const stdfs::path resolved = stdfs::canonical(file, ec);
  if (ec || resolved == root || !path_text_within(resolved.string(), root.string())) return {};
  return {true, static_cast<std::uint64_t>(st.st_size)};
}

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
  if (auto written = fs::write_durably(cache::build_lock_marker_path(destination), record);
      !written) {
    return std::unexpected(
        staging_io("write selected import ownership marker: " + fs_error_text(written.error())));
  }
  return {};
}

void import_clear_verification_marker(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::remove(cache::build_weights_marker_path(folder), ec);
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

ImportResultOf<void> publish_staged_repository(const stdfs::path& staging,
                                               const stdfs::path& destination,
                                               std::string_view repo_id, std::string_view revision,
                                               std::string_view node_id,
                                               const ImportOperation* operation,
                                               bool check_cancel) {
  if (check_cancel && operation != nullptr && operation->cancelled()) {
    return std::unexpected(ImportError::cancelled());
  }
  struct ::stat st {};
  if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(ImportError::rejected("publish conflict: destination " +
                                                 staging_path_text(destination) +
                                                 " is not owned by GPU Zorvane"));
  }
  if (::lstat(destination.c_str(), &st) == 0) {
    if (cache::is_repo_dir_complete(destination)) {
      const auto found = cache::read_repo_ref(destination);
      if (found && *found == revision) {
        // The staging folder may hold the only copy of the model (a move): it goes only when the
        // destination holds the same files.
        if (!destination_holds_staged_files(staging, destination, revision)) {
          return std::unexpected(ImportError::rejected(
              "publish conflict: destination already holds revision " + std::string(revision) +
              " with other files; the staged files are kept at " + staging_path_text(staging)));
        }
        (void)remove_stale_import_entry(staging);
        return {};
      }
      return std::unexpected(ImportError::rejected(
          "publish conflict: destination already holds revision " + found.value_or("unknown")));
    }
    // Only a folder this worker wrote may be thrown away.
    if (!cache::has_cache_lock_marker(destination)) {
      return std::unexpected(ImportError::rejected("publish conflict: incomplete destination " +
                                                   staging_path_text(destination) +
                                                   " is not owned by GPU Zorvane"));
    }
    if (auto removed = remove_stale_import_entry(destination); !removed) {
      return std::unexpected(
          staging_io("remove incomplete import destination: " + removed.error().display()));
    }
  }

  // The staged data reaches the disk before the marker that vouches for it and the rename.
  const stdfs::path hub = destination.parent_path();
  if (auto synced = cache::sync_tree_to_disk(staging); !synced) {
    return std::unexpected(staging_io("sync import staging " +
                                      staging_path_text(synced.error().first) + ": " +
                                      os_error_text(synced.error().second.value())));
  }
  const std::string record = import_write_staging_lock(repo_id, revision, node_id, "import");
  const stdfs::path marker = cache::build_lock_marker_path(destination);
  if (auto written = fs::write_durably(marker, record); !written) {
    return std::unexpected(
        staging_io("write import ownership marker: " + fs_error_text(written.error())));
  }
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    ::unlink(marker.c_str());
    return std::unexpected(staging_io("publish imported repository: " + os_error_text(err)));
  }
  if (auto ec = cache::sync_path_to_disk(hub)) {
    return std::unexpected(staging_io("sync primary hub " + staging_path_text(hub) + ": " +
                                      os_error_text(ec.value())));
  }
  return {};
}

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

ImportResultOf<stdfs::path> import_move_identity_path(const stdfs::path& staging) {
  const std::string name = staging.filename().string();
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(ImportError::rejected("import staging name is not valid UTF-8"));
  }
  return staging.parent_path() / (name + ".move");
}

ImportResultOf<void> write_move_identity(const stdfs::path& staging, const MoveIdentity& identity) {
  auto path = import_move_identity_path(staging);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written = fs::write_durably(*path, write_move_identity_text(identity)); !written) {
    return std::unexpected(staging_io("write move identity: " + fs_error_text(written.error())));
  }
  return {};
}

std::optional<MoveIdentity> read_move_identity(const stdfs::path& staging) {
  auto path = import_move_identity_path(staging);
  if (!path) return std::nullopt;
  struct ::stat st {};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) {
    return std::nullopt;
  }
  std::ifstream in(*path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return parse_move_identity(text.str());
}

void remove_move_identity(const stdfs::path& staging) {
  auto path = import_move_identity_path(staging);
  if (!path) return;
  if (::unlink(path->c_str()) == 0) (void)cache::sync_path_to_disk(path->parent_path());
}

ImportResultOf<void> clear_stale_move_identity(const stdfs::path& staging,
                                               const stdfs::path& moved) {
  auto path = import_move_identity_path(staging);
  if (!path) return std::unexpected(std::move(path.error()));
  struct ::stat st {};
  if (::lstat(path->c_str(), &st) != 0) return {};
  if (::lstat(moved.c_str(), &st) == 0) {
    return std::unexpected(ImportError::rejected(
        "an interrupted move left its files in " + staging_path_text(staging) +
        "; they are kept there until the same import is sent again"));
  }
  remove_move_identity(staging);
  return {};
}

void import_test_pause(std::string_view point) {
  if (!env_nonempty("ZORV_TEST_ROOT")) return;
  const auto wanted = env_nonempty("ZORV_TEST_IMPORT_PAUSE");
  if (!wanted || *wanted != point) return;
  log::warn("gpu_zorvane_worker::model_import", "import paused for the test",
            {{"point", std::string(point)}});
  // Only a kill ends the wait: the test checks what a crash at this point leaves behind.
  while (true) ::pause();
}

}  // namespace zorv::model_import
