#include "staging/model.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <exception>
#include <system_error>
#include <variant>

#include "cache/activity.h"
#include "cache/copy.h"
#include "cache/disk_reservation.h"
#include "cache/eviction.h"
#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/nfs_repo.h"
#include "cache/safe_tree.h"
#include "cache/shared_origin.h"
#include "cache/status.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "cache/weights_verify_job.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "common/log/log.h"
#include "common/text/error_line.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/node_paths.h"
#include "docker/client.h"
#include "engine/engine_runtime.h"
#include "engine/workload_census.h"
#include "staging/plan_run.h"

namespace zorv::staging {

namespace {

namespace stdfs = std::filesystem;
using StageModelResult = std::expected<StagedModel, ModelStagingError>;

constexpr std::string_view kSharedCopyDetail = "copying from shared cache";

ModelStagingError model_staging_failure(std::string message,
                                        std::optional<ErrorReportTag> tag = std::nullopt) {
  return {std::move(message), tag};
}

std::string quoted_model(const std::string& id) { return "Model \"" + id + "\""; }

bool weights_cancellation(const cache::WeightsError& e) {
  return e.kind == cache::WeightsError::Kind::kRefused ||
         e.kind == cache::WeightsError::Kind::kCancelled;
}

// A repository folder and its siblings in the hub ("hub/<folder>" below the cache root), walked
// from the root's descriptor without following a link: engines write the cache as root.
struct RepoSite {
  std::shared_ptr<const fs::TreeDir> root;
  std::string rel;
  stdfs::path path;  // for the cache's own helpers and messages

