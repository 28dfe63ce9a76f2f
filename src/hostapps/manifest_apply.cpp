/*
 * Reads the manifest, patches the copy in memory, validates it and writes it back, all while one
 * lock is held, so that two patches cannot both start from the same old text. The local models
 * path is saved last, worked out from the patched manifest, and the reply is built only when both
 * writes went through.
 */
#include "hostapps/manifest_apply.h"

#include "core/manifest.h"
#include "core/manifest_lock.h"
#include "core/manifest_patch.h"
#include "core/node_paths.h"
#include "core/worker_state.h"
#include "hostapps/app_container.h"

namespace zorv::hostapps {

std::expected<boost::json::object, std::string> apply_manifest(
    const std::filesystem::path& manifest_path, const boost::json::value& patch) {
  const std::string path = manifest_path.string();
  auto guard = manifest_lock_acquire(manifest_path);
  if (!guard) {
    return std::unexpected("cannot lock the manifest at " + path + ": " +
                           guard.error().to_string());
  }
  auto current = deserialize_manifest(manifest_path);
  if (!current) {
    // A missing manifest and an unreadable one get different advice: the first is written at
    // install, the second has to be replaced on purpose.
    if (current.error().not_found()) {
      return std::unexpected("no manifest to patch at " + path + " (" +
                             current.error().to_string() + "); it is written locally at install");
    }
    return std::unexpected(
        "manifest is unreadable at " + path + " (" + current.error().to_string() +
        "); replace it explicitly with: gpu-zorvane-worker install-manifest --from "
        "<rendered manifest> --reset");
  }
  auto patched = manifest_apply_patch(*current, patch);
  if (!patched) return std::unexpected(std::move(patched.error()));
  // The patch itself checks only the form; a manifest the app container could not use (no data
  // root, no container name, no peer sessions) is refused before it is written.
  if (auto valid = validate_app_container_manifest(*patched); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // From this write on nothing is rolled back: a failure further down returns an error although
  // the new manifest is already on disk.
  if (auto written = write_manifest_json(manifest_path, *patched); !written) {
    return std::unexpected("cannot persist manifest at " + path + ": " +
                           written.error().to_string());
  }
  std::optional<std::filesystem::path> local_models;
  // A state that cannot be loaded counts as none, and the cache path is then worked out without a
  // local models path.
  if (auto state = load_worker_local_state(manifest_path); state && *state) local_models = **state;
  const NodeCachePaths paths = cache_host_path(*patched, local_models, true);
  if (auto saved = set_local_models_path(manifest_path, paths.primary.host_path.string()); !saved) {
    return std::unexpected(
        "manifest persisted but local worker state could not save models path: " +
        saved.error().to_string());
  }
  boost::json::object reply;
  reply.emplace("ok", true);
  reply.emplace("manifest", manifest_summary(*patched));
  return reply;
}

}  // namespace zorv::hostapps
