// The parallel parts of a ranged download: byte ranges fetched at once into the preallocated file,
// the digest followed as the bytes arrive and the resume sidecar saved as they do.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "staging/download_internal.h"
#include "staging/download_retry.h"

namespace zorv::staging::download_detail {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::size_t kDigestReadBytes = 8u << 20;
constexpr std::string_view kPartEndedEarly = "source ended before the end of its byte range";
constexpr auto kSidecarSaveInterval = std::chrono::seconds(2);
constexpr auto kDigestPollInterval = std::chrono::milliseconds(150);
// Writes of one download on the blocking pool at once. More only wait on the file's inode lock
// (spinning, where the writes go through the page cache) or in the disk's queue, each holding a
// pool thread.
constexpr std::size_t kPartWritesInFlight = 4;

// ---- shared state of a parallel download ----

// Receive buffers handed from a part that ended to the next one: a fresh buffer costs a page
// fault per page, and giving one back an unmap with its TLB shootdown.
class ChunkPool {
 public:
  // On the blocking pool. A new buffer is mapped outside the lock: a mapping can wait on the
  // process's memory map, and a part that ends on a runtime thread gives its buffer back under it.
  ChunkBuffer take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return make_chunk_buffer(kDownloadChunkBytes);
  }
  void give(ChunkBuffer b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

  ~ChunkPool() { release_chunk_buffers(std::move(free_)); }

 private:
  std::mutex mutex_;
  std::vector<ChunkBuffer> free_;
};

struct ParallelDownload {
  RangedDownloadRequest req;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::vector<std::atomic<std::uint64_t>> done;
  std::atomic<std::uint64_t> hashed{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> stop{false};
  std::mutex save_mutex;
  bool save_failing = false;     // under save_mutex: a failure is logged once until a save succeeds
  bool sidecar_removed = false;  // under save_mutex: the download is complete, nothing to resume
  ChunkPool buffers;
  // kPartWritesInFlight permits; never closed, so acquiring one only ends by a grant or an abort.
  std::shared_ptr<async::Semaphore> writes = async::Semaphore::create(kPartWritesInFlight);

  ParallelDownload(RangedDownloadRequest r, std::vector<std::pair<std::uint64_t, std::uint64_t>> rs)
      : req(std::move(r)), ranges(std::move(rs)), done(ranges.size()) {}

  // On the blocking pool. A failed save costs only a longer resume after a crash: the download
  // goes on, and the failure is logged.
  void save() {
    std::lock_guard lock(save_mutex);
    if (sidecar_removed) return;  // a save of an aborted saver that ran late
    auto saved = save_download_sidecar(req.destination, req.size, ranges, done);
    if (!saved && !save_failing) {
      log::warn(kChunkedTarget, "could not save the download sidecar",
                {{"path", download_sidecar_path(req.destination.path()).string()},
                 {"error", saved.error()}});
    }
    save_failing = !saved;
  }
  // On the blocking pool.
  void remove_sidecar() {
    std::lock_guard lock(save_mutex);
    sidecar_removed = true;
    remove_download_sidecar(req.destination);
  }
  std::uint64_t total_done() const {
    std::uint64_t sum = 0;
    for (const auto& d : done) sum += d.load();
    return sum;
  }
  // Bytes from 0 that every part before has written.
  std::uint64_t contiguous_prefix() const {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::uint64_t len = ranges[i].second - ranges[i].first;
      const std::uint64_t d = std::min(done[i].load(), len);
      prefix += d;
      if (d < len) break;
    }
    return prefix;
  }
};

using PartOutcome = std::optional<RangedDownloadError>;  // none: the part is complete

struct PartEnd {
  std::size_t index = 0;
  PartOutcome outcome;
};

// The destination opened for one attempt of a part, once more for O_DIRECT where the file
// system takes it.
struct PartFiles {
  std::shared_ptr<fs::Fd> fd;
  std::shared_ptr<fs::Fd> direct;
};

// A part's receive buffer, back in the pool when the part ends, unless the write job of an
// aborted part still holds it.
struct PooledChunk {
  ChunkPool& pool;
  ChunkBuffer buffer;
  PooledChunk(ChunkPool& p, ChunkBuffer b) : pool(p), buffer(std::move(b)) {}
  PooledChunk(const PooledChunk&) = delete;
  PooledChunk& operator=(const PooledChunk&) = delete;
  ~PooledChunk() {
    if (buffer.use_count() == 1) pool.give(std::move(buffer));
  }
};

// The preallocated file, which must still be the worker's regular file: one an engine replaced
// with a link or FIFO since is refused before it is opened for I/O. Blocking.
std::expected<PartFiles, std::string> open_part_files(const DownloadTarget& destination) {
  auto fd = open_partial_file(destination, O_WRONLY, "open destination part");
  if (!fd) return std::unexpected(std::move(fd.error()));
  PartFiles files{nullptr, nullptr};
  if (fs::Fd direct = reopen_descriptor(fd->get(), O_WRONLY | O_DIRECT); direct) {
    files.direct = closed_on_pool(std::move(direct));
  }
  files.fd = closed_on_pool(std::move(*fd));
  return files;
}

asio::awaitable<PartOutcome> run_download_part(std::shared_ptr<ParallelDownload> st,
                                               std::size_t index) {
  const auto [start, end] = st->ranges[index];
  const std::uint64_t length = end - start;
  auto& done = st->done[index];
  RetryBudget budget;
  // A new buffer is a mapping: made on the pool, not on a runtime thread.
  auto taking = async::blocking([st] { return st->buffers.take(); });
  ChunkBuffer taken = co_await std::move(taking);
  PooledChunk chunk(st->buffers, std::move(taken));
  for (;;) {
    if (done.load() >= length) co_return std::nullopt;
    auto sending = send_ranged_request(st->req, start + done.load(), end - 1);
    RangedReply reply = co_await std::move(sending);
    auto settling = settle_reply(reply, budget);
    auto step = co_await std::move(settling);
    if (!step) co_return std::move(step.error());
    if (*step == ReplyStep::kRetry) continue;

    auto opening = async::blocking(
        async::shares::staging(),
        [destination = st->req.destination]() -> std::expected<PartFiles, std::string> {
          return open_part_files(destination);
        });
    auto opened = co_await std::move(opening);
    if (!opened) co_return RangedDownloadError::local(std::move(opened.error()));
    const PartFiles files = std::move(*opened);

    const std::uint64_t wanted = length - std::min(length, done.load());
    std::uint64_t brought = 0;
    std::optional<std::string> stream_error;
    FlooredBody body(*reply.response.body, st->req.floors);
    for (;;) {
      const std::uint64_t lacking = length - std::min(length, done.load());
      if (lacking == 0) break;
      const std::uint64_t offset = end - lacking;
      // Received as far into the buffer as the offset is into its page, so that the aligned
      // middle of the chunk sits at an aligned address.
      const std::size_t skew = static_cast<std::size_t>(offset % kDirectAlign);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(lacking, kDownloadChunkBytes - skew));
      auto reading = body.read({chunk.buffer.get() + skew, want});
      auto got = co_await std::move(reading);
      if (!got) {
        stream_error = std::move(got.error());
        break;
      }
      if (*got == 0) break;
      const std::size_t n = *got;
      if (st->req.transfer.limiter) {
        auto pacing = traffic::throttle_bandwidth(st->req.transfer.limiter, n);
        co_await std::move(pacing);
      }
      auto permitting = st->writes->acquire();
      auto permit = co_await std::move(permitting);
      auto writing = async::blocking(async::shares::staging(), [files, buffer = chunk.buffer, skew,
                                                                n, offset] {
        return write_part_chunk(files.fd->get(), files.direct ? files.direct->get() : -1,
                                buffer.get() + skew, n, offset);
      });
      const int err = co_await std::move(writing);
      permit.reset();
      if (err != 0) {
        co_return RangedDownloadError::local(
            fmt::format("write destination part: {}", errno_text(err)));
      }
      done.fetch_add(n);
      if (st->req.progress) st->req.progress->add_bytes(n);
      brought += n;
    }
    // Nothing stays buffered in the process; closing the descriptor is the flush.
    auto closing = async::blocking(async::shares::staging(), [fd = files.fd] {
      return ::close(fd->release()) != 0 && errno != EINTR ? errno : 0;
    });
    if (const int err = co_await std::move(closing); err != 0) {
      co_return RangedDownloadError::local(
          fmt::format("flush destination part: {}", errno_text(err)));
    }
    if (done.load() >= length) co_return std::nullopt;
    const ShortAttempt attempt{brought, wanted, stream_error, body.under_rate_floor()};
    auto retrying = retry_short_attempt(budget, st->req.floors, attempt, kPartEndedEarly);
    if (auto spent = co_await std::move(retrying)) co_return spent;
  }
}

