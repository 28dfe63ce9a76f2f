// The parallel parts of a ranged download: byte ranges fetched at once into the preallocated (and
// mapped) file, the digest followed as the bytes arrive and the resume sidecar saved as they do.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/async/channel.h"
#include "common/async/runtime.h"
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
      auto retrying = retry_short_attempt(budget, progress, stream_error, kPartEndedEarly);
      if (auto spent = co_await std::move(retrying)) co_return spent;
      continue;
    }

    auto opening = async::blocking(
        [destination = st->req.destination,
         at = start + done.load()]() -> std::expected<std::shared_ptr<fs::Fd>, std::string> {
          const int raw = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
          if (raw < 0)
            return std::unexpected(fmt::format("open destination part: {}", errno_text(errno)));
          auto fd = closed_on_pool(fs::Fd(raw));
          if (::lseek(fd->get(), static_cast<off_t>(at), SEEK_SET) < 0) {
            return std::unexpected(fmt::format("seek destination part: {}", errno_text(errno)));
          }
          return fd;
        });
    auto opened = co_await std::move(opening);
    if (!opened) co_return RangedDownloadError::failed(std::move(opened.error()));
    auto fd = std::move(*opened);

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
    auto closing =
        async::blocking([fd] { return ::close(fd->release()) != 0 && errno != EINTR ? errno : 0; });
    if (const int err = co_await std::move(closing); err != 0) {
      co_return RangedDownloadError::failed(
          fmt::format("flush destination part: {}", errno_text(err)));
    }
    if (done.load() >= length) co_return std::nullopt;
    auto retrying = retry_short_attempt(budget, progress, stream_error, kPartEndedEarly);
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

// Resumes from the sidecar where it describes the same parts of a file of the planned size (each
// unfinished part rewound a little), or creates the preallocated file; then maps it. The bytes
// resumed, or none when the download starts afresh. Blocking.
std::expected<std::optional<std::uint64_t>, std::string> prepare_parallel_destination(
    ParallelDownload& st) {
  const auto& req = st.req;
  const std::size_t parts = st.ranges.size();
  struct stat info {};
  const bool fits = ::stat(req.destination.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::uint64_t>(info.st_size) == req.size;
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
  st.mapping = map_destination(req.destination, req.size);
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
      if (!end.first_failure) end.first_failure = std::move(ended->outcome);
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
  auto preparing = async::blocking([st] { return prepare_parallel_destination(*st); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    co_return ParallelResult{false, std::unexpected(RangedDownloadError::failed(prepared.error()))};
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
  auto removing = async::blocking([st] { st->remove_sidecar(); });
  co_await std::move(removing);
  if (st->hashed.load() < req.size && sink) sink->mark_verifying_now();
  auto finishing = follower.finish(*st);
  // Named first: GCC 12 destroys a co_await's result inside a braced initialiser while the
  // aggregate still points at it, leaving the caller a freed digest.
  RangedDownloadResult finished = co_await std::move(finishing);
  co_return ParallelResult{false, std::move(finished)};
}

}  // namespace zorv::staging::download_detail
