// The worker's local state file, worker-state.json beside the node manifest: the local models
// path it settled on and the lighting effects that survive a restart.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fs.h"
#include "common/json/read.h"

namespace zorv {

struct WorkerLocalState {
  std::uint32_t version = 1;
  std::optional<std::string> local_models_path;
  // Durable lighting effects, kept opaque here: stored, compared and rewritten as they are.
  std::vector<boost::json::value> led_effects;

  bool operator==(const WorkerLocalState&) const = default;
};

constexpr auto json_record(json::Tag<WorkerLocalState>) {
  using json::field;
  return json::record<WorkerLocalState>(
      "WorkerLocalState", json::Unknown::kDeny,
      field("version", &WorkerLocalState::version, json::kRequired),
      field("localModelsPath", &WorkerLocalState::local_models_path, json::kSkipIfNone),
      field("ledEffects", &WorkerLocalState::led_effects, json::kSkipIfEmpty));
}

// Held by every read-modify-write of the file in this process (models path and lighting).
std::mutex& worker_state_lock();

// The manifest's directory joined with "worker-state.json"; without a parent directory,
// "/etc/gpu-zorvane/worker-state.json".
std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path);

// Parses and validates the file text (errors of kind invalid data).
fs::Result<WorkerLocalState> parse_worker_local_state_text(std::string_view text);
// Pretty JSON followed by one newline.
std::string worker_local_state_text(const WorkerLocalState& state);

// Reads the file without the lock; a missing file gives the default state.
fs::Result<WorkerLocalState> read_worker_local_state(const std::filesystem::path& state_path);

// Under the lock: the local models path remembered beside `manifest_path`.
fs::Result<std::optional<std::string>> load_worker_local_state(
    const std::filesystem::path& manifest_path);

// Publishes the state atomically with permission bits 0600. The caller holds the lock.
fs::Result<void> save_worker_local_state(const std::filesystem::path& state_path,
                                         const WorkerLocalState& state);

// Records `dir` (trimmed) as the local models path; nothing is written when the file already
// holds it with permission bits 0600.
fs::Result<void> set_local_models_path(const std::filesystem::path& manifest_path,
                                       std::string_view dir);

// True when `path` has permission bits exactly 0600; false when it cannot be examined.
bool file_mode_is_0600(const std::filesystem::path& path);

}  // namespace zorv
