// The model-hub watcher and the model-use registry. Models appear in or vanish from the primary hub
// without the worker (an operator copies one in, another program downloads into the same cache);
// the watcher tells the controller once the hub has been quiet for a while. The worker's own
// writers hold a CacheWatchGuard so that their changes are not reported as someone else's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "cache/tree_notifier.h"
#include "common/async/registry.h"
#include "common/time/time.h"
#include "core/module.h"
#include "core/node_paths.h"

namespace zorv::cache {

inline constexpr std::string_view kCacheWatchLogTarget =
    "gpu_zorvane_worker::modules::cache::watch";
inline constexpr std::string_view kStagingWatchLogTarget = "gpu_zorvane_worker::modules::staging";

// Each change pushes the report this far out.
inline constexpr std::chrono::seconds kModelHubDebounce{2};
// How long a repository stays ignored after its last guard was released.
inline constexpr std::chrono::seconds kWatchQuietWindow{2};

// The models event reason of changes made by others.
inline constexpr std::string_view kExternalModelsEventReason = "external";

// Keyed by hub folder name (models--org--name).
struct ModelUseRegistry {
  // Guards currently held; an entry exists only while its count is above 0.
  std::map<std::string, std::uint64_t> in_use;
  // Folders released recently: their changes are ignored until the instant.
  std::map<std::string, time::Clock::time_point> quiet_until;
};

// The process-wide registry.
async::Registry<ModelUseRegistry>& model_use_registry();

// Suppresses the watcher's reports for one repository while it lives; movable, released once.
class CacheWatchGuard {
 public:
  explicit CacheWatchGuard(std::string folder) : folder_(std::move(folder)) {}
  CacheWatchGuard(CacheWatchGuard&& other) noexcept : folder_(std::move(other.folder_)) {
    other.folder_.reset();
  }
  CacheWatchGuard& operator=(CacheWatchGuard&& other) noexcept;
  CacheWatchGuard(const CacheWatchGuard&) = delete;
  CacheWatchGuard& operator=(const CacheWatchGuard&) = delete;
  ~CacheWatchGuard();

  // Empty once moved from.
  const std::string& folder() const;

 private:
  std::optional<std::string> folder_;
};

// Counts one more writer of the repository's folder and ends its quiet window.
CacheWatchGuard model_dir_use_acquire(std::string_view repo_id);
// One writer of `folder` fewer; the last one starts the quiet window. Unknown folders are ignored.
void release_watch_suppression(const std::string& folder);

// What the hub watch covers: the levels whose changes the models events report. Below the hub
// (`rel` "/"-separated, never empty): repository folders (not the worker's hidden or scratch
// names), their refs/ and snapshots/, each snapshot and the folders inside it down to
// kModelHubWatchDepth levels below the hub. Not blobs/, nor anything else.
inline constexpr std::size_t kModelHubWatchDepth = 6;
bool model_hub_watched_folder(std::string_view rel);
// Folders the hub watch holds at most; past that it rescans instead. The per-user inotify limit
// is shared by every daemon of the user, so the watch takes a quarter of it (of the user
// namespace's own where that is lower), never fewer than kModelHubMinWatches (half of the 8,192
// that kernels before 5.11 allow) nor more than kModelHubWatchesCap (each costs the kernel about
// a kilobyte).
inline constexpr std::size_t kModelHubMinWatches = 4096;
inline constexpr std::size_t kModelHubWatchesCap = 65536;
std::size_t model_hub_max_watches();
// The same from the limits read (none: unreadable).
std::size_t model_hub_max_watches_for(std::optional<std::size_t> user_limit,
                                      std::optional<std::size_t> namespace_limit);
// In rescan mode: how often the hub is compared, and how often the watch is tried again. A
// failed watch that had taken many folders is tried again only once the hub has fewer folders
// than it had taken, or after kModelHubWatchRetryLong: every try adds its watches one by one.
inline constexpr std::chrono::seconds kModelHubRescanPeriod{10};
inline constexpr std::chrono::seconds kModelHubWatchRetry{30};
inline constexpr std::chrono::minutes kModelHubWatchRetryLong{10};
inline constexpr std::size_t kModelHubCheapRetryWatches = 256;

// How the primary hub's changes are followed now, for the staging module's status report.
struct ModelHubWatchStatus {
  // "starting" until the first watch or rescan, "watching" (change notifications), or "rescan"
  // (the hub compared every kModelHubRescanPeriod while the watch cannot be had).
  std::string mode = "starting";
  std::optional<std::string> error;  // in "rescan": why the watch cannot be had
};
ModelHubWatchStatus model_hub_watch_status();

// One look at the hub at the levels the watch covers, for the rescan: a digest per top-level
// entry of what the watch would have reported about it. Bounded: at most `max_folders` folders
// and kModelHubRescanMaxEntries entries are looked at, and the entries past
// kModelHubRescanMaxNamed share one digest. Blocking.
inline constexpr std::size_t kModelHubRescanMaxEntries = 200000;
inline constexpr std::size_t kModelHubRescanMaxNamed = 16384;
struct ModelHubScan {
  std::map<std::string, std::uint64_t> named;
  std::uint64_t others = 0;    // of the entries past the named ones
  std::size_t folders = 0;     // watched-level folders looked at, the hub's included
  bool cut = false;            // the budget ran out: the watch would not fit either
  friend bool operator==(const ModelHubScan&, const ModelHubScan&) = default;
};

// Scans that remember each folder's listing: a folder whose identity and times are those of the
// scan before is not read again, only its regular files are looked at anew (a file rewritten in
// place, such as a ref, leaves its folder's times alone). So a rescan of a quiet hub costs about
// one stat per folder and file, not a listing of each. Blocking; one scan at a time.
class ModelHubScanner {
 public:
  explicit ModelHubScanner(std::size_t max_folders) : max_folders_(max_folders) {}
  ModelHubScan scan(const std::filesystem::path& hub);
  // Folders remembered now.
  std::size_t remembered() const { return folders_.size(); }

