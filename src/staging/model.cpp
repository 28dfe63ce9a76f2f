#include "staging/model.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <ctime>
#include <exception>
#include <system_error>
#include <variant>

#include "cache/disk_reservation.h"
#include "cache/safe_tree.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "core/node_paths.h"
#include "docker/client.h"
#include "engine/engine_runtime.h"
#include "engine/workload_census.h"
#include "cache/copy.h"
#include "cache/eviction.h"
#include "cache/inventory.h"
#include "cache/nfs_repo.h"
#include "cache/shared_origin.h"
#include "cache/status.h"
#include "cache/watch.h"
#include "cache/activity.h"
#include "staging/plan_run.h"
#include "cache/weights_verify_job.h"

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

// Access and modification times to now, in whole seconds; failures do not matter.
void touch_staged_repo(const stdfs::path& dir) {
  const timespec now{std::time(nullptr), 0};
  const timespec times[2] = {now, now};
  (void)::utimensat(AT_FDCWD, dir.c_str(), times, 0);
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

bool planned_files_present(const stdfs::path& repo, const std::optional<std::string>& revision,
                           const ModelSourcePlan& plan) {
  if (!revision) return false;
  const auto snapshot = repo / "snapshots" / *revision;
  for (const auto& f : plan.files) {
    if (!cache::validate_canonical_relative_path(f.rel_path, "relPath")) return false;
    struct stat st{};
    if (::stat((snapshot / f.rel_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != f.size_bytes) return false;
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

void clear_weights_marker(const stdfs::path& repo) {
  std::error_code ec;
  stdfs::remove(cache::build_weights_marker_path(repo), ec);
}

stdfs::path ownership_claim_path(const stdfs::path& repo) {
  auto p = repo;
  p += kOwnershipClaimSuffix;
  return p;
}

// A durable write the run does not depend on: a failure is logged with its path and the run goes
// on.
void write_or_warn(const stdfs::path& path, const std::string& text, std::string_view what) {
  if (auto written = fs::write_durably(path, text); !written) {
    log::warn(kModelStagingTarget, fmt::format("could not write the {}", what),
              {{"path", path.string()}, {"error", written.error().to_string()}});
  }
}

// The marker's fsyncs run on the blocking pool; a failed write is logged and otherwise ignored:
// the copy is complete and verified, only its attribution is missing.
boost::asio::awaitable<void> write_ownership_marker(stdfs::path repo, std::string model_id,
                                                    std::string node_id, std::string source) {
  auto job = async::blocking([repo = std::move(repo), model_id = std::move(model_id),
                              node_id = std::move(node_id), source = std::move(source)] {
    write_or_warn(
        cache::build_lock_marker_path(repo),
        cache::ownership_marker_json(model_id, cache::read_repo_ref(repo), node_id, source),
        "ownership marker");
    std::error_code ec;
    stdfs::remove(ownership_claim_path(repo), ec);
  });
  co_await std::move(job);
}

// The source a claim of this node names; none for a claim by another node or no claim.
std::optional<std::string> own_claim_source(const stdfs::path& repo, const std::string& node_id) {
  auto text = fs::read_file(ownership_claim_path(repo), 64 * 1024);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto* node = o.if_contains("node_id");
  const auto* source = o.if_contains("source");
  if (node == nullptr || !node->is_string() || node->as_string() != node_id) return std::nullopt;
  if (source == nullptr || !source->is_string()) return std::nullopt;
  return std::string(source->as_string());
}

// A claim is only left behind while the repository it announces exists.
struct OwnershipClaimCleanup {
  stdfs::path repo;
  ~OwnershipClaimCleanup() {
    std::error_code ec;
    if (!repo.empty() && !stdfs::exists(repo, ec)) stdfs::remove(ownership_claim_path(repo), ec);
  }
};

// Before this node creates the repository folder, it says so beside it, so that a crash between
// publishing and the ownership marker does not leave the copy unowned for ever. A claim that
// cannot be written is logged and the staging goes on: without it only that crash window stays
// open.
boost::asio::awaitable<void> claim_ownership_before_staging(stdfs::path repo, std::string model_id,
                                                            std::string node_id,
                                                            std::string source) {
  auto job = async::blocking([repo = std::move(repo), model_id = std::move(model_id),
                              node_id = std::move(node_id), source = std::move(source)] {
    std::error_code ec;
    if (cache::has_cache_lock_marker(repo) || stdfs::exists(repo, ec)) return;
    write_or_warn(ownership_claim_path(repo),
                  cache::ownership_marker_json(model_id, std::nullopt, node_id, source),
                  "ownership claim");
  });
  co_await std::move(job);
}

// Removes a repository tree on the blocking pool; the error, when there is one.
boost::asio::awaitable<std::error_code> remove_repo_tree(stdfs::path repo) {
  auto job = async::blocking([repo = std::move(repo)] {
    std::error_code ec;
    stdfs::remove_all(repo, ec);
    return ec;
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

cache::CopyResult<void> link_referenced_tree(const stdfs::path& referenced, const stdfs::path& repo,
                                             const cache::CopyContext& copy_ctx) {
  std::error_code ec;
  const auto a = stdfs::weakly_canonical(referenced, ec);
  std::error_code ec2;
  const auto b = stdfs::weakly_canonical(repo, ec2);
  if (!ec && !ec2 && a == b) return {};
  auto staging = repo;
  staging += cache::kStagingTmpSuffix;
  // Neither removal follows a link: whatever a failed run left there is removed itself.
  if (auto removed = cache::remove_tree(staging)) {
    return std::unexpected(cache::CacheCopyError::labelled("reset staging dir failed", removed));
  }
  if (auto r = cache::link_or_copy_tree(referenced, staging, copy_ctx); !r) return r;
  if (auto r = cache::check_copy_cancel_or_report(copy_ctx, std::nullopt); !r) return r;
  fs::Fd hub(fs::open_retry(repo.parent_path().c_str(), O_RDONLY | O_DIRECTORY));
  ec =
      hub ? cache::replace_tree_at(hub.get(), staging.filename().string(), repo.filename().string())
          : std::error_code(errno, std::system_category());
  if (ec) return std::unexpected(cache::CacheCopyError::labelled("rename staged dir failed", ec));
  return {};
}

boost::asio::awaitable<std::expected<void, ModelStagingError>> link_from_referenced(
    const StageModelRequest& req, const stdfs::path& referenced, const stdfs::path& hub,
    const stdfs::path& repo) {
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
  if (req.operation_id) copy_ctx.activity = start_model_activity(ctx, *req.operation_id, req.model.hf_repo);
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
      [referenced, repo, copy_ctx, held = std::move(held)]() -> cache::CopyResult<void> {
        return link_referenced_tree(referenced, repo, copy_ctx);
      },
      [](std::string what) -> cache::CopyResult<void> {
        return std::unexpected(cache::CacheCopyError::task_failure(std::move(what)));
      });
  auto result = co_await std::move(link_job);
  (*reservation)->release();
  if (!result) {
    co_return std::unexpected(
        model_staging_failure(result.error().display(),
                              staging_copy_tag(result.error(), ErrorReportTag::kStorageDisk)));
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
    auto copying = cache::copy_repo_into_cache(cache::build_hf_repo_dir(*host, req.model.hf_repo), repo,
                                               limiter, sink);
    auto copied = co_await std::move(copying);
    if (!copied) {
      failure = model_staging_failure(copied.error().display(),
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
    auto reclaim = cache::reclaim_cache_space(std::move(r.root), r.budget_gb, std::move(r.policy),
                                              std::move(r.census), r.incoming_bytes,
                                              std::move(r.context));
    co_await std::move(reclaim);
  };
}

std::shared_ptr<traffic::BandwidthLimiter> new_bandwidth_limiter(
    std::optional<std::uint64_t> bytes_per_second) {
  return traffic::BandwidthLimiter::create(bytes_per_second.value_or(0));
}

boost::asio::awaitable<cache::WeightsResult<void>> verify_staged_weights(
    stdfs::path repo_dir, ModelRef model, bool force, std::optional<StageOperationHandles> handles,
    std::optional<std::string> operation_id, ContextPtr context) {
  if (!model.manifest) {
    if (model.hf_repo.starts_with("zorv/")) {
      co_return std::unexpected(cache::WeightsError::invalid_input(
          "Private model \"" + model.hf_repo +
          "\" is missing its controller manifest; refusing to use unverified private weights"));
    }
    co_return cache::WeightsResult<void>{};
  }
  auto files_dir = repo_dir;
  if (auto ref = cache::read_repo_ref(repo_dir)) {
    std::error_code ec;
    if (stdfs::is_directory(repo_dir / "snapshots" / *ref, ec)) files_dir = repo_dir / "snapshots" / *ref;
  }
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
                                        force, operation, activity};
  auto verifying = cache::verify_snapshot_weights(std::move(request), std::move(guard));
  co_return co_await std::move(verifying);
}

boost::asio::awaitable<StageModelResult> stage_model_files(StageModelRequest req) {
  const auto& ctx = *req.context;
  const auto& model_id = req.model.hf_repo;
  // 1. Guard and destination.
  auto watch_guard = cache::model_dir_use_acquire(model_id);
  const auto paths = load_manifest_cache_paths(ctx.manifest_path);
  stdfs::path root;
  if (req.target == cache::CacheStorageKind::kShared) {
    const stdfs::path* host = paths.shared_origin ? std::get_if<stdfs::path>(&paths.shared_origin->value)
                                                  : nullptr;
    if (host == nullptr) {
      co_return std::unexpected(
          model_staging_failure("Shared downloads require a writable mounted-path origin on this node"));
    }
    root = *host;
  } else {
    root = paths.primary.host_path;
  }
  std::error_code ec;
  if (!stdfs::exists(root, ec) || !destination_lists(root)) {
    co_return std::unexpected(model_staging_failure("Models destination \"" + root.string() +
                                                    "\" is not readable by the worker."));
  }
  const auto usable = cache::compute_cache_usable_bytes(root);
  if (!usable || *usable == 0) {
    co_return std::unexpected(
        model_staging_failure("Models destination \"" + root.string() + "\" has no usable space."));
  }
  const auto hub = root / cache::kHubDirName;
  const auto repo = cache::build_hf_repo_dir(root, model_id);
  const auto revision = staging_exact_revision(req.model);
  const auto referenced = find_referenced_copy(paths, model_id);
  const bool primary = req.target == cache::CacheStorageKind::kPrimary;
  const StagedModel staged{root.string(), paths.primary.container_path};
  OwnershipClaimCleanup claim_cleanup{repo};

  // 2. Presence check.
  const bool plan_present = !req.plan || planned_files_present(repo, revision, *req.plan);
  if (plan_present && cache::is_repo_dir_complete(repo)) {
    auto verified =
        co_await verify_staged_weights(repo, req.model, false, req.handles, req.operation_id, req.context);
    if (verified) {
      touch_staged_repo(repo);
      if (!cache::has_cache_lock_marker(repo)) {
        if (auto source = own_claim_source(repo, ctx.worker_id)) {
          auto marking = write_ownership_marker(repo, model_id, ctx.worker_id, *source);
          co_await std::move(marking);
        }
      }
      co_return staged;
    }
    const auto& failure = verified.error();
    const bool other_source = (primary && paths.shared_origin) || referenced || req.plan;
    if (!weights_cancellation(failure) && other_source && cache::has_cache_lock_marker(repo)) {
      log::warn(kModelStagingTarget, "local copy of \"" + model_id + "\" failed manifest verification (" +
                                         failure.display() +
                                         ") — re-staging from a referenced cache or the shared origin");
      clear_weights_marker(repo);
      auto removing = remove_repo_tree(repo);
      ec = co_await std::move(removing);
      if (ec) {
        co_return std::unexpected(model_staging_failure(
            quoted_model(model_id) + " failed manifest verification (" + failure.display() +
            ") and its local copy could not be removed: " + ec.message()));
      }
    } else {
      co_return std::unexpected(model_staging_failure(
          quoted_model(model_id) + " failed manifest verification: " + failure.display(),
          classify_weights_error(failure)));
    }
  }

  // 3. The hub.
  stdfs::create_directories(hub, ec);
  if (ec) co_return std::unexpected(model_staging_failure("create primary hub: " + ec.message()));

  // 4. Origin lookup.
  std::optional<ResolvedSharedOrigin> origin;
  std::optional<cache::OriginSnapshot> snapshot;
  // Why the origin could not be listed: an error that ends up blaming its absence says so.
  std::string origin_failure;
  if (primary && paths.shared_origin) {
    origin = *paths.shared_origin;
    auto listed = co_await cache::list_origin_snapshot(*origin, model_id);
    if (!listed) {
      log::warn(kModelStagingTarget, "shared origin unavailable — continuing without it",
                {{"error", listed.error()}});
      origin_failure = " (the shared origin could not be listed: " + listed.error() + ")";
    } else {
      snapshot = std::move(*listed);
    }
  }

  // 5. Room.
  if (primary) {
    auto census = co_await staging_census();
    if (!census) {
      log::warn(kModelStagingTarget, "runtime inventory unavailable — skipping cache eviction");
    } else {
      SpaceReclaimRequest reclaim;
      reclaim.root = root;
      reclaim.budget_gb = paths.primary.budget_gb;
      reclaim.policy = EvictionPolicy{paths.allow_unmanaged, paths.free_space_floor_gb};
      reclaim.census = std::move(*census);
      auto incoming = incoming_model_bytes(req, paths, referenced, snapshot);
      reclaim.incoming_bytes = co_await std::move(incoming);
      reclaim.context = req.context;
      auto reclaiming = req.reclaim(std::move(reclaim));
      co_await std::move(reclaiming);
    }
  }

  // 6.-9. The source.
  enum class Source { kLink, kPlan, kOrigin } source;
  if (referenced) {
    source = Source::kLink;
  } else if (req.plan) {
    source = Source::kPlan;
  } else if (req.model.downloadable) {
    if (req.direct_download) {
      co_return std::unexpected(
          model_staging_failure(quoted_model(model_id) + " requires an immutable controller source plan"));
    }
    if (snapshot) {
      source = Source::kOrigin;
    } else if (primary && paths.shared_origin) {
      co_return std::unexpected(
          model_staging_failure(quoted_model(model_id) + " is absent from the shared origin" +
                                origin_failure + " and no immutable source plan was supplied"));
    } else {
      co_return std::unexpected(
          model_staging_failure(quoted_model(model_id) + " requires an immutable controller source plan"));
    }
  } else if (snapshot) {
    source = Source::kOrigin;
  } else {
    co_return std::unexpected(model_staging_failure(
        quoted_model(model_id) + " (source " + req.model.source +
        ") cannot be downloaded by this worker and is absent from the shared origin cache" +
        origin_failure +
        ". Stage it on the controller (Models → Import / Download) so the shared cache holds it, "
        "then relaunch."));
  }

  std::string label;
  if (source == Source::kLink) {
    auto claiming = claim_ownership_before_staging(repo, model_id, ctx.worker_id, "extra");
    co_await std::move(claiming);
    auto linked = co_await link_from_referenced(req, *referenced, hub, repo);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    label = "extra";
  } else if (source == Source::kPlan) {
    auto claiming = claim_ownership_before_staging(repo, model_id, ctx.worker_id, "upstream");
    co_await std::move(claiming);
    SourcePlanRun run;
    run.model_id = model_id;
    run.exact_revision = revision;
    run.plan = *req.plan;
    run.hub = hub;
    run.repo_dir = repo;
    run.upstream_token = req.upstream_token;
    if (origin && snapshot) run.origin = FetchOrigin{origin->value, snapshot->revision};
    run.operation_id = req.operation_id;
    if (req.handles) run.operation = req.handles->operation;
    run.context = req.context;
    auto fetched = co_await stage_source_plan(std::move(run));
    if (!fetched) {
      co_return std::unexpected(model_staging_failure(
          quoted_model(model_id) + " immutable source plan failed: " + fetched.error().display(),
          fetched.error().tag()));
    }
    label = std::move(*fetched);
  } else {
    auto claiming = claim_ownership_before_staging(repo, model_id, ctx.worker_id, "copy");
    co_await std::move(claiming);
    auto copied = co_await copy_from_shared_origin(req, origin, snapshot, hub, repo);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    label = "copy";
  }

  // 10. Completeness.
  if (!cache::is_repo_dir_complete(repo)) {
    co_return std::unexpected(model_staging_failure(
        quoted_model(model_id) + " staging failed: incomplete after copy/download."));
  }

  // 11. Every file hashed again.
  auto verified =
      co_await verify_staged_weights(repo, req.model, true, req.handles, req.operation_id, req.context);
  if (!verified) {
    const auto& failure = verified.error();
    clear_weights_marker(repo);
    if (weights_cancellation(failure)) {
      // Nothing was found wrong: the copy stays for the next run, which hashes it again.
      co_return std::unexpected(model_staging_failure(
          quoted_model(model_id) + " verification after staging was cancelled: " + failure.display()));
    }
    auto removing = remove_repo_tree(repo);
    co_await std::move(removing);
    co_return std::unexpected(model_staging_failure(
        quoted_model(model_id) + " failed manifest verification after staging: " + failure.display(),
        classify_weights_error(failure)));
  }

  // 12. Marking.
  touch_staged_repo(repo);
  auto marking = write_ownership_marker(repo, model_id, ctx.worker_id, label);
  co_await std::move(marking);

  // 13. Inventory.
  co_await cache::refresh_cache_inventory(paths);
  co_return staged;
}

}  // namespace zorv::staging
