/*
 * Fetches one planned model file into a partial file, trying its sources in order until one
 * delivers bytes that pass the length and digest check. fetch_planned_model_file drives the loop:
 * the origin is copied from a host path or over NFS, while peers and the upstream go through the
 * ranged downloader. What a failed transfer leaves in the partial file stays for the next source,
 * but a failed check deletes it. A local disk failure ends the loop at once. Other failures are
 * gathered into one kAllSourcesFailed error, whose display() and tag() are built from the
 * individual failures.
 */
#include "staging/peer_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <deque>
#include <system_error>

#include "cache/copy.h"
#include "cache/hub_layout.h"
#include "cache/nfs_walk.h"
#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "nfs/read.h"
#include "nfs/stripe.h"
#include "staging/chunked.h"
#include "staging/peer_progress.h"
#include "traffic/traffic_gate.h"

namespace zorv::staging {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Kind = PlannedFileError::Kind;
using FetchResult = std::expected<FetchedFile, PlannedFileError>;

// Has three uses: the chunk size of the host-path copy, the threshold below which a chunk counts
// as its last one, and the NFS read size when the session reports none. Changing it changes all
// three.
constexpr std::size_t kOriginBlockBytes = 1u << 20;
constexpr std::size_t kIntegrityBlockBytes = 1u << 20;
// 16 MiB. Files of at least this size pass true to mark_file_verifying before they are hashed,
// smaller ones pass false.
constexpr std::uint64_t kForcedVerifyingSize = 16ull << 20;
// From this many bytes left, an NFS origin file is read by several readers at once.
constexpr std::uint64_t kNfsStripedMinimum = 8ull << 20;

// Takes the error number as an argument because some callers hold it as a return value (the chunk
// copy, write_all) and not in errno.
std::string fetch_errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// tag() has no fixed answer for kOriginCopy and returns copy_tag, so an origin error is built here
// with its tag: kStorageOrigin for a failed read, kModelTransfer when a host-path file does not
// match the plan.
PlannedFileError origin_copy(std::string text, ErrorReportTag tag) {
  PlannedFileError e = PlannedFileError::of(Kind::kOriginCopy, std::move(text));
  e.copy_tag = tag;
  return e;
}

// The partial file could not be made, written, flushed or reset: the cache's disk, not the
// source, is at fault, and no other source would fare better.
PlannedFileError local_failure(std::string text) {
  return PlannedFileError::of(Kind::kLocalFailure, std::move(text));
}

// The striped reader's own texts for the partial file's side of the copy.
bool is_partial_file_failure(std::string_view text) {
  // The prefixes must stay equal to the texts the striped reader produces. If one drifts, a disk
  // failure is reported as an origin failure and the fetch goes on to the next source.
  return text.starts_with("open partial file: ") || text.starts_with("write partial file: ") ||
         text.starts_with("flush partial file: ");
}

std::expected<std::uint64_t, std::string> origin_resume_point(const PlannedFileFetch& fetch);

// The origin's file of the snapshot, opened for reading: walked from the origin's host path
// without following a link, the snapshot's links into the repository's blobs resolved by the
// worker beneath the repository folder (a link that leaves it is refused). A FIFO or device there
// is refused before it is opened for I/O. Blocking.
std::expected<fs::Fd, PlannedFileError> open_host_origin_file(const PlannedFileFetch& fetch,
                                                              const stdfs::path& origin_root) {
  auto read_failure = [](const fs::Error& e) {
    return origin_copy(fmt::format("read origin file: {}", e.message),
                       ErrorReportTag::kStorageOrigin);
  };
  // The lookup goes from directory handle to directory handle: the root, then the repository
  // folder under the hub directory, then the snapshot path resolved beneath that folder. The
  // repository handle is the boundary which the snapshot's links may not leave.
  auto root = fs::TreeDir::open_root(origin_root);
  if (!root) return std::unexpected(read_failure(root.error()));
  auto repo = root->open_dir(std::string(cache::kHubDirName) + "/" +
                             cache::hf_repo_folder_name(fetch.repo_id));
  if (!repo) return std::unexpected(read_failure(repo.error()));
  auto fd = repo->open_resolved(
      fmt::format("snapshots/{}/{}", fetch.origin->revision, fetch.file.rel_path), O_RDONLY);
  // This has the same text and tag as a size mismatch: the origin answered, but what it holds is
  // not the planned file, so it is not reported as a storage fault.
  if (!fd && fd.error().code == fs::TreeErrc::kNotRegularFile) {
    return std::unexpected(
        origin_copy("origin file size differs from the plan", ErrorReportTag::kModelTransfer));
  }
  if (!fd) return std::unexpected(read_failure(fd.error()));
  return std::move(*fd);
}

// Opens the origin file and the partial file, to be copied on from the resume point. Blocking: the
// origin may be a network mount. Null when the partial file is already complete.
std::expected<std::shared_ptr<cache::FilePairCopy>, PlannedFileError> open_host_origin_copy(
    const PlannedFileFetch& fetch, const stdfs::path& origin_root) {
  const std::uint64_t size = fetch.file.size_bytes;
  auto source = open_host_origin_file(fetch, origin_root);
  if (!source) return std::unexpected(std::move(source.error()));
  struct stat info {};
  // The size is taken from the open descriptor and not from the path, so the file that was
  // measured is the one that gets copied.
  if (::fstat(source->get(), &info) != 0) {
    return std::unexpected(origin_copy(fmt::format("read origin file: {}", fetch_errno_text(errno)),
                                       ErrorReportTag::kStorageOrigin));
  }
  // Checked before the resume point is worked out, because that step may delete the partial file.
  // An origin that does not match the plan leaves earlier progress untouched for the next source.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
    return std::unexpected(
        origin_copy("origin file size differs from the plan", ErrorReportTag::kModelTransfer));
  }
  // A resume sidecar means the partial file was preallocated by a ranged download and has holes
  // wherever its parts had not arrived: its length says nothing about what it holds.
  auto resume = origin_resume_point(fetch);
  if (!resume) return std::unexpected(local_failure(resume.error()));
  const std::uint64_t partial = *resume;
  // Two cases meet here: a complete partial (size 100, partial 100) and an empty file (size 0,
  // partial 0). Only the second still needs a file to be created.
  if (partial == size) {
    // Nothing to copy; an empty file still has to exist to be hashed and published.
    if (size == 0) {
      if (auto made = make_empty_partial(fetch.destination); !made) {
        return std::unexpected(local_failure(made.error()));
      }
    }
    return nullptr;
  }

