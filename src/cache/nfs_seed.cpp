/*
 * Uploads a local model repository to an NFS origin so that it appears there under its final name
 * only once it is complete. The entry point runs a bounded number of attempts, each on a freshly
 * opened session, and each attempt looks for an already published copy, fills a staging folder
 * beside the destination, renames that folder into place and then writes a marker file. Progress
 * between attempts lives only on the origin: the staging folder is named after the revision and
 * holds an identity file, and the sizes of the files in it tell the next attempt where to
 * continue. Local file system work runs as blocking jobs while the coroutines await the NFS calls.
 * Failures carry a kind that separates origin, local and conflict causes, which later selects the
 * report tag.
 */
#include "cache/nfs_seed.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "cache/hub_layout.h"
#include "cache/link_target.h"
#include "cache/target_lock.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "nfs/write.h"

namespace zorv::cache::nfs {

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;

// Returns an owned string, so concurrent blocking jobs do not share a message buffer as they could
// with strerror.
std::string seed_errno_text(int err) { return std::system_category().message(err); }

// One entry of a local directory, in the order the system lists them.
struct SeedLocalEntry {
  // Used for the entry on the origin and in messages; local access goes through `path`, which
  // keeps the original bytes.
  std::string name;  // the file name as text (invalid UTF-8 replaced)
  stdfs::path path;
  // Describes the entry itself, so a symbolic link shows up as a link and nfs_seed_tree can
  // recreate it instead of copying what it points to.
  struct ::stat st {};
};

// `path` in the local cache, walked from its cache root: no link on the way is followed.
SeedResult<CacheTreePlace> seed_local_place(const stdfs::path& path, std::string_view what) {
  // `what` only prefixes the error text, so that one helper can serve directory listings and link
  // reads with distinct messages.
  auto place = open_cache_place(path);
  if (!place) {
    return std::unexpected(NfsSeedError::local(fmt::format("{}: {}", what, place.error().message)));
  }
  return std::move(*place);
}

// Blocking; callers run it through async::blocking. The whole directory is collected before
// returning, so no directory handle stays open while the slow uploads of its entries run.
SeedResult<std::vector<SeedLocalEntry>> seed_list_local(const stdfs::path& dir) {
  auto place = seed_local_place(dir, "read local dir");
  if (!place) return std::unexpected(std::move(place.error()));
  auto entries = place->base.list(place->rel);
  if (!entries) {
    return std::unexpected(NfsSeedError::local("read local dir: " + entries.error().message));
  }
  std::vector<SeedLocalEntry> out;
  for (auto& listed : *entries) {
    SeedLocalEntry e;
    e.path = dir / listed.name;
    e.name = text::lossy_utf8(listed.name);
    e.st = listed.st;  // not following a link
    out.push_back(std::move(e));
  }
  return out;
}

// The local side of one file upload, on the blocking pool.
struct SeedLocalFile {
  // Held through a shared_ptr by both the coroutine and each blocking job, so the descriptor and
  // buffer outlive a job that is still running if the coroutine is destroyed first.
  fs::Fd fd;
  std::vector<char> buffer;
};

// Makes one remote file match the listed size, using the remote size as the resume point. With a
// local file of 10,000,000 bytes, a remote one of 10,000,000 is skipped, one of 4,000,000 is
// continued at offset 4,000,000, and one of 12,000,000 is removed and written again from 0.
boost::asio::awaitable<SeedResult<void>> seed_upload_one(
    NfsOriginSession& session, NfsFileHandle dir, SeedLocalEntry entry,
    std::shared_ptr<traffic::BandwidthLimiter> limiter) {
  // The size the listing saw; the file is opened below, checked to be a regular file still.
  const auto local_size = static_cast<std::uint64_t>(entry.st.st_size);

  auto lookup = nfs_lookup(session, dir, entry.name);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(NfsSeedError::origin(std::move(found.error())));
  std::optional<NfsFileHandle> handle;
  std::uint64_t offset = 0;
  if (*found) {
    const auto& hit = **found;
    // Without attributes the remote size is unknown: the file is written again from the start.
    if (hit.attributes && hit.attributes->size == local_size) co_return SeedResult<void>{};
    // A shorter remote file is taken as the prefix left by an interrupted attempt. This relies on
    // nfs_write_all sending chunks in order and committing them before it moves on.
    if (hit.attributes && hit.attributes->size < local_size) {
      handle = hit.handle;
      offset = hit.attributes->size;
    } else {
      // Writing over a longer file would leave its old tail in place, so it is removed and the
      // handle stays empty, which leads to the creation below.
      auto removing = nfs_remove_file(session, dir, entry.name);
      if (auto removed = co_await std::move(removing); !removed) co_return removed;
    }
  }
  // Empty when the name was missing or has just been removed; in both cases offset is still 0.
  if (!handle) {
    auto creating = nfs_create_file(session, dir, entry.name);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    handle = std::move(*created);
  }

  auto local = std::make_shared<SeedLocalFile>();
  auto opening = async::blocking(
      async::shares::staging(), [local, path = entry.path, offset]() -> std::optional<std::string> {
        // The path is walked again from the cache root instead of relying on the earlier listing,
        // because the tree may have changed while the origin was being queried.
        auto place = open_cache_place(path);
        if (!place) return "open local file: " + place.error().message;
        auto opened = place->base.open_file(place->rel, O_RDONLY);
        if (!opened) return "open local file: " + opened.error().message;
        local->fd = std::move(*opened);
        // The local read position and the remote write offset must start equal, since the loop
        // below advances both by the same amounts.
        if (offset != 0 && ::lseek(local->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
          return "seek local file: " + seed_errno_text(errno);
        return std::nullopt;
      });
  if (auto failed = co_await std::move(opening))
    co_return std::unexpected(NfsSeedError::local(std::move(*failed)));
  // Sized to the session's write limit, so a full read fits in one NFS write and nfs_write_all
  // loops again only when the server accepts less.
  local->buffer.resize(session.write_size);

  for (;;) {
    auto reading = async::blocking(
        async::shares::staging(), [local]() -> std::expected<std::size_t, std::string> {
          for (;;) {
            // A read interrupted by a signal before any data arrived is simply repeated; other
            // errors end the upload.
            const ssize_t n = ::read(local->fd.get(), local->buffer.data(), local->buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR)
              return std::unexpected("read local file: " + seed_errno_text(errno));
          }
        });
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(NfsSeedError::local(std::move(got.error())));
    // End of file. An empty file gets here on the first read, so creating it was the whole upload,
    // and a later attempt skips it because both sizes are 0.
    if (*got == 0) break;
    if (limiter) {
      // Waits before the write, and for the bytes actually read, so a short last chunk or a
      // resumed file is charged only for what goes over the network.
      auto pacing = traffic::throttle_bandwidth(limiter, *got);
      co_await std::move(pacing);
    }
    auto writing =
        nfs_write_all(session, *handle, offset, std::string_view(local->buffer.data(), *got));
    // Success means that the whole chunk was accepted, so the offset can advance by the full read
    // size. On failure the bytes already on the origin stay there for the next attempt to build
    // on.
    if (auto written = co_await std::move(writing); !written) co_return written;
    offset += *got;
  }
  co_return SeedResult<void>{};
}

// Suspends only this coroutine; the executor's threads stay free for other work during the pause.
boost::asio::awaitable<void> seed_pause(std::chrono::milliseconds d) {
  time::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Steps 2 to 11 of one attempt on an open session; success means published with its marker.
boost::asio::awaitable<SeedResult<void>> seed_attempt(
    NfsOriginSession& session, const stdfs::path& local_repo_dir, const std::string& repo_id,
    const std::string& marker_text, std::shared_ptr<traffic::BandwidthLimiter> limiter) {
  // The handle under which the hub folder is found or created; everything an attempt writes lies
  // below that folder.
  const NfsFileHandle root = session.working_dir;
  auto hub_lookup = nfs_lookup_dir(session, root, std::string(kHubDirName));
  auto hub_found = co_await std::move(hub_lookup);
  if (!hub_found) co_return std::unexpected(NfsSeedError::origin(std::move(hub_found.error())));
  NfsFileHandle hub;
  if (*hub_found) {
    hub = std::move(**hub_found);
  } else {
    auto making = nfs_mkdir(session, root, std::string(kHubDirName));
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    hub = std::move(*made);
  }

  // Read anew in each attempt. Since the revision is part of the staging name, a local ref that
  // moved between attempts leads to a different staging folder instead of mixing two revisions in
  // one. The path is captured by value for the blocking job.
  auto revision_job = async::blocking([local_repo_dir] { return read_repo_ref(local_repo_dir); });
  const auto revision = co_await std::move(revision_job);
  if (!revision)
    co_return std::unexpected(NfsSeedError::local("nfs origin: local repo has no valid revision"));
  const std::string folder = hf_repo_folder_name(repo_id);
  const std::string marker_name = folder + std::string(kLockMarkerSuffix);

  // The marker is written after the rename: a repository found published may still lack it
  // when an earlier attempt failed in between, and is only reported done once it has one.
  auto ensure_marker = [&]() -> boost::asio::awaitable<SeedResult<void>> {
    auto marker_lookup = nfs_lookup(session, hub, marker_name);
    auto marker = co_await std::move(marker_lookup);
    if (!marker) co_return std::unexpected(NfsSeedError::origin(std::move(marker.error())));
    if (*marker) co_return SeedResult<void>{};
    auto uploading = nfs_upload_file(session, hub, marker_name, marker_text);
    co_return co_await std::move(uploading);
  };

  // Checked before any staging work, so a repository that is already published is neither uploaded
  // again nor replaced.
  auto finding = nfs_find_repo_revision(session, hub, folder);
  auto published = co_await std::move(finding);
  if (!published) co_return std::unexpected(std::move(published.error()));
  if (*published) {
    // A different revision under the same folder is left untouched and reported as a conflict;
    // this code never overwrites a published repository.
    if (**published != *revision) {
      co_return std::unexpected(NfsSeedError::conflict(
          fmt::format("nfs origin: publish conflict \u2014 {} already holds revision {}", folder,
                      **published)));
    }
    // The lambda's coroutine reaches its captures through the closure object, so ensure_marker
    // must stay alive until the await finishes, as it does here as a local of this frame.
    auto marking = ensure_marker();
    co_return co_await std::move(marking);
  }

  // Derived from the folder and revision alone, so a restarted process finds the same staging
  // folder: revision abc gives the folder name followed by `.staging-tmp-abc`.
  const std::string staging_name = folder + ".staging-tmp-" + *revision;
  // The staging folder's name is also the folder of another repository id
  // (org/a.staging-tmp-<rev>): one with its ownership marker or a claim is neither reset nor
  // reused.
  for (const std::string_view suffix : {kLockMarkerSuffix, kOwnershipClaimSuffix}) {
    // Existence alone decides; the content of the marker or claim is not read.
    auto kept_lookup = nfs_lookup(session, hub, staging_name + std::string(suffix));
    auto kept = co_await std::move(kept_lookup);
    if (!kept) co_return std::unexpected(NfsSeedError::origin(std::move(kept.error())));
    if (*kept) {
      co_return std::unexpected(NfsSeedError::conflict(staging_name_refusal(
          repo_id, hub_folder_to_repo_id(staging_name).value_or(staging_name))));
    }
  }
  std::optional<NfsFileHandle> staging;
  {
    auto staging_lookup = nfs_lookup_dir(session, hub, staging_name);
    auto found = co_await std::move(staging_lookup);
    if (!found) co_return std::unexpected(NfsSeedError::origin(std::move(found.error())));
    if (*found) {
      const NfsFileHandle existing = **found;
      // The identity file must hold this revision before the folder's contents are reused; the
      // matching folder name is not enough.
      auto identity_lookup = nfs_lookup(session, existing, std::string(kStagingRevisionName));
      auto identity = co_await std::move(identity_lookup);
      if (!identity) co_return std::unexpected(NfsSeedError::origin(std::move(identity.error())));
      bool reuse = false;
      if (*identity) {
        auto reading = nfs_read_small_file(session, (*identity)->handle, kStagingIdentityMaxBytes);
        auto held = co_await std::move(reading);
        // An unreadable identity file counts as a mismatch, not as a failure, so the folder is
        // cleared and rebuilt. Trimming lets a trailing newline pass.
        reuse = held && text::trim(text::lossy_utf8(*held)) == *revision;
      }
      if (reuse) {
        staging = existing;
      } else {
        // Leaves `staging` empty, so the block below creates a new folder. If clearing fails the
        // attempt ends, because leftovers would otherwise end up in the published tree.
        auto clearing = nfs_remove_tree(session, hub, staging_name);
        if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
      }
    }
  }
  if (!staging) {
    auto making = nfs_mkdir(session, hub, staging_name);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    staging = std::move(*made);
    // Written before any model file, so that an interruption during the long upload leaves a
    // folder the next attempt recognises. An interruption before this point leaves one without
    // identity, which is cleared.
    auto identity =
        nfs_upload_file(session, *staging, std::string(kStagingRevisionName), *revision);
    if (auto written = co_await std::move(identity); !written) co_return written;
  }

  // Depth 0 marks the repository root, from which link targets are judged.
  auto seeding = nfs_seed_tree(session, local_repo_dir, *staging, limiter, 0);
  if (auto seeded = co_await std::move(seeding); !seeded) co_return seeded;
  // Must come after the full upload and before the rename: earlier, an interrupted upload could
  // not be resumed; later, the published repository would contain the identity file. If the
  // attempt stops between here and the rename, the next one finds no identity and uploads from
  // scratch.
  auto unmarking = nfs_remove_file(session, *staging, std::string(kStagingRevisionName));
  if (auto removed = co_await std::move(unmarking); !removed) co_return removed;

  // Staging and destination share the same parent, so publishing is a single rename and readers do
  // not see a half-filled repository under the final name.
  auto renaming = nfs_proc_rename(session, hub, staging_name, hub, folder);
  if (auto renamed = co_await std::move(renaming); !renamed) {
    // A failed rename does not prove that nothing was published: another node may have finished
    // first, or the server may have done the rename and its reply been lost. The destination is
    // therefore read again, and the rename error is returned only if no revision is found there.
    auto again = nfs_find_repo_revision(session, hub, folder);
    auto now_published = co_await std::move(again);
    if (!now_published) co_return std::unexpected(std::move(now_published.error()));
    if (!*now_published)
      co_return std::unexpected(NfsSeedError::origin(std::move(renamed.error())));
    if (**now_published != *revision) {
      co_return std::unexpected(NfsSeedError::conflict(
          fmt::format("nfs origin: publish conflict \u2014 {} now holds revision {}", folder,
                      **now_published)));
    }
    // The same revision is already in place, so the staging copy is redundant. The result is
    // ignored because a leftover folder does not make the published repository wrong; if the
    // rename did take effect, the name is gone and nfs_remove_tree succeeds at once.
    auto dropping = nfs_remove_tree(session, hub, staging_name);
    (void)co_await std::move(dropping);
  }

  // Removed first because nfs_upload_file writes from offset 0 without shortening a file itself,
  // so a longer old marker could keep its tail.
  auto unlocking = nfs_remove_file(session, hub, marker_name);
  if (auto removed = co_await std::move(unlocking); !removed) co_return removed;
  auto marking = nfs_upload_file(session, hub, marker_name, marker_text);
  co_return co_await std::move(marking);
}

}  // namespace

// Maps a failure to the tag it is reported under. A conflict has none, since neither the origin
// nor the disk failed, and an exhausted seed passes on the tag of its last attempt.
std::optional<ErrorReportTag> NfsSeedError::tag() const {
  switch (kind) {
    case Kind::kOrigin:
      return ErrorReportTag::kStorageOrigin;
    case Kind::kLocal:
      return ErrorReportTag::kStorageDisk;
    case Kind::kConflict:
      return std::nullopt;
    case Kind::kExhausted:
      return last_tag;
  }
  return std::nullopt;
}

// Unchecked creation in NFS also succeeds when the name exists, so callers that need an empty file
// must remove the old one first, as seed_upload_one does.
boost::asio::awaitable<SeedResult<NfsFileHandle>> nfs_create_file(NfsOriginSession& session,
                                                                  NfsFileHandle dir,
                                                                  std::string name) {
  auto creating = nfs_proc_create(session, dir, name, NfsCreateHow::kUnchecked);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(NfsSeedError::origin(std::move(created.error())));
  // An NFS server may report success without returning a handle; the lookup below then obtains it
  // by name, and only a name that is still missing becomes an error.
  if (*created) co_return std::move(**created);
  auto lookup = nfs_lookup(session, dir, name);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(NfsSeedError::origin(std::move(found.error())));
  if (!*found)
    co_return std::unexpected(
        NfsSeedError::origin(fmt::format("nfs origin create {}: no handle returned", name)));
  co_return std::move((*found)->handle);
}

// Uses the same lookup fallback as nfs_create_file when the server creates the directory but
// returns no handle. Callers look the name up first and come here only when it is absent.
boost::asio::awaitable<SeedResult<NfsFileHandle>> nfs_mkdir(NfsOriginSession& session,
                                                            NfsFileHandle dir, std::string name) {
  auto making = nfs_proc_mkdir(session, dir, name);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(NfsSeedError::origin(std::move(made.error())));
  if (*made) co_return std::move(**made);
  auto lookup = nfs_lookup(session, dir, name);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(NfsSeedError::origin(std::move(found.error())));
  if (!*found)
    co_return std::unexpected(
        NfsSeedError::origin(fmt::format("nfs origin mkdir {}: no handle returned", name)));
  co_return std::move((*found)->handle);
}

boost::asio::awaitable<SeedResult<void>> nfs_commit_file(NfsOriginSession& session,
                                                         NfsFileHandle file) {
  auto committing = nfs_proc_commit(session, file);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(NfsSeedError::origin(std::move(committed.error())));
  co_return SeedResult<void>{};
}

// Sends all of `data` or returns an error, after which a prefix may already be on the origin.
// Empty data succeeds without any call.
boost::asio::awaitable<SeedResult<void>> nfs_write_all(NfsOriginSession& session,
                                                       NfsFileHandle file, std::uint64_t offset,
                                                       std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // With a write size of 1,048,576 and 2,500,000 bytes of data, the requests are 1,048,576,
    // 1,048,576 and 402,848 bytes. If the server takes only 1,000,000 of the first, the second
    // starts at `offset` + 1,000,000.
    const std::size_t count = std::min<std::size_t>(session.write_size, data.size() - sent);
    auto writing = nfs_proc_write(session, file, offset + sent, data.substr(sent, count));
    auto reply = co_await std::move(writing);
    if (!reply) co_return std::unexpected(NfsSeedError::origin(std::move(reply.error())));
    // Without this check a server that accepts nothing would keep the loop running for ever, since
    // `sent` would not move.
    if (reply->count == 0)
      co_return std::unexpected(
          NfsSeedError::origin("nfs origin write: server accepted zero bytes"));
    // A server that claims more than was sent cannot move the offset past the data.
    sent += std::min<std::size_t>(reply->count, count);
    // Any weaker reply means the server may still lose the data or its metadata in a crash.
    // Committing before the next chunk keeps the remote size a usable resume point for
    // seed_upload_one.
    if (reply->committed != NfsStableHow::kFileSync) {
      auto committing = nfs_commit_file(session, file);
      if (auto committed = co_await std::move(committing); !committed) co_return committed;
    }
  }
  co_return SeedResult<void>{};
}

// For small contents held in memory, such as the identity and marker files. It has no resume logic
// and starts at offset 0 each time.
boost::asio::awaitable<SeedResult<void>> nfs_upload_file(NfsOriginSession& session,
                                                         NfsFileHandle dir, std::string name,
                                                         std::string bytes) {
  auto creating = nfs_create_file(session, dir, std::move(name));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // `bytes` is a by-value parameter kept in this coroutine's frame, so the view passed here stays
  // valid until the write has finished.
  auto writing = nfs_write_all(session, *created, 0, bytes);
  co_return co_await std::move(writing);
}

boost::asio::awaitable<SeedResult<void>> nfs_remove_file(NfsOriginSession& session,
                                                         NfsFileHandle dir, std::string name) {
  auto removing = nfs_proc_remove(session, dir, std::move(name));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(NfsSeedError::origin(std::move(removed.error())));
  co_return SeedResult<void>{};
}

// Deletes depth first and stops at the first failure, leaving the rest in place. A missing name
// counts as success, so callers can use it to clear a name without checking for it, and a partial
// removal can be repeated.
boost::asio::awaitable<SeedResult<void>> nfs_remove_tree(NfsOriginSession& session,
                                                         NfsFileHandle dir, std::string name) {
  auto lookup = nfs_lookup(session, dir, name);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(NfsSeedError::origin(std::move(found.error())));
  if (!*found) co_return SeedResult<void>{};
  const auto& hit = **found;
  // An entry of unknown kind is removed as a file, so the code descends only into what the server
  // says is a directory. A symbolic link is removed itself and its target is left alone.
  if (!hit.attributes || hit.attributes->kind != kNfsDirectory) {
    auto removing = nfs_remove_file(session, dir, std::move(name));
    co_return co_await std::move(removing);
  }
  const NfsFileHandle self = hit.handle;
  auto listing = nfs_readdir_all(session, self);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(NfsSeedError::origin(std::move(entries.error())));
  for (const auto& entry : *entries) {
    // Following these entries would recurse into the same directory without end, or climb to its
    // parent and delete siblings.
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.kind == kNfsDirectory) {
      auto sub = nfs_remove_tree(session, self, entry.name);
      if (auto removed = co_await std::move(sub); !removed) co_return removed;
    } else {
      auto one = nfs_remove_file(session, self, entry.name);
      if (auto removed = co_await std::move(one); !removed) co_return removed;
    }
  }
  // NFS refuses to remove a directory that still has entries, so this must follow the loop.
  auto rmdir = nfs_proc_rmdir(session, dir, std::move(name));
  auto removed = co_await std::move(rmdir);
  if (!removed) co_return std::unexpected(NfsSeedError::origin(std::move(removed.error())));
  co_return SeedResult<void>{};
}

// Separates three outcomes: an error when the origin could not be asked, an empty optional when
// the folder is absent or its ref resolves to nothing, and otherwise the revision held there.
boost::asio::awaitable<SeedResult<std::optional<std::string>>> nfs_find_repo_revision(
    NfsOriginSession& session, NfsFileHandle hub, std::string folder) {
  auto lookup = nfs_lookup_dir(session, hub, std::move(folder));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(NfsSeedError::origin(std::move(found.error())));
  if (!*found) co_return std::optional<std::string>{};
  auto resolving = nfs_resolve_repo_ref(session, **found);
  auto revision = co_await std::move(resolving);
  if (!revision) co_return std::unexpected(NfsSeedError::origin(std::move(revision.error())));
  co_return std::move(*revision);
}

// Copies one directory level and calls itself for subdirectories. It only adds or replaces
// entries: names on the origin that have no local counterpart are not removed. Running it again
// over a partly filled directory is the normal resume path.
boost::asio::awaitable<SeedResult<void>> nfs_seed_tree(
    NfsOriginSession& session, stdfs::path local_dir, NfsFileHandle remote_dir,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, unsigned depth) {
  // Bounds the recursion, and with it the chain of live coroutine frames. A directory at exactly
  // the maximum depth is still copied; the next level down fails the seed.
  if (depth > kSeedMaxTreeDepth)
    co_return std::unexpected(NfsSeedError::local("nfs origin: local tree too deep"));
  auto listing = async::blocking([local_dir] { return seed_list_local(local_dir); });
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const auto mode = entry.st.st_mode;
    if (S_ISDIR(mode)) {
      // A directory left by an earlier attempt is reused, which keeps the files already uploaded
      // inside it.
      auto lookup = nfs_lookup_dir(session, remote_dir, entry.name);
      auto found = co_await std::move(lookup);
      if (!found) co_return std::unexpected(NfsSeedError::origin(std::move(found.error())));
      NfsFileHandle sub;
      if (*found) {
        sub = std::move(**found);
      } else {
        auto making = nfs_mkdir(session, remote_dir, entry.name);
        auto made = co_await std::move(making);
        if (!made) co_return std::unexpected(std::move(made.error()));
        sub = std::move(*made);
      }
      auto seeding = nfs_seed_tree(session, entry.path, std::move(sub), limiter, depth + 1);
      if (auto seeded = co_await std::move(seeding); !seeded) co_return seeded;
    } else if (S_ISLNK(mode)) {
      auto reading = async::blocking([path = entry.path]() -> SeedResult<std::string> {
        auto place = seed_local_place(path, "read local symlink");
        if (!place) return std::unexpected(std::move(place.error()));
        auto text = place->base.read_link(place->rel);
        if (!text) {
          return std::unexpected(
              NfsSeedError::local("read local symlink: " + text.error().message));
        }
        return std::move(*text);
      });
      // `depth` is the number of directories between the repository root and the link, which
      // decides how many `..` steps stay inside: for a link at depth 2, `../../blobs/x` stays
      // within the repository and `../../../x` leaves it.
      auto target = co_await std::move(reading);
      if (!target) co_return std::unexpected(std::move(target.error()));
      // Recreated as text on the origin, where every node that fetches the model follows it: one
      // that is absolute or leaves the repository is refused.
      if (auto inside = check_link_target_at_depth(entry.path.string(), depth, *target); !inside)
        co_return std::unexpected(NfsSeedError::local(std::move(inside.error())));
      // NFS will not create a link over an existing name, so whatever an earlier attempt left
      // there is removed first. This comes after the check, so a refused link changes nothing on
      // the origin.
      auto clearing = nfs_remove_tree(session, remote_dir, entry.name);
      if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
      auto linking = nfs_proc_symlink(session, remote_dir, entry.name, text::lossy_utf8(*target));
      auto linked = co_await std::move(linking);
      if (!linked) co_return std::unexpected(NfsSeedError::origin(std::move(linked.error())));
    } else if (S_ISREG(mode)) {
      auto uploading = seed_upload_one(session, remote_dir, entry, limiter);
      if (auto uploaded = co_await std::move(uploading); !uploaded) co_return uploaded;
    } else {
      // Opening a FIFO would wait for a writer for ever; sockets and devices hold no model data.
      log::warn(kSeedLogTarget, "skipping a local entry that is not a file, directory or link",
                {{"path", entry.path.string()}});
    }
  }
  co_return SeedResult<void>{};
}