asio::awaitable<void> part_task(std::shared_ptr<ParallelDownload> st, std::size_t index,
                                std::shared_ptr<async::Channel<PartEnd>> ends) {
  auto running = run_download_part(st, index);
  PartOutcome outcome = co_await std::move(running);
  ends->try_send(PartEnd{index, std::move(outcome)});
}

asio::awaitable<void> save_sidecar(std::shared_ptr<ParallelDownload> st) {
  auto job = async::blocking(async::shares::staging(), [st] { st->save(); });
  co_await std::move(job);
}

asio::awaitable<void> sidecar_saver(std::shared_ptr<ParallelDownload> st) {
  for (;;) {
    auto sleeping = time::sleep_for(kSidecarSaveInterval);
    co_await std::move(sleeping);
    auto saving = save_sidecar(st);
    co_await std::move(saving);
  }
}

// A fresh destination of the planned size: the previous partial file and its sidecar go, the
// blocks are reserved up front where the file system can (a plain length otherwise). Run on the
// blocking pool: reserving a whole model file takes a while.
std::expected<void, std::string> create_preallocated_file(const DownloadTarget& destination,
                                                          std::uint64_t size) {
  if (auto reset = reset_partial_file(destination); !reset) return reset;
  // New, so that nothing planted at the name after the reset is written through.
  auto fd = open_partial_file(destination, O_WRONLY | O_CREAT | O_EXCL, "create destination file");
  if (!fd) return std::unexpected(std::move(fd.error()));
  int err = ::posix_fallocate(fd->get(), 0, static_cast<off_t>(size));
  if (err == EOPNOTSUPP || err == EINVAL) {
    err = ::ftruncate(fd->get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
  }
  if (err != 0)
    return std::unexpected(fmt::format("preallocate destination file: {}", errno_text(err)));
  return {};
}

// ---- the digest follower ----

struct FollowerOutcome {
  enum class Kind { kDigest, kNone, kCancelled };
  Kind kind = Kind::kNone;
  std::string digest;
};

// Where a block read for the digest sits in its buffer.
struct DigestRead {
  std::size_t skew = 0;
  std::size_t n = 0;
};

// The file read back for the digest the way the parts wrote it: around the page cache, which
// would otherwise fill with a second copy of the file only to hash it; the file system hands back
// the ends that went through the cache all the same. Used by one job at a time.
class DigestReader {
 public:
  explicit DigestReader(DownloadTarget destination) : destination_(std::move(destination)) {}

  // Up to kDigestReadBytes of [from, to) into `buffer` (aligned, kDigestReadBytes long); none
  // when the file cannot be read. Blocking.
  std::optional<DigestRead> read(std::uint8_t* buffer, std::uint64_t from, std::uint64_t to) {
    for (;;) {
      if (!fd_) {
        auto opened = open_partial_file(destination_, O_RDONLY | (direct_ ? O_DIRECT : 0), "");
        if (!opened && direct_) {
          direct_ = false;
          continue;
        }
        if (!opened) return std::nullopt;
        fd_ = std::move(*opened);
      }
      const std::uint64_t base = direct_ ? from - from % kDirectAlign : from;
      const std::size_t skew = static_cast<std::size_t>(from - base);
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kDigestReadBytes, to - base));
      if (direct_) want = (want + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
      const ssize_t n = ::pread(fd_.get(), buffer, want, static_cast<off_t>(base));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL && direct_) {
        direct_ = false;
        fd_ = fs::Fd();
        continue;
      }
      if (n <= 0 || static_cast<std::size_t>(n) <= skew) return std::nullopt;
      return DigestRead{skew, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  static_cast<std::size_t>(n) - skew, to - from))};
    }
  }

 private:
  DownloadTarget destination_;
  fs::Fd fd_;
  bool direct_ = true;
};

