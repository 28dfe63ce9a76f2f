/*
 * Measures the local cache folders and the shared origin, judges whether the node can stage from
 * them, and publishes both results as one JSON value with a digest. Local disks are probed in a
 * blocking job and the shared origin after them, through replaceable probe functions. A periodic
 * pass does this without adding up model sizes; an explicit refresh first drops what was
 * remembered, includes the sizes and then renews the inventory. The readiness check for NFS
 * origins is remembered for a while, in a slot that all callers share.
 */
#include "cache/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cache/disk_reservation.h"
#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/nfs_seed.h"
#include "cache/published_status.h"
#include "cache/shared_origin.h"
#include "common/async/registry.h"
#include "common/async/runtime.h"
#include "common/crypto/fnv1a.h"
#include "common/fs/tree_dir.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "nfs/write.h"

namespace zorv::cache {

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

bj::value status_number_or_null(const std::optional<double>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

bj::value status_text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

// Opens the folder without reading an entry, so the system itself decides on the permission and an
// empty folder counts as listable.
bool can_list_dir(const stdfs::path& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// The outcome of the last NFS readiness check. `filled` is needed because an empty outcome means
// success and could not be told from a memo never written. `key` is the origin's URL, so a changed
// origin does not get the old answer.
struct ReadinessMemo {
  bool filled = false;
  std::string key;
  std::optional<std::string> outcome;  // the error text; none on success
  time::Clock::time_point taken{};
};

// One slot for the whole process: storing the result for another origin replaces the previous one.
async::Registry<ReadinessMemo>& origin_readiness_cache() {
  static async::Registry<ReadinessMemo> memo;
  return memo;
}

// The entry fields every shared-origin entry shares, whatever its probes find.
CacheDiskStatus shared_entry_base(const ResolvedSharedOrigin& origin, std::uint64_t id) {
  CacheDiskStatus entry;
  entry.id = id;
  entry.path = format_shared_origin_url(origin);
  entry.label = "models-shared";
  entry.shared = true;
  // Follows from the kind of origin alone. What a probe finds goes into `writable`, so an NFS
  // entry can be read_only and writable at once.
  entry.read_only = std::holds_alternative<ResolvedNfsOrigin>(origin.value);
  entry.is_default_download = false;
  return entry;
}

// If the path cannot be examined, the entry comes back as it was handed in. If only the space
// query fails, the sizes alone stay unset.
CacheDiskStatus probe_host_path_origin(const stdfs::path& origin, CacheDiskStatus entry) {
  struct stat st {};
  if (::stat(origin.c_str(), &st) != 0) return entry;
  entry.exists = true;
  entry.readable = can_list_dir(origin);
  entry.writable = probe_dir_writable(origin);
  if (auto space = stat_fs_space(origin)) {
    entry.total_gb = space->total_gb;
    entry.free_gb = space->free_gb;
  }
  return entry;
}

// Reports one reason, the first that applies: missing, not writable, linked hub, not readable. The
// first three make local_ok false. A folder that is writable but not readable keeps local_ok true
// and only carries the reason.
OriginReadiness local_readiness(const stdfs::path& primary) {
  OriginReadiness r;
  const auto access = probe_dir_access(primary);
  r.local_ok = access.exists && access.writable;
  if (!access.exists) {
    r.local_reason = "local cache dir missing: " + primary.string();
  } else if (!access.writable) {
    r.local_reason = "local cache dir not writable: " + primary.string();
  } else if (auto linked = linked_hub_refusal(primary)) {
    // Nothing can be staged into or served from a hub the worker refuses to enter.
    r.local_ok = false;
    r.local_reason = std::move(*linked);
  } else if (!access.readable) {
    r.local_reason = "local cache dir not readable: " + primary.string();
  }
  return r;
}

}  // namespace

bj::object to_json(const CacheDiskStatus& s) {
  bj::object o;
  o["id"] = s.id;
  o["path"] = s.path;
  o["label"] = status_text_or_null(s.label);
  o["shared"] = s.shared;
  o["read_only"] = s.read_only;
  o["is_default_download"] = s.is_default_download;
  o["enabled"] = s.enabled;
  o["budget_gb"] = status_number_or_null(s.budget_gb);
  o["exists"] = s.exists;
  o["readable"] = s.readable;
  o["writable"] = s.writable;
  o["total_gb"] = status_number_or_null(s.total_gb);
  o["free_gb"] = status_number_or_null(s.free_gb);
  o["available_gb"] = status_number_or_null(s.available_gb);
  o["used_by_models_gb"] = status_number_or_null(s.used_by_models_gb);
  o["critical"] = s.critical;
  // Left out when there is none, unlike the other optional fields, which are written as null.
  if (s.reason) o["reason"] = *s.reason;
  return o;
}

bj::object to_json(const OriginReadiness& r) {
  bj::object o;
  o["local_ok"] = r.local_ok;
  o["local_reason"] = status_text_or_null(r.local_reason);
  o["shared_required"] = r.shared_required;
  o["shared_ok"] = r.shared_ok;
  o["shared_reason"] = status_text_or_null(r.shared_reason);
  return o;
}

// Creates a real file, since permission bits alone would not show a read-only mount. A folder that
// cannot be opened counts as not writable.
bool probe_dir_writable(const stdfs::path& dir) {
  auto tree = fs::TreeDir::open_root(dir);
  if (!tree) return false;
  // A new name, made O_EXCL: nothing planted in the folder (engines write it too) is opened,
  // truncated or removed, and nothing planted can make the folder read as unwritable.
  const std::string name = new_write_probe_name();
  auto fd = tree->open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return false;
  // Closed before the unlink, because an NFS client keeps a removed file under a temporary name
  // for as long as it is open.
  fd->reset();
  (void)tree->unlink(name);
  return true;
}

// Gives a text only when the hub entry itself is a symbolic link. No value also covers a root that
// cannot be opened and a hub that is not there, so it does not prove that the hub exists.
std::optional<std::string> linked_hub_refusal(const stdfs::path& cache_root) {
  auto root = fs::TreeDir::open_root(cache_root);
  if (!root) return std::nullopt;
  auto st = root->stat(kHubDirName);
  if (!st || !*st || !S_ISLNK((*st)->st_mode)) return std::nullopt;
  return linked_folder_refusal("model hub", hf_hub_subdir(cache_root));
}

// `exists` says only that something is at the path. For a regular file it is true, while the
// folder listing fails.
DirAccess probe_dir_access(const stdfs::path& path) {
  DirAccess a;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return a;
  a.exists = true;
  a.readable = can_list_dir(path);
  a.writable = probe_dir_writable(path);
  return a;
}

std::optional<FsSpace> stat_fs_space(const stdfs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_blocks and f_bavail count in units of f_frsize; f_bsize stands in when a file system reports
  // that as 0. With a unit of 4096, 262144 blocks make 1 GiB.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // Widened to 64 bits before multiplying, so large disks do not overflow. Free space uses
  // f_bavail, which leaves out the blocks kept for privileged users.
  return FsSpace{bytes_to_gib_2dp(static_cast<std::uint64_t>(vfs.f_blocks) * unit),
                 bytes_to_gib_2dp(static_cast<std::uint64_t>(vfs.f_bavail) * unit)};
}

// The space new downloads may still claim: what is available, less the headroom, less what is
// already reserved on that device. With 100 MiB left above the headroom, 30 MiB reserved gives 70
// MiB, and 150 MiB reserved gives 0. No value means the space could not be measured, which is not
// the same as 0.
std::optional<std::uint64_t> compute_cache_usable_bytes(const stdfs::path& path) {
  auto target = disk_reservation_target(path);
  if (!target) return std::nullopt;
  auto available = usable_disk_bytes(target->folder);
  if (!available) return std::nullopt;
  // Compared before subtracting, here and below, because the unsigned difference would wrap to a
  // huge number.
  std::uint64_t usable = *available > kCacheHeadroomBytes ? *available - kCacheHeadroomBytes : 0;
  const std::uint64_t reserved = reserved_disk_bytes(target->device);
  return usable > reserved ? usable - reserved : 0;
}

// Looks at the primary folder alone and returns the first failure. A manifest that cannot be
// loaded passes its own error text through.
std::expected<void, std::string> check_models_cache_usable(const stdfs::path& manifest_path) {
  const auto paths = load_manifest_cache_paths(manifest_path);
  if (!paths) return std::unexpected(paths.error());
  const auto& dir = paths->primary.host_path;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format(
        "Models cache \"{}\" does not exist. Configure a cache folder on the controller.",
        dir.string()));
  }
  if (!can_list_dir(dir))
    return std::unexpected(
        fmt::format("Models cache \"{}\" is not readable by the worker.", dir.string()));
  // Space that cannot be measured is treated like none, so both cases give the same message.
  auto usable = compute_cache_usable_bytes(dir);
  if (!usable || *usable == 0) {
    return std::unexpected(fmt::format(
        "Models cache \"{}\" has no usable space. GPU Zorvane keeps 100 MiB free for the OS.",
        dir.string()));
  }
  return {};
}

