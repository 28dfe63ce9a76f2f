/*
 * Brings a model repository into the cache from another place on disk, either by a resumable,
 * paced copy or by hard links with copying as the fallback. The resumable route fills a staging
 * directory beside the destination, named after the revision, flushes it and renames it into
 * place, so a partial copy is not published under the final name. It reports resume, add, rewind
 * and reset events to a sink, and these must add up to the bytes held in staging. The linking
 * route fills the given destination directly and flushes it, leaving publication to its caller.
 * Both rest on the same directory listing, link copy and tree flush.
 */
#include "modules/cache/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "cache/hub_layout.h"
#include "cache/link_target.h"
#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/log/log.h"

namespace zorv::cache {

namespace {

// One chunk, 1048576 bytes, is also the step at which pacing, progress and the cancellation check
// act.
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

// Has to be called straight after the failing call, before anything else can overwrite `errno`.
std::error_code last_errno() { return {errno, std::system_category()}; }

struct CopyDirEntry {
  std::string name;
  struct ::stat st {};  // not following links
};

// The entries of `dir` with their lstat, "." and ".." left out.
std::expected<std::vector<CopyDirEntry>, std::error_code> list_dir_lstat(
    const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(last_errno());
  std::vector<CopyDirEntry> out;
  // `readdir` returns null both at the end and on failure; only `errno` tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (auto* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    CopyDirEntry entry{std::string(name), {}};
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Saved first, because `closedir` may change `errno`.
      const auto ec = last_errno();
      ::closedir(d);
      return std::unexpected(ec);
    }
    out.push_back(std::move(entry));
    // The stat and the allocation above may have left a value in `errno` that would pass for a
    // read failure at the end of the directory.
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(std::error_code(err, std::system_category()));
  return out;
}

bool is_special_file(const struct ::stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

void warn_special_skipped(const std::filesystem::path& p) {
  log::warn(kCacheCopyLogTarget, "skipping " + p.string() +
                                     ": neither a regular file, a directory nor a symbolic link");
}

std::error_code create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec;
}

// Recreates a symbolic link with the same target text; whatever held the name goes first.
std::error_code copy_symlink_verbatim(const std::filesystem::path& src,
                                      const std::filesystem::path& dst) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(src, ec);
  if (ec) return ec;
  // A failed removal needs no report of its own: if the name is still held, `create_symlink` fails
  // and returns that error.
  std::error_code ignored;
  std::filesystem::remove(dst, ignored);
  std::filesystem::create_symlink(target, dst, ec);
  return ec;
}

// Held through a shared pointer by the copying coroutine and by each blocking job, so the
// descriptors and the buffer stay valid for a job still running if the coroutine is destroyed.
struct CopyFilePair {
  fs::Fd source;
  fs::Fd destination;
  std::vector<char> buffer = std::vector<char>(kCopyChunkBytes);
};