  auto copy = std::make_shared<cache::FilePairCopy>();
  copy->source = std::move(*source);
  // Written at offsets from the partial length on (the kernel copy refuses an appending file).
  const int flags = O_WRONLY | O_CREAT | (partial > 0 ? 0 : O_TRUNC);
  // With 3 MiB already present the file is opened without O_TRUNC and those bytes stay; with
  // nothing to resume, O_TRUNC clears it.
  auto destination = open_partial_file(fetch.destination, flags, "open partial file");
  if (!destination) return std::unexpected(local_failure(std::move(destination.error())));
  copy->destination = std::move(*destination);
  // Reading and writing both continue from this offset, which holds because the partial is a
  // prefix of the file.
  copy->offset = partial;
  return copy;
}

// Copies the next chunk; the bytes copied (0 at the end of the origin file). Blocking.
std::expected<std::uint64_t, PlannedFileError> copy_host_origin_chunk(cache::FilePairCopy& copy) {
  // A negative result is a negated error number: -28 becomes err 28, whose text goes into the
  // message.
  const std::int64_t n = cache::copy_file_chunk(copy, kOriginBlockBytes);
  if (n >= 0) return static_cast<std::uint64_t>(n);
  const int err = static_cast<int>(-n);
  // The kernel copy does not say which side failed: the origin's if it cannot be read here.
  char probe = 0;
  // Reads a single byte at the failed offset. A result of 0 (end of file) still counts as
  // readable, so the blame falls on the partial file. The message keeps the error of the copy, not
  // that of the probe.
  if (::pread(copy.source.get(), &probe, 1, static_cast<off_t>(copy.offset)) < 0) {
    return std::unexpected(origin_copy(fmt::format("read origin file: {}", fetch_errno_text(err)),
                                       ErrorReportTag::kStorageOrigin));
  }
  return std::unexpected(
      local_failure(fmt::format("write partial file: {}", fetch_errno_text(err))));
}

// Closes the partial file (the flush) and checks its length. Blocking.
std::expected<void, PlannedFileError> finish_host_origin_copy(cache::FilePairCopy& copy,
                                                              const DownloadTarget& dest,
                                                              std::uint64_t size) {
  copy.source.reset();
  // release() hands the descriptor over so that the Fd does not close it a second time. Delayed
  // write errors can first show up at close, hence the check. EINTR is let through because Linux
  // has already freed the descriptor by then, and closing again could hit a reused number.
  if (::close(copy.destination.release()) != 0 && errno != EINTR) {
    return std::unexpected(
        local_failure(fmt::format("flush partial file: {}", fetch_errno_text(errno))));
  }
  // The copy loop stops at whatever it takes for the end of the origin. Comparing the length on
  // disk with the plan turns an origin that shrank during the copy into an error.
  if (partial_file_length(dest) != size) {
    return std::unexpected(
        origin_copy("origin file ended before the planned size", ErrorReportTag::kModelTransfer));
  }
  return {};
}

