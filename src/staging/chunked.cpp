#include "staging/chunked.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "staging/download_retry.h"

namespace zorv::staging {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kChunkedTarget = "gpu_zorvane_worker::modules::staging::chunked";
// Each part reads the socket into one buffer of this size and hands it to pwrite whole.
constexpr std::size_t kDownloadChunkBytes = 2u << 20;
constexpr std::size_t kDigestReadBytes = 8u << 20;
constexpr auto kSidecarSaveInterval = std::chrono::seconds(2);
constexpr auto kDigestPollInterval = std::chrono::milliseconds(150);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The failure of a transfer whose retries are spent: the stream's own error when it had one.
RangedDownloadError attempts_spent(const std::optional<std::string>& stream_error,
                                   std::string_view ended_early) {
  if (stream_error) {
    return RangedDownloadError::failed(fmt::format("response stream failed: {}", *stream_error));
  }
  return RangedDownloadError::failed(std::string(ended_early));
}

using ChunkBuffer = std::shared_ptr<std::uint8_t[]>;

// Page-aligned, so that a chunk can be written with O_DIRECT.
constexpr std::size_t kDirectAlign = 4096;

ChunkBuffer make_chunk_buffer(std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(::operator new[](n, std::align_val_t{kDirectAlign}));
  return ChunkBuffer(
      p, [](std::uint8_t* q) { ::operator delete[](q, std::align_val_t{kDirectAlign}); });
}

// Writes all of `len` bytes at `offset`; 0 or the errno.
int pwrite_all(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// ---- connections ----

// Connections taken from an operation's budget; given back when dropped.
class ConnectionLease {
 public:
  ConnectionLease() = default;
  explicit ConnectionLease(std::shared_ptr<StageConnectionLimit> limit)
      : limit_(std::move(limit)) {}
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease() {
    if (!limit_ || taken_ == 0) return;
    {
      std::lock_guard lock(limit_->mutex);
      limit_->in_use -= std::min(limit_->in_use, taken_);
    }
    limit_->changed.notify_all();
  }
  void add(std::uint64_t n) { taken_ += n; }

 private:
  std::shared_ptr<StageConnectionLimit> limit_;
  std::uint64_t taken_ = 0;
};

asio::awaitable<void> take_one_connection(StageConnectionLimit& limit, ConnectionLease& lease) {
  for (;;) {
    const auto seen = limit.changed.epoch();
    {
      std::lock_guard lock(limit.mutex);
      if (limit.in_use < limit.max_connections) {
        ++limit.in_use;
        lease.add(1);
        co_return;
      }
    }
    co_await limit.changed.wait(seen);
  }
}

// ---- shared state of a parallel download ----

// The preallocated destination mapped into memory: parts receive from their sockets straight into
// the file's pages, one copy from the kernel's socket buffer and none in between, and without the
// inode lock that serialises concurrent write(2) calls on one file. Only a file whose blocks are
// allocated is mapped, so that writing a page can never fail for want of space (SIGBUS).
struct FileMapping {
  std::uint8_t* base = nullptr;
  std::size_t length = 0;
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() {
    if (base != nullptr) ::munmap(base, length);
  }
};

std::shared_ptr<FileMapping> map_destination(const stdfs::path& path, std::uint64_t size) {
  if (size == 0 || size > std::numeric_limits<std::size_t>::max()) return nullptr;
  fs::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != size) {
    return nullptr;
  }
  if (::posix_fallocate(fd.get(), 0, static_cast<off_t>(size)) != 0) return nullptr;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd.get(), 0);
  if (p == MAP_FAILED) return nullptr;
  auto mapping = std::make_shared<FileMapping>();
  mapping->base = static_cast<std::uint8_t*>(p);
  mapping->length = static_cast<std::size_t>(size);
  return mapping;
}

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
  std::shared_ptr<FileMapping> mapping;  // none: parts write with pwrite

  ParallelDownload(RangedDownloadRequest r, std::vector<std::pair<std::uint64_t, std::uint64_t>> rs)
      : req(std::move(r)), ranges(std::move(rs)), done(ranges.size()) {}

  // On the blocking pool. A failed save costs only a longer resume after a crash: the download
  // goes on, and the failure is logged.
  void save() {
    std::lock_guard lock(save_mutex);
    if (sidecar_removed) return;  // a save of an aborted saver that ran late
    auto saved = save_download_sidecar(req.destination, req.size, ranges, done);
    if (!saved && !save_failing) {
      log::warn(
          kChunkedTarget, "could not save the download sidecar",
          {{"path", download_sidecar_path(req.destination).string()}, {"error", saved.error()}});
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

// Aborts the tasks it holds when dropped.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }
  void add(async::TaskHandle h) { tasks_.push_back(std::move(h)); }
  void abort_all() {
    for (auto& t : tasks_) t.abort();
  }
  asio::awaitable<void> join_all() {
    for (auto& t : tasks_) {
      auto joining = t.join();
      co_await std::move(joining);
    }
  }
  asio::awaitable<void> abort_and_join() {
    abort_all();
    for (auto& t : tasks_) {
      auto joining = t.join();
      co_await std::move(joining);
    }
    tasks_.clear();
  }

 private:
  std::vector<async::TaskHandle> tasks_;
};

using PartOutcome = std::optional<RangedDownloadError>;  // none: the part is complete

struct PartEnd {
  std::size_t index = 0;
  PartOutcome outcome;
};

asio::awaitable<PartOutcome> run_download_part(std::shared_ptr<ParallelDownload> st,
                                               std::size_t index) {
  const auto [start, end] = st->ranges[index];
  const std::uint64_t length = end - start;
  auto& done = st->done[index];
  RetryBudget budget;
  ChunkBuffer buffer = st->mapping ? nullptr : make_chunk_buffer(kDownloadChunkBytes);
  for (;;) {
    if (done.load() >= length) co_return std::nullopt;
    auto sending = send_ranged_request(st->req, start + done.load(), end - 1);
    RangedReply reply = co_await std::move(sending);
    auto settling = settle_reply(reply, budget);
    auto step = co_await std::move(settling);
    if (!step) co_return std::move(step.error());
    if (*step == ReplyStep::kRetry) continue;

    if (st->mapping) {
      bool progress = false;
      std::optional<std::string> stream_error;
      auto& body = *reply.response.body;
      for (;;) {
        const std::uint64_t at = done.load();
        const std::uint64_t lacking = length - std::min(length, at);
        if (lacking == 0) break;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(lacking, kDownloadChunkBytes));
        auto reading = body.read({st->mapping->base + start + at, want});
        auto got = co_await std::move(reading);
        if (!got) {
          stream_error = got.error().text;
          break;
        }
        if (*got == 0) break;
        if (st->req.transfer.limiter) {
          auto pacing = traffic::throttle_bandwidth(st->req.transfer.limiter, *got);
          co_await std::move(pacing);
        }
        done.fetch_add(*got);
        if (st->req.progress) st->req.progress->add_bytes(*got);
        progress = true;
      }
      if (done.load() >= length) co_return std::nullopt;
      if (!retry_budget_allow(budget, progress)) {
        co_return attempts_spent(stream_error, "source ended before the end of its byte range");
      }
      if (!progress) {
        auto sleeping = retry_backoff_sleep(budget);
        co_await std::move(sleeping);
      }
      continue;
    }

    const int raw = ::open(st->req.destination.c_str(), O_WRONLY | O_CLOEXEC);
    if (raw < 0) {
      co_return RangedDownloadError::failed(
          fmt::format("open destination part: {}", errno_text(errno)));
    }
    auto fd = std::make_shared<fs::Fd>(raw);
    if (::lseek(fd->get(), static_cast<off_t>(start + done.load()), SEEK_SET) < 0) {
      co_return RangedDownloadError::failed(
          fmt::format("seek destination part: {}", errno_text(errno)));
    }

    bool progress = false;
    std::optional<std::string> stream_error;
    auto& body = *reply.response.body;
    for (;;) {
      const std::uint64_t lacking = length - std::min(length, done.load());
      if (lacking == 0) break;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(lacking, kDownloadChunkBytes));
      auto reading = body.read({buffer.get(), want});
      auto got = co_await std::move(reading);
      if (!got) {
        stream_error = got.error().text;
        break;
      }
      if (*got == 0) break;
      const std::size_t n = *got;
      if (st->req.transfer.limiter) {
        auto pacing = traffic::throttle_bandwidth(st->req.transfer.limiter, n);
        co_await std::move(pacing);
      }
      const std::uint64_t offset = start + done.load();
      auto writing = async::blocking(
          [fd, buffer, n, offset] { return pwrite_all(fd->get(), buffer.get(), n, offset); });
      const int err = co_await std::move(writing);
      if (err != 0) {
        co_return RangedDownloadError::failed(
            fmt::format("write destination part: {}", errno_text(err)));
      }
      done.fetch_add(n);
      if (st->req.progress) st->req.progress->add_bytes(n);
      progress = true;
    }
    // pwrite leaves nothing buffered in the process; closing the descriptor is the flush.
    const int closing = ::close(fd->release());
    if (closing != 0 && errno != EINTR) {
      co_return RangedDownloadError::failed(
          fmt::format("flush destination part: {}", errno_text(errno)));
    }
    if (done.load() >= length) co_return std::nullopt;
    if (!retry_budget_allow(budget, progress)) {
      co_return attempts_spent(stream_error, "source ended before the end of its byte range");
    }
    if (!progress) {
      auto sleeping = retry_backoff_sleep(budget);
      co_await std::move(sleeping);
    }
  }
}

