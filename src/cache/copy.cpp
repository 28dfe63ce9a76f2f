#include "cache/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/hub_layout.h"
#include "cache/link_target.h"
#include "cache/safe_tree.h"
#include "cache/target_lock.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/panic.h"

namespace zorv::cache {

namespace {

constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;
// One blocking job's share of a file when nothing paces the copy: few hops, in-kernel copies.
constexpr std::size_t kCopyBulkChunkBytes = std::size_t{8} << 20;
// Files copied at once: one copy stream keeps neither the CPUs nor the disk's write-back busy.
constexpr unsigned kCopyLanes = 4;
// Flushes issued at once: a journal commits them together, the block layer merges their cache
// flushes; one after the other, each waits for its own.
constexpr unsigned kSyncThreads = 8;
// Small files copied by one job at most (their sizes together stay below a chunk).
constexpr std::size_t kStagingBatchFiles = 256;

std::error_code last_errno() { return {errno, std::system_category()}; }

bool is_special_file(const struct ::stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

void warn_special_skipped(const std::filesystem::path& p) {
  log::warn(kCacheCopyLogTarget,
            "skipping " + p.string() + ": neither a regular file, a directory nor a symbolic link");
}

// `path` as its cache root, opened by path, and the rest below it: everything after the root is
// walked without following a link.
CopyResult<CacheTreePlace> copy_place(const std::filesystem::path& path) {
  auto place = open_cache_place(path);
  if (!place) return std::unexpected(CacheCopyError::message(std::move(place.error().message)));
  return std::move(*place);
}

// The folder that holds `rel` below its tree ("" for the tree itself).
std::string copy_parent_rel(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string copy_join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The target text of the link `name` in `dir_fd`.
std::expected<std::string, std::error_code> read_link_at(int dir_fd, const std::string& name) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(last_errno());
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// A tree from outside opened for reading, walked from its cache root: neither the folder nor one
// between the root and it is followed when it is a link, nor is anything below it.
CopyResult<fs::Fd> open_source_root(const std::filesystem::path& source) {
  auto place = copy_place(source);
  if (!place) return std::unexpected(std::move(place.error()));
  auto root = fs::open_dir_below(place->base.fd(), place->rel);
  if (!root) {
    if (root.error() == fs::TreeErrc::kLinkInPath ||
        root.error() == std::errc::too_many_symbolic_link_levels ||
        root.error() == std::errc::not_a_directory) {
      return std::unexpected(CacheCopyError::message(
          source.string() + ": not a directory (a link or file is in its place)"));
    }
    return std::unexpected(CacheCopyError::io(root.error()));
  }
  return std::move(*root);
}

// The trees a staging copy reads and writes, shared by the jobs that copy its files.
struct StagingTrees {
  fs::Fd source;  // the source repository, opened without following links
  std::filesystem::path source_path;
  TreeWriter destination;  // the staging directory
};

bool in_kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EBADF ||
         err == ETXTBSY || err == EPERM;
}

}  // namespace

std::int64_t copy_file_chunk(FilePairCopy& f, std::uint64_t len) {
  const std::uint64_t asked = len;
  len = std::min(len, f.end > f.offset ? f.end - f.offset : 0);
  std::uint64_t done = 0;
  while (done < len) {
    if (f.in_kernel) {
      auto in = static_cast<loff_t>(f.offset);
      auto out = static_cast<loff_t>(f.offset);
      const ssize_t n =
          ::copy_file_range(f.source.get(), &in, f.destination.get(), &out, len - done, 0);
      if (n > 0) {
        f.offset += static_cast<std::uint64_t>(n);
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !in_kernel_copy_unsupported(errno)) return -errno;
      if (n == 0) {
        // The end of the file, unless the file system returns 0 for what it cannot copy (some
        // do): then reading on from here tells.
        struct ::stat st {};
        if (::fstat(f.source.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= f.offset)
          break;
      }
      f.in_kernel = false;
    }
    if (!f.buffer) f.buffer.reset(new char[kCopyChunkBytes]);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - done, kCopyChunkBytes));
    const ssize_t n = ::pread(f.source.get(), f.buffer.get(), want, static_cast<off_t>(f.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    for (ssize_t put = 0; put < n;) {
      const ssize_t w =
          ::pwrite(f.destination.get(), f.buffer.get() + put, static_cast<std::size_t>(n - put),
                   static_cast<off_t>(f.offset) + put);
      if (w < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      put += w;
    }
    f.offset += static_cast<std::uint64_t>(n);
    done += static_cast<std::uint64_t>(n);
  }
  // Start writing the chunk back now, so the flush before the repository's rename finds little
  // left.
  if (done > 0) {
    (void)::sync_file_range(f.destination.get(), static_cast<off64_t>(f.offset - done),
                            static_cast<off64_t>(done), SYNC_FILE_RANGE_WRITE);
  }
  // At its end the source must still have the listed size: a file that grew or shrank since the
  // walk is a changed source, never published cut or grown.
  if (done < asked && f.end != kCopyToSourceEnd) {
    struct ::stat st {};
    if (::fstat(f.source.get(), &st) != 0) return -errno;
    if (static_cast<std::uint64_t>(st.st_size) != f.end || f.offset != f.end) return -ESTALE;
  }
  return static_cast<std::int64_t>(done);
}

namespace {

// One regular file of the source tree, as the walk found it.
struct StagingCopyFile {
  std::shared_ptr<const StagingTrees> trees;
  std::string rel;         // below both roots
  std::uint64_t size = 0;  // the source's
  std::uint64_t have = 0;  // already staged
};

struct StagingWalk {
  std::vector<StagingCopyFile> files;  // incomplete ones only
  std::vector<std::uint64_t> rewinds;  // sizes of staged files found longer than their source
};

// Creates the staging directories, recreates the links, skips special files and notes what is
// left to copy of every regular file (a staged file longer than its source is deleted). The source
// is read and the staging directory written relative to directory handles that never follow a
// link: a listing that names an entry twice is refused, and whatever an earlier attempt left in
// the staging directory is replaced, never written through.
CopyResult<void> walk_into_staging(const std::shared_ptr<const StagingTrees>& trees, int source_fd,
                                   const std::string& rel, unsigned depth, StagingWalk& out) {
  if (depth > kMaxCopyTreeDepth)
    return std::unexpected(CacheCopyError::message("source tree too deep"));
  const auto& dest = trees->destination;
  if (!rel.empty()) {
    if (auto made = dest.make_dirs(rel); !made)
      return std::unexpected(CacheCopyError::message(made.error()));
  }
  const auto label =
      rel.empty() ? trees->source_path.string() : (trees->source_path / rel).string();
  auto entries = list_dir_entries(source_fd, label);
  if (!entries) return std::unexpected(CacheCopyError::message(std::move(entries.error())));
  for (const auto& e : *entries) {
    const auto child = copy_join(rel, e.name);
    const auto src = trees->source_path / child;
    if (S_ISDIR(e.st.st_mode)) {
      fs::Fd sub(
          ::openat(source_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return std::unexpected(CacheCopyError::io(last_errno()));
      if (auto walked = walk_into_staging(trees, sub.get(), child, depth + 1, out); !walked)
        return walked;
    } else if (S_ISLNK(e.st.st_mode)) {
      // An origin's link is recreated as text: one that is absolute or leaves the repository
      // would point the cache at anything on this host. Its directory is a real one at `depth`.
      auto target = read_link_at(source_fd, e.name);
      if (!target) return std::unexpected(CacheCopyError::io(target.error()));
      if (auto inside = check_link_target_at_depth(src.string(), depth, *target); !inside) {
        return std::unexpected(CacheCopyError::message(std::move(inside.error())));
      }
      if (auto made = dest.make_link(child, *target); !made) {
        return std::unexpected(CacheCopyError::message(std::move(made.error())));
      }
    } else if (is_special_file(e.st)) {
      // Opening a FIFO would wait for a writer for ever; a socket or device is no model data.
      warn_special_skipped(src);
    } else {
      const auto size = static_cast<std::uint64_t>(e.st.st_size);
      auto staged_st = dest.stat_entry(child);
      if (!staged_st) return std::unexpected(CacheCopyError::message(std::move(staged_st.error())));
      const bool staged = *staged_st && S_ISREG((*staged_st)->st_mode);
      std::uint64_t have = staged ? static_cast<std::uint64_t>((*staged_st)->st_size) : 0;
      if (have > size) {
        if (auto removed = dest.remove(child); !removed) {
          return std::unexpected(CacheCopyError::message(std::move(removed.error())));
        }
        out.rewinds.push_back(size);
        have = 0;
      } else if (staged && have == size) {
        continue;  // complete (an empty source file still has to be created)
      }
      out.files.push_back({trees, child, size, have});
    }
  }
  return {};
}

// What the copy lanes (tasks of their own) share with the task that started them; that task alone
// talks to the progress sink.
struct StagingCopyLanes {
  std::mutex mutex;
  std::vector<StagingCopyFile> files;     // under mutex
  std::size_t next = 0;                   // under mutex
  unsigned running = 0;                   // under mutex
  std::uint64_t added = 0;                // copied, not yet sent to the sink; under mutex
  std::optional<CacheCopyError> failure;  // the first; under mutex
  std::atomic<bool> stopped{false};       // a failure, or the copying task went away
  std::shared_ptr<traffic::BandwidthLimiter> limiter;
  async::Notify wake;

  // The next file or, when it is small, the next run of small files, together less than `chunk`
  // to copy: one job copies them all.
  std::vector<StagingCopyFile> take(std::uint64_t chunk) {
    std::lock_guard lock(mutex);
    std::vector<StagingCopyFile> out;
    std::uint64_t total = 0;
    while (!stopped.load() && next < files.size() && out.size() < kStagingBatchFiles) {
      const auto& f = files[next];
      const std::uint64_t left = f.size - f.have;
      if (!out.empty() && (left >= chunk || total + left > chunk)) break;
      total += left;
      out.push_back(files[next++]);
      if (left >= chunk) break;
    }
    return out;
  }
  void fail(CacheCopyError error) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
      stopped.store(true);
    }
    wake.notify_one();
  }
  void add(std::uint64_t n) {
    {
      std::lock_guard lock(mutex);
      added += n;
    }
    wake.notify_one();
  }
};

// Opens the pair of a staged copy: the destination is created and, when nothing is staged yet,
// truncated. A negative result is the errno.
int open_staging_pair(FilePairCopy& fds, const StagingCopyFile& file) {
  fds.offset = file.have;
  fds.end = file.size;
  auto source = open_file_beneath(file.trees->source.get(), file.rel);
  if (!source) return -source.error().value();
  fds.source = std::move(*source);
  auto destination = file.trees->destination.open_file(
      file.rel, O_WRONLY | O_CREAT | (file.have == 0 ? O_TRUNC : 0));
  if (!destination) return -EIO;
  fds.destination = std::move(*destination);
  return 0;
}

// The failure of copying `file` with errno `err`.
CacheCopyError staging_copy_failure(const StagingCopyFile& file, int err) {
  if (err == ESTALE) {
    return CacheCopyError::message((file.trees->source_path / file.rel).string() +
                                   " changed while it was copied");
  }
  return CacheCopyError::io_errno(err);
}

// Copies a run of small files to their ends in one job: the bytes copied, or the negative errno
// (`failed` is then the index of the file that failed).
std::int64_t copy_small_staging_files(const std::vector<StagingCopyFile>& files,
                                      std::uint64_t chunk, std::size_t& failed) {
  std::int64_t total = 0;
  for (const auto& file : files) {
    failed = static_cast<std::size_t>(&file - files.data());
    FilePairCopy fds;
    if (int err = open_staging_pair(fds, file); err != 0) return err;
    while (true) {
      const std::int64_t n = copy_file_chunk(fds, chunk);
      if (n < 0) return n;
      total += n;
      if (static_cast<std::uint64_t>(n) < chunk) break;
    }
  }
  return total;
}

boost::asio::awaitable<void> staging_copy_lane_body(std::shared_ptr<StagingCopyLanes> lanes) {
  // Paced copies go in the limiter's chunk size; otherwise a job moves a large share in the kernel.
  const std::uint64_t chunk =
      lanes->limiter && lanes->limiter->cap() != 0 ? kCopyChunkBytes : kCopyBulkChunkBytes;
  while (true) {
    auto batch = lanes->take(chunk);
    if (batch.empty()) co_return;
    const auto& first = batch.front();
    if (batch.size() > 1 || first.size - first.have < chunk) {
      if (lanes->limiter) {
        std::uint64_t total = 0;
        for (const auto& f : batch) total += f.size - f.have;
        auto pacing =
            traffic::throttle_bandwidth(lanes->limiter, std::max<std::uint64_t>(total, 1));
        co_await std::move(pacing);
      }
      if (lanes->stopped.load()) co_return;
      auto copying = async::blocking(
          async::shares::cache_copy(), [batch, chunk]() -> std::pair<std::int64_t, std::size_t> {
            std::size_t failed = 0;
            const std::int64_t n = copy_small_staging_files(batch, chunk, failed);
            return {n, failed};
          });
      const auto copied = co_await std::move(copying);
      const std::int64_t n = copied.first;
      if (n < 0) {
        lanes->fail(staging_copy_failure(batch[copied.second], static_cast<int>(-n)));
        co_return;
      }
      lanes->add(static_cast<std::uint64_t>(n));
      continue;
    }
    // A large file, a chunk per job.
    auto fds = std::make_shared<FilePairCopy>();
    fds->offset = first.have;
    bool opened = false;
    while (true) {
      if (lanes->limiter) {
        const std::uint64_t left = fds->offset < first.size ? first.size - fds->offset : chunk;
        auto pacing = traffic::throttle_bandwidth(lanes->limiter, std::min(chunk, left));
        co_await std::move(pacing);
      }
      if (lanes->stopped.load()) co_return;
      auto copying = async::blocking(
          async::shares::cache_copy(), [fds, file = first, opened, chunk]() -> std::int64_t {
            if (!opened) {
              if (int err = open_staging_pair(*fds, file); err != 0) return err;
            }
            const std::int64_t n = copy_file_chunk(*fds, chunk);
            if (n >= 0 && static_cast<std::uint64_t>(n) < chunk) {
              fds->source.reset();  // closing can flush (network file systems): not on the runtime
              fds->destination.reset();
            }
            return n;
          });
      const std::int64_t n = co_await std::move(copying);
      opened = true;
      if (n < 0) {
        lanes->fail(staging_copy_failure(first, static_cast<int>(-n)));
        co_return;
      }
      if (n > 0) lanes->add(static_cast<std::uint64_t>(n));
      if (static_cast<std::uint64_t>(n) < chunk) break;
    }
  }
}

// An exception that ended a lane is a bug: reported as a panic (unless its blocking job did so
// already) and turned into the copy's failure. Call inside a catch block.
std::string report_lane_panic() {
  try {
    throw;
  } catch (const PanicReported& reported) {
    return reported.what();
  } catch (...) {
    auto info = describe_current_exception("cache copy lane");
    report_panic(info);
    return info.message;
  }
}

// A lane's life: whatever ends it, it counts itself out; a failure of its own stops the others.
boost::asio::awaitable<void> staging_copy_lane(std::shared_ptr<StagingCopyLanes> lanes) {
  try {
    auto body = staging_copy_lane_body(lanes);
    co_await std::move(body);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) {
      lanes->fail(CacheCopyError::task_failure(report_lane_panic()));
    }
  } catch (const std::exception&) {
    lanes->fail(CacheCopyError::task_failure(report_lane_panic()));
  }
  {
    std::lock_guard lock(lanes->mutex);
    --lanes->running;
  }
  lanes->wake.notify_one();
}

// Copies the walk's files, kCopyLanes at a time, sending their bytes to `sink` as they land.
boost::asio::awaitable<CopyResult<void>> copy_staging_files(
    std::vector<StagingCopyFile> files, std::shared_ptr<traffic::BandwidthLimiter> limiter,
    const CopyProgressSink& sink) {
  if (files.empty()) co_return CopyResult<void>{};
  auto lanes = std::make_shared<StagingCopyLanes>();
  lanes->limiter = std::move(limiter);
  const auto count = static_cast<unsigned>(std::min<std::size_t>(kCopyLanes, files.size()));
  lanes->files = std::move(files);
  lanes->running = count;
  // When this task ends early (aborted), so do the lanes: at once where they wait for the limiter,
  // after the chunk in hand where they copy.
  struct StopStagingLanes {
    std::shared_ptr<StagingCopyLanes> lanes;
    std::vector<async::TaskHandle> tasks;
    ~StopStagingLanes() {
      lanes->stopped.store(true);
      for (auto& t : tasks) t.abort();
    }
  } stop_on_exit{lanes, {}};
  const auto ex = co_await boost::asio::this_coro::executor;
  for (unsigned i = 0; i < count; ++i) {
    stop_on_exit.tasks.push_back(async::spawn(ex, staging_copy_lane(lanes), "staging copy lane"));
  }
  while (true) {
    std::uint64_t added = 0;
    bool finished = false;
    {
      std::lock_guard lock(lanes->mutex);
      added = std::exchange(lanes->added, 0);
      finished = lanes->running == 0;
    }
    if (added != 0) sink(staging::FileBytesUpdate::kAdd, added);
    if (finished) break;
    auto woken = lanes->wake.notified();
    co_await std::move(woken);
  }
  if (lanes->failure) co_return std::unexpected(std::move(*lanes->failure));
  co_return CopyResult<void>{};
}

}  // namespace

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

std::error_code sync_tree_entry_to_disk(const fs::TreeDir& tree, std::string_view rel) {
  auto st = tree.stat(rel);
  if (!st) return st.error().code;
  if (!*st) return std::make_error_code(std::errc::no_such_file_or_directory);
  fs::Fd fd;
  if (S_ISDIR((*st)->st_mode)) {
    auto dir = fs::open_dir_below(tree.fd(), rel);
    if (!dir) return dir.error();
    fd = std::move(*dir);
  } else {
    auto file = fs::open_regular_below(tree.fd(), rel, O_RDONLY);
    if (!file) return file.error();
    fd = std::move(*file);
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return last_errno();
  }
  return {};
}

namespace {

// Runs `sync(i)` for every i below `count`, several at once; the first failure's index and error.
template <typename Sync>
std::optional<std::pair<std::size_t, std::error_code>> sync_in_parallel(std::size_t count,
                                                                        const Sync& sync) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<std::pair<std::size_t, std::error_code>> failure;  // under mutex
  auto work = [&] {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (failure) return;
      }
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (auto ec = sync(i)) {
        std::lock_guard lock(mutex);
        if (!failure) failure.emplace(i, ec);
      }
    }
  };
  std::vector<std::thread> helpers;
  // A thread pays for itself only with several flushes to issue.
  const auto wanted = std::min<std::size_t>(kSyncThreads, (count + 7) / 8);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.push_back(async::spawn_thread("cache-sync", work));
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running (and this one) do the rest
    }
  }
  work();
  for (auto& t : helpers) t.join();
  return failure;
}

}  // namespace