// Resumes by length alone: the bytes already in `dst` are taken as a correct prefix of `src`. That
// holds only because `copy_repo_into_cache` discards a staging directory whose recorded revision
// differs.
boost::asio::awaitable<CopyResult<void>> copy_file_into_staging(
    std::filesystem::path src, std::filesystem::path dst,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, const CopyProgressSink& sink) {
  struct ::stat sst {};
  if (::stat(src.c_str(), &sst) != 0) co_return std::unexpected(CacheCopyError::io(last_errno()));
  const auto size = static_cast<std::uint64_t>(sst.st_size);
  std::uint64_t have = 0;
  struct ::stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) == 0) have = static_cast<std::uint64_t>(dst_st.st_size);
  if (have > size) {
    if (::unlink(dst.c_str()) != 0) co_return std::unexpected(CacheCopyError::io(last_errno()));
    // Rewinds by `size`, not by the longer staged length, since `count_staged_bytes` counted no
    // more than `size`. With a source of 100 bytes and 130 staged, 100 were counted, 100 are taken
    // back and 100 are added again.
    sink(staging::FileBytesUpdate::kRewind, size);
    have = 0;
  } else if (have == size) {
    co_return CopyResult<void>{};
  }
  auto pair = std::make_shared<CopyFilePair>();
  pair->source.reset(fs::open_retry(src.c_str(), O_RDONLY));
  if (!pair->source) co_return std::unexpected(CacheCopyError::io(last_errno()));
  if (::lseek(pair->source.get(), static_cast<off_t>(have), SEEK_SET) < 0) {
    co_return std::unexpected(CacheCopyError::io(last_errno()));
  }
  // Truncating is right only when starting at zero; otherwise it would throw away the prefix being
  // resumed. With 3 MiB of 10 staged, both offsets stand at 3 MiB and 7 MiB remain to be copied.
  pair->destination.reset(
      fs::open_retry(dst.c_str(), O_WRONLY | O_CREAT | (have == 0 ? O_TRUNC : 0), 0666));
  if (!pair->destination) co_return std::unexpected(CacheCopyError::io(last_errno()));
  if (::lseek(pair->destination.get(), static_cast<off_t>(have), SEEK_SET) < 0) {
    co_return std::unexpected(CacheCopyError::io(last_errno()));
  }
  while (true) {
    // `errno` belongs to the thread that made the call, so the job carries it back as a negative
    // result instead of leaving it to be read after the await.
    auto reading = async::blocking([pair]() -> ssize_t {
      const ssize_t got = fs::read_some(pair->source.get(), pair->buffer.data(), pair->buffer.size());
      return got < 0 ? -errno : got;
    });
    const ssize_t n = co_await std::move(reading);
    if (n < 0) co_return std::unexpected(CacheCopyError::io_errno(static_cast<int>(-n)));
    if (n == 0) break;
    // The chunk is charged to the limiter after the read and before the write, so a slow limit
    // holds back both the disk write and the next read. A null limiter means no pacing.
    if (limiter) {
      auto pacing = traffic::throttle_bandwidth(limiter, static_cast<std::uint64_t>(n));
      co_await std::move(pacing);
    }
    // Read and write jobs strictly alternate, so the one buffer is never used by two of them at
    // once.
    auto writing = async::blocking([pair, n]() {
      return fs::write_all(pair->destination.get(),
                           std::string_view(pair->buffer.data(), static_cast<std::size_t>(n)));
    });
    const int err = co_await std::move(writing);
    if (err != 0) co_return std::unexpected(CacheCopyError::io_errno(err));
    // Reported only after the write succeeded, so the sink never counts bytes that are not in the
    // staged file.
    sink(staging::FileBytesUpdate::kAdd, static_cast<std::uint64_t>(n));
  }
  // Start writing the file back now, so the flush before the repository's rename finds little left.
  (void)::sync_file_range(pair->destination.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  co_return CopyResult<void>{};
}

// For leftovers whose removal does not change the outcome already decided; errors are dropped.
void remove_tree_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove_all(p, ignored);
}

}  // namespace

// What `text` holds depends on the kind: a message, the label of a failed step, or, for a
// conflict, the revision the destination already has. The return after the switch serves only a
// value outside the enumerators.
std::string CacheCopyError::display() const {
  switch (kind) {
    case Kind::kMessage:
      return "copy failed: " + text;
    case Kind::kIo:
      return "copy failed: " + code.message();
    case Kind::kLabelledIo:
      return text + ": " + code.message();
    case Kind::kConflict:
      return "publish conflict: destination already holds revision " + text;
    case Kind::kPlain:
      return text;
    case Kind::kCancelled:
      return "copy failed: Model transfer cancelled by the operator";
    case Kind::kTaskFailure:
      return "copy task panicked: " + text;
  }
  return text;
}

// Conflicts, plain messages and cancellations carry no tag; only storage trouble and an unexpected
// exception are classified.
std::optional<ErrorReportTag> CacheCopyError::tag() const {
  switch (kind) {
    case Kind::kMessage:
    case Kind::kIo:
    case Kind::kLabelledIo:
      return ErrorReportTag::kStorageOrigin;
    case Kind::kTaskFailure:
      return ErrorReportTag::kUnhandled;
    default:
      return std::nullopt;
  }
}

// A read-only descriptor is enough for `fsync` and is the only way to open a directory, so one
// function serves both. An interrupted flush is repeated.
std::error_code sync_path_to_disk(const std::filesystem::path& path) {
  fs::Fd fd(fs::open_retry(path.c_str(), O_RDONLY));
  if (!fd) return last_errno();
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return last_errno();
  }
  return {};
}