asio::awaitable<void> part_task(std::shared_ptr<ParallelDownload> st, std::size_t index,
                                std::shared_ptr<async::Channel<PartEnd>> ends) {
  auto running = run_download_part(st, index);
  PartOutcome outcome = co_await std::move(running);
  ends->try_send(PartEnd{index, std::move(outcome)});
}

asio::awaitable<void> save_sidecar(std::shared_ptr<ParallelDownload> st) {
  auto job = async::blocking([st] { st->save(); });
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
std::expected<void, std::string> create_preallocated_file(const stdfs::path& destination,
                                                          std::uint64_t size) {
  if (auto reset = reset_partial_file(destination); !reset) return reset;
  fs::Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(fmt::format("create destination file: {}", errno_text(errno)));
  int err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
  if (err == EOPNOTSUPP || err == EINVAL) {
    err = ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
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

struct HashStep {
  bool complete = false;
};

// Reads [from, to) of the file into the context, stopping early when asked.
HashStep read_and_hash_range(const stdfs::path& path, crypto::Sha256& sha, std::uint64_t from,
                             std::uint64_t to, const std::atomic<bool>& stop,
                             TransferProgressSink* sink) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(kDigestReadBytes, std::max<std::uint64_t>(to - from, 1))));
  std::uint64_t at = from;
  while (at < to) {
    if (stop.load() || (sink != nullptr && sink->is_cancelled())) return {};
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
    const ssize_t n = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
    if (sink != nullptr) sink->mark_verifying();
  }
  return {true};
}

