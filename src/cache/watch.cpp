#include "cache/watch.h"

#include <algorithm>
#include <charconv>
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
#include "core/cache_roots.h"
#include "engine/engine_runtime.h"
#include "engine/process_workloads.h"

namespace zorv::cache {

namespace asio = boost::asio;

namespace {

// Items the notifier may queue ahead of the watcher; beyond that its thread waits and the
// kernel's own queue takes the rest (its overflow arrives as a change).
constexpr std::size_t kModelHubChangeCapacity = 4096;
constexpr std::chrono::seconds kBrokenManifestRetry{30};
constexpr std::chrono::seconds kHeldCacheRetry{2};

// Why the watch cannot start on the primary yet.
struct CacheRefusal {
  std::string text;
  bool held_elsewhere = false;  // another worker holds the root, rather than a broken manifest
};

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
  } else if (auto target = fs::durable_temp_target(name)) {
    // ".<file>.<hex>.tmp" of a folder-relative durable write stands for <file> too.
    name = std::string(*target);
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
  std::size_t max_folders = kModelHubMinWatches;
  std::size_t entries = 0;
  std::size_t folders = 1;  // the hub
  bool spent() const { return entries >= kModelHubRescanMaxEntries || folders >= max_folders; }
};

std::int64_t hub_scan_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool hub_folder_unchanged(const ModelHubScanner::Folder& folder, const struct ::stat& st) {
  return folder.whole && folder.dev == st.st_dev && folder.ino == st.st_ino &&
         folder.mtime_ns == hub_scan_ns(st.st_mtim) && folder.ctime_ns == hub_scan_ns(st.st_ctim);
}

// One scan's walk over the remembered folders.
class HubScanWalk {
 public:
  HubScanWalk(int hub_fd, std::map<std::string, ModelHubScanner::Folder>& remembered,
              std::size_t max_folders)
      : hub_fd_(hub_fd), remembered_(remembered) {
    budget_.max_folders = max_folders;
  }

