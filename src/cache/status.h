// Cache status and readiness: one status entry per cache disk plus the shared origin, the
// readiness of the primary cache directory and of the origin, the usable-space rule shared by
// staging and import, the pre-flight refusal texts, and the publication the heartbeat reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/node_paths.h"

namespace zorv::cache {

inline constexpr std::string_view kStatusLogTarget = "gpu_zorvane_worker::modules::cache::status";
inline constexpr std::uint64_t kCacheHeadroomBytes = 104'857'600;
inline constexpr std::chrono::seconds kStorageStatusPeriod{1800};
inline constexpr std::chrono::seconds kOriginReadinessMemoAge{10};

struct CacheDiskStatus {
  std::uint64_t id = 0;
  std::string path;
  std::optional<std::string> label;
  bool shared = false;
  bool read_only = false;
  bool is_default_download = false;
  bool enabled = true;
  std::optional<double> budget_gb;
  bool exists = false;
  bool readable = false;
  bool writable = false;
  std::optional<double> total_gb;
  std::optional<double> free_gb;
  std::optional<double> available_gb;
  std::optional<double> used_by_models_gb;
  bool critical = false;
  // Why the disk's hub is refused (it is a symbolic link); "reason" on the wire, left out when
  // the hub is fine.
  std::optional<std::string> reason;

  bool operator==(const CacheDiskStatus&) const = default;
};
boost::json::object to_json(const CacheDiskStatus& status);

struct OriginReadiness {
  bool local_ok = false;
  std::optional<std::string> local_reason;
  bool shared_required = false;
  bool shared_ok = true;
  std::optional<std::string> shared_reason;

  bool operator==(const OriginReadiness&) const = default;
};
boost::json::object to_json(const OriginReadiness& readiness);

struct DirAccess {
  bool exists = false;
  bool readable = false;
  bool writable = false;
};
// exists: any file type (links followed); readable: it lists; writable: probe_dir_writable.
DirAccess probe_dir_access(const std::filesystem::path& path);
// Creates a file of a new name (new_write_probe_name) in the directory, O_EXCL, and removes it
// again.
bool probe_dir_writable(const std::filesystem::path& dir);
// The refusal of the cache root's hub when it is a symbolic link (linked_folder_refusal); none
// when it is not, or cannot be looked at.
std::optional<std::string> linked_hub_refusal(const std::filesystem::path& cache_root);

struct FsSpace {
  double total_gb = 0;
  double free_gb = 0;  // blocks available to unprivileged writers
};
std::optional<FsSpace> stat_fs_space(const std::filesystem::path& path);

// Available bytes of the path's file system minus the 100 MiB headroom minus what running
// transfers have reserved there (each step saturating at 0); none when it cannot be read.
std::optional<std::uint64_t> compute_cache_usable_bytes(const std::filesystem::path& path);

// The pre-flight check of the primary cache directory before staging or launching.
std::expected<void, std::string> check_models_cache_usable(
    const std::filesystem::path& manifest_path);

// One local disk's entry; `with_used` walks the disk's hub for "used_by_models_gb" (null when the
// hub is a refused link, which "reason" then names). Blocks.
CacheDiskStatus local_disk_status(const ResolvedCacheDisk& disk, std::uint64_t id, bool with_used);

// The shared origin's probes, replaceable in tests.
struct OriginProbes {
  // The NFS origin's entry fields (exists, readable, writable, sizes); built at once when the
  // session cannot be opened.
  std::function<boost::asio::awaitable<CacheDiskStatus>(ResolvedNfsOrigin origin,
                                                        CacheDiskStatus entry)>
      probe_nfs;
  // The origin readability check: success or the error text.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      ResolvedSharedOrigin origin)>
      check_readable;
};
OriginProbes default_origin_probes();

// The origin readability check for a host-path origin. Blocks.
std::expected<void, std::string> check_host_path_origin_readable(
    const std::filesystem::path& origin);

// The local entries in disk order with their hub sizes, then the shared-origin entry.
boost::asio::awaitable<std::vector<CacheDiskStatus>> build_cache_status_entries(
    NodeCachePaths paths, OriginProbes probes = default_origin_probes());
// The shared-origin entry with the given id; none without an origin.
boost::asio::awaitable<std::optional<CacheDiskStatus>> probe_cache_disk(
    NodeCachePaths paths, std::uint64_t next_id, OriginProbes probes = default_origin_probes());
boost::asio::awaitable<OriginReadiness> assess_cache_origin_readiness(
    NodeCachePaths paths, OriginProbes probes = default_origin_probes());

// Stores {"status", "ready"} and its digest for the heartbeat and cmd:pull_inventory.
void publish_cache_status(const std::vector<CacheDiskStatus>& entries,
                          const OriginReadiness& readiness);
// Forgets the remembered origin check and the shared-origin listing.
void clear_origin_caches();

// cmd:refresh_cache_status: the array of entries (the payload is ignored).
boost::asio::awaitable<std::expected<boost::json::value, ModuleError>> refresh_cache_status(
    ContextPtr ctx, OriginProbes probes = default_origin_probes());

// One pass of the periodic storage status report (no hub walks).
boost::asio::awaitable<void> report_storage_status_once(
    ContextPtr ctx, OriginProbes probes = default_origin_probes());
// The staging module's session task: a pass at once, then every kStorageStatusPeriod.
boost::asio::awaitable<void> report_storage_status(ContextPtr ctx);

}  // namespace zorv::cache