asio::awaitable<void> follow_download_digest(std::shared_ptr<ParallelDownload> st,
                                             std::shared_ptr<FollowerOutcome> out) {
  auto sha = std::make_shared<crypto::Sha256>();
  std::uint64_t hashed = 0;
  auto sink = st->req.progress;
  for (;;) {
    const std::uint64_t prefix = st->contiguous_prefix();
    if (prefix < hashed) {
      *out = {FollowerOutcome::Kind::kNone, {}};
      co_return;
    }
    if (prefix > hashed) {
      std::optional<StageWorkGuard> guard;
      if (sink) {
        auto work = sink->begin_blocking_work();
        if (!work) {
          *out = {FollowerOutcome::Kind::kCancelled, {}};
          co_return;
        }
        guard = std::move(*work);
      }
      auto hashing = async::blocking(
          [st, sha, sink, from = hashed, to = prefix,
           guard = std::make_shared<std::optional<StageWorkGuard>>(std::move(guard))]() mutable {
            HashStep step =
                read_and_hash_range(st->req.destination, *sha, from, to, st->stop, sink.get());
            guard->reset();
            return step;
          });
      HashStep step = co_await std::move(hashing);
      if (!step.complete) {
        *out = {sink && sink->is_cancelled() ? FollowerOutcome::Kind::kCancelled
                                             : FollowerOutcome::Kind::kNone,
                {}};
        co_return;
      }
      hashed = prefix;
      st->hashed.store(hashed);
      continue;
    }
    if (hashed == st->req.size) {
      auto digest = sha->finish();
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

// ---- the single stream ----

// One stream's chunks are written and hashed on the blocking pool while the next ones arrive: up
// to kStreamChunksInFlight chunks at once, each written by one job and hashed by another, the
// hashing jobs one after another in stream order.
constexpr std::size_t kStreamChunksInFlight = 3;

// Aligned chunks go around the page cache when the file system allows it: the stream is hashed
// from the chunk in memory, so nothing reads the bytes back, and copying them into the page cache
// was the slowest step of the whole path. The unaligned tail goes through the page cache.
asio::awaitable<void> stream_write_job(std::shared_ptr<fs::Fd> fd, std::shared_ptr<fs::Fd> direct,
                                       ChunkBuffer buffer, std::size_t n, std::uint64_t at,
                                       std::shared_ptr<std::atomic<int>> error) {
  auto writing = async::blocking([fd, direct, buffer, n, at] {
    if (direct && at % kDirectAlign == 0 && n % kDirectAlign == 0) {
      const int err = pwrite_all(direct->get(), buffer.get(), n, at);
      if (err != EINVAL) return err;
    }
    return pwrite_all(fd->get(), buffer.get(), n, at);
  });
  error->store(co_await std::move(writing));
}

asio::awaitable<void> stream_hash_job(async::TaskHandle previous,
                                      std::shared_ptr<crypto::Sha256> sha, ChunkBuffer buffer,
                                      std::size_t n) {
  auto joining = previous.join();
  co_await std::move(joining);
  auto hashing = async::blocking(
      [sha, buffer, n] { sha->update(std::span<const std::uint8_t>(buffer.get(), n)); });
  co_await std::move(hashing);
}

class StreamPipeline {
 public:
  StreamPipeline(asio::any_io_executor ex, std::shared_ptr<fs::Fd> fd,
                 std::shared_ptr<fs::Fd> direct)
      : ex_(std::move(ex)), fd_(std::move(fd)), direct_(std::move(direct)) {}
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;
  ~StreamPipeline() {
    for (auto& c : chunks_) {
      c.write.abort();
      c.hash.abort();
    }
  }

  bool full() const { return chunks_.size() >= kStreamChunksInFlight; }
  bool empty() const { return chunks_.empty(); }

  // A buffer to receive into: a free one, or a new one while fewer are in flight.
  ChunkBuffer take_buffer() {
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
    return make_chunk_buffer(kDownloadChunkBytes);
  }

  // Starts writing `n` bytes of `buffer` at `at`, and hashing them when `sha` is given.
  void start(ChunkBuffer buffer, std::size_t n, std::uint64_t at,
             std::shared_ptr<crypto::Sha256> sha) {
    Chunk c;
    c.buffer = buffer;
    c.n = n;
    c.error = std::make_shared<std::atomic<int>>(0);
    c.write =
        async::spawn(ex_, stream_write_job(fd_, direct_, buffer, n, at, c.error), "stream-write");
    if (sha) {
      c.hash = async::spawn(ex_, stream_hash_job(last_hash_, sha, buffer, n), "stream-hash");
      last_hash_ = c.hash;
    }
    chunks_.push_back(std::move(c));
  }

  // Waits for the oldest chunk: its byte count, or the errno of its write.
  asio::awaitable<std::expected<std::size_t, int>> settle_oldest() {
    Chunk& c = chunks_.front();
    auto writing = c.write.join();
    co_await std::move(writing);
    auto hashing = c.hash.join();
    co_await std::move(hashing);
    const int err = c.error->load();
    const std::size_t n = c.n;
    free_.push_back(std::move(c.buffer));
    chunks_.pop_front();
    if (err != 0) co_return std::unexpected(err);
    co_return n;
  }

 private:
  struct Chunk {
    ChunkBuffer buffer;
    std::size_t n = 0;
    std::shared_ptr<std::atomic<int>> error;
    async::TaskHandle write;
    async::TaskHandle hash;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<fs::Fd> fd_;
  std::shared_ptr<fs::Fd> direct_;  // none where the file system refuses O_DIRECT
  std::deque<Chunk> chunks_;
  std::vector<ChunkBuffer> free_;
  async::TaskHandle last_hash_;
};

// A partial file that cannot be resumed from its length goes: one with a sidecar (any, also one
// written for another planned size, means it was preallocated and has holes), or one longer than
// planned. True when one went. Blocking.
std::expected<bool, std::string> discard_unresumable_partial(const stdfs::path& destination,
                                                             std::uint64_t size) {
  bool reset = false;
  std::error_code sidecar_ec;
  if (stdfs::exists(download_sidecar_path(destination), sidecar_ec)) {
    if (auto done = reset_partial_file(destination); !done) return std::unexpected(done.error());
    reset = true;
  }
  if (partial_file_length(destination) > size) {
    if (auto done = reset_partial_file(destination); !done) return std::unexpected(done.error());
    reset = true;
  }
  return reset;
}

// The partial file opened to be written from `offset` on (emptied at 0), and once more for
// O_DIRECT writes where the file system takes them. Blocking.
struct StreamDestination {
  std::shared_ptr<fs::Fd> fd;
  std::shared_ptr<fs::Fd> direct;  // none where the file system refuses O_DIRECT
};

std::expected<StreamDestination, std::string> open_stream_destination(
    const stdfs::path& destination, std::uint64_t offset) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
  const int raw = ::open(destination.c_str(), flags, 0666);
  if (raw < 0) return std::unexpected(fmt::format("open partial file: {}", errno_text(errno)));
  StreamDestination d{std::make_shared<fs::Fd>(raw), nullptr};
  if (fs::Fd direct(::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT)); direct) {
    d.direct = std::make_shared<fs::Fd>(std::move(direct));
  }
  return d;
}

// Closes the partial file (the flush): its length then, or the errno. Blocking.
std::expected<std::uint64_t, int> close_stream_destination(fs::Fd& fd,
                                                           const stdfs::path& destination) {
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(errno);
  return partial_file_length(destination);
}

// What one request of the stream did.
struct StreamAttempt {
  bool progress = false;  // some bytes were written
  bool overflow = false;  // the source sent more than the planned size
  int write_error = 0;
  std::optional<std::string> stream_error;
};

// The digest of a stream's bytes from 0, kept across attempts while it covers exactly the file.
struct StreamDigest {
  std::shared_ptr<crypto::Sha256> sha;
  std::uint64_t hashed = 0;

  // Before a request from `offset`: a digest starts at 0 and goes when it no longer fits.
  void restart_at(std::uint64_t offset) {
    if (offset == 0) {
      sha = std::make_shared<crypto::Sha256>();
      hashed = 0;
    } else if (!sha || hashed != offset) {
      sha.reset();
    }
  }
  // The file's digest when it covers all `size` bytes.
  RangedDownloadResult result(std::uint64_t size) const {
    if (sha && hashed == size) return crypto::hex(sha->finish());
    return std::optional<std::string>{};
  }
};

// Receives the reply's body into the partial file from `offset` on, in chunks written (and
// hashed) while the next arrives; bytes count once their write has completed.
asio::awaitable<StreamAttempt> receive_stream(const RangedDownloadRequest& req, RangedReply& reply,
                                              const StreamDestination& destination,
                                              std::uint64_t offset, StreamDigest& digest) {
  auto* sink = req.progress.get();
  StreamAttempt attempt;
  auto& body = *reply.response.body;
  StreamPipeline pipeline(async::unstranded(co_await asio::this_coro::executor), destination.fd,
                          destination.direct);
  auto settle = [&](StreamPipeline& p) -> asio::awaitable<bool> {
    auto settling = p.settle_oldest();
    auto settled = co_await std::move(settling);
    if (!settled) {
      attempt.write_error = settled.error();
      co_return false;
    }
    if (sink) sink->add_bytes(*settled);
    attempt.progress = true;
    co_return true;
  };
  std::uint64_t at = offset;
  for (;;) {
    if (pipeline.full()) {
      auto settling = settle(pipeline);
      if (!co_await std::move(settling)) break;
    }
    ChunkBuffer chunk = pipeline.take_buffer();
    // Chunks end on aligned offsets, also after a resume from an unaligned length.
    const std::size_t want = kDownloadChunkBytes - static_cast<std::size_t>(at % kDirectAlign);
    auto reading = body.read({chunk.get(), want});
    auto got = co_await std::move(reading);
    if (!got) {
      attempt.stream_error = got.error().text;
      break;
    }
    if (*got == 0) break;
    const std::size_t n = *got;
    // Counted from the resume offset: a source may not make the file longer than planned.
    if (at + n > req.size) {
      attempt.overflow = true;
      co_return attempt;
    }
    if (req.transfer.limiter) {
      auto pacing = traffic::throttle_bandwidth(req.transfer.limiter, n);
      co_await std::move(pacing);
    }
    const bool hashing = digest.sha && digest.hashed == at;
    pipeline.start(chunk, n, at, hashing ? digest.sha : nullptr);
    if (hashing) digest.hashed += n;
    at += n;
  }
  while (attempt.write_error == 0 && !pipeline.empty()) {
    auto settling = settle(pipeline);
    if (!co_await std::move(settling)) break;
  }
  co_return attempt;
}

// Empties the partial file (and its sidecar) on the blocking pool; the sink counts nothing of it.
asio::awaitable<std::expected<void, std::string>> restart_partial_file(
    const RangedDownloadRequest& req) {
  auto resetting =
      async::blocking([destination = req.destination] { return reset_partial_file(destination); });
  auto reset = co_await std::move(resetting);
  if (reset && req.progress) req.progress->resume_bytes(0);
  co_return reset;
}

// One stream from the partial file's length on, resumed after a failure within the retry budget.
asio::awaitable<RangedDownloadResult> download_single_stream(const RangedDownloadRequest& req) {
  auto* sink = req.progress.get();
  auto discarding = async::blocking([destination = req.destination, size = req.size] {
    return discard_unresumable_partial(destination, size);
  });
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return std::unexpected(RangedDownloadError::failed(discarded.error()));
  if (*discarded && sink) sink->resume_bytes(0);
  RetryBudget budget;
  StreamDigest digest;
  for (;;) {
    auto measuring = async::blocking([destination = req.destination, size = req.size] {
      const std::uint64_t length = partial_file_length(destination);
      if (length == size && size == 0) {
        if (auto made = make_empty_partial(destination); !made) {
          return std::expected<std::uint64_t, std::string>(std::unexpected(made.error()));
        }
      }
      return std::expected<std::uint64_t, std::string>(length);
    });
    auto measured = co_await std::move(measuring);
    if (!measured) co_return std::unexpected(RangedDownloadError::failed(measured.error()));
    const std::uint64_t offset = *measured;
    if (offset == req.size) co_return digest.result(offset);
    digest.restart_at(offset);
    auto sending = send_ranged_request(req, offset, std::nullopt);
    RangedReply reply = co_await std::move(sending);
    if (reply.kind == RangedReply::Kind::kRangeIgnored) {
      auto restarting = restart_partial_file(req);
      if (auto reset = co_await std::move(restarting); !reset) {
        co_return std::unexpected(RangedDownloadError::failed(reset.error()));
      }
      if (retry_budget_allow(budget, false)) continue;
      co_return std::unexpected(RangedDownloadError::failed("source keeps restarting the file"));
    }
    auto settling = settle_reply(reply, budget);
    auto step = co_await std::move(settling);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == ReplyStep::kRetry) continue;

    auto opening = async::blocking([destination = req.destination, offset] {
      return open_stream_destination(destination, offset);
    });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(RangedDownloadError::failed(opened.error()));
    auto receiving = receive_stream(req, reply, *opened, offset, digest);
    const StreamAttempt attempt = co_await std::move(receiving);
    if (attempt.overflow) {
      auto restarting = restart_partial_file(req);
      co_await std::move(restarting);  // the failure below says what matters
      co_return std::unexpected(RangedDownloadError::failed("source sent more bytes than planned"));
    }
    if (attempt.write_error != 0) {
      co_return std::unexpected(RangedDownloadError::failed(
          fmt::format("write partial file: {}", errno_text(attempt.write_error))));
    }
    auto closing = async::blocking([fd = opened->fd, destination = req.destination] {
      return close_stream_destination(*fd, destination);
    });
    auto length = co_await std::move(closing);
    if (!length) {
      co_return std::unexpected(RangedDownloadError::failed(
          fmt::format("flush partial file: {}", errno_text(length.error()))));
    }
    if (*length == req.size) co_return digest.result(req.size);
    if (!retry_budget_allow(budget, attempt.progress)) {
      co_return std::unexpected(
          attempts_spent(attempt.stream_error, "source ended before the planned file size"));
    }
    if (!attempt.progress) {
      auto sleeping = retry_backoff_sleep(budget);
      co_await std::move(sleeping);
    }
  }
}

// ---- the parallel download ----

struct ParallelResult {
  bool fall_back = false;
  RangedDownloadResult result;
};

asio::awaitable<ParallelResult> download_parallel(const RangedDownloadRequest& req,
                                                  std::uint64_t parts, std::uint64_t connections) {
  auto* sink = req.progress.get();
  auto st = std::make_shared<ParallelDownload>(req, plan_part_ranges(req.size, parts));

  struct stat info {};
  const bool fits = ::stat(req.destination.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::uint64_t>(info.st_size) == req.size;
  auto sidecar = load_download_sidecar(req.destination, req.size);
  bool resumed = false;
  if (sidecar && sidecar->parts.size() == parts && fits) {
    bool same = true;
    for (std::size_t i = 0; i < parts; ++i) {
      same = same && sidecar->parts[i].start == st->ranges[i].first &&
             sidecar->parts[i].end == st->ranges[i].second;
    }
    if (same) {
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < parts; ++i) {
        const auto& p = sidecar->parts[i];
        std::uint64_t d = p.done;
        // Data near an unfinished part's end may not have reached the disk before a crash.
        if (d < p.end - p.start) d -= std::min(d, kDownloadTuning.resume_rewind);
        st->done[i].store(d);
        sum += d;
      }
      if (sink) sink->resume_bytes(sum);
      resumed = true;
    }
  }
  auto preparing = async::blocking([st, resumed]() -> std::expected<void, std::string> {
    if (!resumed) {
      if (auto created = create_preallocated_file(st->req.destination, st->req.size); !created) {
        return created;
      }
    }
    st->mapping = map_destination(st->req.destination, st->req.size);
    st->save();
    return {};
  });
  if (auto prepared = co_await std::move(preparing); !prepared) {
    co_return ParallelResult{false, std::unexpected(RangedDownloadError::failed(prepared.error()))};
  }
  if (!resumed && sink) sink->resume_bytes(0);

  auto ex = async::unstranded(co_await asio::this_coro::executor);
  auto follower_out = std::make_shared<FollowerOutcome>();
  auto follower_done = std::make_shared<bool>(false);
  TaskSet follower;
  {
    auto body = [](std::shared_ptr<ParallelDownload> st, std::shared_ptr<FollowerOutcome> out,
                   std::shared_ptr<bool> done) -> asio::awaitable<void> {
      auto following = follow_download_digest(std::move(st), out);
      co_await std::move(following);
      *done = true;
    };
    follower.add(async::spawn(ex, body(st, follower_out, follower_done), "download-digest"));
  }
  TaskSet saver;
  saver.add(async::spawn(ex, sidecar_saver(st), "download-sidecar"));

  auto ends = std::make_shared<async::Channel<PartEnd>>(static_cast<std::size_t>(parts));
  TaskSet workers;
  std::size_t next = 0;
  std::size_t running = 0;
  auto start_next = [&] {
    workers.add(async::spawn(ex, part_task(st, next, ends), "download-part"));
    ++next;
    ++running;
  };
  while (next < parts && running < connections) start_next();

  std::optional<RangedDownloadError> first_failure;
  bool range_ignored = false;
  while (running > 0) {
    auto receiving = ends->receive();
    auto ended = co_await std::move(receiving);
    if (!ended) break;
    --running;
    if (ended->outcome) {
      if (ended->outcome->kind == RangedDownloadError::Kind::kRangeIgnored) {
        range_ignored = true;
        break;
      }
      if (!first_failure) first_failure = std::move(ended->outcome);
    }
    if (next < parts) start_next();
  }

  auto stop_follower = [&]() -> asio::awaitable<void> {
    st->stop.store(true);
    st->finished.store(true);
    auto joining = follower.abort_and_join();
    co_await std::move(joining);
  };

  if (range_ignored) {
    auto stopping = workers.abort_and_join();
    co_await std::move(stopping);
    auto saver_stop = saver.abort_and_join();
    co_await std::move(saver_stop);
    auto follower_stop = stop_follower();
    co_await std::move(follower_stop);
    auto saving = save_sidecar(st);
    co_await std::move(saving);
    co_return ParallelResult{true, {}};
  }

  auto saver_stop = saver.abort_and_join();
  co_await std::move(saver_stop);
  auto saving = save_sidecar(st);
  co_await std::move(saving);
  if (first_failure) {
    auto follower_stop = stop_follower();
    co_await std::move(follower_stop);
    co_return ParallelResult{false, std::unexpected(std::move(*first_failure))};
  }
  if (st->total_done() >= req.size) {
    auto removing = async::blocking([st] { st->remove_sidecar(); });
    co_await std::move(removing);
    if (st->hashed.load() < req.size && sink) sink->mark_verifying_now();
    st->finished.store(true);
    // The follower ends by itself now; dropping this download while waiting still aborts it.
    auto joining = follower.join_all();
    co_await std::move(joining);
    if (!*follower_done) co_return ParallelResult{false, std::optional<std::string>{}};
    switch (follower_out->kind) {
      case FollowerOutcome::Kind::kDigest:
        co_return ParallelResult{false, std::optional<std::string>(follower_out->digest)};
      case FollowerOutcome::Kind::kCancelled:
        co_return ParallelResult{
            false, std::unexpected(RangedDownloadError{RangedDownloadError::Kind::kCancelled, {}})};
      case FollowerOutcome::Kind::kNone:
        break;
    }
    co_return ParallelResult{false, std::optional<std::string>{}};
  }
  auto follower_stop = stop_follower();
  co_await std::move(follower_stop);
  co_return ParallelResult{
      false,
      std::unexpected(RangedDownloadError::failed("parts ended before the planned file size"))};
}

}  // namespace

