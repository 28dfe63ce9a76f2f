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
  enum class Kind { kElsewhere, kScratchRoot, kEntry } kind = Kind::kElsewhere;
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
  if (first != kHubScratchDirName) {
    return {HubChangePlace::Kind::kEntry, hub_entry_folder(first)};
  }
  // The scratch area holds one directory per repository: hub/.staging-tmp/<folder>/<revision>/…
  if (parts.size() == hub_parts.size() + 1) return {HubChangePlace::Kind::kScratchRoot, {}};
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
               {{"error", item.error()}});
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

}  // namespace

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
  bool scratch_root_only = !paths.empty();
  for (const auto& path : paths) {
    HubChangePlace place = place_in_hub(path, hub_parts);
    if (place.kind != HubChangePlace::Kind::kScratchRoot) scratch_root_only = false;
    if (place.kind != HubChangePlace::Kind::kEntry) continue;
    if (!place.folder.starts_with(kRepoFolderPrefix)) continue;
    if (std::find(folders.begin(), folders.end(), place.folder) == folders.end()) {
      folders.push_back(std::move(place.folder));
    }
  }
  // The scratch root itself is only ever made and removed by the worker.
  if (scratch_root_only) return false;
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

asio::awaitable<void> debounce_model_hub_changes(std::shared_ptr<FileChangeChannel> changes,
                                                 std::filesystem::path hub,
                                                 std::function<asio::awaitable<void>()> report) {
  for (;;) {
    auto first = changes->receive();
    std::optional<FileChangeItem> item = co_await std::move(first);
    if (!item) co_return;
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
      if (!*next) co_return;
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

  const std::filesystem::path hub = hf_hub_subdir(paths.primary.host_path);
  auto make_hub = async::blocking([root = paths.primary.host_path]() -> std::error_code {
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
    log::warn(kCacheWatchLogTarget, "cannot create primary hub for model watch",
              {{"path", hub.string()}, {"error", hub_error.message()}});
    co_return;
  }

  auto changes = std::make_shared<FileChangeChannel>(kModelHubChangeCapacity);
  auto notifier = TreeNotifier::create(changes);
  if (!notifier) {
    log::warn(kCacheWatchLogTarget, "cannot create primary model watcher",
              {{"error", notifier.error()}});
    co_return;
  }
  const NotifierStopper stopper(*notifier);
  auto watch =
      async::blocking([notifier = *notifier, hub] { return notifier->watch_recursive(hub); });
  const auto watched = co_await std::move(watch);
  if (!watched) {
    log::warn(kCacheWatchLogTarget, "cannot watch primary model hub",
              {{"path", hub.string()}, {"error", watched.error()}});
    co_return;
  }
  log::info(kCacheWatchLogTarget, "watching primary model hub", {{"path", hub.string()}});

  auto report = [ctx, send = std::move(hooks.send_models_event)] {
    return send(ctx, std::string(kExternalModelsEventReason));
  };
  auto loop = debounce_model_hub_changes(std::move(changes), hub, std::move(report));
  co_await std::move(loop);
}

}  // namespace zorv::cache