// What the follower holds from one range to the next. Its buffers are mappings, made and given
// back on the pool.
struct DigestState {
  DigestState() = default;
  DigestState(const DigestState&) = delete;
  DigestState& operator=(const DigestState&) = delete;
  ~DigestState() { release_chunk_buffers({std::move(current), std::move(ahead)}); }
  std::shared_ptr<crypto::Sha256> sha = std::make_shared<crypto::Sha256>();
  std::shared_ptr<DigestReader> reader;
  ChunkBuffer current;
  ChunkBuffer ahead;
};

enum class RangeHashed { kDone, kFailed, kCancelled };

// Hashes [from, to) of the file block by block, the next block read while one is hashed. Every
// job holds a work guard of the operation, so that cancelling it waits for the job.
asio::awaitable<RangeHashed> hash_file_range(std::shared_ptr<ParallelDownload> st, DigestState& ds,
                                             std::uint64_t from, std::uint64_t to) {
  using Guard = std::shared_ptr<std::optional<StageWorkGuard>>;
  auto sink = st->req.progress;
  auto take_guard = [&sink]() -> std::optional<Guard> {
    auto guard = std::make_shared<std::optional<StageWorkGuard>>();
    if (sink) {
      auto work = sink->begin_blocking_work();
      if (!work) return std::nullopt;
      *guard = std::move(*work);
    }
    return guard;
  };
  auto halted = [st, sink] { return st->stop.load() || (sink && sink->is_cancelled()); };
  auto failed = [&sink] {
    return sink && sink->is_cancelled() ? RangeHashed::kCancelled : RangeHashed::kFailed;
  };
  auto read_block = [halted, reader = ds.reader](ChunkBuffer buffer, std::uint64_t at,
                                                 std::uint64_t end, Guard guard) {
    return async::blocking(async::shares::staging(), [halted, reader, buffer, at, end, guard] {
      std::optional<DigestRead> block;
      if (!halted()) block = reader->read(buffer.get(), at, end);
      guard->reset();
      return block;
    });
  };

  auto ex = async::unstranded(co_await asio::this_coro::executor);
  auto guard = take_guard();
  if (!guard) co_return RangeHashed::kCancelled;
  auto reading = read_block(ds.current, from, to, *guard);
  std::optional<DigestRead> block = co_await std::move(reading);
  std::uint64_t at = from;
  for (;;) {
    if (!block) co_return failed();
    const std::uint64_t next = at + block->n;
    async::TaskSet ahead;  // aborted when left early
    auto next_block = std::make_shared<std::optional<DigestRead>>();
    if (next < to) {
      auto read_guard = take_guard();
      if (!read_guard) co_return RangeHashed::kCancelled;
      auto body = [](decltype(read_block(ds.ahead, next, to, *read_guard)) job,
                     std::shared_ptr<std::optional<DigestRead>> out) -> asio::awaitable<void> {
        *out = co_await std::move(job);
      };
      ahead.add(async::spawn(ex, body(read_block(ds.ahead, next, to, *read_guard), next_block),
                             "download-digest-read"));
    }
    auto hash_guard = take_guard();
    if (!hash_guard) co_return RangeHashed::kCancelled;
    auto hashing = async::blocking(
        async::shares::staging(),
        [halted, sha = ds.sha, sink, buffer = ds.current, b = *block, guard = *hash_guard] {
          const bool go = !halted();
          if (go) {
            sha->update(std::span<const std::uint8_t>(buffer.get() + b.skew, b.n));
            if (sink) sink->mark_verifying();
          }
          guard->reset();
          return go;
        });
    if (!co_await std::move(hashing)) co_return failed();
    if (next >= to) co_return RangeHashed::kDone;
    auto joining = ahead.join_all();
    co_await std::move(joining);
    block = *next_block;
    std::swap(ds.current, ds.ahead);
    at = next;
  }
}