// ---- public helpers ----

asio::awaitable<RangedReply> send_ranged_request(const RangedDownloadRequest& req,
                                                 std::uint64_t first,
                                                 std::optional<std::uint64_t> last) {
  std::vector<http::Header> headers;
  if (req.authorization) headers.push_back({"Authorization", *req.authorization});
  bool ranged = false;
  if (last) {
    headers.push_back({"Range", fmt::format("bytes={}-{}", first, *last)});
    ranged = true;
  } else if (first > 0) {
    headers.push_back({"Range", fmt::format("bytes={}-", first)});
    ranged = true;
  }
  auto getting = req.client->get(req.url, std::move(headers));
  auto got = co_await std::move(getting);
  RangedReply reply;
  if (!got) {
    reply.kind = RangedReply::Kind::kTransport;
    reply.error = got.error().text;
    co_return reply;
  }
  reply.status = got->status;
  const unsigned s = got->status;
  if (s == 401) {
    reply.kind = RangedReply::Kind::kGrantRejected;
  } else if (s == 416) {
    reply.kind = RangedReply::Kind::kRangeIgnored;
  } else if (s == 429) {
    reply.kind = RangedReply::Kind::kThrottled;
    reply.throttle = throttle_delay(http::find_header(got->headers, "Retry-After"));
  } else if (s < 200 || s >= 300) {
    reply.kind = RangedReply::Kind::kStatus;
  } else if (s == 206 || !ranged) {
    reply.kind = RangedReply::Kind::kOk;
    reply.response = std::move(*got);
  } else {
    reply.kind = RangedReply::Kind::kRangeIgnored;
  }
  co_return reply;
}

