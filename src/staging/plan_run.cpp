/*
 * Stages a model from a per-file plan and answers with the label of the source kind that delivered
 * the most bytes. The disk is inspected first, in one blocking job that finds the missing files,
 * their partial bytes and a space reservation. Each missing file then becomes a fetch task that
 * reports its end through a channel, and the run's coroutine alone counts ends and starts
 * successors. The first failed file ends the run. The reservation is held until the publication
 * has succeeded, and partial files are found again by path, so the staging path must stay the same
 * between runs.
 */
#include "staging/plan_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "cache/activity.h"
#include "cache/disk_reservation.h"
#include "cache/hub_layout.h"
#include "cache/plan_publish.h"
#include "common/async/channel.h"
#include "common/async/task.h"
#include "common/fs/tree_dir.h"
#include "core/config.h"
#include "staging/chunked.h"

namespace zorv::staging {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Kind = PlannedFileError::Kind;
using PlanResult = std::expected<std::string, PlannedFileError>;

// Whether the snapshot holds `rel` as a regular file of `size` bytes. The snapshot's links into
// the repository's blobs are resolved by the worker beneath the repository folder; one that
// leaves it, or a FIFO or device, is no file of the model.
bool plan_file_present(const fs::TreeDir* repo, const std::string& snapshot_rel,
                       const std::string& rel, std::uint64_t size) {
  // A null repository means its folder could not be opened, as on a node that never held the
  // model. Every planned file then counts as missing.
  if (repo == nullptr) return false;
  auto resolved = repo->resolve_inner_links(snapshot_rel + "/" + rel);
  if (!resolved) return false;
  auto st = repo->stat(*resolved);
  // Only type and size are compared, not content. A regular file of 90 bytes where the plan says
  // 100 counts as missing and is fetched again.
  return st && *st && S_ISREG((*st)->st_mode) && static_cast<std::uint64_t>((*st)->st_size) == size;
}

std::uint64_t plan_saturating_add(std::uint64_t a, std::uint64_t b) {
  // Testing against max - b keeps the check itself from wrapping. With a = max - 1 and b = 5, a
  // exceeds max - 5 and the result is max; a plain sum would wrap to 3 and make a huge plan look
  // tiny.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The entries of staged run parallel to those of missing: staged[k] belongs to the file at index
// missing[k], not to file k of the plan.
struct PlanPrepared {
  std::shared_ptr<const fs::TreeDir> root;  // the cache root
  std::vector<std::size_t> missing;         // indices into the plan's files
  std::vector<std::uint64_t> staged;        // bytes already staged, per missing file
  std::uint64_t total_bytes = 0;            // the missing files' sizes
  std::unique_ptr<cache::DiskReservation> reservation;
};

// Blocking: which planned files the snapshot lacks, what earlier runs already staged of them, and a
// reservation for the rest.
std::expected<PlanPrepared, PlannedFileError> prepare_plan_run(
    const stdfs::path& root_path, const std::string& model_id, const std::string& revision,
    const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  PlanPrepared out;
  auto root = fs::TreeDir::open_root(root_path);
  if (!root) {
    return std::unexpected(PlannedFileError::of(
        Kind::kLocalFailure, fmt::format("open the model cache: {}", root.error().message)));
  }
  out.root = std::make_shared<const fs::TreeDir>(std::move(*root));
  auto repo = out.root->open_dir(std::string(cache::kHubDirName) + "/" +
                                 cache::hf_repo_folder_name(model_id));
  const std::string snapshot_rel = "snapshots/" + revision;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A repository that fails to open is not an error here, since a first download has none yet.
    // Only the cache root has to open.
    if (!plan_file_present(repo ? &*repo : nullptr, snapshot_rel, files[i].first,
                           files[i].second)) {
      out.missing.push_back(i);
    }
  }
  const std::string staging_rel = plan_staging_rel(model_id, revision);
  // Made before the reservation below, which names the hub: the hub is the first component of this
  // path, so it exists by then even in an empty cache.
  if (auto made = out.root->make_dirs(staging_rel); !made) {
    return std::unexpected(PlannedFileError::of(
        Kind::kLocalFailure,
        fmt::format("create per-file staging directory: {}", made.error().message)));
  }
  const stdfs::path hub = root_path / cache::kHubDirName;
  std::uint64_t needed = 0;
  for (std::size_t i : out.missing) {
    const auto& [rel, size] = files[i];
    const std::uint64_t staged =
        staged_file_bytes(DownloadTarget{out.root, staging_rel + "/" + rel}, size);
    out.staged.push_back(staged);
    // Only the bytes still to be written are reserved, while the total keeps full sizes. Two files
    // of 100 bytes, one with 30 already staged, give needed = 170 and total_bytes = 200. The min
    // keeps the unsigned subtraction from wrapping should staged ever exceed size.
    needed = plan_saturating_add(needed, size - std::min(staged, size));
    out.total_bytes = plan_saturating_add(out.total_bytes, size);
  }
  auto reserved = cache::reserve_disk_space(hub, needed);
  if (!reserved)
    return std::unexpected(PlannedFileError::of(Kind::kLocalFailure, reserved.error()));
  out.reservation = std::move(*reserved);
  return out;
}

std::string plan_mib_text(std::uint64_t bytes) {
  // For example, 1572864 gives "1572864 bytes (1.5 MiB)".
  return fmt::format("{} bytes ({:.1f} MiB)", bytes, static_cast<double>(bytes) / (1 << 20));
}

// What the operator needs to make room: the cache, its free space, and the bytes the plan still
// has to write there (the partial files stay to be resumed). Blocking.
std::string local_failure_context(const std::shared_ptr<const fs::TreeDir>& root,
                                  const stdfs::path& root_path, const std::string& staging_rel,
                                  const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  // Measured afresh rather than taken from the preparation, because the fetches have added to the
  // partial files since then.
  std::uint64_t needed = 0;
  for (const auto& [rel, size] : files) {
    const std::uint64_t staged =
        staged_file_bytes(DownloadTarget{root, staging_rel + "/" + rel}, size);
    needed = plan_saturating_add(needed, size - std::min(staged, size));
  }
  const auto free = cache::usable_disk_bytes(root_path);
  return fmt::format(
      "the models cache \"{}\" has {} free and this model still needs {}; the partial files are "
      "kept to resume from",
      root_path.string(), free ? plan_mib_text(*free) : std::string("an unknown amount"),
      plan_mib_text(needed));
}

struct PlanFetchEnd {
  std::size_t index = 0;
  std::expected<FetchedFile, PlannedFileError> result;
};

// Takes its arguments by value, so the task's frame owns all it uses. It sends one end whether the
// fetch succeeded or failed, and the index lets the receiver name the file, since ends arrive in
// any order.
asio::awaitable<void> plan_fetch_task(PlannedFileFetch fetch, std::size_t index,
                                      std::shared_ptr<async::Channel<PlanFetchEnd>> ends) {
  auto fetching = fetch_planned_model_file(std::move(fetch));
  auto result = co_await std::move(fetching);
  ends->try_send(PlanFetchEnd{index, std::move(result)});
}

}  // namespace