// Blocks on the file system, and with `with_used` walks the whole hub to add up its size, so it
// belongs on the blocking pool. For a missing folder only the configured fields and the access
// flags are filled in.
CacheDiskStatus local_disk_status(const ResolvedCacheDisk& disk, std::uint64_t id, bool with_used) {
  CacheDiskStatus s;
  s.id = id;
  s.path = disk.host_path.string();
  s.label = disk.label;
  s.read_only = disk.read_only;
  s.is_default_download = disk.is_default_download;
  s.budget_gb = disk.budget_gb;
  const auto access = probe_dir_access(disk.host_path);
  s.exists = access.exists;
  s.readable = access.readable;
  s.writable = access.writable;
  if (s.exists) {
    if (auto space = stat_fs_space(disk.host_path)) {
      s.total_gb = space->total_gb;
      s.free_gb = space->free_gb;
    }
    if (auto usable = compute_cache_usable_bytes(disk.host_path))
      s.available_gb = bytes_to_gib_2dp(*usable);
    // Set before the size is taken, because a linked hub must not be walked.
    s.reason = linked_hub_refusal(disk.host_path);
    if (with_used && !s.reason)
      s.used_by_models_gb = bytes_to_gib_2dp(directory_size_bytes(hf_hub_subdir(disk.host_path)));
    // Judged on the disk's available bytes, before reservations. Pending downloads can therefore
    // bring available_gb down to 0 without making the disk critical.
    if (auto available = usable_disk_bytes(disk.host_path))
      s.critical = *available < kCacheHeadroomBytes;
  }
  return s;
}

