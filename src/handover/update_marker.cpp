/*
 * Keeps the self-update's marker file and uses it to undo an update that keeps restarting. While
 * the marker is fresh, crash_loop_check adds each start's time to it; too many within the
 * probation window turn it to rolled_back and the backup is renamed over the executable. A start
 * that goes on with a fresh marker gets a watcher, which turns it to stable if the process
 * outlives the window. The marker's updated_at_ms ties that watcher to one update. A marker that
 * cannot be read or parsed counts as none, so nothing is then counted or marked.
 */
#include "handover/update_marker.h"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/env/host_root.h"
#include "common/json/read.h"
#include "common/log/log.h"
#include "common/time/time.h"

namespace zorv::handover {
namespace {

// The crash-loop check's lines belong to the start-up.
constexpr std::string_view kStartTarget = "gpu_zorvane_worker";
constexpr std::string_view kMarkerTarget = "gpu_zorvane_worker::handover";
constexpr std::size_t kMarkerReadCap = 1024 * 1024;
// Linux appends this to the /proc/self/exe target once the running file has been unlinked or
// replaced by a rename.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// The order must follow the enumerators of UpdateMarkerState, since both conversions go by index.
// These names are stored on disk: after a rename here, markers already written would no longer
// load.
constexpr std::array<std::string_view, 3> kMarkerStateNames = {"fresh", "stable", "rolled_back"};

// Whether the file is a 64-bit ELF whose program segments and section table all lie inside it: a
// copy cut short loses its section table, which linkers place at the end.
bool elf_layout_fits(int fd, std::uint64_t size) {
  Elf64_Ehdr header{};
  // pread leaves the file offset where it was, so a later sequential read still starts at the
  // beginning. A file shorter than the header gives a short read and fails.
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  // The entry size must equal Elf64_Phdr because the loop below steps through the table by that
  // size.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) {
    return false;
  }
  // Subtracts instead of adding, so that a huge offset or length cannot wrap past the test. With
  // size 1000, offset 900 and length 200, 200 exceeds the remaining 100 and the range is refused.
  // The first comparison keeps the subtraction from going below zero.
  auto inside = [size](std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  if (!inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) return false;
  // A file that declares no section table is judged by its segments alone.
  if (header.e_shnum != 0 &&
      !inside(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize)) {
    return false;
  }
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    const auto at = header.e_phoff + std::uint64_t{i} * sizeof segment;
    if (::pread(fd, &segment, sizeof segment, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(sizeof segment)) {
      return false;
    }
    // Compares the bytes held in the file, not the size in memory: a segment may be larger once
    // loaded, and the rest is filled with zeros.
    if (segment.p_type == PT_LOAD && !inside(segment.p_offset, segment.p_filesz)) return false;
  }
  return true;
}

}  // namespace

json::Result<UpdateMarkerState> from_json(json::Tag<UpdateMarkerState>, const boost::json::value& v,
                                          const json::Context& ctx) {
  const auto* s = v.if_string();
  if (s == nullptr) return std::unexpected(json::invalid_type(ctx, v, "a marker state"));
  const std::string_view name(s->data(), s->size());
  // The match is exact, letter case included. A name outside the table fails the whole marker,
  // which load_update_marker then reports as none.
  for (std::size_t i = 0; i < kMarkerStateNames.size(); ++i) {
    if (kMarkerStateNames[i] == name) return static_cast<UpdateMarkerState>(i);
  }
  return std::unexpected(ctx.fail(v, json::unknown_variant_text(name, kMarkerStateNames)));
}

boost::json::value to_json(UpdateMarkerState state) {
  return boost::json::string(kMarkerStateNames[static_cast<std::size_t>(state)]);
}

constexpr auto json_record(json::Tag<UpdateBackup>) {
  return json::record<UpdateBackup>("UpdateBackup", json::Unknown::kIgnore,
                                    json::field("size", &UpdateBackup::size, json::kRequired),
                                    json::field("sha256", &UpdateBackup::sha256, json::kRequired));
}

constexpr auto json_record(json::Tag<UpdateMarker>) {
  using M = UpdateMarker;
  // Unknown keys are ignored on reading, so a marker with extra fields still loads, but every
  // later rewrite drops them. A marker without "backup" loads too, and check_update_backup then
  // falls back on the ELF layout.
  return json::record<M>(
      "UpdateMarker", json::Unknown::kIgnore, json::field("state", &M::state, json::kRequired),
      json::field("version", &M::version, json::kRequired),
      json::field("updated_at_ms", &M::updated_at_ms, json::kRequired),
      json::field("boots", &M::boots), json::field("rolled_back", &M::rolled_back),
      json::field("rollback_reason", &M::rollback_reason),
      json::field("backup", &M::backup, json::kSkipIfNone));
}

std::filesystem::path update_state_dir() { return env::fixed_path("/var/lib/gpu-zorvane"); }

std::filesystem::path update_marker_path(const std::filesystem::path& dir) {
  return dir / kUpdateMarkerFileName;
}

std::string encode_update_marker(const UpdateMarker& marker) {
  return json::to_pretty(json::to_value(marker));
}

std::optional<UpdateMarker> decode_update_marker(std::string_view text) {
  auto marker = json::parse_as<UpdateMarker>(text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

// A missing, unreadable or malformed file all give nullopt, so callers cannot tell "no update"
// from a damaged marker.
std::optional<UpdateMarker> load_update_marker(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kMarkerReadCap);
  if (!text) return std::nullopt;
  return decode_update_marker(*text);
}

fs::Result<void> write_update_marker(const std::filesystem::path& path,
                                     const UpdateMarker& marker) {
  // A bare file name has an empty parent_path and is refused before anything is written.
  if (path.parent_path().empty()) {
    return std::unexpected(fs::Error::invalid_input("update marker has no parent"));
  }
  return fs::write_durably(path, encode_update_marker(marker),
                           {.mode = 0600, .create_parents = true, .directory_sync_required = true});
}

// Changes only the rollback fields and keeps the version, boots and backup record. Leaving the
// fresh state stops later starts from counting boots and a waiting watcher from marking the update
// stable. Without a marker there is nothing to change, and none is created.
void persist_rollback_marker(const std::filesystem::path& path, std::string_view reason) {
  auto marker = load_update_marker(path);
  if (!marker) return;
  marker->state = UpdateMarkerState::kRolledBack;
  marker->rolled_back = true;
  marker->rollback_reason = std::string(reason);
  if (auto written = write_update_marker(path, *marker); !written) {
    log::warn(kMarkerTarget, "cannot persist failed handover rollback marker",
              {{"error", written.error().to_string()}});
  }
}

// Replaces the last extension: "/opt/worker" and "/opt/worker.bin" both give "/opt/worker.bak".
// The result stays in the executable's directory, which lets restore_update_backup use a plain
// rename.
std::filesystem::path update_backup_path(const std::filesystem::path& executable) {
  return std::filesystem::path(executable).replace_extension("bak");
}

std::expected<void, std::string> check_update_backup(const std::filesystem::path& backup,
                                                     const std::optional<UpdateBackup>& recorded) {
  // The type, size and digest are all taken from this one descriptor, so they describe the same
  // file. O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the
  // type test then refuses.
  fs::Fd fd(fs::open_retry(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return std::unexpected(fmt::format("cannot read rollback backup {}: {}", backup.string(),
                                       std::generic_category().message(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        fmt::format("rollback backup {} is not a regular file", backup.string()));
  }
  if (!recorded) {
    // A marker of an earlier build records nothing; that build wrote the backup whole before the
    // swap, and only a later cut-short copy could spoil it, which an executable's own layout shows.
    if (elf_layout_fits(fd.get(), static_cast<std::uint64_t>(st.st_size))) return {};
    return std::unexpected(fmt::format(
        "rollback backup {} has no recorded size and digest and is not a whole executable",
        backup.string()));
  }
  // Comparing sizes first spares hashing a file that is already known to be wrong.
  if (static_cast<std::uint64_t>(st.st_size) != recorded->size) {
    return std::unexpected(fmt::format("rollback backup {} is {} bytes, not the {} recorded",
                                       backup.string(), st.st_size, recorded->size));
  }
  auto digest = crypto::sha256_fd(fd.get(), std::size_t{1} << 20);
  if (!digest) {
    return std::unexpected(
        fmt::format("cannot read rollback backup {}: {}", backup.string(), digest.error().message));
  }
  // Compared as text, so the recorded digest must be spelled as crypto::hex writes it, letter case
  // included.
  if (crypto::hex(*digest) != recorded->sha256) {
    return std::unexpected(fmt::format("rollback backup {} does not have the recorded SHA-256 {}",
                                       backup.string(), recorded->sha256));
  }
  return {};
}

std::expected<void, std::string> restore_update_backup(const std::filesystem::path& executable,
                                                       const std::filesystem::path& marker_path) {
  const auto backup = update_backup_path(executable);
  std::error_code ec;
  // With an error code passed, a failed lookup also returns false and is reported as missing.
  if (!std::filesystem::exists(backup, ec)) {
    return std::unexpected(fmt::format("rollback backup {} is missing", backup.string()));
  }
  // An unloadable marker is treated like one without a backup record: the ELF layout alone then
  // decides.
  const auto marker = load_update_marker(marker_path);
  if (auto matches = check_update_backup(backup, marker ? marker->backup : std::nullopt);
      !matches) {
    return std::unexpected(matches.error() + "; the executable stays in place");
  }
  // The rename swaps the file in one step, so the executable's path is not left empty in between.
  // It also uses up the backup: a second restore reports it missing.
  if (::rename(backup.c_str(), executable.c_str()) != 0) {
    return std::unexpected("restore rollback backup: " + std::generic_category().message(errno));
  }
  // Only a warning, because the swap has already happened; an error would tell the caller that the
  // old file is still in place.
  if (auto synced = fs::fsync_directory(fs::parent_or_dot(executable)); !synced) {
    log::warn(kMarkerTarget, "restored rollback backup, but cannot flush its directory",
              {{"error", synced.error().to_string()}});
  }
  return {};
}

std::filesystem::path without_deleted_suffix(std::filesystem::path path) {
  std::string text = path.string();
  if (text.ends_with(kDeletedSuffix)) {
    text.resize(text.size() - kDeletedSuffix.size());
    return text;
  }
  return path;
}

// After an update has been renamed over the running file, the link reads "/opt/worker (deleted)".
// Without the suffix it names the path where the new executable now lies, which is the one a
// restore must replace.
fs::Result<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fs::Error::from_errno(ec.value(), "cannot read /proc/self/exe"));
  return without_deleted_suffix(std::move(target));
}

CrashLoopCheck crash_loop_check(const std::filesystem::path& state_dir, std::int64_t now_ms,
                                const fs::Result<std::filesystem::path>& executable) {
  const auto path = update_marker_path(state_dir);
  // Reads the marker again so that the answer follows what is on disk. If saving rolled_back
  // failed, the stored marker is still fresh and its watcher is started.
  auto probation = [&]() -> CrashLoopCheck {
    auto marker = load_update_marker(path);
    if (marker && marker->state == UpdateMarkerState::kFresh) {
      return {true, marker->updated_at_ms};
    }
    return {true, std::nullopt};
  };

  auto marker = load_update_marker(path);
  if (!marker || marker->state != UpdateMarkerState::kFresh) return probation();
  // A boot or a rollback that is not recorded is counted again, or not at all, by the next start:
  // said in the log, and the start goes on.
  auto record = [&path](const UpdateMarker& m) {
    if (auto written = write_update_marker(path, m); !written) {
      log::warn(kStartTarget, "could not save the self-update marker",
                {{"path", path.string()}, {"error", written.error().to_string()}});
    }
  };

  // A boot exactly one window old is kept. So is one later than now_ms, as after the clock was set
  // back, because the difference is negative.
  std::erase_if(marker->boots,
                [now_ms](std::int64_t boot) { return now_ms - boot > kProbationWindowMs; });
  marker->boots.push_back(now_ms);
  // The present start is already in the list, so with a threshold of N the Nth start inside the
  // window triggers the rollback.
  if (marker->boots.size() < kCrashLoopThreshold) {
    record(*marker);
    return probation();
  }

  const std::string reason = fmt::format("{} restarts within {}s of update to {}",
                                         marker->boots.size(), kProbationWindowMs / 1000,
                                         marker->version.empty() ? "(unknown)" : marker->version);
  marker->rollback_reason = reason;
  marker->state = UpdateMarkerState::kRolledBack;
  marker->rolled_back = true;
  // Saved before the swap, so that the restored executable finds rolled_back at its next start and
  // counts no boots against itself. The backup record stays in the marker, where
  // restore_update_backup reads it.
  record(*marker);

  // From here on a failure lets the start go on with the present executable. Once rolled_back is
  // saved, later starts leave at the state test above and do not try the restore again.
  if (!executable) return probation();
  std::error_code ec;
  if (!std::filesystem::exists(update_backup_path(*executable), ec)) {
    log::warn(kStartTarget, "crash-loop detected but no .bak to restore");
    return probation();
  }
  if (auto restored = restore_update_backup(*executable, path); !restored) {
    log::error(kStartTarget, "crash-loop rollback: cannot restore .bak",
               {{"error", restored.error()}});
    return probation();
  }
  log::warn(kStartTarget, "rolled back a crash-looping self-update; restarting",
            {{"reason", reason}});
  // The only result that stops the start: this process still runs the replaced program, and the
  // restored one takes over only when the path is executed anew.
  return {false, std::nullopt};
}

boost::asio::awaitable<bool> crash_loop_rollback_check(std::filesystem::path state_dir) {
  const auto now = static_cast<std::int64_t>(time::unix_ms());
  auto checking = async::blocking(
      [state_dir, now] { return crash_loop_check(state_dir, now, current_exe_path()); });
  const CrashLoopCheck check = co_await std::move(checking);
  if (!check.may_continue) co_return false;
  // Present only for a fresh marker. The watcher is spawned rather than awaited, since waiting out
  // the whole window here would hold up the start.
  if (check.probation_updated_at_ms) {
    const auto ex = co_await boost::asio::this_coro::executor;
    async::spawn(
        ex, update_probation_watcher(update_marker_path(state_dir), *check.probation_updated_at_ms),
        "update-probation");
  }
  co_return true;
}

// Takes the path by value because the coroutine sleeps long after its caller's own path may be
// gone.
boost::asio::awaitable<void> update_probation_watcher(std::filesystem::path marker_path,
                                                      std::int64_t updated_at_ms) {
  // A process that dies during this sleep leaves the marker fresh with its boot recorded, which is
  // what the next start counts.
  co_await time::sleep_for(std::chrono::milliseconds(kProbationWindowMs));
  auto marking = async::blocking([marker_path, updated_at_ms] {
    auto marker = load_update_marker(marker_path);
    // Another update installed meanwhile, or a rollback: not this watcher's to judge.
    if (!marker || marker->state != UpdateMarkerState::kFresh ||
        marker->updated_at_ms != updated_at_ms) {
      return;
    }
    marker->state = UpdateMarkerState::kStable;
    marker->boots.clear();
    // If this write fails, the marker on disk stays fresh with its boots, so later starts go on
    // counting.
    if (auto written = write_update_marker(marker_path, *marker); !written) {
      log::warn(kMarkerTarget,
                "self-update survived probation but its stable marker could not be saved",
                {{"error", written.error().to_string()}});
    }
  });
  co_await std::move(marking);
}

}  // namespace zorv::handover
