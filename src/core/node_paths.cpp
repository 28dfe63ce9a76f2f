#include "core/node_paths.h"

#include <system_error>

#include "common/env/env.h"
#include "common/env/host_root.h"
#include "common/text/text.h"
#include "core/worker_state.h"

namespace zorv {

namespace {

// A path inside the worker's container, not on the host.
constexpr const char* kContainerCacheDefault = "/root/.cache/huggingface";

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

}  // namespace

std::filesystem::path manifest_path() {
  if (auto p = env::nonempty("ZORV_MANIFEST_PATH")) return *p;
  return env::fixed_path("/etc/gpu-zorvane/manifest.json");
}

NodeCachePaths cache_host_path(const std::optional<Manifest>& manifest,
                               const std::optional<std::filesystem::path>& local_models_path,
                               bool create) {
  auto cache_host = env::nonempty("ZORV_CACHE_HOST_PATH");
  auto hf_home = env::nonempty("HF_HOME");
  auto shared_env = env::nonempty("ZORV_MODELS_SHARED_PATH");
  std::string container_default = hf_home ? *hf_home : kContainerCacheDefault;

  NodeCachePaths out;
  std::optional<std::size_t> primary;
  if (manifest) {
    for (const auto& d : manifest->cache_disks) {
      ResolvedCacheDisk r;
      r.budget_gb = d.budget_gb;
      r.host_path = d.host_path;
      r.container_path = blank(d.container_path) ? container_default : *d.container_path;
      r.label = d.label;
      r.read_only = d.read_only;
      if (!primary && !d.read_only) {
        primary = out.disks.size();
        r.is_default_download = true;
      }
      out.disks.push_back(std::move(r));
    }
  }
  if (!primary) {
    std::filesystem::path host;
    if (cache_host) {
      host = *cache_host;
    } else if (hf_home) {
      host = *hf_home;
    } else if (local_models_path) {
      host = *local_models_path;
    } else {
      host = env::fixed_path("/var/lib/gpu-zorvane/hf-cache");
    }
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(host, ec);
    }
    ResolvedCacheDisk r;
    r.host_path = std::move(host);
    r.container_path = container_default;
    r.label = "models-local";
    r.is_default_download = true;
    primary = out.disks.size();
    out.disks.push_back(std::move(r));
  }
  out.primary = out.disks[*primary];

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
      out.shared_origin = ResolvedSharedOrigin{std::move(r)};
    } else {
      out.shared_origin = ResolvedSharedOrigin{std::filesystem::path(
          std::get<SharedOriginPath>(manifest->shared_origin->value).host_path)};
    }
  } else if (shared_env) {
    out.shared_origin = ResolvedSharedOrigin{std::filesystem::path(*shared_env)};
  }
  if (out.shared_origin) {
    const auto* p = std::get_if<std::filesystem::path>(&out.shared_origin->value);
    if (p && fs::paths_name_same_location(*p, out.primary.host_path)) out.shared_origin.reset();
  }

  for (const auto& d : out.disks) {
    if (d.read_only && !fs::paths_name_same_location(d.host_path, out.primary.host_path))
      out.read_only_roots.push_back(d.host_path);
  }

  if (manifest) {
    out.free_space_floor_gb = manifest->eviction.free_space_floor_gb;
    out.allow_unmanaged = manifest->eviction.allow_unmanaged;
    out.shared_origin_inventory = manifest->shared_origin_inventory;
  }
  return out;
}

fs::Result<std::optional<std::string>> load_default_worker_local_state() {
  return load_worker_local_state(manifest_path());
}

NodeCachePaths resolve_manifest_cache_paths(const std::optional<Manifest>& manifest) {
  auto remembered = load_default_worker_local_state();
  std::optional<std::filesystem::path> local;
  if (remembered && *remembered) local = **remembered;
  return cache_host_path(manifest, local, true);
}

NodeCachePaths load_manifest_cache_paths(const std::filesystem::path& path) {
  auto m = parse_node_manifest(path);
  return resolve_manifest_cache_paths(m ? std::optional<Manifest>(std::move(*m)) : std::nullopt);
}

}  // namespace zorv