stdfs::path plan_staging_dir(const stdfs::path& hub, std::string_view model_id,
                             std::string_view revision) {
  // Must name the same folder as plan_staging_rel: the fetches write through the relative form and
  // the publication reads through this one. Change both together.
  return hub / std::string(cache::kStagingTmpSuffix) / cache::hf_repo_folder_name(model_id) /
         std::string(revision);
}

std::string plan_staging_rel(std::string_view model_id, std::string_view revision) {
  return fmt::format("{}/{}/{}/{}", cache::kHubDirName, cache::kStagingTmpSuffix,
                     cache::hf_repo_folder_name(model_id), revision);
}

std::uint64_t staged_file_bytes(const DownloadTarget& destination, std::uint64_t size) {
  // A sidecar that loads is believed over the file's length, because parts may be filled out of
  // order. Parts with 30 and 20 bytes done count as 50, even if the file already reaches further.
  // Without one, the partial file's length is the count.
  if (auto sidecar = load_download_sidecar(destination, size)) {
    std::uint64_t done = 0;
    for (const auto& p : sidecar->parts) done = plan_saturating_add(done, p.done);
    return std::min(done, size);
  }
  return std::min(partial_file_length(destination), size);
}

DownloadFloors download_floors_from_env() {
  constexpr DownloadFloors kDefaults;
  // Each floor is at least 1, so no setting can switch a floor off by giving zero. The window is
  // read in whole seconds, from 1 to 3600.
  DownloadFloors floors;
  floors.progress_bytes = env_number_or_default("ZORV_DOWNLOAD_PROGRESS_FLOOR",
                                                kDefaults.progress_bytes, 1, 1ull << 30);
  floors.rate = env_number_or_default("ZORV_DOWNLOAD_RATE_FLOOR", kDefaults.rate, 1, 1ull << 30);
  const auto window_s = std::chrono::duration_cast<std::chrono::seconds>(kDefaults.window);
  floors.window = std::chrono::seconds(env_number_or_default(
      "ZORV_DOWNLOAD_RATE_WINDOW", static_cast<std::uint64_t>(window_s.count()), 1, 3600));
  return floors;
}