  // The entries of the folder `rel` below the hub ("" for the hub), read again only when it
  // changed; none when it is gone or no folder. Regular files are looked at anew.
  const std::vector<ModelHubScanner::Entry>* entries(const std::string& rel) {
    struct ::stat st {};
    const int got = rel.empty() ? ::fstat(hub_fd_, &st)
                                : ::fstatat(hub_fd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (got != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    seen_.insert(rel);
    auto& folder = remembered_[rel];
    if (hub_folder_unchanged(folder, st)) {
      refresh_files(rel, folder);
    } else if (!read(rel, st, folder)) {
      remembered_.erase(rel);
      seen_.erase(rel);
      return nullptr;
    }
    budget_.entries += folder.entries.size();
    return &folder.entries;
  }

  // The digest of what lies in the watched folders below the top-level entry `top`.
  std::uint64_t subtree(const std::string& top) {
    std::uint64_t sum = 0;
    std::vector<std::string> pending{top};
    while (!pending.empty() && !budget_.spent()) {
      const std::string rel = std::move(pending.back());
      pending.pop_back();
      const auto* listed = entries(rel);
      if (listed == nullptr) continue;
      for (const auto& entry : *listed) {
        sum += entry.digest;
        if (entry.watched_dir && !budget_.spent()) {
          ++budget_.folders;
          pending.push_back(fs::join_rel(rel, entry.name));
        }
      }
    }
    return sum;
  }

  HubScanBudget& budget() { return budget_; }

  // Forgets the folders this scan did not reach.
  void forget_unseen() {
    std::erase_if(remembered_, [this](const auto& f) { return !seen_.contains(f.first); });
  }

 private:
  bool read(const std::string& rel, const struct ::stat& st, ModelHubScanner::Folder& folder) {
    std::expected<fs::DirReader, std::error_code> reader = std::unexpected(std::error_code());
    if (rel.empty()) {
      reader = fs::DirReader::open(hub_fd_);
    } else if (auto dir = fs::open_dir_below(hub_fd_, rel)) {
      reader = fs::DirReader::adopt(std::move(*dir));
    }
    if (!reader) return false;
    folder = ModelHubScanner::Folder{
        st.st_dev, st.st_ino, hub_scan_ns(st.st_mtim), hub_scan_ns(st.st_ctim), false, {}};
    for (std::size_t taken = 0;; ++taken) {
      // A listing cut short by the budget is read again next time.
      if (budget_.entries + taken >= kModelHubRescanMaxEntries) return true;
      auto next = reader->next();
      if (!next) return true;
      if (!*next) break;
      const fs::TreeEntry& entry = **next;
      std::string child = fs::join_rel(rel, entry.name);
      folder.entries.push_back({entry.name, hub_entry_digest(child, entry.st),
                                S_ISREG(entry.st.st_mode),
                                S_ISDIR(entry.st.st_mode) && model_hub_watched_folder(child)});
    }
    folder.whole = true;
    return true;
  }

  void refresh_files(const std::string& rel, ModelHubScanner::Folder& folder) {
    for (auto& entry : folder.entries) {
      if (!entry.regular) continue;
      std::string child = fs::join_rel(rel, entry.name);
      struct ::stat st {};
      // Gone or replaced: the folder's times changed too, and the next scan reads it again.
      if (::fstatat(hub_fd_, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.digest = hub_entry_digest(child, st);
    }
  }

  int hub_fd_;
  std::map<std::string, ModelHubScanner::Folder>& remembered_;
  std::set<std::string> seen_;
  HubScanBudget budget_;
};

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
  std::size_t watches_held = 0;  // when it failed: what a try of the same hub costs again
  bool operator==(const HubWatchFailure& other) const {
    return message == other.message && error == other.error;
  }
};

asio::awaitable<std::expected<ActiveHubWatch, HubWatchFailure>> start_hub_watch(
    std::filesystem::path root, std::filesystem::path hub, std::size_t max_watches) {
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
  auto watching = async::blocking([notifier = watch.notifier, hub, max_watches] {
    return notifier->watch_recursive(
        hub, TreeWatchScope{.watched = &model_hub_watched_folder, .max_watches = max_watches});
  });
  auto watched = co_await std::move(watching);
  if (!watched) {
    co_return Failed(HubWatchFailure{"cannot watch primary model hub", std::move(watched.error()),
                                     watch.notifier->watch_count()});
  }
  co_return std::move(watch);
}

// Rescans the hub every kModelHubRescanPeriod for `span`, reporting the changes by others that a
// scan finds against the one before; starts from `last` and returns the latest scan.
asio::awaitable<ModelHubScan> rescan_model_hub(std::filesystem::path hub,
                                               std::shared_ptr<ModelHubScanner> scanner,
                                               ModelHubScan last, time::Clock::duration span,
                                               std::function<asio::awaitable<void>()> report) {
  const auto end = time::Clock::now() + span;
  for (;;) {
    const auto now = time::Clock::now();
    if (now >= end) break;
    auto pausing =
        time::sleep_for(std::min<time::Clock::duration>(kModelHubRescanPeriod, end - now));
    co_await std::move(pausing);
    auto scanning = async::blocking([hub, scanner] { return scanner->scan(hub); });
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

ModelHubScan ModelHubScanner::scan(const std::filesystem::path& hub) {
  ModelHubScan scan;
  // A hub that is missing, a link or no folder holds nothing the worker reports.
  auto place = open_cache_place(hub);
  std::optional<fs::Fd> hub_fd;
  if (place) {
    if (auto opened = fs::open_dir_below(place->base.fd(), place->rel)) hub_fd = std::move(*opened);
  }
  if (!hub_fd) {
    folders_.clear();
    return scan;
  }
  HubScanWalk walk(hub_fd->get(), folders_, max_folders_);
  if (const auto* top = walk.entries(""); top != nullptr) {
    for (const auto& entry : *top) {
      std::uint64_t digest = entry.digest;
      if (entry.watched_dir && !walk.budget().spent()) {
        ++walk.budget().folders;
        digest += walk.subtree(entry.name);
      }
      if (scan.named.size() < kModelHubRescanMaxNamed) {
        scan.named.emplace(entry.name, digest);
      } else {
        scan.others += digest;
      }
    }
  }
  walk.forget_unseen();
  scan.folders = walk.budget().folders;
  scan.cut = walk.budget().spent();
  return scan;
}

ModelHubScan scan_model_hub(const std::filesystem::path& hub, std::size_t max_folders) {
  ModelHubScanner scanner(max_folders);
  return scanner.scan(hub);
}

namespace {

std::optional<std::size_t> read_watch_limit(const char* path) {
  auto text = fs::read_file(path, 64);
  if (!text) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end == text->data()) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t model_hub_max_watches_for(std::optional<std::size_t> user_limit,
                                      std::optional<std::size_t> namespace_limit) {
  std::optional<std::size_t> limit = user_limit;
  if (namespace_limit && (!limit || *namespace_limit < *limit)) limit = namespace_limit;
  if (!limit) return kModelHubMinWatches;
  return std::clamp(*limit / 4, kModelHubMinWatches, kModelHubWatchesCap);
}

std::size_t model_hub_max_watches() {
  return model_hub_max_watches_for(read_watch_limit("/proc/sys/fs/inotify/max_user_watches"),
                                   read_watch_limit("/proc/sys/user/max_inotify_watches"));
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
                            .send_models_event = &watch_models_event,
                            .max_watches = &model_hub_max_watches};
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
  // A primary that another worker holds is not watched either (its refusal is warned about where
  // the lock is tried); it is tried again often, so that the replacement of a hand-over takes the
  // cache over soon after the old generation has let go of it.
  NodeCachePaths paths;
  for (;;) {
    auto resolve = async::blocking(
        [manifest = ctx->manifest_path]() -> std::expected<NodeCachePaths, CacheRefusal> {
          auto read = read_manifest_cache_paths(manifest);
          if (!read) return std::unexpected(CacheRefusal{std::move(read.error()), false});
          if (auto refused = cache_root_refusal(read->primary.host_path)) {
            return std::unexpected(CacheRefusal{std::move(*refused), true});
          }
          return std::move(*read);
        });
    auto resolved = co_await std::move(resolve);
    if (resolved) {
      paths = std::move(*resolved);
      break;
    }
    if (resolved.error().held_elsewhere) set_hub_watch_status("starting", resolved.error().text);
    auto wait =
        time::sleep_for(resolved.error().held_elsewhere ? kHeldCacheRetry : kBrokenManifestRetry);
    co_await std::move(wait);
  }
  set_hub_watch_status("starting", std::nullopt);
  auto refresh = hooks.refresh_cache_inventory(paths);
  co_await std::move(refresh);

  const std::filesystem::path root = paths.primary.host_path;
  const std::filesystem::path hub = hf_hub_subdir(root);
  std::function<asio::awaitable<void>()> report = [ctx, send = std::move(hooks.send_models_event)] {
    return send(ctx, std::string(kExternalModelsEventReason));
  };

  auto bounding = async::blocking(
      [bound = hooks.max_watches] { return bound ? bound() : model_hub_max_watches(); });
  const std::size_t max_watches = co_await std::move(bounding);

  // While the watch cannot be had the hub is rescanned, against the scan before, and the watch is
  // tried again now and then. Whenever the way of following the hub changes, what changed in
  // between is caught by one report, which sends an event only when the inventory differs.
  std::optional<HubWatchFailure> warned;
  std::optional<ModelHubScan> last_scan;
  std::shared_ptr<ModelHubScanner> scanner;
  HubWatchFailure failure;
  time::Clock::time_point tried{};
  for (;;) {
    // A try that failed after taking many folders is not repeated while the hub is as large: it
    // would take them all again, one by one, only to give them back.
    const bool costly = last_scan && failure.watches_held >= kModelHubCheapRetryWatches &&
                        (last_scan->cut || last_scan->folders >= failure.watches_held) &&
                        time::Clock::now() - tried < kModelHubWatchRetryLong;
    if (!costly) {
      tried = time::Clock::now();
      auto starting = start_hub_watch(root, hub, max_watches);
      auto started = co_await std::move(starting);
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
        failure = HubWatchFailure{"cannot watch primary model hub", std::move(why),
                                  started->notifier->watch_count()};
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
    }
    if (!last_scan) {
      // The first scan is what later ones are compared with; whatever changed before it, since
      // the last report, is caught by one report now.
      scanner = std::make_shared<ModelHubScanner>(max_watches);
      auto scanning = async::blocking([hub, scanner] { return scanner->scan(hub); });
      last_scan = co_await std::move(scanning);
      auto caught_up = report();
      co_await std::move(caught_up);
    }
    set_hub_watch_status("rescan", std::string(failure.message) + ": " + failure.error);
    auto rescanning =
        rescan_model_hub(hub, scanner, std::move(*last_scan), kModelHubWatchRetry, report);
    last_scan = co_await std::move(rescanning);
  }
}

}  // namespace zorv::cache