std::error_code sync_path_to_disk(const std::filesystem::path& path) {
  auto place = open_cache_place(path);
  if (!place) return place.error().code;
  return sync_tree_entry_to_disk(place->base, place->rel);
}

std::expected<void, std::pair<std::filesystem::path, std::error_code>> sync_paths_to_disk(
    const std::vector<std::filesystem::path>& paths) {
  auto failure =
      sync_in_parallel(paths.size(), [&](std::size_t i) { return sync_path_to_disk(paths[i]); });
  if (failure) return std::unexpected(std::pair{paths[failure->first], failure->second});
  return {};
}

std::expected<void, std::pair<std::filesystem::path, std::error_code>> sync_tree_to_disk(
    const std::filesystem::path& root) {
  auto place = open_cache_place(root);
  if (!place) return std::unexpected(std::pair{root, place.error().code});
  const fs::TreeDir& tree = place->base;
  std::vector<std::string> rels;
  std::vector<std::string> pending{place->rel};
  while (!pending.empty()) {
    auto dir = std::move(pending.back());
    pending.pop_back();
    auto entries = tree.list(dir);
    if (!entries) return std::unexpected(std::pair{tree.path() / dir, entries.error().code});
    for (const auto& e : *entries) {
      if (S_ISDIR(e.st.st_mode)) {
        pending.push_back(join_tree_rel(dir, e.name));
      } else if (S_ISREG(e.st.st_mode)) {
        rels.push_back(join_tree_rel(dir, e.name));
      }
    }
    rels.push_back(std::move(dir));
  }
  auto failure = sync_in_parallel(
      rels.size(), [&](std::size_t i) { return sync_tree_entry_to_disk(tree, rels[i]); });
  if (failure)
    return std::unexpected(std::pair{tree.path() / rels[failure->first], failure->second});
  return {};
}