std::expected<void, std::string> check_host_path_origin_readable(const stdfs::path& origin) {
  struct stat st {};
  if (::stat(origin.c_str(), &st) != 0)
    return std::unexpected("shared origin not mounted at " + origin.string());
  DIR* d = ::opendir(origin.c_str());
  if (d == nullptr) {
    return std::unexpected(
        fmt::format("shared origin not readable: {} ({})", origin.string(), std::strerror(errno)));
  }
  ::closedir(d);
  return {};
}

OriginProbes default_origin_probes() {
  OriginProbes probes;
  // Captures nothing and takes its arguments by value. A coroutine lambda's captures live in the
  // lambda object, which may be gone when the coroutine resumes; its parameters are kept in the
  // coroutine itself.
  probes.probe_nfs = [](ResolvedNfsOrigin origin,
                        CacheDiskStatus entry) -> boost::asio::awaitable<CacheDiskStatus> {
    auto opening = nfs::nfs_open_origin(std::move(origin));
    auto session = co_await std::move(opening);
    // Without a session the entry goes back as it was handed in.
    if (!session) co_return entry;
    entry.exists = true;
    const nfs::NfsFileHandle root = session->working_dir;
    auto listing = nfs::nfs_readdirplus_page(*session, root, 0, {});
    // One page is enough to show that the folder can be listed; its entries are not used.
    entry.readable = (co_await std::move(listing)).has_value();
    // A new name, as for a local folder: what other nodes left at a fixed name decides nothing.
    const std::string probe_name = new_write_probe_name();
    auto probing = nfs::nfs_upload_file(*session, root, probe_name, "probe");
    entry.writable = (co_await std::move(probing)).has_value();
    // Also after a failed upload: the file may have been created before a WRITE was refused, and
    // the probe must not stay behind.
    auto removing = nfs::nfs_remove_file(*session, root, probe_name);
    (void)co_await std::move(removing);
    auto stat = nfs::nfs_proc_fsstat(*session, root);
    // If this query fails the sizes stay unset, while the results of the earlier probes are kept.
    if (auto space = co_await std::move(stat)) {
      entry.total_gb = bytes_to_gib_2dp(space->total_bytes);
      entry.free_gb = bytes_to_gib_2dp(space->available_bytes);
    }
    // None of the probes above returns early on a failed result, so an opened session reaches this
    // close.
    auto closing = nfs::nfs_close_origin(std::move(*session));
    co_await std::move(closing);
    co_return entry;
  };
  probes.check_readable =
      [](ResolvedSharedOrigin origin) -> boost::asio::awaitable<std::expected<void, std::string>> {
    if (const auto* path = std::get_if<stdfs::path>(&origin.value)) {
      // The path is copied into the job, which runs on another thread and so does not depend on
      // `origin`.
      auto job = async::blocking([root = *path] { return check_host_path_origin_readable(root); });
      co_return co_await std::move(job);
    }
    auto check = check_origin_readable(std::move(origin));
    co_return co_await std::move(check);
  };
  return probes;
}

