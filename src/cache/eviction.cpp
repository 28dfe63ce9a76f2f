/*
 * Frees disk space by deleting cached model repositories and unused engine images. Models go
 * either because space is short or because they are old; both paths list the hub, filter and order
 * the candidates, ask the controller which may go, and delete what its answer names if it still
 * matches. Images are judged by age alone and removed through Docker without asking. File system
 * work runs in blocking jobs between the coroutine steps, and the candidate list stays with the
 * caller, shrinking as answers are matched against it.
 */
#include "cache/eviction.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>
#include <system_error>
#include <utility>

#include "cache/disk_reservation.h"
#include "cache/hub_layout.h"
#include "cache/models_event.h"
#include "cache/status.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "cache/weights_verify.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/event_queue.h"
#include "core/node_paths.h"
#include "core/pending_requests.h"
#include "core/worker_state.h"
#include "docker/client.h"
#include "engine/engine_runtime.h"
#include "engine/image_use.h"
#include "engine/images_event.h"
#include "engine/workload_census.h"

namespace zorv::cache {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kEvictionLogTarget = "gpu_zorvane_worker::modules::cache::eviction";
constexpr double kEvictionBytesPerGib = 1073741824.0;

std::atomic<std::uint64_t> eviction_request_sequence{1};

// Compares b with the room left above a, because the sum would already have wrapped by the time it
// could be tested.
std::uint64_t saturating_add_bytes(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t gib_to_bytes_truncated(double gib) {
  const double bytes = gib * kEvictionBytesPerGib;
  // Written as a negation so that NaN, for which every comparison is false, also ends as 0 along
  // with zero and negative sizes.
  if (!(bytes > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting that or more to a 64-bit integer is
  // undefined, so such values saturate. An ordinary value passes through: 1.5 GiB gives
  // 1610612736.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// Whole seconds, the unit of the file times and image creation times compared with it.
std::int64_t unix_seconds_now() { return static_cast<std::int64_t>(now_unix_ms() / 1000); }

// The time before which something counts as stale: 30 days puts it 2592000 seconds in the past.
std::int64_t eviction_cutoff(std::uint32_t days) {
  const std::int64_t span = static_cast<std::int64_t>(days) * 86400;  // fits: < 2^32 * 2^17
  return unix_seconds_now() - span;
}

bool scratch_or_marker_name(std::string_view name) {
  for (std::string_view suffix :
       {kLockMarkerSuffix, kWeightsMarkerSuffix, kWeightsMarkerTmpSuffix}) {
    if (name.ends_with(suffix)) return true;
  }
  // Searched for anywhere in the name, unlike the markers above, because a staging folder carries
  // its revision after this text.
  return name.find(kStagingTmpSuffix) != std::string_view::npos;
}

// The candidates the caller may offer: by ownership (unless unmanaged ones are allowed), not in
// use by a workload and not held by an operation of this worker (a stage writes a new revision
// into a folder whose time still says it is stale); `keep` adds the caller's own condition.
template <class Keep>
std::vector<EvictionCandidate> select_candidates(std::vector<HubRepoUsage> usage,
                                                 bool allow_unmanaged,
                                                 const std::vector<std::string>& in_use,
                                                 std::string_view node_id, Keep keep) {
  // The caller's condition runs first because next_eviction_candidate opens each folder it is
  // given; repositories dropped here cost no further disk access.
  std::erase_if(usage, [&](const HubRepoUsage& u) { return !keep(u); });
  sort_in_eviction_order(usage);
  // Sorting before this call is enough: the conversion and the erase below both keep the order, so
  // the list offered to the controller starts with the least recently used.
  auto candidates = next_eviction_candidate(usage, node_id);
  std::erase_if(candidates, [&](const EvictionCandidate& c) {
    return (!c.owned && !allow_unmanaged) || repo_in_use(in_use, c.folder_name, c.hf_repo) ||
           is_hub_folder_held(c.folder_name);
  });
  return candidates;
}

// Carries the candidate back with the result: it is moved into the deletion, and the caller still
// needs its name for the log and its size for the totals.
struct DeletionOutcome {
  EvictionCandidate candidate;
  std::expected<void, std::string> result;
};

asio::awaitable<DeletionOutcome> delete_candidate(EvictionCandidate candidate) {
  // The controller's answer took a while: a stage or import of the model may have begun since it
  // was listed. Its target lock, held to the end, keeps one from starting during the deletion.
  auto target =
      acquire_model_target_lock(CacheStorageKind::kPrimary, candidate.hf_repo)->try_lock();
  // The lock is tried, not waited for, so a busy model fails here at once and the caller goes on
  // to the next entry. The hold is checked after the lock is taken; checked before, an operation
  // could begin between the two.
  if (!target || is_hub_folder_held(candidate.folder_name)) {
    co_return DeletionOutcome{std::move(candidate),
                              std::unexpected("being staged, imported or copied by this worker")};
  }
  // The guards go with the job: the hub watcher reports none of the worker's own deletions.
  auto job = async::blocking(
      [path = candidate.path, target = std::move(*target),
       guard = model_dir_use_acquire(candidate.hf_repo)] { return delete_evicted_repo(path); });
  auto result = co_await std::move(job);
  co_return DeletionOutcome{std::move(candidate), std::move(result)};
}

// Deletes the candidate the advice allowed, if it is still one; the deleted candidate, or none
// when it no longer matches or its deletion failed (logged).
asio::awaitable<std::optional<EvictionCandidate>> evict_allowed(
    std::vector<EvictionCandidate>& candidates, const EvictionAllowedModel& allowed) {
  // The candidate leaves the list before its deletion starts, so an answer naming the same model
  // twice cannot delete or count it twice, and a failed deletion is not tried again in this round.
  auto match = take_matching_candidate(candidates, allowed);
  if (!match) co_return std::nullopt;
  auto deleting = delete_candidate(std::move(*match));
  auto outcome = co_await std::move(deleting);
  if (!outcome.result) {
    log::warn(kEvictionLogTarget, "failed to evict",
              {{"model", outcome.candidate.folder_name}, {"error", outcome.result.error()}});
    co_return std::nullopt;
  }
  co_return std::move(outcome.candidate);
}

asio::awaitable<void> republish_cache_status(ContextPtr ctx) {
  auto resolve = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return;  // the manifest's error is warned about where it was read
  NodeCachePaths paths = std::move(*resolved);
  auto build = build_cache_status_entries(paths);
  auto entries = co_await std::move(build);
  // The entries are complete by now, so this last use of the paths can move them.
  auto assess = assess_cache_origin_readiness(std::move(paths));
  auto readiness = co_await std::move(assess);
  publish_cache_status(entries, readiness);
}

// A non-negative JSON integer read as its low 32 bits; anything else is absent.
std::uint32_t read_stale_days(const bj::value* v) {
  if (!v) return 0;
  // Keeping the low 32 bits means 4294967303 reads as 7 and 4294967296 as 0. Callers take 0 as "no
  // sweep", so a negative number, a fraction or a string switches the sweep off instead of failing
  // the request.
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint32_t>(v->as_int64());
  return 0;
}

// Filled by both sweeps and reported in one answer. Each sweep also keeps a local count, so that
// its own event depends on its own removals.
struct StaleSweepTotals {
  std::uint32_t removed = 0;
  std::uint64_t freed = 0;
};

// Deletes models unused for `days` days, with the controller's consent. The census of running
// workloads comes first and must succeed: without it there is no telling which models are in use,
// so its failure ends the sweep before anything is listed or removed.
asio::awaitable<std::expected<void, ModuleError>> sweep_stale_models(std::uint32_t days,
                                                                     ContextPtr ctx,
                                                                     StaleSweepTotals& totals) {
  std::vector<std::string> in_use;
  // Engines run either as processes of this worker, which it can list itself, or as containers,
  // which have to be asked for through Docker.
  if (process_engine_runtime()) {
    in_use = runtime_workload_census();
  } else {
    auto client = docker::docker_connect();
    if (!client) co_return std::unexpected(ModuleError::failed(client.error()));
    auto census = engine_container_census(*client);
    auto texts = co_await std::move(census);
    if (!texts)
      co_return std::unexpected(ModuleError::failed(census_failure_refusal(texts.error())));
    in_use = std::move(*texts);
  }
  auto resolve = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return std::unexpected(ModuleError::failed(std::move(resolved.error())));
  const NodeCachePaths& paths = *resolved;
  const std::int64_t cutoff = eviction_cutoff(days);
  const auto root = paths.primary.host_path;
  auto listing = async::blocking(
      [root, allow = paths.allow_unmanaged, in_use, cutoff, node_id = ctx->worker_id] {
        // What an interrupted removal left is no model, but its bytes are still on the disk.
        sweep_removed_repos(root);
        // The comparison is strict, so a repository last used exactly at the cutoff stays. With a
        // 30-day limit, one used 31 days ago is offered and one used 29 days ago is not.
        return select_candidates(list_hub_repo_usage(hf_hub_subdir(root)), allow, in_use, node_id,
                                 [cutoff](const HubRepoUsage& u) { return u.last_use < cutoff; });
      });
  auto candidates = co_await std::move(listing);
  if (candidates.empty()) co_return std::expected<void, ModuleError>{};

  std::uint64_t total = 0;
  for (const auto& c : candidates) total = saturating_add_bytes(total, c.size_bytes);
  // The amount asked for is everything that is stale. The smallest positive normal double keeps it
  // above 0 even when the candidates' sizes add up to 0.
  const double needed_gb = std::max(static_cast<double>(total) / kEvictionBytesPerGib,
                                    std::numeric_limits<double>::min());
  auto asking =
      request_eviction_advice(candidates, root.string(), needed_gb, kEvictionAdviceTimeout, ctx);
  const auto allowed = co_await std::move(asking);

  std::uint32_t removed = 0;
  for (const auto& entry : allowed) {
    auto evicting = evict_allowed(candidates, entry);
    auto evicted = co_await std::move(evicting);
    // An entry that no longer matches, or whose deletion failed, adds nothing to the counts, and
    // the remaining entries are still tried.
    if (!evicted) continue;
    ++removed;
    totals.freed = saturating_add_bytes(totals.freed, evicted->size_bytes);
    log::info(kEvictionLogTarget, "evicted an unused model",
              {{"model", evicted->folder_name}, {"days", days}});
  }
  totals.removed += removed;
  if (removed > 0) {
    auto event = send_models_event(ctx, "evicted");
    co_await std::move(event);
  }
  co_return std::expected<void, ModuleError>{};
}

// None for a missing or unreadable marker, which makes the caller fall back to the image's
// creation time.
std::optional<std::int64_t> image_marker_mtime(const std::filesystem::path& marker) {
  struct ::stat st {};
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Removes images that no container refers to and whose last known use is old enough. A failed
// listing of containers or images is logged and ends the sweep as a success with nothing removed,
// whereas a failed connection is returned as an error.
asio::awaitable<std::expected<void, ModuleError>> sweep_stale_images(std::uint32_t days,
                                                                     ContextPtr ctx,
                                                                     StaleSweepTotals& totals) {
  auto connected = docker::docker_connect();
  if (!connected) co_return std::unexpected(ModuleError::failed(connected.error()));
  const docker::Client client = std::move(*connected);
  const std::int64_t cutoff = eviction_cutoff(days);

  // Stopped containers are included, since they still need their image to start again.
  auto listing = client.list_containers(docker::ListContainersOptions{.all = true});
  auto containers = co_await std::move(listing);
  if (!containers) {
    log::warn(kEvictionLogTarget, "cannot list containers for the age sweep — removing nothing",
              {{"error", containers.error().to_string()}});
    co_return std::expected<void, ModuleError>{};
  }
  std::vector<std::string> image_in_use;
  // A container may name its image by tag or by id, so both are collected and the images below are
  // checked against either form.
  for (const auto& c : *containers) {
    image_in_use.push_back(c.image);
    image_in_use.push_back(c.image_id);
  }
  // Empty strings are ignored; otherwise a container and an image that both lack a value would
  // count as a match.
  auto is_used = [&](const std::string& s) {
    return !s.empty() &&
           std::find(image_in_use.begin(), image_in_use.end(), s) != image_in_use.end();
  };
  auto images_listing = client.list_images();
  auto images = co_await std::move(images_listing);
  if (!images) {
    log::warn(kEvictionLogTarget, "cannot list images for the age sweep",
              {{"error", images.error().to_string()}});
    co_return std::expected<void, ModuleError>{};
  }
  const auto state_dir = worker_state_path(ctx->manifest_path).parent_path();
  std::uint32_t removed = 0;
  for (const auto& image : *images) {
    if (is_used(image.id) || std::any_of(image.repo_tags.begin(), image.repo_tags.end(), is_used))
      continue;
    // Docker can report an untagged image with this placeholder. A real tag is needed because the
    // use marker and the removal below both go by reference, so images without one are left alone.
    auto tag = std::find_if(image.repo_tags.begin(), image.repo_tags.end(),
                            [](const std::string& t) { return t != "<none>:<none>"; });
    if (tag == image.repo_tags.end()) continue;
    const std::string reference = *tag;
    const auto marker = engine::image_use_marker_path(state_dir, reference);
    auto stat_job = async::blocking([marker] { return image_marker_mtime(marker); });
    const auto marker_time = co_await std::move(stat_job);
    const bool by_marker = marker_time.has_value();
    // The marker's time wins over the creation time: an image built a year ago but used yesterday
    // has a fresh marker and stays. Without a marker, that image would be judged a year old.
    const std::int64_t last_use = by_marker ? *marker_time : image.created;
    if (last_use > cutoff) continue;

    // No force option is sent, so the daemon can refuse an image that a container has taken up
    // since the listing; the refusal is logged and the sweep moves on.
    auto removing = client.call(
        docker::Request{"DELETE", "/images/" + docker::path_segment(reference), std::nullopt});
    auto response = co_await std::move(removing);
    if (!response) {
      log::warn(kEvictionLogTarget, "could not remove image",
                {{"image", reference}, {"error", response.error().to_string()}});
      continue;
    }
    ++removed;
    // The size is signed, and a negative one would turn into a huge count when converted, so
    // anything not above 0 adds nothing.
    totals.freed = saturating_add_bytes(
        totals.freed, image.size > 0 ? static_cast<std::uint64_t>(image.size) : 0);
    // A marker left behind would date the same reference by its old use if the image came back.
    // Failure to remove it is ignored.
    auto unmark = async::blocking([marker] {
      std::error_code ec;
      std::filesystem::remove(marker, ec);
    });
    co_await std::move(unmark);
    log::info(kEvictionLogTarget, "removed an unused engine image",
              {{"image", reference}, {"days", days}, {"by_marker", by_marker}});
  }
  totals.removed += removed;
  if (removed > 0) {
    auto event = send_images_event(ctx->events, ctx->worker_id, client);
    co_await std::move(event);
  }
  co_return std::expected<void, ModuleError>{};
}

}  // namespace

// Lists each repository folder with its size and modification time. A hub that cannot be opened
// gives an empty list, not an error, so callers simply find nothing to evict.
std::vector<HubRepoUsage> list_hub_repo_usage(const std::filesystem::path& hub_dir) {
  std::vector<HubRepoUsage> out;
  auto place = open_cache_place(hub_dir);
  if (!place) return out;
  for (auto& name : list_hub_repo_dirs(place->base, place->rel)) {
    // The entry itself: a link is listed by its own time and sized as nothing.
    const std::string rel = join_tree_rel(place->rel, name);
    auto st = place->base.stat(rel);
    // The outer check is a failed stat, the inner one an entry that vanished after the directory
    // was read; either way it is skipped.
    if (!st || !*st) continue;
    // Built before `name` is moved into the result below.
    const auto path = hub_dir / name;
    // Sized from the hub's descriptor: the root is opened once for the whole survey.
    const std::uint64_t size = S_ISDIR((*st)->st_mode) ? directory_size_bytes(place->base, rel) : 0;
    out.push_back(HubRepoUsage{std::move(name), path, size,
                               static_cast<std::int64_t>((*st)->st_mtim.tv_sec)});
  }
  return out;
}

// Turns listed folders into candidates in the order given, and returns every one that qualifies,
// not just the next. Ownership is recorded here but not enforced; select_candidates decides
// whether unowned repositories may be offered.
std::vector<EvictionCandidate> next_eviction_candidate(const std::vector<HubRepoUsage>& usage,
                                                       std::string_view node_id) {
  std::vector<EvictionCandidate> out;
  for (const auto& u : usage) {
    if (scratch_or_marker_name(u.folder_name)) continue;
    // A repository folder that is a link is never ours to offer, wherever it leads; the operator
    // is told once why it stays.
    auto place = open_cache_place(u.path);
    if (!place) continue;
    // This stat describes the entry itself and not a link's target, which is what lets the link
    // test below work.
    auto st = place->base.stat(place->rel);
    if (!st || !*st) continue;
    if (S_ISLNK((*st)->st_mode)) {
      (void)linked_folder_refusal("model repository folder", u.path);
      continue;
    }
    if (!S_ISDIR((*st)->st_mode)) continue;
    // A folder whose name does not translate to a repository id is skipped: the controller's
    // answer and the target lock both go by that id.
    auto id = hub_folder_to_repo_id(u.folder_name);
    if (!id) continue;
    out.push_back(EvictionCandidate{std::move(*id), read_repo_ref(u.path), u.size_bytes, u.last_use,
                                    is_repo_ours(place->base, place->rel, node_id), u.folder_name,
                                    u.path});
  }
  return out;
}

// Oldest first. Times are whole seconds, so ties can occur, and the stable sort leaves those in
// listing order.
void sort_in_eviction_order(std::vector<HubRepoUsage>& usage) {
  std::stable_sort(usage.begin(), usage.end(), [](const HubRepoUsage& a, const HubRepoUsage& b) {
    return a.last_use < b.last_use;
  });
}

// Matches by substring in either spelling, which errs towards keeping: a workload text containing
// "org/model-large" also protects "org/model".
bool repo_in_use(const std::vector<std::string>& in_use, std::string_view folder_name,
                 std::string_view repo_id) {
  return std::any_of(in_use.begin(), in_use.end(), [&](const std::string& text) {
    return text.find(folder_name) != std::string::npos || text.find(repo_id) != std::string::npos;
  });
}

// The controller's view of a candidate. The revision is left out when the ref could not be read,
// sizes are in units of 2^30 bytes (5368709120 becomes 5.0), and the time is in Unix seconds.
bj::object to_json(const EvictionCandidate& c) {
  bj::object o;
  o["hfRepo"] = c.hf_repo;
  if (c.revision) o["revision"] = *c.revision;
  o["sizeGb"] = static_cast<double>(c.size_bytes) / kEvictionBytesPerGib;
  o["lastUsedAt"] = c.last_used_at;
  o["owned"] = c.owned;
  return o;
}

// Asks the controller which candidates may be deleted and waits at most `timeout` for the answer.
// It takes its own copy of the candidates, so the caller keeps its list for matching the reply.
asio::awaitable<std::vector<EvictionAllowedModel>> request_eviction_advice(
    std::vector<EvictionCandidate> candidates, std::string disk_id, double needed_gb,
    time::Clock::duration timeout, ContextPtr ctx) {
  // The time alone could repeat within a millisecond; the process-wide sequence number keeps the
  // ids apart.
  const std::string request_id = fmt::format("{}-{}-{}", ctx->worker_id, now_unix_ms(),
                                             eviction_request_sequence.fetch_add(1));
  auto [sender, receiver] = async::make_oneshot<std::vector<EvictionAllowedModel>>();
  // Registered before the event is queued, so that even an immediate answer finds its receiver.
  eviction_advice_registry().insert(request_id, std::move(sender));

  bj::object payload;
  payload["requestId"] = request_id;
  payload["diskId"] = std::move(disk_id);
  payload["neededGb"] = needed_gb;
  bj::array list;
  for (const auto& c : candidates) list.push_back(to_json(c));
  payload["candidates"] = std::move(list);
  try_queue_worker_event(ctx->events,
                         WsMessage{std::string(kEvictionAdviceRequestType), std::nullopt,
                                   bj::value(std::move(payload)), now_unix_ms(), std::nullopt});

  auto receiving = async::with_timeout_keeping(receiver.receive(), timeout);
  auto reply = co_await std::move(receiving);
  // Without an actual answer the result is an empty list, so silence deletes nothing. The
  // registration is then withdrawn, or it would outlive the request.
  if (reply && *reply) co_return std::move(**reply);
  (void)eviction_advice_registry().take(request_id);
  co_return std::vector<EvictionAllowedModel>{};
}

// Finds the candidate an answer entry names and removes it from the list. Ids are compared without
// regard to case. An entry without a revision matches on the id alone; one with a revision must
// equal the ref on disk, and an unreadable ref is no match.
std::optional<EvictionCandidate> take_matching_candidate(std::vector<EvictionCandidate>& candidates,
                                                         const EvictionAllowedModel& allowed) {
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    if (!text::iequals(it->hf_repo, allowed.hf_repo)) continue;
    if (allowed.revision) {
      // The ref as it is now: a staging may have moved it since the candidate was listed.
      const auto current = read_repo_ref(it->path);
      if (!current || *current != *allowed.revision) continue;
    }
    // Moved out first, because the erase destroys the element.
    EvictionCandidate taken = std::move(*it);
    candidates.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::expected<void, std::string> delete_evicted_repo(const std::filesystem::path& repo_dir) {
  // Walked from the cache root: a linked hub on the way fails here, and a link in the
  // repository's place is removed itself, never followed.
  auto place = open_cache_place(repo_dir);
  if (!place) return std::unexpected(place.error().message);
  const fs::TreeDir& tree = place->base;
  auto st = tree.stat(place->rel);
  if (!st) return std::unexpected(st.error().message);
  // A repository that is already gone is an error, so the caller does not count its bytes as
  // freed.
  if (!*st) return std::unexpected(fmt::format("{}: no such repository", repo_dir.string()));
  // Out of the hub by one rename first: a kill midway leaves no repository whose ref and
  // snapshot outlive its blobs.
  if (auto removed = remove_repo_from_hub(tree, place->rel); !removed) {
    return std::unexpected(removed.error().message);
  }
  // The lock marker, ownership claim and weights marker lie beside the repository and go last: if
  // the removal above fails, the function has returned and they still describe the folder that
  // remains.
  remove_cache_lock_marker(tree, place->rel);
  remove_ownership_claim(tree, place->rel);
  (void)tree.unlink(place->rel + std::string(kWeightsMarkerSuffix));
  return {};
}

// Makes room for `incoming_bytes` under a cache budget, a free-space floor or both; with neither
// set above 0 it does nothing. It reports no failure to its caller: a shortfall that remains is
// logged and the work goes ahead.
asio::awaitable<void> reclaim_cache_space(std::filesystem::path root,
                                          std::optional<double> budget_gb, EvictionPolicy policy,
                                          std::vector<std::string> in_use,
                                          std::uint64_t incoming_bytes, ContextPtr ctx) {
  const bool budget_on = budget_gb && *budget_gb > 0;
  const bool floor_on = policy.free_space_floor_gb && *policy.free_space_floor_gb > 0;
  if (!budget_on && !floor_on) co_return;

  struct Survey {
    std::vector<HubRepoUsage> repos;
    std::optional<std::uint64_t> available;
  };
  auto surveying = async::blocking([root] {
    // What an interrupted removal left is no model, but its bytes are still on the disk.
    sweep_removed_repos(root);
    // Both figures are taken after the sweep, so space regained from interrupted removals already
    // counts and fewer models need to go.
    return Survey{list_hub_repo_usage(hf_hub_subdir(root)), usable_disk_bytes(root)};
  });
  Survey survey = co_await std::move(surveying);
  std::uint64_t used = 0;
  for (const auto& r : survey.repos) used = saturating_add_bytes(used, r.size_bytes);

  // The larger of the two shortfalls, so that meeting it meets both limits. With 90 GiB used, 20
  // incoming and a budget of 100, the budget is 10 short; with 55 available and a floor of 50, the
  // floor is 15 short, and the deficit is 15.
  std::uint64_t deficit = 0;
  const std::uint64_t budget_bytes = budget_on ? gib_to_bytes_truncated(*budget_gb) : 0;
  if (budget_on) {
    const auto wanted = saturating_add_bytes(used, incoming_bytes);
    deficit = wanted > budget_bytes ? wanted - budget_bytes : 0;
  }
  // If the free space could not be read, the floor is left out and only the budget counts.
  if (floor_on && survey.available) {
    const auto wanted =
        saturating_add_bytes(incoming_bytes, gib_to_bytes_truncated(*policy.free_space_floor_gb));
    deficit = std::max(deficit, wanted > *survey.available ? wanted - *survey.available : 0);
  }
  if (deficit == 0) co_return;

  auto selecting = async::blocking([repos = std::move(survey.repos), allow = policy.allow_unmanaged,
                                    in_use, node_id = ctx->worker_id]() mutable {
    // Age plays no part here, so every repository passes this condition; the order still puts the
    // least recently used first.
    return select_candidates(std::move(repos), allow, in_use, node_id,
                             [](const HubRepoUsage&) { return true; });
  });
  auto candidates = co_await std::move(selecting);
  auto asking = request_eviction_advice(candidates, root.string(),
                                        static_cast<double>(deficit) / kEvictionBytesPerGib,
                                        kEvictionAdviceTimeout, ctx);
  const auto allowed = co_await std::move(asking);

  // Without a budget the limit is the largest value, which makes the first half of the stop test
  // below always true and leaves the freed bytes to decide.
  const std::uint64_t limit = budget_on ? budget_bytes : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t freed = 0;
  bool deleted = false;
  for (const auto& entry : allowed) {
    // The answer may allow more than is needed, so deletion stops as soon as both limits are met.
    // With a deficit of 15 GiB, freeing 12 and then 8 ends the loop before a third entry is
    // touched.
    if (saturating_add_bytes(used, incoming_bytes) <= limit && freed >= deficit) break;
    auto evicting = evict_allowed(candidates, entry);
    auto evicted = co_await std::move(evicting);
    if (!evicted) continue;
    const auto size = evicted->size_bytes;
    // Uses the size from the survey and does not measure again; the floor at 0 keeps the
    // subtraction from wrapping.
    used = used > size ? used - size : 0;
    freed = saturating_add_bytes(freed, size);
    deleted = true;
    log::info(kEvictionLogTarget, "evicted to reclaim cache space",
              {{"model", evicted->folder_name},
               {"size_gb", static_cast<double>(size) / kEvictionBytesPerGib}});
  }
  if (deleted) {
    auto event = send_models_event(ctx, "evicted");
    co_await std::move(event);
  }
  // Reached with too little freed when the controller allowed too few models, did not answer, or
  // deletions failed.
  if (freed < deficit) {
    log::warn(
        kEvictionLogTarget,
        "cache still over its limit after eviction — no more evictable models, proceeding anyway",
        {{"deficit_gb", static_cast<double>(deficit) / kEvictionBytesPerGib},
         {"freed_gb", static_cast<double>(freed) / kEvictionBytesPerGib}});
  }
}

// Handles a request to remove whatever has gone unused for a number of days. The payload is an
// object with two named fields or an array in the order models, images, so [30, 7] means models
// after 30 days and images after 7. A null payload or a missing field leaves that sweep off, and
// the answer then reports what the other removed.
asio::awaitable<HandlerResult> evict_stale(bj::value payload, ContextPtr ctx) {
  const bj::value* models_days = nullptr;
  const bj::value* images_days = nullptr;
  if (auto* o = payload.if_object()) {
    models_days = o->if_contains("modelsOlderThanDays");
    images_days = o->if_contains("imagesOlderThanDays");
  } else if (auto* a = payload.if_array()) {
    if (a->size() > 2)
      co_return std::unexpected(ModuleError::bad_payload("expected at most 2 fields"));
    if (a->size() > 0) models_days = &(*a)[0];
    if (a->size() > 1) images_days = &(*a)[1];
  } else if (!payload.is_null()) {
    co_return std::unexpected(ModuleError::bad_payload("expected an object or an array"));
  }
  const std::uint32_t model_days = read_stale_days(models_days);
  const std::uint32_t image_days = read_stale_days(images_days);

  StaleSweepTotals totals;
  if (model_days > 0) {
    auto sweep = sweep_stale_models(model_days, ctx, totals);
    auto swept = co_await std::move(sweep);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
  }
  // Image removal goes through Docker, so it is left out when engines run as plain processes.
  if (image_days > 0 && !process_engine_runtime()) {
    auto sweep = sweep_stale_images(image_days, ctx, totals);
    auto swept = co_await std::move(sweep);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
  }
  // Published once after both sweeps, and skipped when nothing was removed, since it means reading
  // the manifest and surveying the cache again.
  if (totals.removed > 0) {
    auto republish = republish_cache_status(ctx);
    co_await std::move(republish);
  }
  bj::object answer;
  answer["removed"] = totals.removed;
  answer["freedBytes"] = totals.freed;
  co_return bj::value(std::move(answer));
}

}  // namespace zorv::cache