asio::awaitable<void> follow_download_digest(std::shared_ptr<ParallelDownload> st,
                                             std::shared_ptr<FollowerOutcome> out) {
  DigestState ds;
  ds.reader = std::make_shared<DigestReader>(st->req.destination);
  auto mapping = async::blocking([] {
    return std::pair{make_chunk_buffer(kDigestReadBytes), make_chunk_buffer(kDigestReadBytes)};
  });
  std::tie(ds.current, ds.ahead) = co_await std::move(mapping);
  std::uint64_t hashed = 0;
  for (;;) {
    const std::uint64_t prefix = st->contiguous_prefix();
    if (prefix < hashed) {
      *out = {FollowerOutcome::Kind::kNone, {}};
      co_return;
    }
    if (prefix > hashed) {
      auto hashing = hash_file_range(st, ds, hashed, prefix);
      const RangeHashed step = co_await std::move(hashing);
      if (step != RangeHashed::kDone) {
        *out = {step == RangeHashed::kCancelled ? FollowerOutcome::Kind::kCancelled
                                                : FollowerOutcome::Kind::kNone,
                {}};
        co_return;
      }
      hashed = prefix;
      st->hashed.store(hashed);
      continue;
    }
    if (hashed == st->req.size) {
      auto digest = ds.sha->finish();
      *out = {FollowerOutcome::Kind::kDigest, crypto::hex(digest)};
      co_return;
    }
    if (st->finished.load()) {
      *out = {FollowerOutcome::Kind::kNone, {}};
      co_return;
    }
    auto sleeping = time::sleep_for(kDigestPollInterval);
    co_await std::move(sleeping);
  }
}