std::string delivered_source_label(std::uint64_t peer, std::uint64_t origin,
                                   std::uint64_t upstream) {
  // The >= comparisons let a later kind win a tie: 5, 5 and 3 give "origin", and 5, 5 and 5 give
  // "upstream". Three zeros also give "upstream", which is the answer when nothing had to be
  // fetched.
  std::string label = "peer";
  std::uint64_t best = peer;
  if (origin >= best) {
    label = "origin";
    best = origin;
  }
  if (upstream >= best) label = "upstream";
  return label;
}

asio::awaitable<PlanResult> stage_source_plan(SourcePlanRun run) {
  const auto& ctx = *run.context;
  send_staging_phase_activity(ctx, "staging_model", std::string("transferring from LAN sources"),
                              run.model_id, "", run.operation_id);
  // Checked before the disk is touched, so an invalid plan creates no staging directory and
  // reserves nothing.
  if (auto valid = validate_source_plan(run.plan, run.exact_revision); !valid) {
    co_return std::unexpected(PlannedFileError::of(Kind::kInvalidSource, valid.error()));
  }
  const std::string revision = *run.exact_revision;  // the validation requires one
  const auto hub = run.root / cache::kHubDirName;
  const auto staging_dir = plan_staging_dir(hub, run.model_id, revision);
  const std::string staging_rel = plan_staging_rel(run.model_id, revision);
  // Stats, the resume sidecars and the free-space check all touch the disk: one pool job, which
  // owns copies of what it reads since an aborted run frees this frame while the job may still run.
  std::vector<std::pair<std::string, std::uint64_t>> wanted;
  for (const auto& f : run.plan.files) wanted.emplace_back(f.rel_path, f.size_bytes);
  auto preparing = async::blocking(
      [root = run.root, model_id = run.model_id, revision,
       wanted = std::move(wanted)]() -> std::expected<PlanPrepared, PlannedFileError> {
        return prepare_plan_run(root, model_id, revision, wanted);
      });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::vector<const ModelSourcePlanFile*> missing;
  // These pointers lead into run.plan.files, so that vector must not be changed or moved from for
  // the rest of the run.
  for (std::size_t i : prepared->missing) missing.push_back(&run.plan.files[i]);
  const std::uint64_t total_bytes = prepared->total_bytes;
  // Owned by this frame from here on: each early return below destroys the reservation without an
  // explicit release.
  std::unique_ptr<cache::DiskReservation> reservation = std::move(prepared->reservation);
  const std::shared_ptr<const fs::TreeDir> root = prepared->root;

  http::StreamClientOptions client_options;
  client_options.user_agent = "gpu-zorvane-worker";
  client_options.connect_timeout = std::chrono::seconds(10);
  // No time limit of the client's on a read of the body: it would cut a fill of a download's
  // buffer that a slow link takes longer than the limit over. The downloads hold their sources to
  // the floors instead, which end a read silent for a whole window.
  client_options.read_timeout = time::Clock::duration::zero();
  auto client = std::make_shared<const http::StreamClient>(std::move(client_options));
  const DownloadFloors floors = download_floors_from_env();

  auto grants = std::make_shared<SharedGrants>();
  for (const auto* f : missing) {
    for (const auto& s : f->sources) {
      const auto* peer = std::get_if<PeerSource>(&s.value);
      // Files served under the same grant share one state. The first source seen with a grant
      // creates it, and later ones are skipped, as are sources that are not peers or carry no peer
      // source.
      if (peer == nullptr || !peer->source || grants->contains(peer->grant)) continue;
      grants->emplace(peer->grant,
                      std::make_shared<PeerGrantState>(*peer->source, "models", run.model_id,
                                                       revision, peer->grant));
    }
  }

  FileActivityTracker::Options tracking;
  tracking.node_id = ctx.worker_id;
  tracking.name = run.model_id;
  tracking.operation_id = run.operation_id;
  tracking.events = ctx.events;
  tracking.total_bytes = total_bytes;
  tracking.total_files = missing.size();
  tracking.first_update_at_once = true;
  // Here k counts missing files, which is how prepared->staged is indexed. The tracker gets the
  // full size along with the bytes already staged, matching total_bytes, which also counts full
  // sizes.
  for (std::size_t k = 0; k < missing.size(); ++k) {
    tracking.planned.push_back({missing[k]->rel_path, missing[k]->size_bytes, prepared->staged[k]});
  }
  auto tracker = std::make_shared<FileActivityTracker>(std::move(tracking));

  // Captures this frame by reference and so may only be called while the run is active. The fetch
  // it returns holds its own copy of the file entry, and shares the client, grants and tracker
  // with the other fetches.
  auto make_fetch = [&](const ModelSourcePlanFile& f) {
    PlannedFileFetch fetch;
    fetch.file = f;
    fetch.destination = DownloadTarget{root, staging_rel + "/" + f.rel_path};
    fetch.repo_id = run.model_id;
    fetch.client = client;
    fetch.upstream_token = run.upstream_token;
    fetch.grants = grants;
    fetch.origin = run.origin;
    fetch.operation = run.operation;
    fetch.tracker = tracker;
    fetch.context = run.context;
    fetch.floors = floors;
    return fetch;
  };

  std::uint64_t by_peer = 0;
  std::uint64_t by_origin = 0;
  std::uint64_t by_upstream = 0;
  if (!missing.empty()) {
    auto ex = async::unstranded(co_await asio::this_coro::executor);
    // Room for one end per missing file. Each task sends just one, so try_send cannot find the
    // channel full and lose an end, which would leave the loop below waiting.
    auto ends = std::make_shared<async::Channel<PlanFetchEnd>>(missing.size());
    async::TaskSet running_tasks;  // aborted when the run ends or is dropped
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
      running_tasks.add(
          async::spawn(ex, plan_fetch_task(make_fetch(*missing[next]), next, ends), "plan-fetch"));
      ++next;
      ++running;
    };
    while (next < missing.size() && running < kPlanFetchConcurrency) start_next();
    // One end starts at most one successor, so the limit holds throughout. With five files, 0, 1
    // and 2 start together, the first end starts 3, the second starts 4, and the last three ends
    // only bring running down to zero.
    while (running > 0) {
      auto receiving = ends->receive();
      auto ended = co_await std::move(receiving);
      if (!ended) break;
      // Lowered before the result is looked at, so that start_next below can raise it again for
      // the successor.
      --running;
      if (!ended->result) {
        PlannedFileError error = std::move(ended->result.error());
        if (error.kind == Kind::kLocalFailure) {
          // Ends the plan at once: every other file is written to the same disk.
          const auto* failed = missing[ended->index];
          std::vector<std::pair<std::string, std::uint64_t>> left;
          for (const auto* f : missing) left.emplace_back(f->rel_path, f->size_bytes);
          auto describing =
              async::blocking([root, root_path = run.root, staging_rel, left = std::move(left)] {
                return local_failure_context(root, root_path, staging_rel, left);
              });
          const std::string context = co_await std::move(describing);
          error.text = fmt::format("{} ({}); {}", error.text,
                                   (run.root / staging_rel / failed->rel_path).string(), context);
        }
        // Failures of every kind leave here; only a local one has gained the path and disk
        // figures. Returning destroys running_tasks, which aborts the other fetches, and skips
        // publication.
        co_return std::unexpected(std::move(error));
      }
      const std::uint64_t size = ended->result->size_bytes;
      switch (ended->result->kind) {
        case FetchedSourceKind::kPeer:
          by_peer = plan_saturating_add(by_peer, size);
          break;
        case FetchedSourceKind::kOrigin:
          by_origin = plan_saturating_add(by_origin, size);
          break;
        case FetchedSourceKind::kUpstream:
          by_upstream = plan_saturating_add(by_upstream, size);
          break;
      }
      if (next < missing.size()) start_next();
    }
  }

  // Reached with an empty list too when the snapshot already held every file, so the publication
  // still runs for the revision.
  std::vector<cache::PlannedPublishFile> publish;
  for (const auto* f : missing) publish.push_back({f->rel_path, f->size_bytes});
  auto publishing = cache::publish_plan_into_cache(staging_dir, run.repo_dir, revision,
                                                   std::move(publish), ctx.worker_id);
  auto published = co_await std::move(publishing);
  if (!published) {
    co_return std::unexpected(PlannedFileError::of(Kind::kLocalFailure, published.error()));
  }
  // Released only once the files are published. Giving the space up earlier would let another
  // reservation count it as free while this run still depended on it.
  reservation->release();
  // The publication took the revision's folder away; the repository's folder in the scratch
  // area goes too unless another revision is being staged in it.
  auto tidying = async::blocking([root, model_id = run.model_id] {
    // AT_REMOVEDIR removes only an empty directory, so a folder with another revision in it stays.
    // The result is dropped because the model is already published and a leftover folder is no
    // reason to fail.
    auto scratch =
        root->open_dir(fmt::format("{}/{}", cache::kHubDirName, cache::kStagingTmpSuffix));
    if (scratch) {
      (void)::unlinkat(scratch->fd(), cache::hf_repo_folder_name(model_id).c_str(), AT_REMOVEDIR);
    }
  });
  co_await std::move(tidying);
  co_return delivered_source_label(by_peer, by_origin, by_upstream);
}

}  // namespace zorv::staging
