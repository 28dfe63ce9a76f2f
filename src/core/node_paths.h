// Where the node manifest lives and which directories hold the node's model cache. Recomputed on
// every use from the manifest, the environment and the remembered local models path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/fs/fs.h"
#include "core/manifest.h"

namespace zorv {

// ZORV_MANIFEST_PATH when set, else /etc/gpu-zorvane/manifest.json.
std::filesystem::path manifest_path();

struct ResolvedCacheDisk {
  std::optional<double> budget_gb;
  std::filesystem::path host_path;
  std::string container_path;  // the disk's containerPath, or the container cache default
  std::optional<std::string> label;
  bool is_default_download = false;
  bool read_only = false;

  bool operator==(const ResolvedCacheDisk&) const = default;
};

struct ResolvedNfsOrigin {
  std::string host;
  std::string export_path;
  std::optional<std::string> subpath;  // only when not blank
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint16_t> nfs_port;
  std::optional<std::uint16_t> mount_port;

  bool operator==(const ResolvedNfsOrigin&) const = default;
};

// A host path or an NFS origin.
struct ResolvedSharedOrigin {
  std::variant<std::filesystem::path, ResolvedNfsOrigin> value;

  bool operator==(const ResolvedSharedOrigin&) const = default;
};

struct NodeCachePaths {
  ResolvedCacheDisk primary;
  std::optional<double> free_space_floor_gb;
  bool allow_unmanaged = false;
  std::vector<ResolvedCacheDisk> disks;  // never empty
  std::vector<std::filesystem::path> read_only_roots;
  std::optional<ResolvedSharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
  bool primary_is_fallback = false;  // no writable manifest disk: chosen from the inputs
};

// Everything the resolution reads besides the manifest (empty values count as unset).
struct CachePathInputs {
  std::optional<std::string> cache_host_path;              // ZORV_CACHE_HOST_PATH
  std::optional<std::string> hf_home;                      // HF_HOME
  std::optional<std::string> models_shared;                // ZORV_MODELS_SHARED_PATH
  std::optional<std::filesystem::path> local_models_path;  // remembered in worker-state.json
  std::filesystem::path fallback;  // when none of the above names a directory
};

// The inputs from the environment, with `local_models_path` as given.
CachePathInputs cache_path_inputs_from_env(
    const std::optional<std::filesystem::path>& local_models_path);

// Pure: reads nothing but its arguments, creates nothing.
NodeCachePaths resolve_cache_paths(const std::optional<Manifest>& manifest,
                                   const CachePathInputs& inputs);

// Creates the primary directory when it is a fallback; a failure is logged with the path and
// otherwise ignored (the download reports it again with its own context).
void create_fallback_primary(const NodeCachePaths& paths);

// Never fails: resolve_cache_paths over the environment's inputs; with `create`,
// create_fallback_primary. Notes every local root it names (note_cache_root).
NodeCachePaths cache_host_path(const std::optional<Manifest>& manifest,
                               const std::optional<std::filesystem::path>& local_models_path,
                               bool create);

// The local models path remembered beside manifest_path().
fs::Result<std::optional<std::string>> load_default_worker_local_state();

// cache_host_path with the remembered local models path (none on any error) and `create` set.
NodeCachePaths resolve_manifest_cache_paths(const std::optional<Manifest>& manifest);

// Reads the manifest at `path` (a missing file counts as none), then resolves. A manifest that is
// there but cannot be read or parsed is the error ("cannot read manifest: ..."): nothing is
// resolved, and no fallback folder is made, until it is mended.
std::expected<NodeCachePaths, std::string> read_manifest_cache_paths(
    const std::filesystem::path& path);

// read_manifest_cache_paths for a caller that reads or writes the cache: a primary root that
// another worker holds (cache_root_refusal) is the error too, and nothing of it is touched.
std::expected<NodeCachePaths, std::string> load_manifest_cache_paths(
    const std::filesystem::path& path);

}  // namespace zorv