asio::awaitable<RangedDownloadResult> download_ranged_file(RangedDownloadRequest req) {
  ConnectionLease lease(req.transfer.connections);
  std::uint64_t connections = 1;
  if (auto limit = req.transfer.connections) {
    auto taking = take_one_connection(*limit, lease);
    co_await std::move(taking);
    std::uint64_t free = 0;
    {
      std::lock_guard lock(limit->mutex);
      free = limit->max_connections - std::min(limit->max_connections, limit->in_use);
    }
    const std::uint64_t n = chunked_part_count(req.size, 1 + free);
    if (n >= 2) {
      std::lock_guard lock(limit->mutex);
      if (limit->in_use + (n - 1) <= limit->max_connections) {
        limit->in_use += n - 1;
        lease.add(n - 1);
        connections = n;
      }
    }
  }
  const std::uint64_t parts = chunked_part_count(req.size, connections);
  if (parts >= 2) {
    auto parallel = download_parallel(req, parts, connections);
    ParallelResult outcome = co_await std::move(parallel);
    if (!outcome.fall_back) co_return std::move(outcome.result);
    log::warn(kChunkedTarget, "source does not honour byte ranges — falling back to one stream",
              {{"url", req.url}});
    if (auto reset = reset_partial_file(req.destination); !reset) {
      co_return std::unexpected(RangedDownloadError::failed(reset.error()));
    }
    if (req.progress) req.progress->resume_bytes(0);
  }
  auto single = download_single_stream(req);
  co_return co_await std::move(single);
}

}  // namespace zorv::staging
