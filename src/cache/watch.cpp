#include "cache/watch.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/models_event.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "engine/engine_runtime.h"
#include "engine/process_workloads.h"

namespace zorv::cache {

namespace asio = boost::asio;

namespace {

// Items the notifier may queue ahead of the watcher; beyond that its thread waits and the
// kernel's own queue takes the rest (its overflow arrives as a change).
constexpr std::size_t kModelHubChangeCapacity = 4096;
constexpr std::chrono::seconds kBrokenManifestRetry{30};

// The per-file download plans' scratch area directly under the hub.
constexpr std::string_view kHubScratchDirName = ".staging-tmp";
// A repository the worker is removing: renamed to this hidden name in the hub first.
constexpr std::string_view kHubRemovingPrefix = ".zorv-removing-";
// The model import's staging directory beside its destination: ".<folder>.zorv-import-<revision>"
// (and its identity and move records, the same name with ".identity" and ".move").
constexpr std::string_view kImportStagingInfix = ".zorv-import-";

// The repository folder a top-level hub entry stands for, once the worker's own decorations are
// taken off: a write_durably temporary of a file beside the repository, one marker suffix, and a
// staging directory's suffix. The result need not be a repository folder.
std::string hub_entry_folder(std::string name) {
  if (fs::durable_temp_writer(name)) {
    // ".<file>.<pid>.<seq>.tmp" stands for <file>.
    name.erase(0, 1);
    for (int dots = 0; dots < 3; ++dots) name.erase(name.rfind('.'));
  }
  for (std::string_view suffix :
       {kLockMarkerSuffix, kWeightsMarkerSuffix, kWeightsMarkerTmpSuffix}) {
    if (name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  for (std::string_view scratch : {kStagingTmpSuffix, kImportStagingInfix}) {
    const auto at = name.find(scratch);
    if (at != std::string::npos && at > 0) {
      name.resize(at);
      // The import names its staging folder (and the records beside it) with a leading dot.
      if (scratch == kImportStagingInfix && name.size() > 1 && name.front() == '.') {
        name.erase(0, 1);
      }
    }
  }
  return name;
}

// Where a changed path lies in the hub.
struct HubChangePlace {
  // kWorkerOwn: the scratch root, or a repository the worker is removing.
  enum class Kind { kElsewhere, kWorkerOwn, kEntry } kind = Kind::kElsewhere;
  std::string folder;  // kEntry: the entry's folder, from hub_entry_folder
};

std::vector<std::string> watch_path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.lexically_normal()) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

HubChangePlace place_in_hub(const std::filesystem::path& path,
                            const std::vector<std::string>& hub_parts) {
  const auto parts = watch_path_components(path);
  if (parts.size() <= hub_parts.size() ||
      !std::equal(hub_parts.begin(), hub_parts.end(), parts.begin())) {
    return {};
  }
  const std::string& first = parts[hub_parts.size()];
  if (!text::is_valid_utf8(first)) return {};
  if (first.starts_with(kHubRemovingPrefix)) return {HubChangePlace::Kind::kWorkerOwn, {}};
  if (first != kHubScratchDirName) {
    return {HubChangePlace::Kind::kEntry, hub_entry_folder(first)};
  }
  // The scratch area holds one directory per repository: hub/.staging-tmp/<folder>/<revision>/…
  if (parts.size() == hub_parts.size() + 1) return {HubChangePlace::Kind::kWorkerOwn, {}};
  const std::string& second = parts[hub_parts.size() + 1];
  if (!text::is_valid_utf8(second)) return {};
  return {HubChangePlace::Kind::kEntry, hub_entry_folder(second)};
}

// The repository folders a change touches in the hub, scratch included.
std::vector<std::string> changed_repo_folders(const std::vector<std::filesystem::path>& paths,
                                              const std::filesystem::path& hub) {
  const auto hub_parts = watch_path_components(hub);
  std::vector<std::string> folders;
  for (const auto& path : paths) {
    HubChangePlace place = place_in_hub(path, hub_parts);
    if (place.kind != HubChangePlace::Kind::kEntry) continue;
    if (!place.folder.starts_with(kRepoFolderPrefix)) continue;
    if (std::find(folders.begin(), folders.end(), place.folder) == folders.end()) {
      folders.push_back(std::move(place.folder));
    }
  }
  return folders;
}

// Folders whose own changes were logged at debug since their hold began: a stage makes one such
// line, however many files it writes. Forgotten when a new hold begins.
struct OwnChangesLogged {
  std::mutex mutex;
  std::set<std::string> folders;
};

OwnChangesLogged& own_changes_logged() {
  static auto* logged = new OwnChangesLogged();
  return *logged;
}

// Whether a change of the worker's own is the first of its folder's current hold.
bool first_own_change(const std::vector<std::filesystem::path>& paths,
                      const std::filesystem::path& hub) {
  const auto folders = changed_repo_folders(paths, hub);
  auto& logged = own_changes_logged();
  std::lock_guard lock(logged.mutex);
  bool first = false;
  for (const auto& folder : folders) first = logged.folders.insert(folder).second || first;
  return first;
}

// Every change is a trace line; at debug a change comes once per quiet window, and the worker's
// own changes once per hold of their folder (a stage of many files makes one line).
bool model_hub_change_counts(const FileChangeItem& item, const std::filesystem::path& hub,
                             bool& window_logged) {
  if (!item) {
    log::debug(kCacheWatchLogTarget, "model hub notifier reported an error",
               {{"error", item.error().text}});
    return true;
  }
  const bool counts = filter_model_hub_event(item->paths, hub);
  if (log::enabled(log::Level::kTrace, kCacheWatchLogTarget) ||
      log::enabled(log::Level::kDebug, kCacheWatchLogTarget)) {
    bool at_debug = false;
    if (counts) {
      at_debug = !window_logged;
      window_logged = true;
    } else {
      at_debug = first_own_change(item->paths, hub);
    }
    log::write(at_debug ? log::Level::kDebug : log::Level::kTrace, kCacheWatchLogTarget,
               "model hub change",
               {{"path", item->paths.empty() ? std::string() : item->paths.front().string()},
                {"counts", counts}});
  }
  return counts;
}

asio::awaitable<std::expected<void, std::string>> watch_reap_process_workloads(ContextPtr ctx) {
  auto reaping = reap_previous_process_workloads(ctx->runtime_dir);
  auto reaped = co_await std::move(reaping);
  if (!reaped) co_return std::unexpected(std::move(reaped.error().text));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> watch_models_event(ContextPtr ctx, std::string reason) {
  auto sending = send_models_event(std::move(ctx), std::move(reason));
  co_await std::move(sending);
}

// Stops the notifier when the watcher's frame goes, also while a pool job still holds it.
class NotifierStopper {
 public:
  explicit NotifierStopper(std::shared_ptr<TreeNotifier> notifier)
      : notifier_(std::move(notifier)) {}
  ~NotifierStopper() { notifier_->stop(); }
  NotifierStopper(const NotifierStopper&) = delete;
  NotifierStopper& operator=(const NotifierStopper&) = delete;

 private:
  std::shared_ptr<TreeNotifier> notifier_;
};

async::Registry<ModelHubWatchStatus>& hub_watch_status_cell() {
  static auto* cell = new async::Registry<ModelHubWatchStatus>();
  return *cell;
}

void set_hub_watch_status(std::string mode, std::optional<std::string> error) {
  hub_watch_status_cell().set(ModelHubWatchStatus{std::move(mode), std::move(error)});
}

// FNV-1a over a few fields of an entry: a change of any of them is a change the watch reports.
struct HubDigest {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      value ^= bytes[i];
      value *= 0x100000001b3ULL;
    }
  }
  template <class T>
  void add_value(const T& v) {
    add(&v, sizeof v);
  }
};

std::uint64_t hub_entry_digest(std::string_view rel, const struct ::stat& st) {
  HubDigest d;
  d.add(rel.data(), rel.size());
  d.add_value(static_cast<std::uint64_t>(st.st_mode));
  d.add_value(static_cast<std::uint64_t>(st.st_ino));
  // A folder's times and size follow what happens inside it, which its parent's watch does not
  // report: a watched folder's contents have digests of their own.
  if (S_ISDIR(st.st_mode)) return d.value;
  d.add_value(static_cast<std::int64_t>(st.st_size));
  d.add_value(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  d.add_value(static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  d.add_value(static_cast<std::int64_t>(st.st_ctim.tv_sec));
  d.add_value(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  return d.value;
}

// The budget of one scan, shared by all its entries.
struct HubScanBudget {
  std::size_t entries = 0;
  std::size_t folders = 1;  // the hub
  bool spent() const {
    return entries >= kModelHubRescanMaxEntries || folders >= kModelHubMaxWatches;
  }
};

// The digest of what lies in the watched folders of one repository folder `top` (a name in the
// hub): every entry's name and status, in any order.
std::uint64_t hub_folder_digest(int hub_fd, const std::string& top, HubScanBudget& budget) {
  std::uint64_t sum = 0;
  std::vector<std::string> pending{top};
  while (!pending.empty() && !budget.spent()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    auto dir = fs::open_dir_below(hub_fd, rel);
    if (!dir) continue;
    auto reader = fs::DirReader::open(dir->get());
    if (!reader) continue;
    for (;;) {
      auto next = reader->next();
      if (!next || !*next || budget.spent()) break;
      ++budget.entries;
      std::string child = fs::join_rel(rel, (*next)->name);
      sum += hub_entry_digest(child, (*next)->st);
      if (S_ISDIR((*next)->st.st_mode) && model_hub_watched_folder(child)) {
        ++budget.folders;
        pending.push_back(std::move(child));
      }
    }
  }
  return sum;
}

// The watch of one hub while it runs; stopping it gives back every watch at once.
struct ActiveHubWatch {
  std::shared_ptr<FileChangeChannel> changes;
  std::shared_ptr<TreeNotifier> notifier;
  std::unique_ptr<NotifierStopper> stopper;
};

// Why the hub cannot be watched: the message of the warning and its error.
struct HubWatchFailure {
  std::string_view message;
  std::string error;
  bool operator==(const HubWatchFailure&) const = default;
};

asio::awaitable<std::expected<ActiveHubWatch, HubWatchFailure>> start_hub_watch(
    std::filesystem::path root, std::filesystem::path hub) {
  using Failed = std::unexpected<HubWatchFailure>;
  auto make_hub = async::blocking([root]() -> std::error_code {
    // The root is the operator's, made by path; the hub inside it is made beneath the root's
    // descriptor, and one that is a link (wherever it leads) is not the worker's to watch.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return ec;
    auto tree = fs::TreeDir::open_root(root);
    if (!tree) return tree.error().code;
    if (auto made = tree->make_dirs(kHubDirName); !made) return made.error().code;
    return {};
  });
  const std::error_code hub_error = co_await std::move(make_hub);
  if (hub_error) {
    co_return Failed(
        HubWatchFailure{"cannot create primary hub for model watch", hub_error.message()});
  }
  ActiveHubWatch watch;
  watch.changes = std::make_shared<FileChangeChannel>(kModelHubChangeCapacity);
  auto notifier = TreeNotifier::create(watch.changes);
  if (!notifier) {
    co_return Failed(HubWatchFailure{"cannot create primary model watcher", notifier.error()});
  }
  watch.notifier = *notifier;
  watch.stopper = std::make_unique<NotifierStopper>(watch.notifier);
  auto watching = async::blocking([notifier = watch.notifier, hub] {
    return notifier->watch_recursive(hub, TreeWatchScope{.watched = &model_hub_watched_folder,
                                                         .max_watches = kModelHubMaxWatches});
  });
  auto watched = co_await std::move(watching);
  if (!watched) {
    co_return Failed(HubWatchFailure{"cannot watch primary model hub", std::move(watched.error())});
  }
  co_return std::move(watch);
}

// Rescans the hub every kModelHubRescanPeriod for `span`, reporting the changes by others that a
// scan finds against the one before; starts from `last` and returns the latest scan.
asio::awaitable<ModelHubScan> rescan_model_hub(std::filesystem::path hub, ModelHubScan last,
                                               time::Clock::duration span,
                                               std::function<asio::awaitable<void>()> report) {
  const auto end = time::Clock::now() + span;
  for (;;) {
    const auto now = time::Clock::now();
    if (now >= end) break;
    auto pausing =
        time::sleep_for(std::min<time::Clock::duration>(kModelHubRescanPeriod, end - now));
    co_await std::move(pausing);
    auto scanning = async::blocking([hub] { return scan_model_hub(hub); });
    ModelHubScan fresh = co_await std::move(scanning);
    const auto changed = model_hub_scan_changes(last, fresh, hub);
    last = std::move(fresh);
    if (changed.empty()) continue;
    const bool counts = filter_model_hub_event(changed, hub);
    log::debug(kCacheWatchLogTarget, "model hub rescan found changes",
               {{"path", changed.front().string()},
                {"entries", static_cast<std::uint64_t>(changed.size())},
                {"counts", counts}});
    if (counts) {
      auto sent = report();
      co_await std::move(sent);
    }
  }
  co_return last;
}

}  // namespace

bool model_hub_watched_folder(std::string_view rel) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rel.size();) {
    const std::size_t slash = std::min(rel.find('/', at), rel.size());
    parts.push_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty() || parts.size() > kModelHubWatchDepth) return false;
  const std::string_view folder = parts[0];
  // A repository folder, not a marker, a scratch folder or a hidden name of the worker's.
  if (!folder.starts_with(kRepoFolderPrefix) || hub_entry_folder(std::string(folder)) != folder) {
    return false;
  }
  if (parts.size() == 1) return true;
  if (parts[1] == "refs") return parts.size() == 2;
  return parts[1] == "snapshots";
}

ModelHubWatchStatus model_hub_watch_status() { return hub_watch_status_cell().get(); }

ModelHubScan scan_model_hub(const std::filesystem::path& hub) {
  ModelHubScan scan;
  auto place = open_cache_place(hub);
  if (!place) return scan;
  // A hub that is missing, a link or no folder holds nothing the worker reports.
  auto hub_fd = fs::open_dir_below(place->base.fd(), place->rel);
  if (!hub_fd) return scan;
  auto reader = fs::DirReader::open(hub_fd->get());
  if (!reader) return scan;
  HubScanBudget budget;
  for (;;) {
    auto next = reader->next();
    if (!next || !*next) break;
    const fs::TreeEntry& entry = **next;
    ++budget.entries;
    std::uint64_t digest = hub_entry_digest(entry.name, entry.st);
    if (S_ISDIR(entry.st.st_mode) && model_hub_watched_folder(entry.name) && !budget.spent()) {
      ++budget.folders;
      digest += hub_folder_digest(hub_fd->get(), entry.name, budget);
    }
    if (scan.named.size() < kModelHubRescanMaxNamed) {
      scan.named.emplace(entry.name, digest);
    } else {
      scan.others += digest;
    }
  }
  return scan;
}

std::vector<std::filesystem::path> model_hub_scan_changes(const ModelHubScan& before,
                                                          const ModelHubScan& after,
                                                          const std::filesystem::path& hub) {
  std::vector<std::filesystem::path> changed;
  auto b = before.named.begin();
  auto a = after.named.begin();
  while (b != before.named.end() || a != after.named.end()) {
    if (a == after.named.end() || (b != before.named.end() && b->first < a->first)) {
      changed.push_back(hub / b->first);
      ++b;
    } else if (b == before.named.end() || a->first < b->first) {
      changed.push_back(hub / a->first);
      ++a;
    } else {
      if (a->second != b->second) changed.push_back(hub / a->first);
      ++a;
      ++b;
    }
  }
  if (before.others != after.others) changed.push_back(hub);
  return changed;
}

async::Registry<ModelUseRegistry>& model_use_registry() {
  static auto* registry = new async::Registry<ModelUseRegistry>();
  return *registry;
}

CacheWatchGuard& CacheWatchGuard::operator=(CacheWatchGuard&& other) noexcept {
  if (this != &other) {
    if (folder_) release_watch_suppression(*folder_);
    folder_ = std::move(other.folder_);
    other.folder_.reset();
  }
  return *this;
}

CacheWatchGuard::~CacheWatchGuard() {
  if (folder_) release_watch_suppression(*folder_);
}

const std::string& CacheWatchGuard::folder() const {
  static const std::string empty;
  return folder_ ? *folder_ : empty;
}

CacheWatchGuard model_dir_use_acquire(std::string_view repo_id) {
  std::string folder = hf_repo_folder_name(repo_id);
  const bool new_hold = model_use_registry().update([&folder](ModelUseRegistry& r) {
    r.quiet_until.erase(folder);
    return ++r.in_use[folder] == 1;
  });
  if (new_hold) {
    auto& logged = own_changes_logged();
    std::lock_guard lock(logged.mutex);
    logged.folders.erase(folder);
  }
  return CacheWatchGuard(std::move(folder));
}

void release_watch_suppression(const std::string& folder) {
  model_use_registry().update([&folder](ModelUseRegistry& r) {
    const auto held = r.in_use.find(folder);
    if (held == r.in_use.end()) return;
    if (--held->second > 0) return;
    r.in_use.erase(held);
    r.quiet_until[folder] = time::Clock::now() + kWatchQuietWindow;
  });
}

bool filter_model_hub_event(const std::vector<std::filesystem::path>& paths,
                            const std::filesystem::path& hub) {
  const auto hub_parts = watch_path_components(hub);
  std::vector<std::string> folders;
  bool worker_own_only = !paths.empty();
  for (const auto& path : paths) {
    HubChangePlace place = place_in_hub(path, hub_parts);
    if (place.kind != HubChangePlace::Kind::kWorkerOwn) worker_own_only = false;
    if (place.kind != HubChangePlace::Kind::kEntry) continue;
    if (!place.folder.starts_with(kRepoFolderPrefix)) continue;
    if (std::find(folders.begin(), folders.end(), place.folder) == folders.end()) {
      folders.push_back(std::move(place.folder));
    }
  }
  // The scratch root and the repositories being removed are only ever the worker's doing.
  if (worker_own_only) return false;
  if (folders.empty()) return true;
  const auto now = time::Clock::now();
  return model_use_registry().update([&](ModelUseRegistry& r) {
    std::erase_if(r.quiet_until, [now](const auto& entry) { return entry.second <= now; });
    return std::any_of(folders.begin(), folders.end(), [&r](const std::string& folder) {
      return !r.in_use.contains(folder) && !r.quiet_until.contains(folder);
    });
  });
}

ModelHubWatchHooks default_model_hub_watch_hooks() {
  return ModelHubWatchHooks{.reap_process_workloads = &watch_reap_process_workloads,
                            .refresh_cache_inventory = &refresh_cache_inventory,
                            .send_models_event = &watch_models_event};
}

asio::awaitable<std::string> debounce_model_hub_changes(
    std::shared_ptr<FileChangeChannel> changes, std::filesystem::path hub,
    std::function<asio::awaitable<void>()> report) {
  const std::string stopped = "the file-change notifier stopped";
  auto lost = [](const FileChangeItem& item) {
    return !item && item.error().watch_lost ? std::optional<std::string>(item.error().text)
                                            : std::nullopt;
  };
  for (;;) {
    auto first = changes->receive();
    std::optional<FileChangeItem> item = co_await std::move(first);
    if (!item) co_return stopped;
    if (auto why = lost(*item)) co_return std::move(*why);
    bool window_logged = false;
    bool dirty = model_hub_change_counts(*item, hub, window_logged);
    auto deadline = time::Clock::now() + kModelHubDebounce;
    for (;;) {
      const auto now = time::Clock::now();
      if (now >= deadline) break;
      auto receive = changes->receive();
      auto bounded = async::with_timeout_keeping(std::move(receive), deadline - now);
      std::optional<std::optional<FileChangeItem>> next = co_await std::move(bounded);
      if (!next) break;
      if (!*next) co_return stopped;
      if (auto why = lost(**next)) co_return std::move(*why);
      dirty = model_hub_change_counts(**next, hub, window_logged) || dirty;
      deadline = time::Clock::now() + kModelHubDebounce;
    }
    log::debug(kCacheWatchLogTarget, "model hub quiet", {{"changed_by_others", dirty}});
    if (dirty) {
      auto sent = report();
      co_await std::move(sent);
    }
  }
}

asio::awaitable<void> run_model_hub_watch(ContextPtr ctx, ModelHubWatchHooks hooks) {
  set_hub_watch_status("starting", std::nullopt);
  if (process_engine_runtime()) {
    auto reap = hooks.reap_process_workloads(ctx);
    const auto reaped = co_await std::move(reap);
    if (!reaped) {
      log::warn(kStagingWatchLogTarget,
                "could not reap process-runtime workloads from a previous worker",
                {{"error", reaped.error()}});
    }
  }

  // A broken manifest names no primary to watch: the default folder is not one. Its error is warned
  // about where it is read, once per change; the watch starts when it is mended.
  NodeCachePaths paths;
  for (;;) {
    auto resolve = async::blocking(
        [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
    auto resolved = co_await std::move(resolve);
    if (resolved) {
      paths = std::move(*resolved);
      break;
    }
    auto wait = time::sleep_for(kBrokenManifestRetry);
    co_await std::move(wait);
  }
  auto refresh = hooks.refresh_cache_inventory(paths);
  co_await std::move(refresh);

  const std::filesystem::path root = paths.primary.host_path;
  const std::filesystem::path hub = hf_hub_subdir(root);
  std::function<asio::awaitable<void>()> report = [ctx, send = std::move(hooks.send_models_event)] {
    return send(ctx, std::string(kExternalModelsEventReason));
  };

  // While the watch cannot be had the hub is rescanned, against the scan before, and the watch is
  // tried again now and then. Whenever the way of following the hub changes, what changed in
  // between is caught by one report, which sends an event only when the inventory differs.
  std::optional<HubWatchFailure> warned;
  std::optional<ModelHubScan> last_scan;
  for (;;) {
    auto starting = start_hub_watch(root, hub);
    auto started = co_await std::move(starting);
    HubWatchFailure failure;
    if (started) {
      set_hub_watch_status("watching", std::nullopt);
      log::info(kCacheWatchLogTarget, "watching primary model hub",
                {{"path", hub.string()},
                 {"folders", static_cast<std::uint64_t>(started->notifier->watch_count())}});
      if (last_scan) {
        auto caught_up = report();
        co_await std::move(caught_up);
      }
      warned.reset();
      last_scan.reset();
      auto loop = debounce_model_hub_changes(started->changes, hub, report);
      std::string why = co_await std::move(loop);
      failure = HubWatchFailure{"cannot watch primary model hub", std::move(why)};
    } else {
      failure = std::move(started.error());
    }
    if (failure != warned) {
      log::warn(kCacheWatchLogTarget, failure.message,
                {{"path", hub.string()},
                 {"error", failure.error},
                 {"rescan_every_secs", static_cast<std::uint64_t>(kModelHubRescanPeriod.count())},
                 {"retry_in_secs", static_cast<std::uint64_t>(kModelHubWatchRetry.count())}});
      warned = failure;
    } else {
      log::debug(kCacheWatchLogTarget, "model hub watch still unavailable",
                 {{"error", failure.error}});
    }
    started = std::unexpected(failure);  // the notifier goes now, with every watch it held
    if (!last_scan) {
      // The first scan is what later ones are compared with; whatever changed before it, since
      // the last report, is caught by one report now.
      auto scanning = async::blocking([hub] { return scan_model_hub(hub); });
      last_scan = co_await std::move(scanning);
      auto caught_up = report();
      co_await std::move(caught_up);
    }
    set_hub_watch_status("rescan", std::string(failure.message) + ": " + failure.error);
    auto rescanning = rescan_model_hub(hub, std::move(*last_scan), kModelHubWatchRetry, report);
    last_scan = co_await std::move(rescanning);
  }
}

}  // namespace zorv::cache