namespace {

CopyResult<std::uint64_t> count_staged_bytes_at(int source_fd, int staging_fd, unsigned depth) {
  if (depth > kMaxCopyTreeDepth)
    return std::unexpected(CacheCopyError::message("source tree too deep"));
  // One entry at a time: a source folder of any width costs no memory.
  auto reader = fs::DirReader::open(source_fd);
  if (!reader) return std::unexpected(CacheCopyError::io(reader.error()));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t n) { total = n > kMax - total ? kMax : total + n; };
  while (true) {
    auto next = reader->next();
    if (!next) return std::unexpected(CacheCopyError::io(next.error()));
    if (!*next) return total;
    const fs::TreeEntry& e = **next;
    struct ::stat st {};
    const bool present = ::fstatat(staging_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (S_ISDIR(e.st.st_mode)) {
      if (!present || !S_ISDIR(st.st_mode)) continue;
      auto source_sub = fs::open_dir_below(source_fd, e.name);
      auto staged_sub = fs::open_dir_below(staging_fd, e.name);
      if (!source_sub || !staged_sub) continue;  // replaced by a link since it was listed
      auto sub = count_staged_bytes_at(source_sub->get(), staged_sub->get(), depth + 1);
      if (!sub) return sub;
      add(*sub);
    } else if (S_ISREG(e.st.st_mode)) {
      const std::uint64_t have =
          present && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
      add(std::min(static_cast<std::uint64_t>(e.st.st_size), have));
    }
  }
}

}  // namespace

