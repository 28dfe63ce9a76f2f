/*
 * Keeps the worker's local state as a JSON file beside the node manifest: the path is derived from
 * the manifest's, the text is parsed and its version checked, and changes are written back as a
 * whole file. The plain read and save functions take no lock. load_worker_local_state and
 * set_local_models_path hold the one process-wide mutex across their whole sequence, so code that
 * reads, changes and saves by itself must hold it too, and must not call those two meanwhile,
 * since the mutex is not recursive.
 */
#include "core/worker_state.h"

#include <sys/stat.h>

#include "common/env/host_root.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace zorv {

namespace {

constexpr std::string_view kLogTarget = "gpu_zorvane_worker::worker_state";
// A models path and a handful of lighting effects; a megabyte is far beyond any real file.
constexpr std::size_t kWorkerStateMaxBytes = 1024 * 1024;

// The directory part of `p` by whole components ("a/b/" -> "a", "file" -> "", "/" -> none).
std::optional<std::filesystem::path> parent_dir(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  for (const auto& c : p) {
    if (c.empty()) continue;                   // trailing separator
    if (c == "." && !parts.empty()) continue;  // only a leading "." counts
    parts.push_back(c);
  }
  // "/" gives the single part "/" and an empty path gives none, so neither has a parent; "/file"
  // gives "/" and "file" and keeps "/".
  if (parts.empty() || parts.back() == p.root_directory()) return std::nullopt;
  parts.pop_back();
  std::filesystem::path out;
  for (const auto& c : parts) out /= c;
  return out;
}

}  // namespace

std::mutex& worker_state_lock() {
  // Created on first use, which C++ makes thread-safe, so the order of static initialisation does
  // not matter.
  static std::mutex lock;
  return lock;
}

std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path) {
  auto dir = parent_dir(manifest_path);
  // Reached for "/" or an empty path; a bare "node.json" has the empty parent and gives the
  // relative "worker-state.json".
  if (!dir) return env::fixed_path("/etc/gpu-zorvane/worker-state.json");
  return *dir / "worker-state.json";
}

fs::Result<WorkerLocalState> parse_worker_local_state_text(std::string_view text) {
  auto state = json::parse_as<WorkerLocalState>(text);
  if (!state) return std::unexpected(fs::Error::invalid_data(std::move(state.error().message)));
  if (state->version != 1) {
    return std::unexpected(fs::Error::invalid_data("unsupported worker state version " +
                                                   std::to_string(state->version)));
  }
  return std::move(*state);
}

std::string worker_local_state_text(const WorkerLocalState& state) {
  return json::to_pretty(json::to_value(state)) + "\n";
}

fs::Result<WorkerLocalState> read_worker_local_state(const std::filesystem::path& state_path) {
  auto text = fs::read_file(state_path, kWorkerStateMaxBytes);
  if (!text) {
    // Just a missing file means a fresh state. Other read failures go up as errors, so that a
    // caller does not save defaults over a file it could not read.
    if (text.error().not_found()) return WorkerLocalState{};
    return std::unexpected(std::move(text.error()));
  }
  auto state = parse_worker_local_state_text(*text);
  // The parse error's text is fixed (it reaches the controller); the log line names the file.
  if (!state) {
    log::warn(kLogTarget, "local state file is invalid",
              {{"path", state_path.string()}, {"error", state.error().to_string()}});
  }
  return state;
}

fs::Result<std::optional<std::string>> load_worker_local_state(
    const std::filesystem::path& manifest_path) {
  std::lock_guard guard(worker_state_lock());
  auto state = read_worker_local_state(worker_state_path(manifest_path));
  if (!state) return std::unexpected(std::move(state.error()));
  return std::move(state->local_models_path);
}

fs::Result<void> save_worker_local_state(const std::filesystem::path& state_path,
                                         const WorkerLocalState& state) {
  if (!parent_dir(state_path))
    return std::unexpected(fs::Error::invalid_input("worker state path has no parent"));
  // A unique temporary name per write: two generations saving during a hand-over never share
  // (and interleave in) one temporary file.
  return fs::write_durably(
      state_path, worker_local_state_text(state),
      {.mode = 0600, .create_parents = true, .directory_sync_required = false});
}

fs::Result<void> set_local_models_path(const std::filesystem::path& manifest_path,
                                       std::string_view dir) {
  std::string_view trimmed = text::trim(dir);
  if (trimmed.empty())
    return std::unexpected(fs::Error::invalid_input("local models path is empty"));
  // Held from the read to the save: lighting effects stored by another holder in between would
  // otherwise be overwritten with the older copy.
  std::lock_guard guard(worker_state_lock());
  auto path = worker_state_path(manifest_path);
  auto current = read_worker_local_state(path);
  if (!current) return std::unexpected(std::move(current.error()));
  WorkerLocalState next = *current;
  next.local_models_path = std::string(trimmed);
  // Equal contents with looser permission bits, say 0644, are still saved again, which brings the
  // file back to 0600.
  if (next == *current && file_mode_is_0600(path)) return {};
  return save_worker_local_state(path, next);
}

bool file_mode_is_0600(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The mask drops the file type and the set-id and sticky bits: 0100600 & 0777 is 0600.
  return (st.st_mode & 0777) == 0600;
}

}  // namespace zorv
