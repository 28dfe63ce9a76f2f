// The update marker: whether the installed self-update is still on probation, has proved itself or
// was rolled back; the crash-loop check at start that moves the backup binary back over a fresh
// update which keeps dying; and the helpers for the executable and its backup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fs.h"

namespace zorv::handover {

enum class UpdateMarkerState { kFresh, kStable, kRolledBack };

// The rollback backup as it was made whole: a restore moves back only a file that still matches,
// never one a kill or a full disk cut short.
struct UpdateBackup {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits

  bool operator==(const UpdateBackup&) const = default;
};

struct UpdateMarker {
  UpdateMarkerState state = UpdateMarkerState::kFresh;
  std::string version;  // the signed build id of the installed update
  std::int64_t updated_at_ms = 0;
  std::vector<std::int64_t> boots;  // starts of the fresh binary inside the probation window
  bool rolled_back = false;
  std::optional<std::string> rollback_reason;
  // Written with the fresh marker; kept through probation and rollback.
  std::optional<UpdateBackup> backup;

  bool operator==(const UpdateMarker&) const = default;
};

inline constexpr std::string_view kUpdateMarkerFileName = "workerd-update.json";
inline constexpr std::int64_t kProbationWindowMs = 120000;
inline constexpr std::size_t kCrashLoopThreshold = 3;
// The exit status of a start that has just rolled back.
inline constexpr int kRollbackExitCode = 70;

// "/var/lib/gpu-zorvane" (under ZORV_TEST_ROOT in tests).
std::filesystem::path update_state_dir();
std::filesystem::path update_marker_path(const std::filesystem::path& dir);

// Pretty JSON, keys in the struct's order, rollback_reason null when there is none, backup left
// out when there is none.
std::string encode_update_marker(const UpdateMarker& marker);
// Unknown keys are ignored; anything else wrong (not JSON, a key missing or repeated, a wrong
// type) gives none.
std::optional<UpdateMarker> decode_update_marker(std::string_view text);
std::optional<UpdateMarker> load_update_marker(const std::filesystem::path& path);
// Replaces the marker atomically (temporary sibling, fsync, rename, directory fsync), creating its
// directory.
fs::Result<void> write_update_marker(const std::filesystem::path& path, const UpdateMarker& marker);
// Marks an existing marker rolled back with `reason`; a failed write is logged.
void persist_rollback_marker(const std::filesystem::path& path, std::string_view reason);

// The executable with its extension replaced by "bak" (".bak" appended when it has none).
std::filesystem::path update_backup_path(const std::filesystem::path& executable);
// Whether `backup` is the file `recorded` describes (size first, then the SHA-256 of its bytes);
// without a record (a marker of an earlier build), whether it is a whole executable.
std::expected<void, std::string> check_update_backup(const std::filesystem::path& backup,
                                                     const std::optional<UpdateBackup>& recorded);
// Renames the backup over `executable` and flushes the directory (a failed flush is logged), once
// it matches the backup recorded in the marker at `marker_path`; otherwise the executable stays.
std::expected<void, std::string> restore_update_backup(const std::filesystem::path& executable,
                                                       const std::filesystem::path& marker_path);

// The running binary's path from /proc/self/exe, without the " (deleted)" the kernel adds once the
// file has been replaced.
fs::Result<std::filesystem::path> current_exe_path();
std::filesystem::path without_deleted_suffix(std::filesystem::path path);

struct CrashLoopCheck {
  bool may_continue = true;  // false: the backup was restored; exit with kRollbackExitCode
  // The updated_at_ms of a marker still fresh after the check, for the probation watcher.
  std::optional<std::int64_t> probation_updated_at_ms;
};

// Counts this start against a fresh marker in `state_dir` and rolls the update back on the third
// start within the probation window; `executable` is the running binary's path (or why it is
// unknown). Blocks.
CrashLoopCheck crash_loop_check(const std::filesystem::path& state_dir, std::int64_t now_ms,
                                const fs::Result<std::filesystem::path>& executable);

// The check of a `run` start, off the runtime threads; spawns the probation watcher on this task's
// executor while the marker stays fresh. False: exit with kRollbackExitCode.
boost::asio::awaitable<bool> crash_loop_rollback_check(std::filesystem::path state_dir);

// After the probation window, marks the marker stable unless it has changed meanwhile (another
// update, a rollback).
boost::asio::awaitable<void> update_probation_watcher(std::filesystem::path marker_path,
                                                      std::int64_t updated_at_ms);

}  // namespace zorv::handover
