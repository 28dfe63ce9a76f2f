/*
 * Copies a whole model repository from an NFS origin into a staging directory next to its
 * destination, then renames it into place. nfs_fetch_whole_repo runs a bounded number of attempts;
 * an attempt lists the repository, checks its paths, links and size, prepares the staging
 * directory, copies the files in parallel and creates the links last. A revision file in the
 * staging directory says which revision the partial files belong to, so the same revision resumes
 * from their lengths and another one starts empty. Local disk work runs as blocking jobs on the
 * staging share. A failure carries a retry flag, which ends the loop early when another attempt
 * cannot help.
 */
#include "cache/nfs_repo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "cache/copy.h"
#include "cache/hub_layout.h"
#include "cache/link_target.h"
#include "cache/nfs_walk.h"
#include "cache/safe_tree.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "nfs/stripe.h"

namespace zorv::cache::nfs {

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using staging::FileBytesUpdate;

std::string repo_errno_text(int err) { return std::system_category().message(err); }

// What the origin holds for the model, read in steps 1 to 6.
struct OriginRepoListing {
  std::string revision;
  NfsRepoTree tree;
  std::string where;  // the repository below the origin's working directory, for messages
};

// A failure built from a text alone is retryable, which is how session, listing and local disk
// errors come back; a refusal has to pass false explicitly.
struct RepoFetchFailure {
  std::string text;
  bool retry = true;  // false: the origin's content is refused, another attempt cannot help
};

void report(const CopyProgressSink& progress, FileBytesUpdate mode, std::uint64_t bytes) {
  if (progress) progress(mode, bytes);
}

// Bytes of the staged file `rel`; 0 when it is missing or no regular file (it is replaced then).
std::uint64_t staged_length(const TreeWriter& writer, const std::string& rel) {
  auto st = writer.stat_entry(rel);
  // A stat that fails also counts as 0, so the copy then starts from the beginning instead of
  // resuming.
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return 0;
  return static_cast<std::uint64_t>((*st)->st_size);
}

// Once the session is open, failures are stored in `out` instead of being returned, so that
// control reaches nfs_close_origin on those paths too. A missing hub, repository or revision is an
// ordinary retryable failure here.
boost::asio::awaitable<std::expected<OriginRepoListing, RepoFetchFailure>> list_origin_repo(
    const NfsSessionOpener& open, const NfsOriginConfig& origin, const std::string& model_id) {
  auto opening = open(origin);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(RepoFetchFailure{std::move(session.error())});
  std::expected<OriginRepoListing, RepoFetchFailure> out{OriginRepoListing{}};
  auto fail = [&](std::string text) { out = std::unexpected(RepoFetchFailure{std::move(text)}); };
  {
    auto hub_lookup = nfs_lookup_dir(*session, session->working_dir, std::string(kHubDirName));
    auto hub = co_await std::move(hub_lookup);
    if (!hub) {
      fail(std::move(hub.error()));
    } else if (!*hub) {
      fail("nfs origin: hub dir not found");
    } else {
      auto repo_lookup = nfs_lookup_dir(*session, **hub, hf_repo_folder_name(model_id));
      auto repo = co_await std::move(repo_lookup);
      if (!repo) {
        fail(std::move(repo.error()));
      } else if (!*repo) {
        fail(fmt::format("nfs origin: repo {} not found", model_id));
      } else {
        auto resolving = nfs_resolve_repo_ref(*session, **repo);
        auto revision = co_await std::move(resolving);
        if (!revision) {
          fail(std::move(revision.error()));
        } else if (!*revision) {
          fail(fmt::format("nfs origin: repo {} has no valid revision", model_id));
        } else {
          out->revision = std::move(**revision);
          out->where = std::string(kHubDirName) + "/" + hf_repo_folder_name(model_id);
          NfsListingBudget budget;
          auto walking =
              nfs_walk_repo_tree(*session, **repo, "", out->tree, 0, &budget, out->where);
          // The walk fills `out->tree` in place, so `fail` may replace `out` only after the walk
          // has ended; that also drops a half-filled listing.
          if (auto walked = co_await std::move(walking); !walked) fail(std::move(walked.error()));
        }
      }
    }
  }
  auto closing = nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  co_return out;
}

// Every path the origin named is a plain relative path, and every link stays inside the
// repository: a link is recreated as text, so anything else would point into the host. The walk
// refused repeated names, so every directory on a path is a directory of the listing, which the
// writer makes real: a link's depth is that of the real directory it will sit in.
std::optional<RepoFetchFailure> check_origin_tree(const NfsOriginConfig& origin,
                                                  const OriginRepoListing& listing) {
  const auto& tree = listing.tree;
  auto refused = [&](const std::string& why) {
    // The retry flag is false: the same content would be refused again by the next attempt.
    return RepoFetchFailure{
        fmt::format("nfs origin {}: {}: {}", nfs_origin_label(origin), listing.where, why), false};
  };
  auto bad_path = [&](const std::string& p) -> std::optional<RepoFetchFailure> {
    if (auto ok = validate_canonical_relative_path(p, "origin path"); !ok)
      return refused(ok.error() + ": " + p);
    return std::nullopt;
  };
  for (const auto& d : tree.directories)
    if (auto bad = bad_path(d)) return bad;
  for (const auto& f : tree.files)
    if (auto bad = bad_path(f.path)) return bad;
  // The link's own path is checked before its target, because the target is judged from where the
  // link sits. A link at snapshots/r/a is two directories deep, so ../../blobs/x stays in the
  // repository and ../../../x would leave it.
  for (const auto& [path, target] : tree.links) {
    if (auto bad = bad_path(path)) return bad;
    if (auto inside = check_link_target(path, target); !inside) return refused(inside.error());
  }
  return std::nullopt;
}

std::uint64_t listed_bytes(const NfsRepoTree& tree) {
  std::uint64_t total = 0;
  // The sum saturates instead of wrapping: with a total of UINT64_MAX - 5, a file of 10 bytes
  // gives UINT64_MAX. A wrapped total would be small and would pass the check in
  // follow_reservation.
  for (const auto& f : tree.files)
    total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
  return total;
}

// One instance serves all attempts and is handed to the coroutines as const. `source_changed` sits
// behind a pointer so that it can still be set through that const view.
struct RepoFetchShared {
  NfsSessionOpener open;
  NfsOriginConfig origin;
  std::shared_ptr<traffic::BandwidthLimiter> limiter;
  CopyProgressSink progress;
  // 0 means no unit was given, and read_striped is then called without one.
  std::uint64_t stripe_unit = 0;
  std::string where;  // the repository on the origin
  // Set once a file changed while it was copied: another attempt cannot help.
  std::shared_ptr<std::atomic<bool>> source_changed = std::make_shared<std::atomic<bool>>(false);
};

// The origin file must still have the size this fetch listed and copied: a file that grew was
// copied only up to its listed size (no more than was reserved), and is a changed source.
boost::asio::awaitable<std::expected<void, std::string>> check_source_unchanged(
    const RepoFetchShared& shared, NfsOriginSession& session, const NfsRepoTreeFile& file) {
  auto asking = nfs_getattr(session, file.handle);
  auto now = co_await std::move(asking);
  // A failed query leaves `source_changed` unset, so it counts as a passing error and the attempt
  // can be repeated.
  if (!now) co_return std::unexpected(std::move(now.error()));
  if (now->size != file.size) {
    shared.source_changed->store(true);
    co_return std::unexpected(fmt::format(
        "nfs origin {}: {}/{} changed while it was copied (listed {} bytes, now {})",
        nfs_origin_label(shared.origin), shared.where, file.path, file.size, now->size));
  }
  co_return std::expected<void, std::string>{};
}

// Copies the bytes from `existing` up to the listed size in order, over one session. Bytes written
// before a failure stay in the staged file, and the next attempt resumes after them.
boost::asio::awaitable<std::expected<void, std::string>> copy_small_remainder(
    std::shared_ptr<const RepoFetchShared> shared, NfsRepoTreeFile file,
    std::shared_ptr<TreeWriter> writer, std::uint64_t existing) {
  auto opening = shared->open(shared->origin);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The blocking jobs share ownership of the descriptor, so it stays open for a running job even
  // if this coroutine is dropped.
  auto fd = std::make_shared<fs::Fd>();
  auto open_job =
      async::blocking(async::shares::staging(),
                      [fd, writer, rel = file.path, existing]() -> std::optional<std::string> {
                        // Appending keeps the staged bytes, and `offset` starts at their count so
                        // that origin and file positions advance together. With nothing usable
                        // staged the file is truncated instead.
                        const int flags = O_WRONLY | O_CREAT | (existing > 0 ? O_APPEND : O_TRUNC);
                        auto opened = writer->open_file(rel, flags);
                        if (!opened) return "open file: " + opened.error();
                        *fd = std::move(*opened);
                        return std::nullopt;
                      });
  std::optional<std::string> failure = co_await std::move(open_job);
  std::uint64_t offset = existing;
  while (!failure && offset < file.size) {
    // The last read is cut to what is left: with size 10, 4 bytes staged and a read size of 4, the
    // reads are 4 bytes at offset 4 and 2 at offset 8.
    const std::uint64_t chunk = std::min<std::uint64_t>(file.size - offset, session->read_size);
    auto reading = nfs_read_exact(*session, file.handle, offset, chunk);
    auto data = co_await std::move(reading);
    if (!data) {
      failure = std::move(data.error());
      break;
    }
    if (shared->limiter) {
      auto pacing = traffic::throttle_bandwidth(shared->limiter, data->size());
      co_await std::move(pacing);
    }
    auto bytes = std::make_shared<std::string>(std::move(*data));
    auto write_job =
        async::blocking(async::shares::staging(), [fd, bytes]() -> std::optional<std::string> {
          if (int err = fs::write_all(fd->get(), *bytes); err != 0)
            return "write file: " + repo_errno_text(err);
          return std::nullopt;
        });
    failure = co_await std::move(write_job);
    if (failure) break;
    // Offset and progress move only after the write succeeded, so a failed chunk is not counted as
    // copied.
    offset += bytes->size();
    report(shared->progress, FileBytesUpdate::kAdd, bytes->size());
  }
  if (!failure) {
    auto flush_job =
        async::blocking(async::shares::staging(), [fd]() -> std::optional<std::string> {
          // Closed by hand because a delayed write error can first show up in close, where a
          // destructor could not report it. Releasing the descriptor first keeps it from being
          // closed a second time.
          if (::close(fd->release()) != 0) return "flush file: " + repo_errno_text(errno);
          return std::nullopt;
        });
    failure = co_await std::move(flush_job);
  }
  if (!failure) {
    // Asked after the last byte is written, over the session that is still open, so that a change
    // during the copy shows up.
    auto checking = check_source_unchanged(*shared, *session, file);
    if (auto same = co_await std::move(checking); !same) failure = std::move(same.error());
  }
  auto closing = nfs_close_origin(std::move(*session));
  co_await std::move(closing);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>{};
}

// Picks the way to finish a file from its staged length: too long is removed and started over,
// equal is taken as done, and shorter is completed by stripes or by a plain sequential copy. An
// equal length is accepted without reading the content again, which relies on fetch_attempt having
// matched the staging directory to the revision.
boost::asio::awaitable<std::expected<void, std::string>> copy_one_file(
    std::shared_ptr<const RepoFetchShared> shared, NfsRepoTreeFile file,
    std::shared_ptr<TreeWriter> writer) {
  auto measuring = async::blocking(
      async::shares::staging(), [writer, rel = file.path] { return staged_length(*writer, rel); });
  std::uint64_t existing = co_await std::move(measuring);
  if (existing > file.size) {
    auto removing = async::blocking(async::shares::staging(),
                                    [writer, rel = file.path]() -> std::optional<std::string> {
                                      if (auto removed = writer->remove(rel); !removed)
                                        return "reset oversized partial: " + removed.error();
                                      return std::nullopt;
                                    });
    if (auto failed = co_await std::move(removing)) co_return std::unexpected(std::move(*failed));
    // The first attempt's resume count took at most the listed size for this file, so that much is
    // taken back: with 130 bytes staged of a listed 100, 100 were counted and 100 are rewound.
    report(shared->progress, FileBytesUpdate::kRewind, file.size);
    existing = 0;
  }
  if (existing == file.size) {
    // An empty file still has to exist (as a regular file: whatever else held its name goes).
    if (file.size == 0) {
      auto creating = async::blocking(async::shares::staging(),
                                      [writer, rel = file.path]() -> std::optional<std::string> {
                                        auto created = writer->open_file(rel, O_WRONLY | O_CREAT);
                                        if (!created) return "open file: " + created.error();
                                        return std::nullopt;
                                      });
      if (auto failed = co_await std::move(creating)) co_return std::unexpected(std::move(*failed));
    }
    co_return std::expected<void, std::string>{};
  }
  // The remainder decides, not the file's size, so a large file with a short tail left takes the
  // sequential path. `existing` is below `file.size` here, so the subtraction cannot wrap.
  if (file.size - existing >= kStripedRemainderBytes) {
    // Each call opens a session of its own and moves it into the returned source.
    StripeSourceOpener opener = [shared, handle = file.handle]()
        -> boost::asio::awaitable<std::expected<std::unique_ptr<StripeSource>, std::string>> {
      auto opening = shared->open(shared->origin);
      auto session = co_await std::move(opening);
      if (!session) co_return std::unexpected(std::move(session.error()));
      co_return make_nfs_stripe_source(std::move(*session), handle);
    };
    StripeRequest request;
    request.partial_path = writer->root_path() / file.path;
    request.open_partial = [writer, rel = file.path](int flags) -> fs::Result<fs::Fd> {
      auto opened = writer->open_file(rel, flags & ~O_CLOEXEC);
      if (!opened) return std::unexpected(fs::Error::invalid_data(std::move(opened.error())));
      return std::move(*opened);
    };
    // Just the range from the staged length to the listed size is requested, so bytes of an
    // earlier attempt are not fetched again.
    request.start = existing;
    request.end = file.size;
    if (shared->progress) {
      request.progress = [progress = shared->progress](std::uint64_t bytes) {
        progress(FileBytesUpdate::kAdd, bytes);
      };
    }
    request.limiter = shared->limiter;
    auto striping = shared->stripe_unit != 0
                        ? read_striped(std::move(opener), std::move(request), shared->stripe_unit)
                        : read_striped(std::move(opener), std::move(request));
    auto striped = co_await std::move(striping);
    if (!striped) co_return striped;
    // The stripes' sessions belong to their sources, so the size check needs a new one. It is
    // closed before the result is returned, whether or not the size matched.
    auto opening = shared->open(shared->origin);
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto checking = check_source_unchanged(*shared, *session, file);
    auto same = co_await std::move(checking);
    auto closing = nfs_close_origin(std::move(*session));
    co_await std::move(closing);
    co_return same;
  }
  auto copying = copy_small_remainder(shared, std::move(file), std::move(writer), existing);
  co_return co_await std::move(copying);
}

// The files at most kRepoFetchParallelFiles at a time; the first failure drops the others.
struct ParallelCopies {
  std::vector<NfsRepoTreeFile> files;
  std::shared_ptr<TreeWriter> writer;
  // Index of the next unclaimed file. The workers share these plain fields without a lock, so
  // their executor must not run two of them at the same moment.
  std::size_t next = 0;
  std::optional<std::string> failure;
  std::vector<async::TaskHandle> tasks;
  ~ParallelCopies() {
    for (auto& t : tasks) t.abort();
  }
};

boost::asio::awaitable<void> copy_worker(std::shared_ptr<const RepoFetchShared> shared,
                                         std::shared_ptr<ParallelCopies> state, std::size_t self) {
  while (!state->failure && state->next < state->files.size()) {
    // The index advances before the first suspension, so a worker that runs meanwhile takes the
    // next file.
    const auto& file = state->files[state->next++];
    auto copying = copy_one_file(shared, file, state->writer);
    auto copied = co_await std::move(copying);
    // The first failure is kept; errors from workers that fail later are dropped. The failing
    // worker skips its own handle and leaves through the loop condition, as does a worker that
    // starts after the failure.
    if (!copied && !state->failure) {
      state->failure = std::move(copied.error());
      for (std::size_t i = 0; i < state->tasks.size(); ++i)
        if (i != self) state->tasks[i].abort();
    }
  }
}

// What the caller reserved for the copy, and whether the fetch grew it already.
struct RepoFetchReservation {
  // Without a value no reservation is checked, and a listing of whatever size is accepted.
  std::optional<std::uint64_t> reserved;
  RepoReservationGrower grow;
  bool grown = false;
};

// The reservation must cover what this attempt's listing holds: an origin that changed since the
// caller's listing gets the reservation grown once; one that keeps changing is refused.
std::optional<RepoFetchFailure> follow_reservation(const RepoFetchShared& shared,
                                                   RepoFetchReservation& reservation,
                                                   std::uint64_t listed) {
  // A listing that is smaller than the reservation passes, and the reservation is not reduced.
  // With 100 reserved, a listing of 120 calls `grow(120)` and the reservation becomes 120; a later
  // listing of 130 is refused.
  if (!reservation.reserved || listed <= *reservation.reserved) return std::nullopt;
  const auto changed =
      fmt::format("nfs origin {}: {} holds {} bytes now, {} when it was reserved",
                  nfs_origin_label(shared.origin), shared.where, listed, *reservation.reserved);
  if (!reservation.grow) return RepoFetchFailure{changed + "; the reservation cannot grow", false};
  if (reservation.grown) return RepoFetchFailure{changed + "; the origin keeps changing", false};
  reservation.grown = true;
  if (auto grown = reservation.grow(listed); !grown) {
    return RepoFetchFailure{changed + ": " + grown.error(), false};
  }
  reservation.reserved = listed;
  return std::nullopt;
}

// The listing, path and reservation checks come before the staging directory is touched, so an
// origin refused by them leaves earlier partial files as they were.
boost::asio::awaitable<std::expected<void, RepoFetchFailure>> fetch_attempt(
    std::shared_ptr<const RepoFetchShared> shared, RepoFetchReservation& reservation,
    const std::string& model_id, const stdfs::path& destination, bool first_attempt) {
  auto listing = list_origin_repo(shared->open, shared->origin, model_id);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (auto bad = check_origin_tree(shared->origin, *listed))
    co_return std::unexpected(std::move(*bad));
  if (auto bad = follow_reservation(*shared, reservation, listed_bytes(listed->tree))) {
    co_return std::unexpected(std::move(*bad));
  }
  const std::string revision = listed->revision;
  const NfsRepoTree& tree = listed->tree;

  // The suffix is added to the last path component, so staging and destination share one parent
  // directory and the final step can be a rename.
  auto staging = destination;
  staging += std::string(kStagingTmpSuffix);

  // The staging directory is only ever written through the writer: whatever an earlier attempt
  // (or an older worker) left in it, no link there is followed.
  auto prepare = async::blocking(
      async::shares::staging(),
      [staging,
       revision]() -> std::expected<std::pair<std::shared_ptr<TreeWriter>, bool>, std::string> {
        bool reset = false;
        // Walked from the cache root (the operator's, made by path when missing): a hub that is a
        // link is refused, never made through.
        auto place = make_cache_place(staging);
        if (!place) return std::unexpected("create staging dir: " + place.error().message);
        const fs::TreeDir& cache = place->base;
        // Looked up before the writer opens the directory, so that one left by an earlier attempt
        // can be told from one made here.
        auto before = cache.stat(place->rel);
        const bool existed = before && *before;
        const auto slash = place->rel.rfind('/');
        const std::string hub_rel =
            slash == std::string::npos ? std::string() : place->rel.substr(0, slash);
        if (auto made = cache.make_dirs(hub_rel); !made)
          return std::unexpected("create staging dir: " + made.error().message);
        auto writer = TreeWriter::open_in(cache, place->rel, true);
        if (!writer) return std::unexpected("open staging dir: " + writer.error());
        // Stays empty when the identity file is missing or unreadable. An existing directory
        // without an identity therefore counts as stale and is removed.
        std::string held;
        if (auto fd = writer->open_file(std::string(kStagingRevisionName), O_RDONLY)) {
          char buf[4096];
          const ssize_t n = fs::read_some(fd->get(), buf, sizeof(buf));
          if (n > 0) held.assign(buf, static_cast<std::size_t>(n));
        }
        // Surrounding whitespace is ignored: a held "abc" with a trailing newline matches revision
        // "abc" and resumes, while "abd" empties the directory. Mixing two revisions would
        // otherwise go unnoticed, since files are resumed by length.
        if (existed && text::trim(held) != revision) {
          if (auto removed = cache.remove_tree(place->rel); !removed)
            return std::unexpected("reset stale staging dir: " + removed.error().message);
          // The old writer was opened on the directory that has just been removed, so a new one is
          // needed.
          writer = TreeWriter::open_in(cache, place->rel, true);
          if (!writer) return std::unexpected("create staging dir: " + writer.error());
          reset = true;
        }
        // The identity goes in by a rename over its name: a link there is replaced, not followed.
        auto written =
            cache.write_durably(join_tree_rel(place->rel, kStagingRevisionName), revision, 0644);
        if (!written) return std::unexpected("write staging identity: " + written.error().message);
        return std::pair{std::make_shared<TreeWriter>(std::move(*writer)), reset};
      });
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(RepoFetchFailure{std::move(prepared.error())});
  const auto writer = prepared->first;
  if (prepared->second) report(shared->progress, FileBytesUpdate::kReset, 0);

  std::vector<std::pair<std::string, std::uint64_t>> sized;
  for (const auto& f : tree.files) sized.emplace_back(f.path, f.size);
  auto dirs_job =
      async::blocking(async::shares::staging(),
                      [writer, dirs = tree.directories, sized,
                       first_attempt]() -> std::expected<std::uint64_t, std::string> {
                        std::uint64_t present = 0;
                        // Counted on the first attempt only: what later attempts find was already
                        // reported as it was written.
                        if (first_attempt) {
                          for (const auto& [path, size] : sized) {
                            // Capped at the listed size, so an oversized leftover cannot push the
                            // progress beyond the total; copy_one_file rewinds by the same amount.
                            const std::uint64_t have = std::min(staged_length(*writer, path), size);
                            present = have > UINT64_MAX - present ? UINT64_MAX : present + have;
                          }
                        }
                        // The directories are made before the workers start, so a file's parent
                        // exists when the file is opened.
                        for (const auto& d : dirs) {
                          if (auto made = writer->make_dirs(d); !made)
                            return std::unexpected(made.error());
                        }
                        return present;
                      });
  auto present = co_await std::move(dirs_job);
  if (!present) co_return std::unexpected(RepoFetchFailure{std::move(present.error())});
  if (first_attempt) report(shared->progress, FileBytesUpdate::kResume, *present);

  auto state = std::make_shared<ParallelCopies>();
  state->files = tree.files;
  state->writer = writer;
  const auto ex = co_await asio::this_coro::executor;
  // A repository with fewer files than the limit gets one worker per file, and one without files
  // gets none.
  const std::size_t workers = std::min(kRepoFetchParallelFiles, state->files.size());
  for (std::size_t i = 0; i < workers; ++i)
    state->tasks.push_back(async::spawn(ex, copy_worker(shared, state, i), "nfs-repo-copy"));
  // The workers are joined before the failure is read, including those aborted by a failing one,
  // so the attempt does not return with handles left unjoined.
  for (std::size_t i = 0; i < workers; ++i) {
    auto joining = state->tasks[i].join();
    co_await std::move(joining);
  }
  if (state->failure) {
    // The flag is asked, not the recorded text: the first failure may come from one worker while
    // another found that the source had changed.
    co_return std::unexpected(RepoFetchFailure{*state->failure, !shared->source_changed->load()});
  }

  auto links_job = async::blocking(
      async::shares::staging(),
      [writer, staging, links = tree.links]() -> std::optional<RepoFetchFailure> {
        // Links are made after the copies have succeeded, so this attempt does not add links while
        // its files are still being written.
        for (const auto& [path, target] : links) {
          if (auto made = writer->make_link(path, target); !made) {
            return RepoFetchFailure{"recreate symlink: " + made.error()};
          }
        }
        // Links an earlier attempt left that this listing does not name are judged the same way;
        // such a leftover is stale, and the next attempt starts from an empty staging directory.
        if (auto confined = writer->check_links(); !confined) {
          // The removal's own result is dropped, since the link failure is the error worth
          // reporting.
          if (auto place = open_cache_place(staging)) (void)place->base.remove_tree(place->rel);
          return RepoFetchFailure{"staged tree reset: " + confined.error()};
        }
        // The identity goes last because this directory becomes the repository itself. If the
        // later rename fails, the next fetch finds a directory without an identity and starts from
        // empty.
        if (auto removed = writer->remove(std::string(kStagingRevisionName)); !removed) {
          return RepoFetchFailure{"remove staging identity: " + removed.error()};
        }
        return std::nullopt;
      });
  if (auto failed = co_await std::move(links_job)) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, RepoFetchFailure>{};
}

// Waits on a timer of the coroutine's executor, so no thread is blocked. A cancelled wait leaves
// as an exception, not as a return value.
boost::asio::awaitable<void> repo_fetch_pause() {
  time::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kRepoFetchRetryPause);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> nfs_fetch_whole_repo(
    std::string model_id, stdfs::path destination, NfsOriginConfig origin,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink progress,
    RepoFetchOptions options) {
  auto shared = std::make_shared<RepoFetchShared>();
  // A caller's opener replaces the default for listing, copying and size checks alike.
  shared->open = options.open ? options.open : NfsSessionOpener([](NfsOriginConfig c) {
    return nfs_open_origin(std::move(c));
  });
  shared->origin = std::move(origin);
  shared->limiter = std::move(limiter);
  shared->progress = std::move(progress);
  shared->stripe_unit = options.stripe_unit_bytes;
  shared->where = std::string(kHubDirName) + "/" + hf_repo_folder_name(model_id);
  // Lives outside the loop, so the single permitted growth counts for the whole fetch and a grown
  // amount carries over to later attempts.
  RepoFetchReservation reservation{options.reserved_bytes, std::move(options.grow_reservation)};

  std::optional<std::string> last;
  for (unsigned attempt = 1; attempt <= kRepoFetchAttempts; ++attempt) {
    // The pause falls between attempts only: none before the first and none after the last.
    if (attempt > 1) {
      log::warn(kRepoFetchLogTarget,
                "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                {{"attempt", static_cast<std::uint64_t>(attempt)}, {"error", last.value_or("")}});
      auto pausing = repo_fetch_pause();
      co_await std::move(pausing);
    }
    // The attempt holds references to the reservation, the model id and the destination; they live
    // in this frame, which must stay until the await ends.
    auto attempting = fetch_attempt(shared, reservation, model_id, destination, attempt == 1);
    auto done = co_await std::move(attempting);
    if (done) {
      auto finish =
          async::blocking(async::shares::staging(), [destination]() -> std::optional<std::string> {
            // The hub is opened beneath the cache root: one that is a link is not renamed in.
            auto place = open_cache_place(destination);
            if (!place) return "rename staged dir failed: " + place.error().message;
            // The fetched data reaches the disk before the rename that makes the copy complete;
            // whatever stood at the destination leaves the hub by a rename of its own first.
            auto staging = destination;
            staging += kStagingTmpSuffix;
            // A failed flush ends the job before the rename, so the destination is not replaced by
            // data that may not be on disk.
            if (auto synced = sync_tree_to_disk(staging); !synced) {
              return "flush staged dir failed: " + synced.error().second.message();
            }
            if (auto replaced = replace_repo_in_hub(
                    place->base, place->rel + std::string(kStagingTmpSuffix), place->rel);
                !replaced) {
              return "rename staged dir failed: " + replaced.error().code.message();
            }
            return std::nullopt;
          });
      // A failure in this last step is returned at once, without using up the remaining attempts.
      if (auto failed = co_await std::move(finish)) co_return std::unexpected(std::move(*failed));
      co_return std::expected<void, std::string>{};
    }
    if (!done.error().retry) co_return std::unexpected(std::move(done.error().text));
    last = std::move(done.error().text);
  }
  // Reached only when the last permitted attempt failed with a retryable error; its text is the
  // one reported.
  co_return std::unexpected(fmt::format("nfs origin: whole-repo fetch failed after {} attempts: {}",
                                        kRepoFetchAttempts, last.value_or("")));
}

}  // namespace zorv::cache::nfs