// The host-path origin: copies on into the partial file from its resume point, with the cache
// copy's kernel copy. Every file operation runs on the blocking pool, a chunk at a time, paced
// between chunks.
asio::awaitable<std::expected<void, PlannedFileError>> copy_from_host_origin(
    const PlannedFileFetch& fetch, const stdfs::path& origin_root) {
  using Done = std::expected<void, PlannedFileError>;
  const auto& file = fetch.file;
  const auto tracker = fetch.tracker;
  // The lambda holds its own copies of the fetch and the root, since it runs on another thread and
  // must not depend on this coroutine's references.
  auto opening = async::blocking(async::shares::staging(), [fetch, origin_root] {
    return open_host_origin_copy(fetch, origin_root);
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<cache::FilePairCopy> copy = std::move(*opened);
  // Null is success, not failure: the partial file was already complete, and it goes on to
  // verification like a fresh copy.
  if (!copy) co_return Done{};
  const auto limiter = fetch.operation ? fetch.operation->limiter : nullptr;
  for (;;) {
    // The shared pointer keeps both descriptors open while a chunk is being copied, even if this
    // coroutine is destroyed in the meantime.
    auto copying =
        async::blocking(async::shares::staging(), [copy] { return copy_host_origin_chunk(*copy); });
    auto copied = co_await std::move(copying);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    if (*copied == 0) break;
    if (tracker) {
      tracker->record_file_bytes(file.rel_path, "shared", FileBytesUpdate::kAdd, *copied);
    }
    // A 2.5 MiB file ends on its third, half-size chunk. A file of exactly 2 MiB gives two full
    // chunks and needs a third call that returns 0. Should a short chunk come before the real end,
    // the length check in finish_host_origin_copy reports it.
    if (*copied < kOriginBlockBytes) break;  // the end of the origin file
    if (limiter) {
      auto pacing = traffic::throttle_bandwidth(limiter, *copied);
      co_await std::move(pacing);
    }
  }
  auto finishing = async::blocking(async::shares::staging(),
                                   [copy, dest = fetch.destination, size = file.size_bytes] {
                                     return finish_host_origin_copy(*copy, dest, size);
                                   });
  co_return co_await std::move(finishing);
}

// Every failure of the NFS origin is the origin's, whatever its text.
PlannedFileError nfs_origin_failure(std::string text) {
  // Differs from the host path in one point: there a size mismatch carries kModelTransfer, here it
  // carries kStorageOrigin too.
  return origin_copy(std::move(text), ErrorReportTag::kStorageOrigin);
}

// What a copy from the origin starts from: the partial length, after removing a partial that
// cannot be resumed (longer than planned, preallocated with holes as its sidecar shows, or not a
// regular file at all: a link or FIFO planted in the staging area is removed, never followed).
std::expected<std::uint64_t, std::string> origin_resume_point(const PlannedFileFetch& fetch) {
  const auto& dest = fetch.destination;
  const std::uint64_t size = fetch.file.size_bytes;
  std::uint64_t partial = partial_file_length(dest);
  // Tested before the length is used, because the length of something that is not a regular file
  // says nothing about resumable bytes.
  if (partial_is_foreign(dest)) {
    log::warn(kPeerFileTarget, "replacing what is not a regular file at a partial download",
              {{"path", dest.path().string()}});
    if (auto reset = reset_partial_file(dest); !reset) return std::unexpected(reset.error());
    return 0;
  }
  // Must come before the length comparison. A 10 GiB file preallocated by a ranged download has
  // its full length after the first part arrives; judged by length alone it would pass as complete
  // and the copy would be skipped.
  if (download_sidecar_present(dest)) {
    if (auto reset = reset_partial_file(dest); !reset) return std::unexpected(reset.error());
    // The copy starts again from byte zero and will report those bytes once more, so the tracker
    // is rewound first.
    if (fetch.tracker) {
      fetch.tracker->record_file_bytes(fetch.file.rel_path, "shared", FileBytesUpdate::kRewind,
                                       size);
    }
    return 0;
  }
  // With a planned size of 100 and a partial of 120, the extra bytes show that it is not a prefix
  // of this file, so it is removed and the copy starts at 0.
  if (partial > size) {
    if (auto removed = dest.root->unlink(dest.rel); !removed) {
      return std::unexpected(fmt::format("reset oversized partial: {}", removed.error().message));
    }
    if (fetch.tracker) {
      fetch.tracker->record_file_bytes(fetch.file.rel_path, "shared", FileBytesUpdate::kRewind,
                                       size);
    }
    return 0;
  }
  // The result lies between 0 and the planned size. The NFS copy relies on this when it subtracts
  // it from the size without a check.
  return partial;
}

// Looks up the hub folder, the repository and the snapshot file over an open session, then reads
// the missing bytes into the partial file. The session is borrowed: copy_from_nfs_origin opens and
// closes it, so the early returns here need no cleanup of it. The config is needed as well,
// because the striped reader is given it in place of the session.
asio::awaitable<std::expected<void, PlannedFileError>> copy_with_nfs_session(
    const PlannedFileFetch& fetch, cache::nfs::NfsOriginSession& session,
    cache::nfs::NfsOriginConfig config, std::string revision) {
  namespace nfs = cache::nfs;
  using Done = std::expected<void, PlannedFileError>;
  const auto& file = fetch.file;
  auto hub_lookup = nfs::nfs_lookup_dir(session, session.working_dir, "hub");
  auto hub = co_await std::move(hub_lookup);
  if (!hub) co_return std::unexpected(nfs_origin_failure(hub.error()));
  // A lookup has two ways to fail: the call itself returns an error, or it succeeds with no entry.
  // Both are checked before the handle is dereferenced, here and for the repository and the file.
  if (!*hub) co_return std::unexpected(nfs_origin_failure("nfs origin: hub dir vanished"));
  const std::string folder = cache::hf_repo_folder_name(fetch.repo_id);
  auto repo_lookup = nfs::nfs_lookup_dir(session, **hub, folder);
  auto repo = co_await std::move(repo_lookup);
  if (!repo) co_return std::unexpected(nfs_origin_failure(repo.error()));
  if (!*repo) {
    co_return std::unexpected(
        nfs_origin_failure(fmt::format("nfs origin: repo {} vanished", folder)));
  }
  // Holds the path one component at a time: rel_path "a/b.bin" gives snapshots, the revision, a,
  // b.bin. The loop pushes the last component before it sees that no slash is left.
  std::deque<std::string> pending{"snapshots", revision};
  for (std::size_t at = 0;;) {
    const std::size_t slash = file.rel_path.find('/', at);
    pending.push_back(
        file.rel_path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // The walk begins at the repository folder, which is also the sole handle on its stack. Snapshot
  // entries are commonly links into the repository's blobs, so links have to be followed.
  auto walking = nfs::nfs_walk_follow_symlinks(session, nfs::NfsHandleStack{**repo}, **repo,
                                               std::move(pending), 0);
  auto found = co_await std::move(walking);
  if (!found) co_return std::unexpected(nfs_origin_failure(found.error()));
  if (!*found) {
    co_return std::unexpected(
        nfs_origin_failure(fmt::format("nfs origin: file {} not found", file.rel_path)));
  }
  const auto target = **found;
  // As on the host path, the file is compared with the plan before the partial file may be reset.
  if (target.kind != nfs::kNfsRegular || target.size != file.size_bytes) {
    co_return std::unexpected(nfs_origin_failure("origin file size differs from the plan"));
  }
  auto resuming = async::blocking([fetch]() -> std::expected<std::uint64_t, std::string> {
    auto resume = origin_resume_point(fetch);
    // Nothing to copy; an empty file still has to exist to be hashed and published.
    if (resume && *resume == 0 && fetch.file.size_bytes == 0) {
      if (auto made = make_empty_partial(fetch.destination); !made) {
        return std::unexpected(std::move(made.error()));
      }
    }
    return resume;
  });
  auto resume = co_await std::move(resuming);
  if (!resume) co_return std::unexpected(local_failure(resume.error()));
  const std::uint64_t partial = *resume;
  const std::uint64_t remaining = file.size_bytes - partial;
  // Covers a complete partial and the empty file that the blocking step above has just created.
  if (remaining == 0) co_return Done{};
  const auto limiter = fetch.operation ? fetch.operation->limiter : nullptr;
  const auto tracker = fetch.tracker;
  const std::string rel = file.rel_path;
  // Decided by what is left, not by the file size: a 100 MiB file with 95 MiB present has 5 MiB to
  // go and takes the single reader below.
  if (remaining >= kNfsStripedMinimum) {
    // Captures the tracker and the name by value, so the callback does not refer to this
    // coroutine's locals.
    nfs::StripeProgress progress = [tracker, rel](std::uint64_t bytes) {
      if (tracker) tracker->record_file_bytes(rel, "shared", FileBytesUpdate::kAdd, bytes);
    };
    nfs::StripeRequest request;
    request.partial_path = fetch.destination.path();
    // Gives the striped reader the same way into the partial file as the other copies:
    // open_partial_file on the download target, not a plain open of the path.
    request.open_partial = [destination = fetch.destination](int flags) -> fs::Result<fs::Fd> {
      auto fd = open_partial_file(destination, flags & ~O_CLOEXEC, "open partial file");
      if (!fd)
        return std::unexpected(
            fs::Error{std::make_error_code(std::errc::too_many_links), std::move(fd.error())});
      return std::move(*fd);
    };
    request.start = partial;
    request.end = file.size_bytes;
    request.progress = std::move(progress);
    request.limiter = limiter;
    auto striping = nfs::nfs_read_striped(std::move(config), target.handle, std::move(request));
    auto striped = co_await std::move(striping);
    if (!striped) {
      // The striped reader returns just a text for both sides of the copy, so its prefix decides
      // whether the fetch stops (disk) or tries the next source (origin).
      co_return std::unexpected(is_partial_file_failure(striped.error())
                                    ? local_failure(std::move(striped.error()))
                                    : nfs_origin_failure(std::move(striped.error())));
    }
  } else {
    // O_APPEND works here because the bytes are written in order with plain writes; the host-path
    // copy must avoid it.
    const int flags = O_WRONLY | O_CREAT | (partial > 0 ? O_APPEND : O_TRUNC);
    auto opening = async::blocking([destination = fetch.destination, flags] {
      return open_partial_file(destination, flags, "open partial file");
    });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(local_failure(std::move(opened.error())));
    fs::Fd out = std::move(*opened);
    std::uint64_t at = partial;
    const std::uint64_t block = session.read_size > 0 ? session.read_size : kOriginBlockBytes;
    // Blocks are read in sequence and the last one is cut to fit: with 1 MiB blocks and 2.5 MiB
    // left, the reads are 1, 1 and 0.5 MiB.
    while (at < file.size_bytes) {
      auto reading = nfs::nfs_read_exact(session, target.handle, at,
                                         std::min<std::uint64_t>(block, file.size_bytes - at));
      auto bytes = co_await std::move(reading);
      if (!bytes) co_return std::unexpected(nfs_origin_failure(bytes.error()));
      // An empty read would leave the position unchanged and the loop would not end, so it is
      // reported as an origin that is too short.
      if (bytes->empty()) {
        co_return std::unexpected(nfs_origin_failure("origin file ended before the planned size"));
      }
      if (limiter) {
        auto pacing = traffic::throttle_bandwidth(limiter, bytes->size());
        co_await std::move(pacing);
      }
      if (const int err = fs::write_all(out.get(), *bytes); err != 0) {
        co_return std::unexpected(
            local_failure(fmt::format("write partial file: {}", fetch_errno_text(err))));
      }
      if (tracker) tracker->record_file_bytes(rel, "shared", FileBytesUpdate::kAdd, bytes->size());
      at += bytes->size();
    }
    if (::close(out.release()) != 0 && errno != EINTR) {
      co_return std::unexpected(
          local_failure(fmt::format("flush partial file: {}", fetch_errno_text(errno))));
    }
  }
  // Both branches end here. The length on disk is measured again instead of trusting the byte
  // counts of the readers.
  auto measuring = async::blocking(
      [destination = fetch.destination] { return partial_file_length(destination); });
  if (co_await std::move(measuring) != file.size_bytes) {
    co_return std::unexpected(nfs_origin_failure("origin file ended before the planned size"));
  }
  co_return Done{};
}

// The session is closed whether the lookups and the copy succeeded or not.
asio::awaitable<std::expected<void, PlannedFileError>> copy_from_nfs_origin(
    const PlannedFileFetch& fetch, cache::nfs::NfsOriginConfig config, std::string revision) {
  // The config is not moved here because the copy needs it afterwards; it is moved there once the
  // session is open.
  auto opening = cache::nfs::nfs_open_origin(config);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(nfs_origin_failure(opened.error()));
  auto session = std::move(*opened);
  // The outcome is kept in a variable and not returned at once, so that a failed copy still
  // reaches the close below.
  auto copying = copy_with_nfs_session(fetch, session, std::move(config), std::move(revision));
  auto copied = co_await std::move(copying);
  auto closing = cache::nfs::nfs_close_origin(std::move(session));
  co_await std::move(closing);
  co_return copied;
}

// Translates a downloader error into a planned-file error. The sink is asked first: once the
// operation is cancelled, whatever error the download ended with is a consequence of that. A
// cancelled download whose sink is not cancelled counts as an ordinary transfer failure.
// kLocalWrite has to become a local failure, or the loop over the sources would carry on with a
// broken disk.
PlannedFileError download_failure(const RangedDownloadError& e, TransferProgressSink& sink) {
  if (sink.is_cancelled()) return PlannedFileError::of(Kind::kCancelled);
  switch (e.kind) {
    case RangedDownloadError::Kind::kGrantRejected:
      return PlannedFileError::of(Kind::kTransferFailed, "peer transfer grant rejected");
    case RangedDownloadError::Kind::kRangeIgnored:
      return PlannedFileError::of(Kind::kTransferFailed, "source ignored the requested byte range");
    case RangedDownloadError::Kind::kCancelled:
      return PlannedFileError::of(Kind::kTransferFailed, std::string(kTransferCancelledText));
    case RangedDownloadError::Kind::kLocalWrite:
      return local_failure(e.text);
    case RangedDownloadError::Kind::kFailed:
      break;
  }
  return PlannedFileError::of(Kind::kTransferFailed, e.text);
}

// Without an operation the limiter and the connection count keep the request's defaults. An absent
// authorization is passed on as absent.
RangedDownloadRequest download_request(const PlannedFileFetch& fetch, std::string url,
                                       std::optional<std::string> authorization,
                                       std::shared_ptr<TransferProgressSink> sink) {
  RangedDownloadRequest req;
  req.url = std::move(url);
  req.authorization = std::move(authorization);
  req.client = fetch.client;
  req.destination = fetch.destination;
  req.size = fetch.file.size_bytes;
  if (fetch.operation) {
    req.transfer.limiter = fetch.operation->limiter;
    req.transfer.connections = fetch.operation->connections;
  }
  req.progress = std::move(sink);
  req.floors = fetch.floors;
  return req;
}

// The digest the download computed, or none; a failure of the source.
using SourceResult = std::expected<std::optional<std::string>, PlannedFileError>;

asio::awaitable<SourceResult> download_once(const PlannedFileFetch& fetch, std::string url,
                                            std::optional<std::string> authorization,
                                            std::shared_ptr<TransferProgressSink> sink) {
  // The sink is copied into the request, not moved, because download_failure asks it about
  // cancellation after the download has ended.
  auto downloading =
      download_ranged_file(download_request(fetch, std::move(url), std::move(authorization), sink));
  auto result = co_await std::move(downloading);
  if (result) co_return std::move(*result);
  co_return std::unexpected(download_failure(result.error(), *sink));
}

// Downloads from a peer with its transfer grant. If a shared grant state and a context are there,
// a rejected grant is renewed once and the download repeated; otherwise it is a single attempt
// with the grant from the plan.
asio::awaitable<SourceResult> fetch_from_peer(const PlannedFileFetch& fetch, const PeerSource& peer,
                                              const std::string& label) {
  const auto url = peer_file_url(peer.base_url, fetch.file.rel_path);
  if (fetch.tracker) fetch.tracker->mark_file_transferring(fetch.file.rel_path, label);
  auto sink = new_file_fetch_progress(fetch.tracker, fetch.file.rel_path, label, fetch.operation);
  std::shared_ptr<PeerGrantState> shared;
  if (fetch.grants) {
    // The states are keyed by the grant as the plan gave it, so files planned with the same grant
    // share one state.
    if (auto it = fetch.grants->find(peer.grant); it != fetch.grants->end()) shared = it->second;
  }
  if (!shared || !fetch.context) {
    auto once = download_once(fetch, url, "Bearer " + peer.grant, sink);
    co_return co_await std::move(once);
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    co_return std::unexpected(
        PlannedFileError::of(Kind::kInvalidSource, "peer model source URL is invalid"));
  }
  if (parsed->scheme() != "http") {
    co_return std::unexpected(
        PlannedFileError::of(Kind::kInvalidSource, "peer model source must use plain HTTP"));
  }
  // Read from the shared state and not from the plan, since the fetch of another file may have
  // renewed the grant already.
  std::string grant = read_current_grant(*shared);
  // At most two downloads and one renewal: rejected, renewed, tried again. A second rejection
  // leaves the loop without another renewal and ends as kGrantFailed. Errors other than a rejected
  // grant return at once, as a new grant would not cure them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto downloading = download_ranged_file(download_request(fetch, url, "Bearer " + grant, sink));
    auto result = co_await std::move(downloading);
    if (result) co_return std::move(*result);
    if (sink->is_cancelled()) co_return std::unexpected(PlannedFileError::of(Kind::kCancelled));
    if (result.error().kind != RangedDownloadError::Kind::kGrantRejected) {
      co_return std::unexpected(download_failure(result.error(), *sink));
    }
    if (attempt == 1) break;
    auto refreshing = refresh_transfer_grant(fetch.context, shared, grant);
    auto renewed = co_await std::move(refreshing);
    if (!renewed) {
      co_return std::unexpected(PlannedFileError::of(Kind::kGrantFailed, renewed.error()));
    }
    grant = std::move(*renewed);
  }
  co_return std::unexpected(
      PlannedFileError::of(Kind::kGrantFailed, "peer transfer grant rejected"));
}

asio::awaitable<SourceResult> fetch_from_origin(const PlannedFileFetch& fetch) {
  if (fetch.tracker) fetch.tracker->mark_file_transferring(fetch.file.rel_path, "shared");
  if (!fetch.origin) co_return std::unexpected(PlannedFileError::of(Kind::kOriginUnavailable));
  std::expected<void, PlannedFileError> copied;
  if (const auto* nfs = std::get_if<ResolvedNfsOrigin>(&fetch.origin->location)) {
    auto copying = copy_from_nfs_origin(fetch, *nfs, fetch.origin->revision);
    copied = co_await std::move(copying);
  } else {
    // std::get throws if the location holds neither of the two kinds, so a new kind of origin
    // needs its own branch here.
    const auto& root = std::get<stdfs::path>(fetch.origin->location);
    auto copying = copy_from_host_origin(fetch, root);
    copied = co_await std::move(copying);
  }
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // An empty digest means that nothing was hashed on the way, which makes fetch_planned_model_file
  // read the file back and hash it.
  co_return std::optional<std::string>{};
}

// Names the source in the combined error text. It is not the label given to the tracker, where the
// origin is "shared" and a peer may carry its own name.
std::string_view failure_label(const ModelSourceRef& source) {
  if (std::holds_alternative<OriginSource>(source.value)) return "origin";
  if (std::holds_alternative<PeerSource>(source.value)) return "peer";
  return "upstream";
}

}  // namespace

// Builds the text shown to a reader. For kAllSourcesFailed, text holds the file's path and the
// nested errors are displayed in turn, for example: all assigned sources failed for a.bin (origin:
// shared origin is unavailable; upstream integrity check: sha256 mismatch).
std::string PlannedFileError::display() const {
  switch (kind) {
    case Kind::kClientFailure:
      return fmt::format("build peer transfer client: {}", text);
    case Kind::kOriginUnavailable:
      return "shared origin is unavailable";
    case Kind::kCancelled:
      return std::string(kTransferCancelledText);
    case Kind::kHashTaskFailed:
      return fmt::format("hash task failed: {}", text);
    case Kind::kAllSourcesFailed: {
      std::string list;
      for (const auto& f : failures) {
        if (!list.empty()) list += "; ";
        list += f.label;
        if (f.integrity) list += " integrity check";
        list += ": " + f.error.display();
      }
      return fmt::format("all assigned sources failed for {} ({})", text, list);
    }
    default:
      return text;
  }
}

// Picks the report tag for an error. An invalid source, refused work and a cancellation have none,
// and so do not influence the combined tag below.
std::optional<ErrorReportTag> PlannedFileError::tag() const {
  switch (kind) {
    case Kind::kInvalidSource:
    case Kind::kWorkRefused:
    case Kind::kCancelled:
      return std::nullopt;
    case Kind::kLocalFailure:
      return ErrorReportTag::kStorageDisk;
    case Kind::kClientFailure:
    case Kind::kTransferFailed:
    case Kind::kIntegrityFailed:
      return ErrorReportTag::kModelTransfer;
    case Kind::kOriginCopy:
      return copy_tag;
    case Kind::kOriginUnavailable:
      return ErrorReportTag::kStorageOrigin;
    case Kind::kGrantFailed:
      return ErrorReportTag::kWorkerLink;
    case Kind::kHashTaskFailed:
      return ErrorReportTag::kUnhandled;
    case Kind::kAllSourcesFailed: {
      // Keeps a tag on which the tagged failures agree. kStorageOrigin, none, kStorageOrigin gives
      // kStorageOrigin; kStorageOrigin and kWorkerLink differ and give kModelTransfer, as does a
      // list without tags. Comparing with the previous tag is enough, because differ stays set
      // after the first change.
      std::optional<ErrorReportTag> common;
      bool differ = false;
      for (const auto& f : failures) {
        auto t = f.error.tag();
        if (!t) continue;
        if (common && *common != *t) differ = true;
        common = t;
      }
      if (!common || differ) return ErrorReportTag::kModelTransfer;
      return common;
    }
  }
  return std::nullopt;
}

// Joins the base and the relative path, percent-encoding everything except ASCII letters, digits
// and the slashes between components. Base "b//" with "x y/c.bin" gives "b/x%20y/c%2Ebin". Dots
// are encoded as well.
std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel_path.find('/', start);
    const std::string_view component = rel_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += '/';
    // The bytes are taken as unsigned so that those above 127 format as two hex digits: a UTF-8 é
    // becomes %C3%A9.
    for (unsigned char c : component) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Reads the partial file from the start and compares its digest with the plan, as SHA-256 or as a
// git blob SHA-1. Blocking, so it is run on the pool. It does not check the length itself; the
// caller does that first.
std::expected<void, std::string> verify_file_integrity(const DownloadTarget& destination,
                                                       const ModelFileIntegrity& integrity,
                                                       std::uint64_t size_bytes,
                                                       std::shared_ptr<FileActivityTracker> tracker,
                                                       const std::string& rel_path) {
  auto opened = open_partial_file(destination, O_RDONLY, "open for hashing");
  if (!opened) return std::unexpected(std::move(opened.error()));
  const fs::Fd fd = std::move(*opened);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool sha256 = integrity.algorithm == ModelFileIntegrity::Algorithm::kSha256;
  crypto::Sha256 sha256_ctx;
  crypto::Sha1 sha1_ctx;
  if (!sha256) {
    // Git hashes a blob with a header before the content: for 5 bytes, "blob 5" and a zero byte.
    // The planned size goes in, so a file of another length would not match.
    sha1_ctx.update(fmt::format("blob {}", size_bytes));
    // The explicit length of 1 is needed: built from the literal alone, the view would stop at the
    // zero byte and be empty.
    sha1_ctx.update(std::string_view("\0", 1));
  }
  std::vector<std::uint8_t> block(kIntegrityBlockBytes);
  for (;;) {
    const ssize_t n = fs::read_some(fd.get(), block.data(), block.size());
    if (n < 0) return std::unexpected(fmt::format("hash read: {}", fetch_errno_text(errno)));
    if (n == 0) break;
    std::span<const std::uint8_t> bytes(block.data(), static_cast<std::size_t>(n));
    if (sha256) {
      sha256_ctx.update(bytes);
    } else {
      sha1_ctx.update(bytes);
    }
    if (tracker) tracker->mark_file_verifying(rel_path, false);
  }
  const std::string digest =
      sha256 ? crypto::hex(sha256_ctx.finish()) : crypto::hex(sha1_ctx.finish());
  // Hex digits may come in either case, so the comparison ignores it.
  if (!text::iequals(digest, integrity.digest)) {
    return std::unexpected(fmt::format("{} mismatch", sha256 ? "sha256" : "git blob sha1"));
  }
  return {};
}

// Makes the staging folder, then takes the sources in turn: transfer, measure, verify. The first
// source that passes ends the fetch, with the checked bytes still in the partial file at the
// destination. The request is taken by value, so it lives as long as the coroutine and the
// reference to its file stays valid across suspensions.
asio::awaitable<FetchResult> fetch_planned_model_file(PlannedFileFetch fetch) {
  const auto& file = fetch.file;
  auto making = async::blocking([destination = fetch.destination] {
    return destination.root->make_dirs(stdfs::path(destination.rel).parent_path().string());
  });
  if (auto made = co_await std::move(making); !made) {
    co_return std::unexpected(PlannedFileError::of(
        Kind::kLocalFailure, fmt::format("create staging subdirectory: {}", made.error().message)));
  }

  std::vector<ModelSourceRef> sources = file.sources;
  if (fetch.operation) {
    std::vector<ModelSourceRef> extra;
    {
      // The lock covers just the copying of the list and is gone before the next suspension.
      // Sources added to the operation later are not seen by this file.
      std::lock_guard lock(fetch.operation->extra_sources_mutex);
      extra = fetch.operation->extra_sources;
    }
    auto upstream = std::find_if(sources.begin(), sources.end(), [](const ModelSourceRef& s) {
      return std::holds_alternative<UpstreamSource>(s.value);
    });
    // Extra sources go ahead of the first upstream: origin, upstream with an extra peer becomes
    // origin, peer, upstream. Without an upstream they go to the end.
    sources.insert(upstream, extra.begin(), extra.end());
  }

  std::vector<SourceFailure> failures;
  for (const auto& source : sources) {
    std::string label;
    FetchedSourceKind kind = FetchedSourceKind::kUpstream;
    SourceResult got;
    if (std::holds_alternative<OriginSource>(source.value)) {
      label = "shared";
      kind = FetchedSourceKind::kOrigin;
      auto fetching = fetch_from_origin(fetch);
      got = co_await std::move(fetching);
    } else if (const auto* peer = std::get_if<PeerSource>(&source.value)) {
      label = peer->source.value_or("LAN peer");
      kind = FetchedSourceKind::kPeer;
      auto fetching = fetch_from_peer(fetch, *peer, label);
      got = co_await std::move(fetching);
    } else {
      const auto& upstream = std::get<UpstreamSource>(source.value);
      label = "upstream";
      if (fetch.tracker) fetch.tracker->mark_file_transferring(file.rel_path, label);
      auto sink = new_file_fetch_progress(fetch.tracker, file.rel_path, label, fetch.operation);
      std::optional<std::string> auth;
      if (fetch.upstream_token) auth = "Bearer " + *fetch.upstream_token;
      auto fetching = download_once(fetch, upstream.url, std::move(auth), sink);
      got = co_await std::move(fetching);
    }
    if (!got) {
      // The disk, not the source, failed: the next source would write to the same disk.
      if (got.error().kind == Kind::kLocalFailure)
        co_return std::unexpected(std::move(got.error()));
      // The partial file is left in place here, so the next source can continue from the bytes
      // that did arrive.
      failures.push_back({std::string(failure_label(source)), false, std::move(got.error())});
      continue;
    }

    // Verification.
    std::optional<PlannedFileError> integrity_failure;
    if (!got->has_value() && fetch.tracker) {
      fetch.tracker->mark_file_verifying(file.rel_path, file.size_bytes >= kForcedVerifyingSize);
    }
    auto measuring = async::blocking(
        [destination = fetch.destination] { return partial_file_length(destination); });
    // The length is compared first, even when the download brought a digest; a wrong length makes
    // hashing pointless.
    if (co_await std::move(measuring) != file.size_bytes) {
      integrity_failure =
          PlannedFileError::of(Kind::kIntegrityFailed, "file size differs from the plan");
    } else if (file.integrity.algorithm == ModelFileIntegrity::Algorithm::kSha256 &&
               got->has_value()) {
      // A SHA-256 computed during the download saves reading the file again. A file planned with a
      // git blob SHA-1 takes the branch below whether or not a digest came along.
      if (!text::iequals(**got, file.integrity.digest)) {
        integrity_failure = PlannedFileError::of(Kind::kIntegrityFailed, "sha256 mismatch");
      }
    } else {
      std::optional<StageWorkGuard> guard;
      if (fetch.operation) {
        auto begun = begin_stage_work(fetch.operation);
        if (!begun) {
          integrity_failure = PlannedFileError::of(Kind::kWorkRefused, begun.error());
        } else {
          guard = std::move(*begun);
        }
      }
      if (!integrity_failure) {
        // The work guard moves into the task, so the work stays registered while the hashing runs,
        // even if this coroutine is dropped. The shared pointer lets the task release it through a
        // lambda that is itself const.
        auto hashing = async::blocking(
            async::shares::staging(),
            [dest = fetch.destination, integrity = file.integrity, size = file.size_bytes,
             tracker = fetch.tracker, rel = file.rel_path,
             guard = std::make_shared<std::optional<StageWorkGuard>>(std::move(guard))] {
              auto verdict = verify_file_integrity(dest, integrity, size, tracker, rel);
              guard->reset();
              return verdict;
            });
        std::expected<void, std::string> verdict;
        try {
          verdict = co_await std::move(hashing);
        } catch (const boost::system::system_error&) {
          throw;  // the fetch itself was dropped
        } catch (const std::exception& e) {
          integrity_failure = PlannedFileError::of(Kind::kHashTaskFailed, e.what());
        }
        if (!integrity_failure && !verdict) {
          integrity_failure = PlannedFileError::of(Kind::kIntegrityFailed, verdict.error());
        }
      }
    }
    if (integrity_failure) {
      // Unlike after a failed transfer, the bytes must go: the next source would find a partial of
      // full length, take it as complete, and fail the same check.
      auto removing = async::blocking([destination = fetch.destination] {
        (void)destination.root->remove_tree(destination.rel);
      });
      co_await std::move(removing);
      if (fetch.tracker)
        fetch.tracker->record_file_bytes(file.rel_path, label, FileBytesUpdate::kReset, 0);
      // The flag adds "integrity check" to this source's entry in the combined text, which tells
      // bad content from a failed transfer.
      failures.push_back({std::string(failure_label(source)), true, std::move(*integrity_failure)});
      continue;
    }
    if (fetch.tracker) fetch.tracker->mark_file_done(file.rel_path, label);
    co_return FetchedFile{file.size_bytes, kind};
  }

  log::warn(kPeerFileTarget, "all controller-assigned sources failed for model file",
            {{"file", file.rel_path}, {"failures", static_cast<std::uint64_t>(failures.size())}});
  // Also reached when there were no sources at all; the list of failures is then empty and the tag
  // is kModelTransfer. The path goes in as the text because display() puts it into the message.
  PlannedFileError all = PlannedFileError::of(Kind::kAllSourcesFailed, file.rel_path);
  all.failures = std::move(failures);
  co_return std::unexpected(std::move(all));
}

}  // namespace zorv::staging