  static fs::Result<RepoSite> open(const stdfs::path& root_path, const std::string& model_id) {
    auto root = fs::TreeDir::open_root(root_path);
    if (!root) return std::unexpected(std::move(root.error()));
    RepoSite site;
    site.root = std::make_shared<const fs::TreeDir>(std::move(*root));
    site.rel = fmt::format("{}/{}", cache::kHubDirName, cache::hf_repo_folder_name(model_id));
    site.path = root_path / site.rel;
    return site;
  }
  // The sibling named after the folder with `suffix` appended (a marker, a staging folder).
  std::string sibling(std::string_view suffix) const { return rel + std::string(suffix); }
  bool exists() const {
    auto st = root->stat(rel);
    return !st || st->has_value();
  }
};

// Access and modification times to now, in whole seconds; failures do not matter.
void touch_staged_repo(const RepoSite& repo) {
  const timespec now{std::time(nullptr), 0};
  const timespec times[2] = {now, now};
  if (auto dir = repo.root->open_dir(repo.rel)) (void)::futimens(dir->fd(), times);
}

bool destination_lists(const stdfs::path& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

std::optional<std::string> staging_exact_revision(const ModelRef& model) {
  if (model.revision) return model.revision;
  if (model.manifest) return model.manifest->root_sha256;
  return std::nullopt;
}

// The snapshot's links into the repository's blobs are resolved by the worker beneath the
// repository folder: one that leaves it, or a FIFO or device, is no file of the model.
bool planned_files_present(const RepoSite& repo, const std::optional<std::string>& revision,
                           const ModelSourcePlan& plan) {
  if (!revision) return false;
  auto dir = repo.root->open_dir(repo.rel);
  if (!dir) return false;
  for (const auto& f : plan.files) {
    if (!cache::validate_canonical_relative_path(f.rel_path, "relPath")) return false;
    auto resolved = dir->resolve_inner_links("snapshots/" + *revision + "/" + f.rel_path);
    if (!resolved) return false;
    auto st = dir->stat(*resolved);
    if (!st || !*st || !S_ISREG((*st)->st_mode)) return false;
    if (static_cast<std::uint64_t>((*st)->st_size) != f.size_bytes) return false;
  }
  return true;
}

std::optional<stdfs::path> find_referenced_copy(const NodeCachePaths& paths,
                                                const std::string& model_id) {
  for (const auto& disk : paths.disks) {
    if (!disk.read_only || disk.host_path == paths.primary.host_path) continue;
    auto dir = cache::build_hf_repo_dir(disk.host_path, model_id);
    if (cache::is_repo_dir_complete(dir)) return dir;
  }
  return std::nullopt;
}

std::optional<ErrorReportTag> staging_copy_tag(const cache::CacheCopyError& e,
                                               ErrorReportTag io_tag) {
  using K = cache::CacheCopyError::Kind;
  switch (e.kind) {
    case K::kMessage:
    case K::kIo:
    case K::kLabelledIo:
      return io_tag;
    case K::kTaskFailure:
      return ErrorReportTag::kUnhandled;
    default:
      return std::nullopt;
  }
}

// ---- ownership claim ----

void clear_weights_marker(const RepoSite& repo) {
  (void)repo.root->unlink(repo.sibling(cache::kWeightsMarkerSuffix));
}

// A durable write the run does not depend on: a failure is logged with its path and the run goes
// on. Whatever stands at the name (a link included) is replaced, never written through.
void write_or_warn(const RepoSite& repo, std::string_view suffix, const std::string& text,
                   std::string_view what) {
  if (auto written = repo.root->write_durably(repo.sibling(suffix), text, 0644); !written) {
    log::warn(kModelStagingTarget, fmt::format("could not write the {}", what),
              {{"path", (repo.path.string() + std::string(suffix))},
               {"error", written.error().to_string()}});
  }
}

// The marker's fsyncs run on the blocking pool; a failed write is logged and otherwise ignored:
// the copy is complete and verified, only its attribution is missing.
boost::asio::awaitable<void> write_ownership_marker(RepoSite repo, std::string model_id,
                                                    std::string node_id, std::string source) {
  auto job = async::blocking([repo = std::move(repo), model_id = std::move(model_id),
                              node_id = std::move(node_id), source = std::move(source)] {
    write_or_warn(
        repo, cache::kLockMarkerSuffix,
        cache::ownership_marker_json(model_id, cache::read_repo_ref(repo.path), node_id, source),
        "ownership marker");
    (void)repo.root->unlink(repo.sibling(kOwnershipClaimSuffix));
  });
  co_await std::move(job);
}

// A claim is only left behind while the repository it announces exists.
struct OwnershipClaimCleanup {
  const RepoSite& repo;
  ~OwnershipClaimCleanup() {
    if (!repo.exists()) (void)repo.root->unlink(repo.sibling(kOwnershipClaimSuffix));
  }
};

// Before this node creates the repository folder, it says so beside it, flushed, so that what a
// kill or a full disk leaves half-published stays this node's to finish or remove. Without the
// claim nothing is created: a folder that no one owns could be neither staged again nor deleted.
boost::asio::awaitable<std::expected<void, ModelStagingError>> claim_ownership_before_staging(
    RepoSite repo, std::string model_id, std::string node_id, std::string source) {
  const std::string shown = repo.path.string();
  auto job = async::blocking([repo = std::move(repo), model_id = std::move(model_id),
                              node_id = std::move(node_id),
                              source = std::move(source)]() -> std::expected<void, std::string> {
    if (cache::has_cache_lock_marker(*repo.root, repo.rel) || repo.exists()) return {};
    auto written = repo.root->write_durably(
        repo.sibling(kOwnershipClaimSuffix),
        cache::ownership_marker_json(model_id, std::nullopt, node_id, source), 0644);
    if (!written) return std::unexpected(written.error().to_string());
    cache::cache_test_pause("publish-after-claim");
    return {};
  });
  auto claimed = co_await std::move(job);
  if (!claimed) {
    co_return std::unexpected(model_staging_failure(
        "cannot claim " + shown + " before staging into it: " + claimed.error(),
        ErrorReportTag::kStorageDisk));
  }
  co_return std::expected<void, ModelStagingError>{};
}

// Removes a repository tree on the blocking pool: out of the hub by one rename first, then removed
// without following a link. The error, when there is one.
boost::asio::awaitable<std::error_code> remove_repo_tree(RepoSite repo) {
  auto job = async::blocking([repo = std::move(repo)] {
    auto removed = cache::remove_repo_from_hub(*repo.root, repo.rel);
    return removed ? std::error_code() : removed.error().code;
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<std::uint64_t> tree_size_bytes(stdfs::path dir) {
  auto job = async::blocking([dir = std::move(dir)] { return cache::directory_size_bytes(dir); });
  co_return co_await std::move(job);
}

// ---- census ----

boost::asio::awaitable<std::optional<std::vector<std::string>>> staging_census() {
  if (process_engine_runtime()) co_return runtime_workload_census();
  auto client = docker::docker_connect();
  if (!client) co_return std::nullopt;
  auto census = co_await engine_container_census(*client);
  if (!census) {
    log::warn(kModelStagingTarget, "workload census failed", {{"error", census.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*census);
}

// ---- link from a referenced cache ----

// Whether the referenced copy is the repository folder itself (the read-only disk names the
// primary cache again): the same folder, by device and inode. The referenced copy is the
// operator's disk, opened by path; the repository is walked without following a link.
bool referenced_is_repo(const stdfs::path& referenced, const RepoSite& repo) {
  fs::Fd ref(fs::open_retry(referenced.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto dir = repo.root->open_dir(repo.rel);
  struct stat a {};
  struct stat b {};
  return ref && dir && ::fstat(ref.get(), &a) == 0 && ::fstat(dir->fd(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

cache::CopyResult<void> link_referenced_tree(const stdfs::path& referenced, const RepoSite& repo,
                                             const std::string& model_id,
                                             cache::CacheStorageKind storage,
                                             const cache::CopyContext& copy_ctx) {
  if (referenced_is_repo(referenced, repo)) return {};
  auto staging = repo.path;
  staging += cache::kStagingTmpSuffix;
  const std::string staging_rel = repo.sibling(cache::kStagingTmpSuffix);
  // The staging folder's name is also the folder of another repository id (org/a.staging-tmp).
  // One that is owned, claimed or held is kept; its target stays locked until the link is done,
  // so that no stage or import of it starts in the folder meanwhile.
  std::optional<async::AsyncMutex::Guard> neighbour;
  if (auto id = cache::hub_folder_to_repo_id(fs::split_rel(staging_rel).second)) {
    neighbour = cache::acquire_model_target_lock(storage, *id)->try_lock();
    if (!neighbour) {
      return std::unexpected(
          cache::CacheCopyError::plain(cache::staging_name_refusal(model_id, *id)));
    }
  }
  if (auto kept = cache::kept_repository_at(*repo.root, staging_rel)) {
    return std::unexpected(
        cache::CacheCopyError::plain(cache::staging_name_refusal(model_id, *kept)));
  }
  // Neither removal follows a link: whatever a failed run left there is removed itself.
  if (auto removed = repo.root->remove_tree(staging_rel); !removed) {
    return std::unexpected(
        cache::CacheCopyError::labelled("reset staging dir failed", removed.error().code));
  }
  if (auto r = cache::link_or_copy_tree(referenced, staging, copy_ctx); !r) return r;
  if (auto r = cache::check_copy_cancel_or_report(copy_ctx, std::nullopt); !r) return r;
  // The new folders' entries reach the disk before the rename that makes the copy complete.
  if (auto synced = cache::sync_tree_to_disk(staging); !synced) {
    return std::unexpected(
        cache::CacheCopyError::labelled("flush staged dir failed", synced.error().second));
  }
  if (auto replaced = cache::replace_repo_in_hub(*repo.root, staging_rel, repo.rel); !replaced) {
    return std::unexpected(
        cache::CacheCopyError::labelled("rename staged dir failed", replaced.error().code));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, ModelStagingError>> link_from_referenced(
    const StageModelRequest& req, const stdfs::path& referenced, const stdfs::path& hub,
    const RepoSite& repo) {
  const auto& ctx = *req.context;
  send_staging_phase_activity(ctx, "staging_model", std::string("linking from referenced cache"),
                              req.model.hf_repo, "", req.operation_id);
  auto sizing = tree_size_bytes(referenced);
  const auto size = co_await std::move(sizing);
  auto reservation = cache::reserve_disk_space(hub, size);
  if (!reservation) {
    co_return std::unexpected(
        model_staging_failure(reservation.error(), ErrorReportTag::kStorageDisk));
  }
  cache::CopyContext copy_ctx;
  copy_ctx.total_bytes = size;
  if (req.operation_id)
    copy_ctx.activity = start_model_activity(ctx, *req.operation_id, req.model.hf_repo);
  std::optional<StageWorkGuard> guard;
  if (req.handles && req.handles->operation) {
    copy_ctx.operation = req.handles->operation;
    auto g = begin_stage_work(req.handles->operation);
    if (!g) co_return std::unexpected(model_staging_failure(g.error()));
    guard.emplace(std::move(*g));
  }
  auto held = std::make_shared<std::optional<StageWorkGuard>>(std::move(guard));
  // The guard goes with the job's captures, whatever ends the job.
  auto link_job = async::blocking(
      [referenced, repo, model_id = req.model.hf_repo, storage = req.target, copy_ctx,
       held = std::move(held)]() -> cache::CopyResult<void> {
        return link_referenced_tree(referenced, repo, model_id, storage, copy_ctx);
      },
      [](std::string what) -> cache::CopyResult<void> {
        return std::unexpected(cache::CacheCopyError::task_failure(std::move(what)));
      });
  auto result = co_await std::move(link_job);
  (*reservation)->release();
  if (!result) {
    co_return std::unexpected(model_staging_failure(
        result.error().display(), staging_copy_tag(result.error(), ErrorReportTag::kStorageDisk)));
  }
  co_return std::expected<void, ModelStagingError>{};
}

// ---- copy from the shared origin ----

boost::asio::awaitable<std::expected<void, ModelStagingError>> copy_from_shared_origin(
    const StageModelRequest& req, const std::optional<ResolvedSharedOrigin>& origin,
    const std::optional<cache::OriginSnapshot>& snapshot, const stdfs::path& hub,
    const stdfs::path& repo) {
  const auto& ctx = *req.context;
  send_staging_phase_activity(ctx, "staging_model", std::string(kSharedCopyDetail),
                              req.model.hf_repo, "", req.operation_id);
  if (!origin || !snapshot) {
    co_return std::unexpected(model_staging_failure("shared origin resolved without a backend"));
  }
  auto reservation = cache::reserve_disk_space(hub, snapshot->total_bytes);
  if (!reservation) {
    co_return std::unexpected(
        model_staging_failure(reservation.error(), ErrorReportTag::kStorageDisk));
  }
  FileActivityTracker::Options options;
  options.node_id = ctx.worker_id;
  options.name = req.model.hf_repo;
  options.fixed_detail = std::string(kSharedCopyDetail);
  options.operation_id = req.operation_id;
  options.events = ctx.events;
  options.total_bytes = snapshot->total_bytes;
  options.total_files = 1;
  options.first_update_at_once = true;
  auto tracker = std::make_shared<FileActivityTracker>(std::move(options));
  const std::string entry = req.model.hf_repo;
  cache::CopyProgressSink sink = [tracker, entry](FileBytesUpdate mode, std::uint64_t bytes) {
    tracker->record_file_bytes(entry, "shared", mode, bytes);
  };
  std::shared_ptr<traffic::BandwidthLimiter> limiter;
  if (req.handles) limiter = req.handles->limiter;

  std::optional<ModelStagingError> failure;
  if (const auto* host = std::get_if<stdfs::path>(&origin->value)) {
    auto copying = cache::copy_repo_into_cache(cache::build_hf_repo_dir(*host, req.model.hf_repo),
                                               repo, limiter, sink);
    auto copied = co_await std::move(copying);
    if (!copied) {
      failure =
          model_staging_failure(copied.error().display(),
                                staging_copy_tag(copied.error(), ErrorReportTag::kStorageOrigin));
    }
  } else {
    // The fetch lists the origin again: when it holds more than was reserved, the reservation
    // grows to what is copied, or the fetch fails.
    auto extra = std::make_shared<std::unique_ptr<cache::DiskReservation>>();
    cache::nfs::RepoFetchOptions options;
    options.reserved_bytes = snapshot->total_bytes;
    options.grow_reservation = [extra, hub, reserved = snapshot->total_bytes](
                                   std::uint64_t total) -> std::expected<void, std::string> {
      auto more = cache::reserve_disk_space(hub, total - reserved);
      if (!more) return std::unexpected(std::move(more.error()));
      *extra = std::move(*more);
      return {};
    };
    auto fetching = cache::nfs::nfs_fetch_whole_repo(req.model.hf_repo, repo,
                                                     std::get<ResolvedNfsOrigin>(origin->value),
                                                     limiter, sink, std::move(options));
    auto fetched = co_await std::move(fetching);
    if (!fetched) failure = model_staging_failure(fetched.error(), ErrorReportTag::kStorageOrigin);
    if (*extra) (*extra)->release();
  }
  (*reservation)->release();
  if (failure) co_return std::unexpected(std::move(*failure));
  tracker->mark_file_done(entry, "shared");
  co_return std::expected<void, ModelStagingError>{};
}

// The incoming size the space reclaim makes room for.
boost::asio::awaitable<std::uint64_t> incoming_model_bytes(
    const StageModelRequest& req, const NodeCachePaths& paths,
    const std::optional<stdfs::path>& referenced,
    const std::optional<cache::OriginSnapshot>& snapshot) {
  if (!paths.primary.budget_gb || *paths.primary.budget_gb <= 0) co_return 0;
  if (referenced) {
    auto sizing = tree_size_bytes(*referenced);
    co_return co_await std::move(sizing);
  }
  if (snapshot) co_return snapshot->total_bytes;
  if (req.model.manifest) co_return req.model.manifest->total_size;
  if (req.model.downloadable && req.plan && !req.plan->files.empty()) {
    std::uint64_t sum = 0;
    for (const auto& f : req.plan->files) sum += f.size_bytes;
    co_return sum;
  }
  co_return 0;
}

}  // namespace

SpaceReclaimer no_space_reclaim() {
  return [](SpaceReclaimRequest) -> boost::asio::awaitable<void> { co_return; };
}

SpaceReclaimer cache_space_reclaim() {
  return [](SpaceReclaimRequest r) -> boost::asio::awaitable<void> {
    auto reclaim =
        cache::reclaim_cache_space(std::move(r.root), r.budget_gb, std::move(r.policy),
                                   std::move(r.census), r.incoming_bytes, std::move(r.context));
    co_await std::move(reclaim);
  };
}

std::shared_ptr<traffic::BandwidthLimiter> new_bandwidth_limiter(
    std::optional<std::uint64_t> bytes_per_second) {
  return traffic::BandwidthLimiter::create(bytes_per_second.value_or(0));
}

boost::asio::awaitable<cache::WeightsResult<void>> verify_staged_weights(
    stdfs::path root, ModelRef model, bool force, std::optional<StageOperationHandles> handles,
    std::optional<std::string> operation_id, ContextPtr context) {
  const stdfs::path repo_dir = cache::build_hf_repo_dir(root, model.hf_repo);
  if (!model.manifest) {
    if (model.hf_repo.starts_with("zorv/")) {
      co_return std::unexpected(cache::WeightsError::invalid_input(
          "Private model \"" + model.hf_repo +
          "\" is missing its controller manifest; refusing to use unverified private weights"));
    }
    co_return cache::WeightsResult<void>{};
  }
  // The snapshot folder when it is one (a link in its place, or on the way, is not).
  auto finding = async::blocking([root, repo_dir, id = model.hf_repo] {
    auto files_dir = repo_dir;
    auto ref = cache::read_repo_ref(repo_dir);
    auto site = RepoSite::open(root, id);
    if (!ref || !site) return files_dir;
    auto st = site->root->stat(site->rel + "/snapshots/" + *ref);
    if (st && *st && S_ISDIR((*st)->st_mode)) files_dir = repo_dir / "snapshots" / *ref;
    return files_dir;
  });
  const stdfs::path files_dir = co_await std::move(finding);
  std::optional<ActivityRecord> activity;
  if (operation_id) {
    activity = start_model_activity(*context, *operation_id, model.hf_repo);
    import_activity_touch(*activity, "verifying weights");
  } else {
    send_staging_phase_activity(*context, "staging_model", std::string("verifying weights"),
                                model.hf_repo, "", std::nullopt);
  }
  StageOperationPtr operation;
  StageWorkGuard guard(nullptr);
  if (handles && handles->operation) {
    operation = handles->operation;
    auto g = begin_stage_work(operation);
    if (!g) {
      co_return std::unexpected(
          cache::WeightsError{cache::WeightsError::Kind::kRefused, g.error(), {}});
    }
    guard = std::move(*g);
  }
  cache::VerifyWeightsRequest request{repo_dir, files_dir, *model.manifest, context->worker_id,
                                      force,    operation, activity};
  auto verifying = cache::verify_snapshot_weights(std::move(request), std::move(guard));
  co_return co_await std::move(verifying);
}

namespace {

// Where a model is staged, as its first phase finds it.
struct StagingDestination {
  NodeCachePaths paths;
  stdfs::path root;
  stdfs::path hub;
  stdfs::path repo;
  RepoSite site;                          // the repository walked from the root
  std::optional<stdfs::path> referenced;  // a complete copy on a read-only disk
};

// 1. The destination: the cache root the target names, listable. Its space is checked once a
// present copy is not enough (check_destination_space). Blocking: it reads the manifest, and the
// root may be a network mount.
std::expected<StagingDestination, ModelStagingError> find_staging_destination(
    const stdfs::path& manifest_path, cache::CacheStorageKind target, const std::string& model_id) {
  StagingDestination d;
  auto paths = load_manifest_cache_paths(manifest_path);
  if (!paths) return std::unexpected(model_staging_failure(std::move(paths.error())));
  d.paths = std::move(*paths);
  if (target == cache::CacheStorageKind::kShared) {
    const auto& origin = d.paths.shared_origin;
    const stdfs::path* host = origin ? std::get_if<stdfs::path>(&origin->value) : nullptr;
    if (host == nullptr) {
      return std::unexpected(model_staging_failure(
          "Shared downloads require a writable mounted-path origin on this node"));
    }
    d.root = *host;
  } else {
    d.root = d.paths.primary.host_path;
  }
  std::error_code ec;
  if (!stdfs::exists(d.root, ec) || !destination_lists(d.root)) {
    return std::unexpected(model_staging_failure("Models destination \"" + d.root.string() +
                                                 "\" is not readable by the worker."));
  }
  d.hub = d.root / cache::kHubDirName;
  d.repo = cache::build_hf_repo_dir(d.root, model_id);
  auto site = RepoSite::open(d.root, model_id);
  if (!site) {
    return std::unexpected(model_staging_failure("Models destination \"" + d.root.string() +
                                                 "\" is not readable by the worker."));
  }
  d.site = std::move(*site);
  // A linked hub or repository folder is never written through (an engine can plant the same):
  // said at once, with the link's path, rather than as a failure of whatever first meets it.
  if (auto linked = cache::linked_cache_folder(*d.site.root, d.site.rel)) {
    return std::unexpected(model_staging_failure(
        quoted_model(model_id) +
        " cannot be staged: " + cache::linked_cache_folder_refusal(d.root, *linked)));
  }
  d.referenced = find_referenced_copy(d.paths, model_id);
  return d;
}

// 2. A copy already in place: verified, it is the result (its ownership marker written when it
// lacks one). One that fails verification is removed when another source can replace it, else it
// is the failure. None: staging goes on.
boost::asio::awaitable<std::optional<StageModelResult>> use_present_copy(
    const StageModelRequest& req, const StagingDestination& d,
    const std::optional<std::string>& revision, const StagedModel& staged) {
  const auto& model_id = req.model.hf_repo;
  const auto& repo = d.repo;
  auto checking = async::blocking([site = d.site, revision, plan = req.plan, repo] {
    const bool plan_present = !plan || planned_files_present(site, revision, *plan);
    return plan_present && cache::is_repo_dir_complete(repo);
  });
  if (!co_await std::move(checking)) co_return std::nullopt;
  auto verifying =
      verify_staged_weights(d.root, req.model, false, req.handles, req.operation_id, req.context);
  auto verified = co_await std::move(verifying);
  if (verified) {
    touch_staged_repo(d.site);
    if (!cache::has_cache_lock_marker(repo)) {
      if (auto source = cache::own_claim_source(*d.site.root, d.site.rel, req.context->worker_id)) {
        auto marking = write_ownership_marker(d.site, model_id, req.context->worker_id, *source);
        co_await std::move(marking);
      }
    }
    co_return staged;
  }
  const auto& failure = verified.error();
  const bool primary = req.target == cache::CacheStorageKind::kPrimary;
  const bool other_source = (primary && d.paths.shared_origin) || d.referenced || req.plan;
  const bool owned = cache::is_repo_ours(*d.site.root, d.site.rel, req.context->worker_id);
  if (weights_cancellation(failure) || !other_source || !owned) {
    co_return StageModelResult(std::unexpected(model_staging_failure(
        quoted_model(model_id) + " failed manifest verification: " + failure.display(),
        classify_weights_error(failure))));
  }
  log::warn(kModelStagingTarget, "local copy of \"" + model_id +
                                     "\" failed manifest verification (" + failure.display() +
                                     ") — re-staging from a referenced cache or the shared origin");
  clear_weights_marker(d.site);
  auto removing = remove_repo_tree(d.site);
  if (const std::error_code ec = co_await std::move(removing)) {
    co_return StageModelResult(std::unexpected(model_staging_failure(
        quoted_model(model_id) + " failed manifest verification (" + failure.display() +
        ") and its local copy could not be removed: " + ec.message())));
  }
  co_return std::nullopt;
}

// 1.4, once no present copy does: room for what the staging writes. The primary cache answers
// with its own pre-flight text.
std::expected<void, ModelStagingError> check_destination_space(cache::CacheStorageKind target,
                                                               const stdfs::path& primary,
                                                               const stdfs::path& root) {
  if (target == cache::CacheStorageKind::kPrimary) {
    if (auto room = cache::check_models_cache_space(primary); !room) {
      return std::unexpected(model_staging_failure(std::move(room.error())));
    }
  }
  const auto usable = cache::compute_cache_usable_bytes(root);
  if (!usable || *usable == 0) {
    return std::unexpected(
        model_staging_failure("Models destination \"" + root.string() + "\" has no usable space."));
  }
  return {};
}

// The shared origin's listing of the model, when the primary cache is the target.
struct OriginListing {
  std::optional<ResolvedSharedOrigin> origin;
  std::optional<cache::OriginSnapshot> snapshot;
  // Why the origin could not be listed: an error that ends up blaming its absence says so.
  std::string failure;
};

// 4. Origin lookup.
boost::asio::awaitable<OriginListing> list_shared_origin(const StageModelRequest& req,
                                                         const StagingDestination& d) {
  OriginListing listing;
  if (req.target != cache::CacheStorageKind::kPrimary || !d.paths.shared_origin) co_return listing;
  listing.origin = *d.paths.shared_origin;
  auto listed = co_await cache::list_origin_snapshot(*listing.origin, req.model.hf_repo);
  if (!listed) {
    log::warn(kModelStagingTarget, "shared origin unavailable — continuing without it",
              {{"error", listed.error()}});
    listing.failure = " (the shared origin could not be listed: " + listed.error() + ")";
  } else {
    listing.snapshot = std::move(*listed);
  }
  co_return listing;
}

// 5. Room: the primary cache reclaims space for what comes in.
boost::asio::awaitable<void> reclaim_room_for_model(const StageModelRequest& req,
                                                    const StagingDestination& d,
                                                    const OriginListing& listing) {
  if (req.target != cache::CacheStorageKind::kPrimary) co_return;
  auto census = co_await staging_census();
  if (!census) {
    log::warn(kModelStagingTarget, "runtime inventory unavailable — skipping cache eviction");
    co_return;
  }
  SpaceReclaimRequest reclaim;
  reclaim.root = d.root;
  reclaim.budget_gb = d.paths.primary.budget_gb;
  reclaim.policy = EvictionPolicy{d.paths.allow_unmanaged, d.paths.free_space_floor_gb};
  reclaim.census = std::move(*census);
  auto incoming = incoming_model_bytes(req, d.paths, d.referenced, listing.snapshot);
  reclaim.incoming_bytes = co_await std::move(incoming);
  reclaim.context = req.context;
  auto reclaiming = req.reclaim(std::move(reclaim));
  co_await std::move(reclaiming);
}

enum class StagingSource { kLink, kPlan, kOrigin };

// 6. Where the files come from: a referenced copy, the source plan or the shared origin.
std::expected<StagingSource, ModelStagingError> choose_staging_source(
    const StageModelRequest& req, const StagingDestination& d, const OriginListing& listing) {
  const auto& model_id = req.model.hf_repo;
  if (d.referenced) return StagingSource::kLink;
  if (req.plan) return StagingSource::kPlan;
  const bool primary = req.target == cache::CacheStorageKind::kPrimary;
  if (req.model.downloadable) {
    if (!req.direct_download && listing.snapshot) return StagingSource::kOrigin;
    if (!req.direct_download && primary && d.paths.shared_origin) {
      return std::unexpected(
          model_staging_failure(quoted_model(model_id) + " is absent from the shared origin" +
                                listing.failure + " and no immutable source plan was supplied"));
    }
    return std::unexpected(model_staging_failure(quoted_model(model_id) +
                                                 " requires an immutable controller source plan"));
  }
  if (listing.snapshot) return StagingSource::kOrigin;
  return std::unexpected(model_staging_failure(
      quoted_model(model_id) + " (source " + req.model.source +
      ") cannot be downloaded by this worker and is absent from the shared origin cache" +
      listing.failure +
      ". Stage it on the controller (Models → Import / Download) so the shared cache holds it, "
      "then relaunch."));
}

// 7.-9. The files staged from the chosen source, after the ownership claim: the label the
// ownership marker records.
boost::asio::awaitable<std::expected<std::string, ModelStagingError>> stage_from_source(
    const StageModelRequest& req, const StagingDestination& d, const OriginListing& listing,
    const std::optional<std::string>& revision, StagingSource source) {
  const auto& model_id = req.model.hf_repo;
  const auto& worker_id = req.context->worker_id;
  switch (source) {
    case StagingSource::kLink: {
      auto claiming = claim_ownership_before_staging(d.site, model_id, worker_id, "extra");
      if (auto claimed = co_await std::move(claiming); !claimed) {
        co_return std::unexpected(std::move(claimed.error()));
      }
      auto linked = co_await link_from_referenced(req, *d.referenced, d.hub, d.site);
      if (!linked) co_return std::unexpected(std::move(linked.error()));
      co_return std::string("extra");
    }
    case StagingSource::kPlan: {
      auto claiming = claim_ownership_before_staging(d.site, model_id, worker_id, "upstream");
      if (auto claimed = co_await std::move(claiming); !claimed) {
        co_return std::unexpected(std::move(claimed.error()));
      }
      SourcePlanRun run;
      run.model_id = model_id;
      run.exact_revision = revision;
      run.plan = *req.plan;
      run.root = d.root;
      run.repo_dir = d.repo;
      run.upstream_token = req.upstream_token;
      if (listing.origin && listing.snapshot) {
        run.origin = FetchOrigin{listing.origin->value, listing.snapshot->revision};
      }
      run.operation_id = req.operation_id;
      if (req.handles) run.operation = req.handles->operation;
      run.context = req.context;
      auto fetched = co_await stage_source_plan(std::move(run));
      if (!fetched) {
        co_return std::unexpected(model_staging_failure(
            quoted_model(model_id) + " immutable source plan failed: " + fetched.error().display(),
            fetched.error().tag()));
      }
      co_return std::move(*fetched);
    }
    case StagingSource::kOrigin: {
      auto claiming = claim_ownership_before_staging(d.site, model_id, worker_id, "copy");
      if (auto claimed = co_await std::move(claiming); !claimed) {
        co_return std::unexpected(std::move(claimed.error()));
      }
      auto copied =
          co_await copy_from_shared_origin(req, listing.origin, listing.snapshot, d.hub, d.repo);
      if (!copied) co_return std::unexpected(std::move(copied.error()));
      co_return std::string("copy");
    }
  }
  co_return std::unexpected(model_staging_failure(quoted_model(model_id) + " has no source"));
}

const char* staging_source_name(StagingSource source) {
  switch (source) {
    case StagingSource::kLink:
      return "referenced copy";
    case StagingSource::kPlan:
      return "source plan";
    case StagingSource::kOrigin:
      return "shared origin";
  }
  return "";
}

// What the stage is to bring, as far as it is known before it starts; 0 when unknown (a
// referenced copy is not walked for this).
std::uint64_t expected_stage_bytes(const StageModelRequest& req, const OriginListing& listing) {
  if (req.plan && !req.plan->files.empty()) {
    std::uint64_t sum = 0;
    for (const auto& f : req.plan->files) sum += f.size_bytes;
    return sum;
  }
  if (listing.snapshot) return listing.snapshot->total_bytes;
  if (req.model.manifest) return req.model.manifest->total_size;
  return 0;
}

double rounded(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

// 10.-11. The staged copy complete and every file hashed again. A copy that fails is removed,
// unless its verification was only cancelled: nothing was found wrong, and the next run hashes it
// again.
boost::asio::awaitable<std::expected<void, ModelStagingError>> check_staged_copy(
    const StageModelRequest& req, const StagingDestination& d) {
  const auto& model_id = req.model.hf_repo;
  if (!cache::is_repo_dir_complete(d.repo)) {
    co_return std::unexpected(model_staging_failure(
        quoted_model(model_id) + " staging failed: incomplete after copy/download."));
  }
  auto verifying =
      verify_staged_weights(d.root, req.model, true, req.handles, req.operation_id, req.context);
  auto verified = co_await std::move(verifying);
  if (verified) co_return std::expected<void, ModelStagingError>{};
  const auto& failure = verified.error();
  clear_weights_marker(d.site);
  if (weights_cancellation(failure)) {
    co_return std::unexpected(
        model_staging_failure(quoted_model(model_id) +
                              " verification after staging was cancelled: " + failure.display()));
  }
  auto removing = remove_repo_tree(d.site);
  co_await std::move(removing);
  co_return std::unexpected(model_staging_failure(
      quoted_model(model_id) + " failed manifest verification after staging: " + failure.display(),
      classify_weights_error(failure)));
}

// 7.-11.: the label the ownership marker records.
boost::asio::awaitable<std::expected<std::string, ModelStagingError>> stage_and_check(
    const StageModelRequest& req, const StagingDestination& d, const OriginListing& listing,
    const std::optional<std::string>& revision, StagingSource source) {
  auto staging = stage_from_source(req, d, listing, revision, source);
  auto label = co_await std::move(staging);
  if (!label) co_return label;
  auto finishing = check_staged_copy(req, d);
  if (auto checked = co_await std::move(finishing); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  co_return label;
}

}  // namespace

boost::asio::awaitable<StageModelResult> stage_model_files(StageModelRequest req) {
  const auto& model_id = req.model.hf_repo;
  auto watch_guard = cache::model_dir_use_acquire(model_id);
  auto finding =
      async::blocking([manifest = req.context->manifest_path, target = req.target, model_id] {
        return find_staging_destination(manifest, target, model_id);
      });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const StagingDestination& d = *found;
  const auto revision = staging_exact_revision(req.model);
  const StagedModel staged{d.root.string(), d.paths.primary.container_path};
  OwnershipClaimCleanup claim_cleanup{d.site};

  auto checking = use_present_copy(req, d, revision, staged);
  if (auto present = co_await std::move(checking)) co_return std::move(*present);
  auto measuring =
      async::blocking([target = req.target, primary = d.paths.primary.host_path, root = d.root] {
        return check_destination_space(target, primary, root);
      });
  if (auto room = co_await std::move(measuring); !room) co_return std::unexpected(room.error());

  // 3. The hub.
  auto creating =
      async::blocking([root = d.site.root] { return root->make_dirs(cache::kHubDirName); });
  if (auto made = co_await std::move(creating); !made) {
    co_return std::unexpected(
        model_staging_failure("create primary hub: " + made.error().code.message()));
  }

  auto listing_origin = list_shared_origin(req, d);
  const OriginListing listing = co_await std::move(listing_origin);
  auto making_room = reclaim_room_for_model(req, d, listing);
  co_await std::move(making_room);

  const auto source = choose_staging_source(req, d, listing);
  if (!source) co_return std::unexpected(std::move(source.error()));
  const auto started = time::Clock::now();
  const std::uint64_t expected_bytes = expected_stage_bytes(req, listing);
  log::info(kModelStagingTarget, "model stage started",
            {{"repo", model_id},
             {"operation_id", req.operation_id.value_or("")},
             {"revision", revision.value_or(req.model.revision.value_or("main"))},
             {"source", staging_source_name(*source)},
             {"bytes", expected_bytes}});
  auto staging = stage_and_check(req, d, listing, revision, *source);
  auto label = co_await std::move(staging);
  const std::chrono::duration<double> took = time::Clock::now() - started;
  if (!label) {
    log::info(kModelStagingTarget, "model stage finished",
              {{"repo", model_id},
               {"operation_id", req.operation_id.value_or("")},
               {"result", "failed: " + text::error_line_for_log(label.error().message)},
               {"seconds", rounded(took.count(), 1)}});
    co_return std::unexpected(std::move(label.error()));
  }
  // The stage's own size when it was known up front; only a referenced copy is walked for it
  // (links, a snapshot's into its blobs, are not followed: each file counts once).
  std::uint64_t bytes = expected_bytes;
  if (bytes == 0) {
    auto sizing = async::blocking([repo = d.repo] { return cache::sum_dir_tree_size(repo); });
    bytes = co_await std::move(sizing);
  }
  log::info(kModelStagingTarget, "model stage finished",
            {{"repo", model_id},
             {"operation_id", req.operation_id.value_or("")},
             {"result", "ok"},
             {"bytes", bytes},
             {"seconds", rounded(took.count(), 1)},
             {"mb_per_s", took.count() > 0 ? rounded(bytes / 1e6 / took.count(), 1) : 0.0}});

  // 12. Marking.
  auto pausing = async::blocking([] { cache::cache_test_pause("publish-before-marker"); });
  co_await std::move(pausing);
  touch_staged_repo(d.site);
  auto marking = write_ownership_marker(d.site, model_id, req.context->worker_id, *label);
  co_await std::move(marking);

  // 13. Inventory.
  co_await cache::refresh_cache_inventory(d.paths);
  co_return staged;
}

boost::asio::awaitable<StageModelResult> stage_model_files_locked(StageModelRequest req) {
  auto lock = cache::acquire_model_target_lock(req.target, req.model.hf_repo);
  auto locking = lock->lock();
  const auto held = co_await std::move(locking);
  auto staging = stage_model_files(std::move(req));
  co_return co_await std::move(staging);
}

}  // namespace zorv::staging