// No value when no shared origin is configured. The probes are taken by value, so the function
// called stays alive in this coroutine while its result is awaited.
boost::asio::awaitable<std::optional<CacheDiskStatus>> probe_cache_disk(NodeCachePaths paths,
                                                                        std::uint64_t next_id,
                                                                        OriginProbes probes) {
  if (!paths.shared_origin) co_return std::nullopt;
  auto entry = shared_entry_base(*paths.shared_origin, next_id);
  if (const auto* nfs = std::get_if<ResolvedNfsOrigin>(&paths.shared_origin->value)) {
    auto probe = probes.probe_nfs(*nfs, std::move(entry));
    co_return co_await std::move(probe);
  }
  auto job =
      async::blocking([root = std::get<stdfs::path>(paths.shared_origin->value),
                       entry = std::move(entry)] { return probe_host_path_origin(root, entry); });
  co_return co_await std::move(job);
}

namespace {

// Ids are positions in the result: two local disks get 0 and 1, and the shared origin 2. The local
// disks are measured one after another in a single job, so one slow disk delays the rest.
boost::asio::awaitable<std::vector<CacheDiskStatus>> status_entries(NodeCachePaths paths,
                                                                    OriginProbes probes,
                                                                    bool with_used) {
  // The disks are copied because `paths` is still needed for the shared probe below.
  auto local_job = async::blocking([disks = paths.disks, with_used] {
    std::vector<CacheDiskStatus> out;
    for (std::size_t i = 0; i < disks.size(); ++i)
      out.push_back(local_disk_status(disks[i], i, with_used));
    return out;
  });
  auto entries = co_await std::move(local_job);
  auto shared_probe = probe_cache_disk(std::move(paths), entries.size(), std::move(probes));
  if (auto shared = co_await std::move(shared_probe)) entries.push_back(std::move(*shared));
  co_return entries;
}

}  // namespace

boost::asio::awaitable<std::vector<CacheDiskStatus>> build_cache_status_entries(
    NodeCachePaths paths, OriginProbes probes) {
  auto build = status_entries(std::move(paths), std::move(probes), true);
  co_return co_await std::move(build);
}