  struct Entry {
    std::string name;
    std::uint64_t digest = 0;
    bool regular = false;  // looked at again even when its folder is unchanged
    bool watched_dir = false;
  };
  struct Folder {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool whole = false;  // listed to its end
    std::vector<Entry> entries;
  };

 private:
  std::size_t max_folders_;
  std::map<std::string, Folder> folders_;  // by path below the hub, "" for the hub
};
ModelHubScan scan_model_hub(const std::filesystem::path& hub,
                            std::size_t max_folders = kModelHubMinWatches);
// The paths whose digests differ between two scans: hub/<name> per changed entry, the hub itself
// for a change among the unnamed ones.
std::vector<std::filesystem::path> model_hub_scan_changes(const ModelHubScan& before,
                                                          const ModelHubScan& after,
                                                          const std::filesystem::path& hub);

// Whether one notification (the paths it names) is a change by someone other than the worker:
// true unless every repository it can be attributed to is held or in its quiet window. A path
// names its repository by its top-level hub entry, a marker or write_durably temporary beside the
// repository mapped back to it, and the worker's scratch directories (hub/.staging-tmp/<folder>/…,
// <folder>.staging-tmp…, <folder>.zorv-import-…) attributed to their folder. A notification that
// names no repository counts as a change, except one about the scratch root hub/.staging-tmp or a
// repository being removed by the worker (hub/.zorv-removing-…).
bool filter_model_hub_event(const std::vector<std::filesystem::path>& paths,
                            const std::filesystem::path& hub);

// What the watcher calls in other parts of the worker; each may be replaced (tests do).
struct ModelHubWatchHooks {
  // Stops engine processes left by a previous worker (process runtime only).
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(ContextPtr)>
      reap_process_workloads;
  // Rebuilds the cache inventory; the result is not used.
  std::function<boost::asio::awaitable<void>(NodeCachePaths)> refresh_cache_inventory;
  // Sends the controller a fresh models event with the reason; finishes when it has been offered.
  std::function<boost::asio::awaitable<void>(ContextPtr, std::string)> send_models_event;
  // The most folders the watch may take (model_hub_max_watches).
  std::function<std::size_t()> max_watches;
};

ModelHubWatchHooks default_model_hub_watch_hooks();

// The watcher task of one session: reaps on the process runtime, refreshes the inventory, then
// watches the primary hub and reports changes by others 2 s after the hub went quiet. When the
// watch cannot be had or breaks (the hub missing or a link, the watch limit, a folder that cannot
// be watched) it warns once, rescans the hub every kModelHubRescanPeriod and tries the watch again
// every kModelHubWatchRetry. Runs until aborted, which stops the notifier's thread.
boost::asio::awaitable<void> run_model_hub_watch(
    ContextPtr ctx, ModelHubWatchHooks hooks = default_model_hub_watch_hooks());

// The debounce loop of the watcher over a channel of changes. Ends when the channel closes or the
// watch behind it is lost, with the reason (a window still open then is not reported: the caller
// reports once it follows the hub again).
boost::asio::awaitable<std::string> debounce_model_hub_changes(
    std::shared_ptr<FileChangeChannel> changes, std::filesystem::path hub,
    std::function<boost::asio::awaitable<void>()> report);

}  // namespace zorv::cache