// Every failed attempt is followed by another while any remain, conflicts included, so the
// returned error has the kind kExhausted whatever the cause. What the last attempt ran into
// survives in last_tag and in the text.
boost::asio::awaitable<SeedResult<void>> nfs_seed_repository(
    NfsOriginConfig config, stdfs::path local_repo_dir, std::string repo_id,
    std::string marker_text, std::shared_ptr<traffic::BandwidthLimiter> limiter,
    NfsSessionOpener open) {
  if (!open) {
    open = [](NfsOriginConfig c) { return nfs_open_origin(std::move(c)); };
  }
  std::optional<NfsSeedError> last;
  for (unsigned attempt = 1; attempt <= kSeedAttempts; ++attempt) {
    // The pause comes before a retry, not after a failure, so the last failure is returned without
    // delay.
    if (attempt > 1) {
      log::warn(kSeedLogTarget,
                "nfs origin: seed interrupted; resuming from the remote staging dir",
                {{"attempt", static_cast<std::uint64_t>(attempt)},
                 {"error", last ? last->text : std::string("unknown seed failure")}});
      auto pausing = seed_pause(kSeedRetryPause);
      co_await std::move(pausing);
    }
    auto opening = open(config);
    auto session = co_await std::move(opening);
    if (!session) {
      last = NfsSeedError::origin(std::move(session.error()));
      // A session that could not be opened uses up an attempt and leaves nothing to close.
      continue;
    }
    auto attempting = seed_attempt(*session, local_repo_dir, repo_id, marker_text, limiter);
    auto outcome = co_await std::move(attempting);
    // Closed before the outcome is looked at, so success and failure both release the session and
    // the next attempt starts on a new one.
    auto closing = nfs_close_origin(std::move(*session));
    co_await std::move(closing);
    if (outcome) co_return SeedResult<void>{};
    last = std::move(outcome.error());
  }
  NfsSeedError exhausted;
  exhausted.kind = NfsSeedError::Kind::kExhausted;
  // A last attempt that ended in a conflict gives an empty tag here; the storage origin tag
  // applies only if no attempt recorded an error.
  exhausted.last_tag = last ? last->tag() : std::optional(ErrorReportTag::kStorageOrigin);
  exhausted.text = fmt::format("nfs origin: seed failed after {} attempts: {}", kSeedAttempts,
                               last ? last->text : std::string("nfs origin: seed made no attempt"));
  co_return std::unexpected(std::move(exhausted));
}

}  // namespace zorv::cache::nfs