// Links and special files are not opened; the flush of the directory holding them covers their
// names. On failure the path that could not be flushed is returned with the error.
std::expected<void, std::pair<std::filesystem::path, std::error_code>> sync_tree_to_disk(
    const std::filesystem::path& root) {
  // Post-order without recursion: a directory is synced once everything in it is.
  struct Frame {
    std::filesystem::path dir;
    bool expanded = false;
  };
  // Each directory is met twice. For a root holding file `f` and directory `a`: the root is
  // expanded, `f` is flushed and `a` pushed; `a` is expanded and flushed; then the root is on top
  // again and is flushed last.
  std::vector<Frame> stack{{root, false}};
  while (!stack.empty()) {
    if (stack.back().expanded) {
      const auto dir = stack.back().dir;
      stack.pop_back();
      if (auto ec = sync_path_to_disk(dir)) return std::unexpected(std::pair{dir, ec});
      continue;
    }
    stack.back().expanded = true;
    // A copy, not a reference: the `push_back` below may move the stack's elements.
    const auto dir = stack.back().dir;
    auto entries = list_dir_lstat(dir);
    if (!entries) return std::unexpected(std::pair{dir, entries.error()});
    for (const auto& e : *entries) {
      const auto p = dir / e.name;
      if (S_ISDIR(e.st.st_mode)) {
        stack.push_back({p, false});
      } else if (S_ISREG(e.st.st_mode)) {
        if (auto ec = sync_path_to_disk(p)) return std::unexpected(std::pair{p, ec});
      }
    }
  }
  return {};
}