CopyResult<std::uint64_t> count_staged_bytes(const std::filesystem::path& source,
                                             const std::filesystem::path& staging, unsigned depth) {
  auto source_fd = open_source_root(source);
  if (!source_fd) return std::unexpected(std::move(source_fd.error()));
  auto place = copy_place(staging);
  if (!place) return std::unexpected(std::move(place.error()));
  auto staging_fd = fs::open_dir_below(place->base.fd(), place->rel);
  if (!staging_fd) {
    if (staging_fd.error() == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(CacheCopyError::labelled(staging.string(), staging_fd.error()));
  }
  return count_staged_bytes_at(source_fd->get(), staging_fd->get(), depth);
}

boost::asio::awaitable<CopyResult<void>> copy_tree_into_staging(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink sink, unsigned depth) {
  auto walking = async::blocking(
      async::shares::cache_copy(), [source, destination, depth]() -> CopyResult<StagingWalk> {
        auto source_fd = open_source_root(source);
        if (!source_fd) return std::unexpected(std::move(source_fd.error()));
        auto place = copy_place(destination);
        if (!place) return std::unexpected(std::move(place.error()));
        auto writer = TreeWriter::open_in(place->base, place->rel, true);
        if (!writer) return std::unexpected(CacheCopyError::message(std::move(writer.error())));
        auto trees = std::make_shared<StagingTrees>(
            StagingTrees{std::move(*source_fd), source, std::move(*writer)});
        StagingWalk walk;
        if (auto ok = walk_into_staging(trees, trees->source.get(), "", depth, walk); !ok) {
          return std::unexpected(ok.error());
        }
        // Links an earlier attempt left that this walk did not name are judged the same way; such a
        // leftover is stale, and the next attempt starts from an empty staging directory.
        if (auto confined = trees->destination.check_links(); !confined) {
          (void)place->base.remove_tree(place->rel);
          return std::unexpected(CacheCopyError::message("staged tree reset: " + confined.error()));
        }
        return walk;
      });
  auto walk = co_await std::move(walking);
  if (!walk) co_return std::unexpected(walk.error());
  for (const auto size : walk->rewinds) sink(staging::FileBytesUpdate::kRewind, size);
  auto copying = copy_staging_files(std::move(walk->files), std::move(limiter), sink);
  co_return co_await std::move(copying);
}

namespace {

// The staging directory of a copy of `revision` into `destination`.
std::filesystem::path copy_staging_dir(const std::filesystem::path& destination,
                                       const std::string& revision) {
  auto staging_dir = destination;
  staging_dir += std::string(kStagingTmpSuffix) + "-" + revision;
  return staging_dir;
}

// Where a copy stands before its staging directory is written: nothing to do (source and
// destination are one folder), or the revision being copied and whether a stale staging
// directory of another revision was removed.
struct CopyStart {
  bool same_folder = false;
  std::string revision;
  bool reset = false;
};

// The folder `rel` below `tree`, opened without a link: its device and inode, none when it is no
// such folder.
std::optional<std::pair<dev_t, ino_t>> copy_folder_identity(const fs::TreeDir& tree,
                                                            std::string_view rel) {
  auto dir = fs::open_dir_below(tree.fd(), rel);
  struct ::stat st {};
  if (!dir || ::fstat(dir->get(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The staging folder's name beside the destination's: "<destination's name>.staging-tmp-<rev>".
std::string copy_staging_rel(const CacheTreePlace& destination, const std::string& revision) {
  return destination.rel + std::string(kStagingTmpSuffix) + "-" + revision;
}

CopyResult<CopyStart> start_repo_copy(const std::filesystem::path& source,
                                      const std::filesystem::path& destination) {
  auto source_place = open_cache_place(source);
  if (!source_place) {
    return std::unexpected(CacheCopyError::message("source repo has no valid revision"));
  }
  // A destination whose cache root is not there yet holds nothing to compare or reset.
  auto place = open_cache_place(destination);
  if (place) {
    // One folder reached by both paths, neither through a link: nothing to copy.
    const auto a = copy_folder_identity(source_place->base, source_place->rel);
    const auto b = copy_folder_identity(place->base, place->rel);
    if (a && b && *a == *b) {
      CopyStart same;
      same.same_folder = true;
      return same;
    }
  }
  auto revision = read_repo_ref(source_place->base, source_place->rel);
  if (!revision)
    return std::unexpected(CacheCopyError::message("source repo has no valid revision"));
  CopyStart start;
  start.revision = std::move(*revision);
  if (!place) return start;
  const auto staging_rel = copy_staging_rel(*place, start.revision);

  // A hub that cannot be walked is reported where the staging folder is made.
  auto present = place->base.stat(staging_rel);
  // The staging folder's name is also the folder of another repository id
  // (org/a.staging-tmp-<rev>): one that is owned, claimed or held is neither reset nor reused.
  if (auto kept = kept_repository_at(place->base, staging_rel)) {
    const std::string folder(fs::split_rel(place->rel).second);
    return std::unexpected(CacheCopyError::plain(
        staging_name_refusal(hub_folder_to_repo_id(folder).value_or(folder), *kept)));
  }
  if (present && *present) {
    auto held = place->base.read_file(join_tree_rel(staging_rel, kStagingRevisionName), 4096);
    std::string_view text = held ? std::string_view(*held) : std::string_view();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
      text.remove_suffix(1);
    if (!held || text != start.revision) {
      if (auto removed = place->base.remove_tree(staging_rel); !removed) {
        return std::unexpected(
            CacheCopyError::labelled("reset stale staging dir failed", removed.error().code));
      }
      start.reset = true;
    }
  }
  return start;
}

// Creates the staging directory with its identity file; the bytes of the source already there.
CopyResult<std::uint64_t> open_repo_staging(const std::filesystem::path& source,
                                            const std::filesystem::path& staging_dir,
                                            const std::string& revision) {
  auto place = make_cache_place(staging_dir);
  if (!place) {
    return std::unexpected(
        CacheCopyError::labelled("create staging dir failed", place.error().code));
  }
  if (auto made = place->base.make_dirs(copy_parent_rel(place->rel)); !made) {
    return std::unexpected(
        CacheCopyError::labelled("create staging dir failed", made.error().code));
  }
  {
    // The staging directory is only ever written through a writer that follows no link in it.
    auto writer = TreeWriter::open_in(place->base, place->rel, true);
    if (!writer)
      return std::unexpected(
          CacheCopyError::message("create staging dir failed: " + writer.error()));
    auto fd = writer->open_file(std::string(kStagingRevisionName), O_WRONLY | O_CREAT | O_TRUNC);
    const int err = !fd ? EIO : fs::write_all(fd->get(), revision);
    if (err != 0) {
      return std::unexpected(CacheCopyError::labelled(
          "write staging identity failed", std::error_code(err, std::system_category())));
    }
  }
  return count_staged_bytes(source, staging_dir, 0);
}

// Drops the identity file and flushes the staged tree. The rename that follows is what makes the
// repository complete: its data and directory entries must reach stable storage first, or a power
// loss could leave a "complete" repository with truncated files that nothing would verify again.
CopyResult<void> seal_repo_staging(const std::filesystem::path& staging_dir) {
  auto place = copy_place(staging_dir);
  if (!place) return std::unexpected(std::move(place.error()));
  if (auto removed = place->base.remove_tree(join_tree_rel(place->rel, kStagingRevisionName));
      !removed) {
    return std::unexpected(
        CacheCopyError::labelled("remove staging identity failed", removed.error().code));
  }
  auto synced = sync_tree_to_disk(staging_dir);
  if (!synced) {
    return std::unexpected(
        CacheCopyError::labelled("flush staged dir failed", synced.error().second));
  }
  return {};
}

// Puts the sealed staging directory in the destination's place, unless a complete copy of the
// same revision is there already. Whatever stands at the destination that is not a complete
// folder (a link among them, wherever it leads) is removed, never followed.
CopyResult<void> publish_repo_staging(const std::filesystem::path& destination,
                                      const std::string& revision) {
  auto place = copy_place(destination);
  if (!place) return std::unexpected(std::move(place.error()));
  const fs::TreeDir& tree = place->base;
  const auto staging_rel = copy_staging_rel(*place, revision);
  auto present = tree.stat(place->rel);
  if (!present) {
    return std::unexpected(
        CacheCopyError::labelled("remove incomplete destination failed", present.error().code));
  }
  if (*present) {
    if (is_repo_dir_complete(tree, place->rel)) {
      const auto held = read_repo_ref(tree, place->rel);
      if (held == revision) {
        (void)tree.remove_tree(staging_rel);
        return {};
      }
      return std::unexpected(CacheCopyError::conflict(held.value_or("unknown")));
    }
    // Out of the hub by one rename first: a kill midway never leaves a half-removed tree that
    // reads as a repository.
    if (auto removed = remove_repo_from_hub(tree, place->rel); !removed) {
      return std::unexpected(
          CacheCopyError::labelled("remove incomplete destination failed", removed.error().code));
    }
  }
  if (auto renamed = tree.rename(staging_rel, place->rel); !renamed) {
    if (is_repo_dir_complete(tree, place->rel) && read_repo_ref(tree, place->rel) == revision) {
      (void)tree.remove_tree(staging_rel);
      return {};
    }
    return std::unexpected(
        CacheCopyError::labelled("rename staged dir failed", renamed.error().code));
  }
  if (auto dec = sync_tree_entry_to_disk(tree, copy_parent_rel(place->rel))) {
    // The data is durable; at worst the rename is redone from the staging directory.
    log::warn(kCacheCopyLogTarget,
              "could not flush " + fs::parent_or_dot(destination).string() + ": " + dec.message());
  }
  return {};
}

}  // namespace

boost::asio::awaitable<CopyResult<void>> copy_repo_into_cache(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink sink) {
  if (!sink) sink = [](staging::FileBytesUpdate, std::uint64_t) {};  // a caller without progress
  // Every look at the disk is a job of the blocking pool; the progress sink is called here.
  auto starting = async::blocking(async::shares::cache_copy(), [source, destination] {
    return start_repo_copy(source, destination);
  });
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  if (started->same_folder) co_return CopyResult<void>{};
  const std::string revision = std::move(started->revision);
  if (started->reset) sink(staging::FileBytesUpdate::kReset, 0);
  const auto staging_dir = copy_staging_dir(destination, revision);

  auto opening = async::blocking(async::shares::cache_copy(), [source, staging_dir, revision] {
    return open_repo_staging(source, staging_dir, revision);
  });
  auto present = co_await std::move(opening);
  if (!present) co_return std::unexpected(present.error());
  sink(staging::FileBytesUpdate::kResume, *present);

  auto tree_copy = copy_tree_into_staging(source, staging_dir, limiter, sink, 0);
  auto copied = co_await std::move(tree_copy);
  if (!copied) co_return copied;
  auto sealing = async::blocking(async::shares::cache_copy(),
                                 [staging_dir] { return seal_repo_staging(staging_dir); });
  auto sealed = co_await std::move(sealing);
  if (!sealed) co_return sealed;
  auto publishing = async::blocking(async::shares::cache_copy(), [destination, revision] {
    return publish_repo_staging(destination, revision);
  });
  co_return co_await std::move(publishing);
}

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

CopyResult<void> copy_file_with_mode(int source_dir_fd, const std::string& name,
                                     const TreeWriter& dest, const std::string& rel,
                                     const CopyContext& ctx) {
  auto opened = open_file_beneath(source_dir_fd, name);
  if (!opened) return std::unexpected(CacheCopyError::io(opened.error()));
  fs::Fd in = std::move(*opened);
  struct ::stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(CacheCopyError::io(last_errno()));
  auto created = dest.open_file(rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!created) return std::unexpected(CacheCopyError::message(std::move(created.error())));
  fs::Fd out = std::move(*created);
  std::vector<char> buffer(kCopyChunkBytes);
  while (true) {
    if (auto ok = check_copy_cancel_or_report(ctx, std::nullopt); !ok) return ok;
    const ssize_t n = fs::read_some(in.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(CacheCopyError::io(last_errno()));
    if (n == 0) break;
    if (int err =
            fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        err != 0) {
      return std::unexpected(CacheCopyError::io_errno(err));
    }
    if (auto ok = check_copy_cancel_or_report(ctx, static_cast<std::uint64_t>(n)); !ok) return ok;
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0)
    return std::unexpected(CacheCopyError::io(last_errno()));
  (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

// The referenced cache is another disk's copy, read as a tree from outside: relative to directory
// handles that follow no link, with every link judged against the real directory it lands in.
CopyResult<void> link_or_copy_walk(int source_fd, const std::filesystem::path& source_path,
                                   const std::string& rel, const TreeWriter& dest, unsigned depth,
                                   const CopyContext& ctx,
                                   std::vector<std::filesystem::path>& to_sync) {
  if (auto ok = check_copy_cancel_or_report(ctx, std::nullopt); !ok) return ok;
  if (depth > kSafeTreeMaxDepth)
    return std::unexpected(CacheCopyError::message("source tree too deep"));
  if (!rel.empty()) {
    if (auto made = dest.make_dirs(rel); !made)
      return std::unexpected(CacheCopyError::message(made.error()));
  }
  to_sync.push_back(rel.empty() ? dest.root_path() : dest.root_path() / rel);
  auto entries = list_dir_entries(source_fd, (source_path / rel).string());
  if (!entries) return std::unexpected(CacheCopyError::message(std::move(entries.error())));
  for (const auto& e : *entries) {
    if (auto ok = check_copy_cancel_or_report(ctx, std::nullopt); !ok) return ok;
    const auto child = copy_join(rel, e.name);
    const auto src = source_path / child;
    if (S_ISDIR(e.st.st_mode)) {
      fs::Fd sub(
          ::openat(source_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return std::unexpected(CacheCopyError::io(last_errno()));
      if (auto walked =
              link_or_copy_walk(sub.get(), source_path, child, dest, depth + 1, ctx, to_sync);
          !walked) {
        return walked;
      }
    } else if (S_ISLNK(e.st.st_mode)) {
      auto target = read_link_at(source_fd, e.name);
      if (!target) return std::unexpected(CacheCopyError::io(target.error()));
      if (auto inside = check_link_target_at_depth(src.string(), depth, *target); !inside) {
        return std::unexpected(CacheCopyError::message(std::move(inside.error())));
      }
      if (auto made = dest.make_link(child, *target); !made) {
        return std::unexpected(CacheCopyError::message(std::move(made.error())));
      }
    } else if (is_special_file(e.st)) {
      warn_special_skipped(src);
    } else {
      // A linked file is flushed too: its data may be as recent as the source cache's last write,
      // and without a journal only that flush writes its inode (size, extents, link count).
      if (!dest.hard_link(source_fd, e.name, child)) {
        if (auto ok = check_copy_cancel_or_report(ctx, static_cast<std::uint64_t>(e.st.st_size));
            !ok) {
          return ok;
        }
      } else if (auto copied = copy_file_with_mode(source_fd, e.name, dest, child, ctx); !copied) {
        return copied;
      }
      to_sync.push_back(dest.root_path() / child);
    }
  }
  return {};
}

}  // namespace

CopyResult<void> link_or_copy_tree(const std::filesystem::path& source,
                                   const std::filesystem::path& destination,
                                   const CopyContext& ctx) {
  if (auto ok = check_copy_cancel_or_report(ctx, std::nullopt); !ok) return ok;
  auto source_fd = open_source_root(source);
  if (!source_fd) return std::unexpected(std::move(source_fd.error()));
  auto place = make_cache_place(destination);
  if (!place) return std::unexpected(CacheCopyError::io(place.error().code));
  if (auto made = place->base.make_dirs(copy_parent_rel(place->rel)); !made)
    return std::unexpected(CacheCopyError::io(made.error().code));
  auto writer = TreeWriter::open_in(place->base, place->rel, true);
  if (!writer) return std::unexpected(CacheCopyError::message(std::move(writer.error())));
  std::vector<std::filesystem::path> to_sync;
  if (auto walked = link_or_copy_walk(source_fd->get(), source, "", *writer, 0, ctx, to_sync);
      !walked) {
    return walked;
  }
  // Its data and the new directory entries must be durable before a caller publishes the tree; the
  // flushes go out together (a journal commits them as one).
  if (auto synced = sync_paths_to_disk(to_sync); !synced) {
    return std::unexpected(CacheCopyError::io(synced.error().second));
  }
  return {};
}

boost::asio::awaitable<CopyResult<void>> link_or_copy_tree_job(std::filesystem::path source,
                                                               std::filesystem::path destination,
                                                               CopyContext ctx,
                                                               staging::StageWorkGuard guard) {
  auto held = std::make_shared<staging::StageWorkGuard>(std::move(guard));
  // The guard goes with the job's captures, whatever ends the job.
  auto job = async::blocking(
      async::shares::cache_copy(),
      [source = std::move(source), destination = std::move(destination), ctx = std::move(ctx),
       held = std::move(held)]() mutable -> CopyResult<void> {
        return link_or_copy_tree(source, destination, ctx);
      },
      [](std::string what) -> CopyResult<void> {
        return std::unexpected(CacheCopyError::task_failure(std::move(what)));
      });
  co_return co_await std::move(job);
}

}  // namespace zorv::cache
