/*
 * Works out which directories hold the model cache, combining the manifest, the environment and a
 * remembered local path. resolve_cache_paths makes the choice from its arguments; cache_host_path
 * feeds it the environment, creates a fallback directory if asked and notes the local roots. The
 * manifest-reading functions are layers on top of that: read_manifest_cache_paths stops on a bad
 * manifest, and load_manifest_cache_paths also turns down a primary root that cache_root_refusal
 * objects to.
 */
#include "core/node_paths.h"

#include <system_error>

#include "common/env/host_root.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/cache_roots.h"
#include "core/config.h"
#include "core/worker_state.h"

namespace zorv {

namespace {

// A path inside the worker's container, not on the host.
constexpr const char* kContainerCacheDefault = "/root/.cache/huggingface";

// Stricter than unset(): a value of only spaces is blank but not unset.
bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }
bool unset(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

std::filesystem::path manifest_path() {
  const std::filesystem::path fallback = env::fixed_path("/etc/gpu-zorvane/manifest.json");
  if (auto p = env_nonempty("ZORV_MANIFEST_PATH", fallback.string())) return *p;
  return fallback;
}

namespace {

// The manifest's disks; the first writable one is the primary.
std::optional<std::size_t> add_manifest_disks(const Manifest& manifest,
                                              const std::string& container_default,
                                              std::vector<ResolvedCacheDisk>& disks) {
  // An index rather than a pointer, because later push_backs may move the vector's elements. It
  // stays empty when the manifest lists no disks or only read-only ones.
  std::optional<std::size_t> primary;
  for (const auto& d : manifest.cache_disks) {
    ResolvedCacheDisk r;
    r.budget_gb = d.budget_gb;
    r.host_path = d.host_path;
    r.container_path = blank(d.container_path) ? container_default : *d.container_path;
    r.label = d.label;
    r.read_only = d.read_only;
    if (!primary && !d.read_only) {
      // The size before the push is the index this disk will get: with a read-only disk first and
      // two writable ones after it, the primary is 1.
      primary = disks.size();
      r.is_default_download = true;
    }
    disks.push_back(std::move(r));
  }
  return primary;
}

// Without a writable manifest disk: the first of the inputs that names a directory.
ResolvedCacheDisk fallback_primary(const CachePathInputs& inputs,
                                   const std::string& container_default) {
  ResolvedCacheDisk r;
  // The order is the precedence: the explicit cache path, then HF_HOME, then the remembered path,
  // then the fixed fallback. With only HF_HOME=/data/hf set, both the host path and the container
  // path become /data/hf.
  if (!unset(inputs.cache_host_path)) {
    r.host_path = *inputs.cache_host_path;
  } else if (!unset(inputs.hf_home)) {
    r.host_path = *inputs.hf_home;
  } else if (inputs.local_models_path) {
    r.host_path = *inputs.local_models_path;
  } else {
    r.host_path = inputs.fallback;
  }
  r.container_path = container_default;
  r.label = "models-local";
  r.is_default_download = true;
  return r;
}

// The manifest's origin, else the environment's; none when it is the primary itself.
std::optional<ResolvedSharedOrigin> shared_origin_of(const std::optional<Manifest>& manifest,
                                                     const CachePathInputs& inputs,
                                                     const std::filesystem::path& primary) {
  std::optional<ResolvedSharedOrigin> out;
  // An origin in the manifest hides the environment's. If it is then dropped for being the primary
  // itself, the environment's is not tried in its place.
  if (manifest && manifest->shared_origin) {
    if (const auto* nfs = std::get_if<SharedOriginNfs>(&manifest->shared_origin->value)) {
      ResolvedNfsOrigin r;
      r.host = nfs->host;
      r.export_path = nfs->export_path;
      if (!blank(nfs->subpath)) r.subpath = nfs->subpath;
      r.uid = nfs->uid;
      r.gid = nfs->gid;
      r.nfs_port = nfs->nfs_port;
      r.mount_port = nfs->mount_port;
      out = ResolvedSharedOrigin{std::move(r)};
    } else {
      out = ResolvedSharedOrigin{std::filesystem::path(
          std::get<SharedOriginPath>(manifest->shared_origin->value).host_path)};
    }
  } else if (!unset(inputs.models_shared)) {
    out = ResolvedSharedOrigin{std::filesystem::path(*inputs.models_shared)};
  }
  if (out) {
    // Only a host path can coincide with the primary; an NFS origin gives a null pointer here and
    // is kept.
    const auto* p = std::get_if<std::filesystem::path>(&out->value);
    if (p && fs::paths_name_same_location(*p, primary)) out.reset();
  }
  return out;
}

}  // namespace

CachePathInputs cache_path_inputs_from_env(
    const std::optional<std::filesystem::path>& local_models_path) {
  return CachePathInputs{.cache_host_path = env_nonempty("ZORV_CACHE_HOST_PATH"),
                         .hf_home = env_nonempty("HF_HOME"),
                         .models_shared = env_nonempty("ZORV_MODELS_SHARED_PATH"),
                         .local_models_path = local_models_path,
                         .fallback = env::fixed_path("/var/lib/gpu-zorvane/hf-cache")};
}

NodeCachePaths resolve_cache_paths(const std::optional<Manifest>& manifest,
                                   const CachePathInputs& inputs) {
  std::string container_default =
      unset(inputs.hf_home) ? std::string(kContainerCacheDefault) : *inputs.hf_home;

  NodeCachePaths out;
  std::optional<std::size_t> primary;
  if (manifest) primary = add_manifest_disks(*manifest, container_default, out.disks);
  if (!primary) {
    // The fallback goes behind the manifest's read-only disks, which stay in the list: after two
    // of them its index is 2. This also keeps `disks` from ever being empty.
    primary = out.disks.size();
    out.disks.push_back(fallback_primary(inputs, container_default));
    out.primary_is_fallback = true;
  }
  // A copy, so a later change to the entry in `disks` does not reach `primary`. It must be set
  // before the origin and the read-only roots, which are both compared with it.
  out.primary = out.disks[*primary];
  out.shared_origin = shared_origin_of(manifest, inputs, out.primary.host_path);

  for (const auto& d : out.disks) {
    // A fallback primary may name the same place as a read-only manifest disk; that place is then
    // left out of the read-only roots.
    if (d.read_only && !fs::paths_name_same_location(d.host_path, out.primary.host_path))
      out.read_only_roots.push_back(d.host_path);
  }

  // Without a manifest the defaults in NodeCachePaths stand: no floor, unmanaged eviction off,
  // inventory on.
  if (manifest) {
    out.free_space_floor_gb = manifest->eviction.free_space_floor_gb;
    out.allow_unmanaged = manifest->eviction.allow_unmanaged;
    out.shared_origin_inventory = manifest->shared_origin_inventory;
  }
  return out;
}

void create_fallback_primary(const NodeCachePaths& paths) {
  // Directories named by the manifest are not created here, even when they do not exist.
  if (!paths.primary_is_fallback) return;
  std::error_code ec;
  std::filesystem::create_directories(paths.primary.host_path, ec);
  if (ec) {
    log::warn("gpu_zorvane_worker::node_paths", "cannot create the model cache directory",
              {{"path", paths.primary.host_path.string()}, {"error", ec.message()}});
  }
}

NodeCachePaths cache_host_path(const std::optional<Manifest>& manifest,
                               const std::optional<std::filesystem::path>& local_models_path,
                               bool create) {
  auto paths = resolve_cache_paths(manifest, cache_path_inputs_from_env(local_models_path));
  if (create) create_fallback_primary(paths);
  // Every walk below these roots starts from the root the path came from.
  for (const auto& disk : paths.disks) note_cache_root(disk.host_path);
  if (paths.shared_origin) {
    // An NFS origin has no local directory to note.
    if (const auto* host = std::get_if<std::filesystem::path>(&paths.shared_origin->value))
      note_cache_root(*host);
  }
  return paths;
}

fs::Result<std::optional<std::string>> load_default_worker_local_state() {
  return load_worker_local_state(manifest_path());
}

NodeCachePaths resolve_manifest_cache_paths(const std::optional<Manifest>& manifest) {
  auto remembered = load_default_worker_local_state();
  std::optional<std::filesystem::path> local;
  // Two layers are unwrapped: the load may fail, or succeed with nothing remembered. Either way
  // `local` stays empty and resolution goes on with the other inputs.
  if (remembered && *remembered) local = **remembered;
  return cache_host_path(manifest, local, true);
}

std::expected<NodeCachePaths, std::string> read_manifest_cache_paths(
    const std::filesystem::path& path) {
  auto m = read_node_manifest_if_present(path);
  if (!m) return std::unexpected(std::move(m.error()));
  // `*m` is itself optional: a missing manifest file gets this far as an empty value and leads to
  // the fallback primary.
  return resolve_manifest_cache_paths(*m);
}

std::expected<NodeCachePaths, std::string> load_manifest_cache_paths(
    const std::filesystem::path& path) {
  auto paths = read_manifest_cache_paths(path);
  if (!paths) return paths;
  // Only the primary's root is put to this test, not the other disks or the shared origin.
  if (auto refused = cache_root_refusal(paths->primary.host_path)) {
    return std::unexpected(std::move(*refused));
  }
  return paths;
}

}  // namespace zorv