// Resumes from the sidecar where it describes the same parts of a file of the planned size (each
// unfinished part rewound a little), or creates the preallocated file. The bytes
// resumed, or none when the download starts afresh. Blocking.
std::expected<std::optional<std::uint64_t>, std::string> prepare_parallel_destination(
    ParallelDownload& st) {
  const auto& req = st.req;
  const std::size_t parts = st.ranges.size();
  // Anything but a regular file (a link or FIFO planted in the staging area) does not fit: it is
  // removed, not followed, when the file is created afresh.
  const bool fits = !partial_is_foreign(req.destination) &&
                    partial_file_length(req.destination) == req.size && req.size > 0;
  std::optional<std::uint64_t> resumed;
  auto sidecar = fits ? load_download_sidecar(req.destination, req.size) : std::nullopt;
  if (sidecar && sidecar->parts.size() == parts) {
    bool same = true;
    for (std::size_t i = 0; i < parts; ++i) {
      same = same && sidecar->parts[i].start == st.ranges[i].first &&
             sidecar->parts[i].end == st.ranges[i].second;
    }
    if (same) {
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < parts; ++i) {
        const auto& p = sidecar->parts[i];
        std::uint64_t d = p.done;
        // Data near an unfinished part's end may not have reached the disk before a crash.
        if (d < p.end - p.start) d -= std::min(d, kDownloadTuning.resume_rewind);
        st.done[i].store(d);
        sum += d;
      }
      resumed = sum;
    }
  }
  if (!resumed) {
    if (auto created = create_preallocated_file(req.destination, req.size); !created) {
      return std::unexpected(created.error());
    }
  }
  st.save();
  return resumed;
}

// How the parts of a parallel download ended.
struct PartsEnd {
  std::optional<RangedDownloadError> first_failure;
  bool range_ignored = false;  // the source sent a whole file for a range: one stream instead
};

// Runs every part, at most `connections` at a time, each started as another ends.
asio::awaitable<PartsEnd> run_download_parts(std::shared_ptr<ParallelDownload> st,
                                             asio::any_io_executor ex, async::TaskSet& workers,
                                             std::uint64_t connections) {
  const std::size_t parts = st->ranges.size();
  auto ends = std::make_shared<async::Channel<PartEnd>>(parts);
  std::size_t next = 0;
  std::size_t running = 0;
  auto start_next = [&] {
    workers.add(async::spawn(ex, part_task(st, next, ends), "download-part"));
    ++next;
    ++running;
  };
  while (next < parts && running < connections) start_next();
  PartsEnd end;
  while (running > 0) {
    auto receiving = ends->receive();
    auto ended = co_await std::move(receiving);
    if (!ended) break;
    --running;
    if (ended->outcome) {
      if (ended->outcome->kind == RangedDownloadError::Kind::kRangeIgnored) {
        end.range_ignored = true;
        co_return end;
      }
      // A write the disk refused is what the download reports, whichever part failed first: it
      // is no fault of the source's.
      const bool local = ended->outcome->kind == RangedDownloadError::Kind::kLocalWrite;
      if (!end.first_failure ||
          (local && end.first_failure->kind != RangedDownloadError::Kind::kLocalWrite)) {
        end.first_failure = std::move(ended->outcome);
      }
    }
    if (next < parts) start_next();
  }
  co_return end;
}

