/*
 * Publishes this node's complete copy of a model to the shared origin and answers with a JSON
 * reply. The command first rules out cheap refusals: a bad repository id, no origin, an unwritable
 * origin, or a copy already there. It then takes the model's lock, checks the local copy under it,
 * and copies to either an NFS server or a host path, the two alternatives an origin can hold.
 * After the copy the origin is listed again, and only that listing makes the seed a success.
 * Failures travel as SeedFailure, some with a tag for error reporting.
 */
#include "staging/seed.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "cache/activity.h"
#include "cache/copy.h"
#include "cache/disk_reservation.h"
#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/nfs_seed.h"
#include "cache/repo_id.h"
#include "cache/shared_origin.h"
#include "cache/status.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "common/text/text.h"
#include "core/manifest.h"
#include "core/node_paths.h"
#include "nfs/read.h"
#include "nfs/write.h"
#include "staging/model.h"

namespace zorv::staging {

namespace {

namespace stdfs = std::filesystem;
namespace seednfs = zorv::cache::nfs;

using SeedCommandResult = std::expected<boost::json::value, SeedFailure>;

constexpr std::uint64_t kSeedMiB = 1'048'576;

// Most refusals carry no tag; one is passed where the cause can be classified, as for a failed
// verification.
std::unexpected<SeedFailure> seed_failure(std::string text,
                                          std::optional<ErrorReportTag> tag = std::nullopt) {
  return std::unexpected(SeedFailure{std::move(text), tag});
}

std::string quoted_repo(const std::string& repo_id) { return "\"" + repo_id + "\""; }

// The node's cache paths without creating a fallback primary: seeding only reads the primary, and
// a refusal for want of an origin leaves the disk as it was.
std::expected<NodeCachePaths, std::string> seed_cache_paths(const stdfs::path& manifest_file) {
  auto manifest = read_node_manifest_if_present(manifest_file);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Unlike the manifest, the remembered state is optional: if it fails to load or is empty, local
  // stays unset and the paths are worked out from the manifest alone.
  auto remembered = load_default_worker_local_state();
  std::optional<stdfs::path> local;
  if (remembered && *remembered) local = **remembered;
  return cache_host_path(*manifest, local, false);
}

boost::asio::awaitable<bool> probe_nfs_origin_writable(seednfs::NfsOriginConfig config) {
  auto opening = seednfs::nfs_open_origin(std::move(config));
  auto session = co_await std::move(opening);
  // An origin that cannot be reached counts as not writable, so the caller gives the same refusal
  // for both.
  if (!session) co_return false;
  // A new name each time: nothing another node left at a fixed name makes the origin read as
  // unwritable.
  const std::string probe_name = cache::new_write_probe_name();
  auto upload =
      seednfs::nfs_upload_file(*session, session->working_dir, probe_name, std::string("probe"));
  const bool writable = (co_await std::move(upload)).has_value();
  // Only a probe that was written is removed. A failed removal does not change the answer, since
  // the upload has already shown that the origin takes writes.
  if (writable) {
    auto removal = seednfs::nfs_remove_file(*session, session->working_dir, probe_name);
    (void)co_await std::move(removal);
  }
  // Reached whether or not the upload worked, so a session that was opened is closed on both
  // paths.
  auto closing = seednfs::nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  co_return writable;
}

boost::asio::awaitable<bool> probe_origin_writable(ResolvedSharedOrigin origin) {
  if (const auto* nfs = std::get_if<ResolvedNfsOrigin>(&origin.value)) {
    auto probing = probe_nfs_origin_writable(*nfs);
    co_return co_await std::move(probing);
  }
  // A host path is probed with ordinary file calls, which may block, so they run as a blocking job
  // instead of in this coroutine.
  auto job = async::blocking(
      [dir = std::get<stdfs::path>(origin.value)] { return cache::probe_dir_writable(dir); });
  co_return co_await std::move(job);
}

// The bytes an NFS origin offers to this node, none when the server cannot tell (a session that
// does not open or an FSSTAT that fails does not stop a seed).
boost::asio::awaitable<std::optional<std::uint64_t>> nfs_origin_available_bytes(
    seednfs::NfsOriginConfig config) {
  auto opening = seednfs::nfs_open_origin(std::move(config));
  auto session = co_await std::move(opening);
  if (!session) co_return std::nullopt;
  auto asking = seednfs::nfs_proc_fsstat(*session, session->working_dir);
  auto stat = co_await std::move(asking);
  // The session is closed before the answer is examined, so a failed query does not leave it open.
  auto closing = seednfs::nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  if (!stat) co_return std::nullopt;
  co_return stat->available_bytes;
}

boost::asio::awaitable<std::uint64_t> seed_tree_size(stdfs::path dir) {
  auto job = async::blocking([dir = std::move(dir)] { return cache::directory_size_bytes(dir); });
  co_return co_await std::move(job);
}

// The hub of a host-path origin and a reservation of the repository's size on its file system.
struct HostOriginTarget {
  stdfs::path hub;
  std::unique_ptr<cache::DiskReservation> reservation;
};

std::expected<HostOriginTarget, SeedFailure> prepare_host_origin(const stdfs::path& origin,
                                                                 const stdfs::path& local_repo) {
  const auto hub = cache::hf_hub_subdir(origin);
  // The origin's tree is written by other nodes' engines too: its hub is made without following
  // a link.
  auto root = fs::TreeDir::open_root(origin);
  // If the root did not open, its error is carried into made, so one check below reports both
  // failures.
  fs::Result<void> made =
      root ? root->make_dirs(cache::kHubDirName) : fs::Result<void>(std::unexpected(root.error()));
  if (!made) {
    return std::unexpected(SeedFailure{"create shared origin hub: " + made.error().code.message(),
                                       ErrorReportTag::kStorageOrigin});
  }
  // The whole size of the local repository is reserved, without subtracting anything the origin
  // may already hold. The hub must exist by now, because the reservation is made on its path.
  auto reservation = cache::reserve_disk_space(hub, cache::directory_size_bytes(local_repo));
  if (!reservation) {
    return std::unexpected(
        SeedFailure{std::move(reservation.error()), ErrorReportTag::kStorageOrigin});
  }
  return HostOriginTarget{hub, std::move(*reservation)};
}

// The marker beside the repository in the origin's hub, walked from the origin's root: a link or
// FIFO planted at its name is refused, not written through.
std::expected<void, SeedFailure> write_seed_marker(const stdfs::path& origin,
                                                   const std::string& repo_id,
                                                   const std::string& text) {
  auto fail = [](const std::error_code& code) {
    return std::unexpected(
        SeedFailure{"write ownership marker: " + code.message(), ErrorReportTag::kStorageOrigin});
  };
  auto root = fs::TreeDir::open_root(origin);
  if (!root) return fail(root.error().code);
  const std::string marker = fmt::format(
      "{}/{}{}", cache::kHubDirName, cache::hf_repo_folder_name(repo_id), cache::kLockMarkerSuffix);
  // With O_CREAT and O_TRUNC a marker from an earlier seed is replaced, not refused. Without
  // O_TRUNC a shorter text would leave the tail of the old one behind.
  auto fd = root->open_file(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fail(fd.error().code);
  // write_all returns an errno value, with zero for success, so it is wrapped in the system
  // category to get the same kind of message as the other failures.
  if (const int err = fs::write_all(fd->get(), text); err != 0) {
    return fail(std::error_code(err, std::system_category()));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, SeedFailure>> seed_host_origin(
    stdfs::path origin, stdfs::path local_repo, std::string repo_id, std::string marker_text,
    std::shared_ptr<traffic::BandwidthLimiter> limiter) {
  auto preparing = async::blocking(async::shares::staging(), [origin, local_repo] {
    return prepare_host_origin(origin, local_repo);
  });
  auto target = co_await std::move(preparing);
  // The reservation moves out of target into a local of its own, while target->hub is still used
  // for the destination below.
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Dropped at the end of this frame, whatever the outcome.
  auto reservation = std::move(target->reservation);
  const auto destination = target->hub / cache::hf_repo_folder_name(repo_id);

  // Seeding reports no per-file progress.
  auto copying = cache::copy_repo_into_cache(local_repo, destination, std::move(limiter), {});
  auto copied = co_await std::move(copying);
  if (!copied)
    co_return std::unexpected(SeedFailure{copied.error().display(), copied.error().tag()});

  // The marker comes after the copy, so a copy that failed does not get one from this run. The job
  // owns copies of its strings and does not depend on this frame.
  auto marking = async::blocking([origin, repo_id, text = std::move(marker_text)] {
    return write_seed_marker(origin, repo_id, text);
  });
  auto marked = co_await std::move(marking);
  reservation->release();
  co_return marked;
}

boost::asio::awaitable<std::expected<void, SeedFailure>> seed_into_origin(
    ResolvedSharedOrigin origin, stdfs::path local_repo, std::string repo_id,
    std::string marker_text, std::shared_ptr<traffic::BandwidthLimiter> limiter) {
  // The NFS seeding takes the marker text along with the repository, so no separate marker step
  // follows as it does for a host path. Its error is turned into a SeedFailure with the tag kept.
  if (const auto* nfs = std::get_if<ResolvedNfsOrigin>(&origin.value)) {
    auto seeding = seednfs::nfs_seed_repository(*nfs, std::move(local_repo), std::move(repo_id),
                                                std::move(marker_text), std::move(limiter));
    auto seeded = co_await std::move(seeding);
    if (!seeded) co_return std::unexpected(SeedFailure{seeded.error().text, seeded.error().tag()});
    co_return std::expected<void, SeedFailure>{};
  }
  auto seeding = seed_host_origin(std::get<stdfs::path>(origin.value), std::move(local_repo),
                                  std::move(repo_id), std::move(marker_text), std::move(limiter));
  co_return co_await std::move(seeding);
}

// Steps from the space check to the confirming listing: the part of a seed that ends with the
// final activity update whatever its outcome.
struct PublishRequest {
  ResolvedSharedOrigin origin;
  std::string label;
  std::string repo_id;
  stdfs::path local_repo;
  std::optional<std::string> revision;
  ContextPtr ctx;
};

boost::asio::awaitable<std::expected<void, SeedFailure>> publish_to_origin(PublishRequest req) {
  auto limiter = new_bandwidth_limiter(seeding_bandwidth_cap(req.ctx->manifest_path));
  auto sizing = seed_tree_size(req.local_repo);
  const std::uint64_t size = co_await std::move(sizing);

  if (const auto* nfs = std::get_if<ResolvedNfsOrigin>(&req.origin.value)) {
    auto asking = nfs_origin_available_bytes(*nfs);
    const auto available = co_await std::move(asking);
    // Free space is checked here for NFS only; a host path is covered by the reservation in
    // prepare_host_origin. An unknown figure lets the seed go on. A repository of 10 GiB is
    // refused with 8 GiB available, and one that fits exactly passes.
    if (available && *available < size) {
      co_return seed_failure("The shared origin \"" + req.label + "\" has " +
                             std::to_string(*available) + " bytes free but " +
                             quoted_repo(req.repo_id) + " needs " + std::to_string(size) + ".");
    }
  }

  auto marker = cache::ownership_marker_json(req.repo_id, req.revision, req.ctx->worker_id, "seed");
  auto seeding = seed_into_origin(req.origin, req.local_repo, req.repo_id, std::move(marker),
                                  std::move(limiter));
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return std::unexpected(std::move(seeded.error()));

  // A copy that returned without error is not yet taken as success: the origin is asked whether it
  // now holds a full snapshot. A listing that fails and one that finds the copy incomplete give
  // different messages.
  auto listing = cache::list_origin_snapshot(req.origin, req.repo_id);
  auto listed = co_await std::move(listing);
  if (!listed) co_return seed_failure(std::move(listed.error()));
  if (!*listed) {
    co_return seed_failure("Publishing " + quoted_repo(req.repo_id) +
                           " left an incomplete copy in the shared origin.");
  }
  co_return std::expected<void, SeedFailure>{};
}

// Ends the activity begun for the publication, also when the command is dropped midway.
struct SeedActivityEnd {
  ContextPtr ctx;
  // The destructor runs on a normal return, on an error and when a suspended coroutine is
  // destroyed, which code after the co_await would miss.
  ~SeedActivityEnd() {
    if (ctx) send_activity_finished(*ctx);
  }
};

}  // namespace

// The manifest's peer serving rate also limits seeding. A value of 100 gives 104857600 bytes; a
// zero, or a manifest that does not parse, gives the smallest cap of 1048576 bytes, so seeding is
// slowed but not refused.
std::uint64_t seeding_bandwidth_cap(const stdfs::path& manifest_path) {
  std::uint64_t mibps = 0;
  if (auto manifest = parse_node_manifest(manifest_path))
    mibps = manifest->peer_serve.aggregate_mibps;
  return std::max<std::uint64_t>(mibps, 1) * kSeedMiB;
}

boost::asio::awaitable<SeedCommandResult> seed_model_to_origin(boost::json::value payload,
                                                               ContextPtr ctx) {
  auto read = json::read<SeedModelPayload>(payload);
  if (!read) co_return seed_failure(std::move(read.error().message));
  // Trimmed before the empty check, so a name of blanks alone is refused as missing. The trimmed
  // form is used from here on, in paths, lock and reply.
  const std::string repo_id(text::trim(read->hf_repo));
  if (repo_id.empty()) co_return seed_failure("hfRepo is required");
  if (auto valid = cache::check_repo_id(repo_id); !valid)
    co_return seed_failure(std::move(valid.error()));

  // Kept until the command returns, through the waits for the lock, the verification and the copy.
  const auto watch_guard = cache::model_dir_use_acquire(repo_id);
  const auto resolved = seed_cache_paths(ctx->manifest_path);
  if (!resolved) co_return seed_failure(resolved.error());
  const NodeCachePaths& paths = *resolved;
  if (!paths.shared_origin) {
    co_return seed_failure(
        "This node has no shared cache origin distinct from its own cache, so " +
        quoted_repo(repo_id) +
        " has nowhere to be published. Configure a shared model cache (Settings → Cache folders) "
        "first.");
  }
  const auto origin = *paths.shared_origin;
  const auto label = cache::format_shared_origin_url(origin);

  // Probed before the lock is taken and the weights are verified, so an origin that refuses writes
  // is reported without that waiting and reading.
  auto probing = probe_origin_writable(origin);
  if (!co_await std::move(probing)) {
    co_return seed_failure("The shared cache origin \"" + label +
                           "\" is not writable by this node.");
  }

  auto listing = cache::list_origin_snapshot(origin, repo_id);
  auto listed = co_await std::move(listing);
  if (!listed) co_return seed_failure(std::move(listed.error()));
  // A model already in the origin is a successful reply with seeded set to false, not a failure,
  // so repeating the command does no harm. The local copy is not looked at in this case.
  if (*listed) {
    boost::json::object reply;
    reply["seeded"] = false;
    reply["reason"] = "already present in the shared origin";
    reply["hfRepo"] = repo_id;
    co_return boost::json::value(std::move(reply));
  }

  // Held to the end: a deletion of the same model waits, so the origin never receives a copy
  // that is being removed underneath the seed.
  auto target = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, repo_id);
  // The lock object is declared before the guard taken from it. Locals are destroyed in reverse
  // order, so the guard goes first while the object still exists.
  auto locking = target->lock();
  const auto target_held = co_await std::move(locking);

  const auto local_repo =
      cache::hf_hub_subdir(paths.primary.host_path) / cache::hf_repo_folder_name(repo_id);
  // The two optionals answer different questions: an empty outer one means the copy is incomplete,
  // an empty inner one means it is complete but has no ref. Flattening them would refuse a
  // complete copy without a ref. The check runs under the lock, so a deletion that takes it cannot
  // fall between check and copy.
  auto inspecting = async::blocking([local_repo]() -> std::optional<std::optional<std::string>> {
    if (!cache::is_repo_dir_complete(local_repo)) return std::nullopt;
    return cache::read_repo_ref(local_repo);
  });
  const auto inspected = co_await std::move(inspecting);
  if (!inspected) {
    co_return seed_failure("This node does not hold a complete copy of " + quoted_repo(repo_id) +
                           ".");
  }
  const std::optional<std::string> local_revision = *inspected;

  // A manifest takes precedence: the files are verified against it and the requested revision goes
  // into that check. With neither manifest nor revision, a complete copy is published as it
  // stands.
  if (read->manifest) {
    ModelRef model{repo_id, "local", read->manifest, false, read->revision};
    auto verifying = verify_staged_weights(paths.primary.host_path, std::move(model), true,
                                           std::nullopt, std::nullopt, ctx);
    auto verified = co_await std::move(verifying);
    if (!verified) {
      co_return seed_failure("Refusing to publish " + quoted_repo(repo_id) +
                                 ": the local copy failed manifest verification (" +
                                 verified.error().display() + ").",
                             classify_weights_error(verified.error()));
    }
  } else if (read->revision && local_revision != read->revision) {
    // A copy without a ref also lands here when a revision was asked for, since an empty optional
    // differs from any set one; the message then shows "none".
    co_return seed_failure("Refusing to publish " + quoted_repo(repo_id) +
                           ": this node holds revision " + local_revision.value_or("none") +
                           " but " + *read->revision + " was requested.");
  }

  send_staging_phase_activity(*ctx, "staging_model", std::string("publishing to shared cache"),
                              repo_id, "", std::nullopt);
  std::expected<void, SeedFailure> published;
  {
    // The block ends the activity as soon as publishing is over, before the inventory refresh
    // below. Nothing suspends between sending the activity and creating this object, so a dropped
    // command cannot leave the activity open.
    SeedActivityEnd activity_end{ctx};
    auto publishing =
        publish_to_origin(PublishRequest{origin, label, repo_id, local_repo, local_revision, ctx});
    published = co_await std::move(publishing);
  }
  if (!published) co_return std::unexpected(std::move(published.error()));

  // Cleared before the refresh, so that answers about the origin gathered before the copy are gone
  // when the inventory is rebuilt. Failed seeds return above and skip both.
  cache::clear_origin_caches();
  auto refresh = cache::refresh_cache_inventory(paths);
  co_await std::move(refresh);

  boost::json::object reply;
  reply["seeded"] = true;
  reply["hfRepo"] = repo_id;
  // The key is present in every reply of a finished seed, with null for a copy that has no ref.
  // The reply for a model already present does not carry it.
  if (local_revision) {
    reply["revision"] = *local_revision;
  } else {
    reply["revision"] = nullptr;
  }
  // This is the formatted origin URL, the same text the refusals quote, and not the path of the
  // repository inside the origin.
  reply["originPath"] = label;
  co_return boost::json::value(std::move(reply));
}

}  // namespace zorv::staging
