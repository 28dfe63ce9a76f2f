/*
 * Serialises manifest edits by taking a process mutex first and a file lock second, then handing
 * both to the caller in one guard.
 */
#include "core/manifest_lock.h"

#include <fcntl.h>

namespace zorv {

namespace {

std::mutex& manifest_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest_path) {
  std::string name = manifest_path.has_filename() ? manifest_path.filename().string()
                                                  : std::string("manifest.json");
  return fs::parent_or_dot(manifest_path) / (name + ".lock");
}

fs::Result<ManifestLockGuard> manifest_lock_acquire(const std::filesystem::path& manifest_path) {
  // One mutex serves every manifest path, so edits of different manifests also wait for each
  // other. On either error return below, its destructor releases it.
  std::unique_lock held(manifest_mutex());
  // A link planted at the lock's name is refused, not followed (the file is created as root).
  auto file = fs::open_private(manifest_lock_path(manifest_path),
                               {.flags = O_RDWR | O_CREAT, .create_mode = 0600});
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto locked = fs::lock_exclusive(file->get()); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  return ManifestLockGuard(std::move(*file), std::move(held));
}

}  // namespace zorv