// Gives the bytes a resumed copy need not transfer, and must agree with what
// `copy_file_into_staging` keeps. Each file counts the smaller of its source and staged lengths:
// of 100 source bytes, 40 staged count 40 and 130 staged count 100. A missing staged file counts
// zero.
CopyResult<std::uint64_t> count_staged_bytes(const std::filesystem::path& source,
                                             const std::filesystem::path& staging,
                                             unsigned depth) {
  if (depth > kMaxCopyTreeDepth) return std::unexpected(CacheCopyError::message("source tree too deep"));
  auto entries = list_dir_lstat(source);
  if (!entries) return std::unexpected(CacheCopyError::io(entries.error()));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  // Saturates instead of wrapping round, so absurd file sizes cannot turn into a small total.
  auto add = [&](std::uint64_t n) { total = n > kMax - total ? kMax : total + n; };
  for (const auto& e : *entries) {
    const auto staged = staging / e.name;
    struct ::stat st {};
    if (S_ISDIR(e.st.st_mode)) {
      // A directory not staged yet adds nothing, so its source side is not walked at all.
      if (::stat(staged.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        auto sub = count_staged_bytes(source / e.name, staged, depth + 1);
        if (!sub) return sub;
        add(*sub);
      }
    } else if (S_ISREG(e.st.st_mode)) {
      const std::uint64_t have = ::stat(staged.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      add(std::min(static_cast<std::uint64_t>(e.st.st_size), have));
    }
  }
  return total;
}

// Works through one entry at a time and stops at the first error, leaving what is staged for a
// later attempt to resume. The arguments are taken by value because the coroutine needs them
// across its suspensions.
boost::asio::awaitable<CopyResult<void>> copy_tree_into_staging(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink sink, unsigned depth) {
  if (depth > kMaxCopyTreeDepth) {
    co_return std::unexpected(CacheCopyError::message("source tree too deep"));
  }
  if (auto ec = create_dirs(destination)) co_return std::unexpected(CacheCopyError::io(ec));
  auto entries = list_dir_lstat(source);
  if (!entries) co_return std::unexpected(CacheCopyError::io(entries.error()));
  for (const auto& e : *entries) {
    const auto src = source / e.name;
    const auto dst = destination / e.name;
    if (S_ISDIR(e.st.st_mode)) {
      auto sub_copy = copy_tree_into_staging(src, dst, limiter, sink, depth + 1);
      auto sub = co_await std::move(sub_copy);
      if (!sub) co_return sub;
    } else if (S_ISLNK(e.st.st_mode)) {
      // An origin's link is recreated as text: one that is absolute or leaves the repository
      // would point the cache at anything on this host.
      std::error_code read_ec;
      const auto target = std::filesystem::read_symlink(src, read_ec);
      if (read_ec) co_return std::unexpected(CacheCopyError::io(read_ec));
      // `depth` is how many directories lie between the repository root and the one holding the
      // link: 0 for a link at the top, 1 for one in `a/`. The check comes before the link is
      // created, so a refused target never appears in staging.
      if (auto inside = check_link_target_at_depth(src.string(), depth, target.native()); !inside) {
        co_return std::unexpected(CacheCopyError::message(std::move(inside.error())));
      }
      if (auto ec = copy_symlink_verbatim(src, dst)) co_return std::unexpected(CacheCopyError::io(ec));
    } else if (is_special_file(e.st)) {
      // Opening a FIFO would wait for a writer for ever; a socket or device is no model data.
      warn_special_skipped(src);
    } else {
      // The sink is passed by reference; it lives in this frame, which stays in place while the
      // file copy is awaited.
      auto file_copy = copy_file_into_staging(src, dst, limiter, sink);
      auto copied = co_await std::move(file_copy);
      if (!copied) co_return copied;
    }
  }
  co_return CopyResult<void>{};
}

// Can be repeated after a failure: a matching staging directory is resumed, and a destination
// already complete at the same revision counts as success. A complete destination at another
// revision is never replaced.
boost::asio::awaitable<CopyResult<void>> copy_repo_into_cache(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink sink) {
  {
    // Source and destination may be one directory under two names. Without this check, an
    // incomplete destination would be removed further down, and that would be the source itself. A
    // destination that does not exist makes `canonical` fail, and the copy goes on.
    std::error_code ec1, ec2;
    const auto a = std::filesystem::canonical(source, ec1);
    const auto b = std::filesystem::canonical(destination, ec2);
    if (!ec1 && !ec2 && a == b) co_return CopyResult<void>{};
  }
  const auto revision = read_repo_ref(source);
  if (!revision) co_return std::unexpected(CacheCopyError::message("source repo has no valid revision"));
  auto staging_dir = destination;
  // The suffix is added to the last path component, so staging is a sibling of the destination and
  // the final rename stays within one parent directory. The revision in the name keeps copies of
  // different revisions apart.
  staging_dir += std::string(kStagingTmpSuffix) + "-" + *revision;
  const auto identity = staging_dir / std::string(kStagingRevisionName);

  std::error_code ec;
  if (std::filesystem::exists(staging_dir, ec)) {
    auto held = fs::read_file(identity, 4096);
    std::string_view text = held ? std::string_view(*held) : std::string_view();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // Staged bytes are reused only if the identity file names this revision. If it is unreadable
    // or differs, nothing says where the bytes came from, so the whole directory goes.
    if (!held || text != *revision) {
      auto removing = async::blocking([staging_dir] {
        std::error_code rec;
        std::filesystem::remove_all(staging_dir, rec);
        return rec;
      });
      const auto removed = co_await std::move(removing);
      if (removed) co_return std::unexpected(CacheCopyError::labelled("reset stale staging_dir dir failed", removed));
      sink(staging::FileBytesUpdate::kReset, 0);
    }
  }
  if (auto cec = create_dirs(staging_dir)) {
    co_return std::unexpected(CacheCopyError::labelled("create staging_dir dir failed", cec));
  }
  {
    // Written before any data, so that whenever a copy stops midway the staged bytes already have
    // their revision beside them.
    fs::Fd fd(fs::open_retry(identity.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    const int err = !fd ? errno : fs::write_all(fd.get(), *revision);
    if (err != 0) {
      co_return std::unexpected(CacheCopyError::labelled(
          "write staging_dir identity failed", std::error_code(err, std::system_category())));
    }
  }
  auto counting = async::blocking([source, staging_dir] { return count_staged_bytes(source, staging_dir, 0); });
  auto present = co_await std::move(counting);
  if (!present) co_return std::unexpected(present.error());
  // Must come before the first add: with 40 of 100 bytes staged, the sink gets a resume of 40 and
  // then adds of 60 in all.
  sink(staging::FileBytesUpdate::kResume, *present);

  auto tree_copy = copy_tree_into_staging(source, staging_dir, limiter, sink, 0);
  auto copied = co_await std::move(tree_copy);
  // The identity file is still there, so the next call can resume from what was copied.
  if (!copied) co_return copied;
  // The marker must not end up in the published repository. Between this step and the rename the
  // staging directory has no identity, so an attempt cut short here starts over.
  if (::unlink(identity.c_str()) != 0) {
    co_return std::unexpected(CacheCopyError::labelled("remove staging_dir identity failed", last_errno()));
  }
  // The rename below is what makes the repository complete: its data and directory entries must
  // reach stable storage first, or a power loss could leave a "complete" repository with truncated
  // files that nothing would verify again.
  auto syncing = async::blocking([staging_dir] { return sync_tree_to_disk(staging_dir); });
  auto synced = co_await std::move(syncing);
  if (!synced) {
    co_return std::unexpected(CacheCopyError::labelled("flush staged dir failed", synced.error().second));
  }

  // `exists` follows links and reports a dangling one as absent; `is_symlink` catches that case,
  // so the link is cleared away as well.
  if (std::filesystem::exists(destination, ec) || std::filesystem::is_symlink(destination, ec)) {
    if (is_repo_dir_complete(destination)) {
      const auto held = read_repo_ref(destination);
      // Someone else has already published this revision, so the staged copy is surplus and the
      // call succeeds.
      if (held == revision) {
        auto cleaning = async::blocking([staging_dir] { remove_tree_quietly(staging_dir); });
        co_await std::move(cleaning);
        co_return CopyResult<void>{};
      }
      co_return std::unexpected(CacheCopyError::conflict(held.value_or("unknown")));
    }
    // `rename` cannot replace a directory that has entries, so an incomplete destination has to go
    // first.
    auto removing = async::blocking([destination] {
      std::error_code rec;
      std::filesystem::remove_all(destination, rec);
      return rec;
    });
    const auto removed = co_await std::move(removing);
    if (removed) {
      co_return std::unexpected(CacheCopyError::labelled("remove incomplete destination failed", removed));
    }
  }
  if (::rename(staging_dir.c_str(), destination.c_str()) != 0) {
    // Saved before the checks below make further system calls that may change `errno`.
    const auto rec = last_errno();
    // Another copy may have published between the check above and the rename; the same revision,
    // complete, is as good as our own.
    if (is_repo_dir_complete(destination) && read_repo_ref(destination) == revision) {
      auto cleaning = async::blocking([staging_dir] { remove_tree_quietly(staging_dir); });
        co_await std::move(cleaning);
      co_return CopyResult<void>{};
    }
    co_return std::unexpected(CacheCopyError::labelled("rename staged dir failed", rec));
  }
  // The rename changes an entry of the parent directory, so it is the parent that has to be
  // flushed.
  if (auto dec = sync_path_to_disk(fs::parent_or_dot(destination))) {
    // The data is durable; at worst the rename is redone from the staging_dir directory.
    log::warn(kCacheCopyLogTarget, "could not flush " + fs::parent_or_dot(destination).string() +
                                       ": " + dec.message());
  }
  co_return CopyResult<void>{};
}

// Cancellation is looked at first, so an abandoned operation reports no more progress. A missing
// or zero `bytes` makes this a pure cancellation check.
CopyResult<void> check_copy_cancel_or_report(const CopyContext& ctx,
                                             std::optional<std::uint64_t> bytes) {
  if (ctx.operation && ctx.operation->abandoned.load()) {
    return std::unexpected(CacheCopyError::cancelled());
  }
  if (ctx.activity && bytes && *bytes != 0) {
    staging::report_byte_progress(*ctx.activity, "linking from referenced cache", *bytes,
                                  ctx.total_bytes);
  }
  return {};
}

namespace {

CopyResult<void> copy_file_with_mode(const std::filesystem::path& src,
                                     const std::filesystem::path& dst, const CopyContext& ctx) {
  fs::Fd in(fs::open_retry(src.c_str(), O_RDONLY));
  if (!in) return std::unexpected(CacheCopyError::io(last_errno()));
  struct ::stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(CacheCopyError::io(last_errno()));
  fs::Fd out(fs::open_retry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!out) return std::unexpected(CacheCopyError::io(last_errno()));
  std::vector<char> buffer(kCopyChunkBytes);
  while (true) {
    if (auto ok = check_copy_cancel_or_report(ctx, std::nullopt); !ok) return ok;
    const ssize_t n = fs::read_some(in.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(CacheCopyError::io(last_errno()));
    if (n == 0) break;
    if (int err = fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        err != 0) {
      return std::unexpected(CacheCopyError::io_errno(err));
    }
    if (auto ok = check_copy_cancel_or_report(ctx, static_cast<std::uint64_t>(n)); !ok) return ok;
  }
  // The file was created with 0666 less the umask, so the source's mode is put on explicitly:
  // under umask 022, a 0755 source starts as 0644 and ends as 0755. The mask drops the file-type
  // bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(CacheCopyError::io(last_errno()));
  (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

// Tries a hard link for each regular file and copies when linking fails, as it does across file
// systems. A linked file shares its inode with the source, so changing one in place changes both.
CopyResult<void> link_or_copy_walk(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, const CopyContext& ctx) {
  if (auto ok = check_copy_cancel_or_report(ctx, std::nullopt); !ok) return ok;
  if (auto ec = create_dirs(destination)) return std::unexpected(CacheCopyError::io(ec));
  auto entries = list_dir_lstat(source);
  if (!entries) return std::unexpected(CacheCopyError::io(entries.error()));
  for (const auto& e : *entries) {
    if (auto ok = check_copy_cancel_or_report(ctx, std::nullopt); !ok) return ok;
    const auto src = source / e.name;
    const auto dst = destination / e.name;
    if (S_ISDIR(e.st.st_mode)) {
      if (auto sub = link_or_copy_walk(src, dst, ctx); !sub) return sub;
    } else if (S_ISLNK(e.st.st_mode)) {
      if (auto ec = copy_symlink_verbatim(src, dst)) return std::unexpected(CacheCopyError::io(ec));
    } else if (is_special_file(e.st)) {
      warn_special_skipped(src);
    } else if (::link(src.c_str(), dst.c_str()) == 0) {
      // A link moves no data, so the whole file size is reported in one step, keeping progress in
      // line with `total_bytes`.
      if (auto ok = check_copy_cancel_or_report(ctx, static_cast<std::uint64_t>(e.st.st_size)); !ok) {
        return ok;
      }
    } else if (auto copied = copy_file_with_mode(src, dst, ctx); !copied) {
      return copied;
    }
  }
  return {};
}

}  // namespace

CopyResult<void> link_or_copy_tree(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, const CopyContext& ctx) {
  if (auto walked = link_or_copy_walk(source, destination, ctx); !walked) return walked;
  // Copied data and the new directory entries must be durable before a caller publishes the tree.
  if (auto synced = sync_tree_to_disk(destination); !synced) {
    return std::unexpected(CacheCopyError::io(synced.error().second));
  }
  return {};
}

boost::asio::awaitable<CopyResult<void>> link_or_copy_tree_job(std::filesystem::path source,
                                                               std::filesystem::path destination,
                                                               CopyContext ctx,
                                                               staging::StageWorkGuard guard) {
  // Shared by this frame and the blocking job, so the guard lasts until both have let go. If the
  // coroutine is destroyed early, the job still holds it until the walk has ended.
  auto held = std::make_shared<staging::StageWorkGuard>(std::move(guard));
  auto job = async::blocking([source = std::move(source), destination = std::move(destination),
                              ctx = std::move(ctx), held]() mutable -> CopyResult<void> {
    CopyResult<void> result;
    // An exception such as a failed allocation becomes a task failure in the result, which `tag`
    // reports as unhandled, apart from storage errors.
    try {
      result = link_or_copy_tree(source, destination, ctx);
    } catch (const std::exception& e) {
      result = std::unexpected(CacheCopyError::task_failure(e.what()));
    }
    held.reset();
    return result;
  });
  co_return co_await std::move(job);
}

}  // namespace zorv::cache