// The local folder is examined on each call; only the answer about an NFS origin may come from the
// memo. Without a shared origin the result returns with shared_required false and the shared
// fields untouched.
boost::asio::awaitable<OriginReadiness> assess_cache_origin_readiness(NodeCachePaths paths,
                                                                      OriginProbes probes) {
  auto local_job =
      async::blocking([primary = paths.primary.host_path] { return local_readiness(primary); });
  OriginReadiness r = co_await std::move(local_job);
  r.shared_required = paths.shared_origin.has_value();
  if (!paths.shared_origin) co_return r;

  const bool is_nfs = std::holds_alternative<ResolvedNfsOrigin>(paths.shared_origin->value);
  const std::string key = format_shared_origin_url(*paths.shared_origin);
  if (is_nfs) {
    const auto now = time::Clock::now();
    // Two layers of optional: an empty outer one means nothing usable is remembered, an empty
    // inner one is a remembered success.
    auto remembered = origin_readiness_cache().update(
        [&](const ReadinessMemo& memo) -> std::optional<std::optional<std::string>> {
          // A memo exactly as old as the limit still counts. Failures are remembered too, so an
          // origin that has recovered reads as failed until its memo ages out or is cleared.
          if (memo.filled && memo.key == key && now - memo.taken <= kOriginReadinessMemoAge)
            return memo.outcome;
          return std::nullopt;
        });
    if (remembered) {
      r.shared_ok = !remembered->has_value();
      r.shared_reason = *remembered;
      co_return r;
    }
  }
  // Runs without claiming the memo, so two callers that both find it stale both ask the origin,
  // and the later one to finish leaves its answer.
  auto check = probes.check_readable(*paths.shared_origin);
  auto outcome = co_await std::move(check);
  r.shared_ok = outcome.has_value();
  if (!outcome) r.shared_reason = outcome.error();
  if (is_nfs) {
    // Stamped with the time after the check, not with `now`, so a slow check does not use up the
    // lifetime of its own answer.
    origin_readiness_cache().set(ReadinessMemo{true, key, r.shared_reason, time::Clock::now()});
  }
  co_return r;
}

// The digest covers the compact text of the very value that is stored. Boost.JSON keeps keys in
// insertion order, so equal contents give equal digests as long as the fields are added in the
// same order.
void publish_cache_status(const std::vector<CacheDiskStatus>& entries,
                          const OriginReadiness& readiness) {
  bj::array status;
  for (const auto& e : entries) status.push_back(to_json(e));
  bj::object value;
  value["status"] = std::move(status);
  value["ready"] = to_json(readiness);
  // Has to be computed before `value` is moved away on the next line.
  std::string digest = crypto::fnv1a64_hex(json::to_compact(value));
  store_published_cache_status({std::move(value), std::move(digest)});
}

// Storing a default-built memo leaves `filled` false, so the next readiness check goes to the
// origin itself.
void clear_origin_caches() {
  origin_readiness_cache().set({});
  clear_shared_inventory_cache();
}

// Clears the remembered answers first, so what is published and returned was measured now. If the
// manifest cannot be loaded, nothing is published, but those answers are already gone.
boost::asio::awaitable<std::expected<bj::value, ModuleError>> refresh_cache_status(
    ContextPtr ctx, OriginProbes probes) {
  clear_origin_caches();
  auto resolve = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return std::unexpected(ModuleError::failed(std::move(resolved.error())));
  NodeCachePaths paths = std::move(*resolved);
  auto build = build_cache_status_entries(paths, probes);
  auto entries = co_await std::move(build);
  auto assess = assess_cache_origin_readiness(paths, probes);
  auto readiness = co_await std::move(assess);
  // Published before the inventory is renewed, so a slow inventory does not hold the status back.
  publish_cache_status(entries, readiness);
  auto refresh = refresh_cache_inventory(std::move(paths));
  co_await std::move(refresh);
  bj::array out;
  for (const auto& e : entries) out.push_back(to_json(e));
  co_return bj::value(std::move(out));
}

// The light pass: it leaves used_by_models_gb unset, so no hub is walked, and it may use a
// remembered NFS answer. If the manifest cannot be loaded it publishes nothing.
boost::asio::awaitable<void> report_storage_status_once(ContextPtr ctx, OriginProbes probes) {
  auto resolve = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return;  // the manifest's error is warned about where it was read
  NodeCachePaths paths = std::move(*resolved);
  auto build = status_entries(paths, probes, false);
  auto entries = co_await std::move(build);
  auto assess = assess_cache_origin_readiness(std::move(paths), std::move(probes));
  auto readiness = co_await std::move(assess);
  publish_cache_status(entries, readiness);
}

// Has no exit of its own; an exception from a pass or from the timer wait ends it.
boost::asio::awaitable<void> report_storage_status(ContextPtr ctx) {
  for (;;) {
    auto pass = report_storage_status_once(ctx);
    co_await std::move(pass);
    time::Timer timer(co_await boost::asio::this_coro::executor);
    // Set after the pass has ended, so passes do not overlap, and their starts lie one period plus
    // the length of a pass apart.
    timer.expires_after(kStorageStatusPeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace zorv::cache