// The digest follower of a parallel download, with what it found.
struct DigestFollower {
  std::shared_ptr<FollowerOutcome> outcome = std::make_shared<FollowerOutcome>();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  async::TaskSet task;

  void start(const std::shared_ptr<ParallelDownload>& st, const asio::any_io_executor& ex) {
    auto body = [](std::shared_ptr<ParallelDownload> st, std::shared_ptr<FollowerOutcome> out,
                   std::shared_ptr<bool> done) -> asio::awaitable<void> {
      auto following = follow_download_digest(std::move(st), out);
      co_await std::move(following);
      *done = true;
    };
    task.add(async::spawn(ex, body(st, outcome, done), "download-digest"));
  }
  // Stops it where it is: the download will not complete.
  asio::awaitable<void> stop(ParallelDownload& st) {
    st.stop.store(true);
    st.finished.store(true);
    auto joining = task.abort_and_join();
    co_await std::move(joining);
  }
  // Waits for it to hash what is left of the complete file: the file's digest, when it has one.
  asio::awaitable<RangedDownloadResult> finish(ParallelDownload& st) {
    st.finished.store(true);
    // The follower ends by itself now; dropping this download while waiting still aborts it.
    auto joining = task.join_all();
    co_await std::move(joining);
    if (*done && outcome->kind == FollowerOutcome::Kind::kDigest) {
      co_return std::optional<std::string>(outcome->digest);
    }
    if (*done && outcome->kind == FollowerOutcome::Kind::kCancelled) {
      co_return std::unexpected(RangedDownloadError{RangedDownloadError::Kind::kCancelled, {}});
    }
    co_return std::optional<std::string>{};
  }
};

}  // namespace

asio::awaitable<ParallelResult> download_parallel(const RangedDownloadRequest& req,
                                                  std::uint64_t parts, std::uint64_t connections) {
  auto* sink = req.progress.get();
  auto st = std::make_shared<ParallelDownload>(req, plan_part_ranges(req.size, parts));
  auto preparing =
      async::blocking(async::shares::staging(), [st] { return prepare_parallel_destination(*st); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    co_return ParallelResult{false, std::unexpected(RangedDownloadError::local(prepared.error()))};
  }
  if (sink) sink->resume_bytes(prepared->value_or(0));

  auto ex = async::unstranded(co_await asio::this_coro::executor);
  DigestFollower follower;
  follower.start(st, ex);
  async::TaskSet saver;
  saver.add(async::spawn(ex, sidecar_saver(st), "download-sidecar"));
  async::TaskSet workers;
  auto running = run_download_parts(st, ex, workers, connections);
  PartsEnd end = co_await std::move(running);

  if (end.range_ignored) {
    auto stopping = workers.abort_and_join();
    co_await std::move(stopping);
  }
  auto saver_stop = saver.abort_and_join();
  co_await std::move(saver_stop);
  if (end.range_ignored) {
    auto follower_stop = follower.stop(*st);
    co_await std::move(follower_stop);
  }
  auto saving = save_sidecar(st);
  co_await std::move(saving);
  if (end.range_ignored) co_return ParallelResult{true, {}};
  if (end.first_failure || st->total_done() < req.size) {
    auto follower_stop = follower.stop(*st);
    co_await std::move(follower_stop);
    if (end.first_failure) co_return ParallelResult{false, std::unexpected(*end.first_failure)};
    co_return ParallelResult{
        false,
        std::unexpected(RangedDownloadError::failed("parts ended before the planned file size"))};
  }
  auto removing = async::blocking(async::shares::staging(), [st] { st->remove_sidecar(); });
  co_await std::move(removing);
  if (st->hashed.load() < req.size && sink) sink->mark_verifying_now();
  auto finishing = follower.finish(*st);
  // Named first: GCC 12 destroys a co_await's result inside a braced initialiser while the
  // aggregate still points at it, leaving the caller a freed digest.
  RangedDownloadResult finished = co_await std::move(finishing);
  co_return ParallelResult{false, std::move(finished)};
}

}  // namespace zorv::staging::download_detail
