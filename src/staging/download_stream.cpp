// The single stream of a ranged download: from the partial file's length on, its chunks written
// and hashed while the next arrives, resumed after a failure.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <vector>

#include "common/async/detached_job.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "staging/download_internal.h"
#include "staging/download_retry.h"

namespace zorv::staging::download_detail {

std::shared_ptr<fs::Fd> closed_on_pool(fs::Fd fd) {
  return std::shared_ptr<fs::Fd>(new fs::Fd(std::move(fd)), [](fs::Fd* p) {
    async::post_detached_blocking([owned = std::unique_ptr<fs::Fd>(p)] {});
  });
}

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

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
  auto writing = async::blocking(async::shares::staging(), [fd, direct, buffer, n, at] {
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
  auto hashing = async::blocking(async::shares::staging(), [sha, buffer, n] {
    sha->update(std::span<const std::uint8_t>(buffer.get(), n));
  });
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
    std::vector<ChunkBuffer> buffers = std::move(free_);
    for (auto& c : chunks_) {
      c.write.abort();
      c.hash.abort();
      buffers.push_back(std::move(c.buffer));
    }
    release_chunk_buffers(std::move(buffers));
  }

  bool full() const { return chunks_.size() >= kStreamChunksInFlight; }
  bool empty() const { return chunks_.empty(); }

  // A buffer to receive into: a free one, or, while fewer are in flight, a new one, mapped on the
  // pool: a mapping held a runtime thread for hundreds of milliseconds on a loaded machine.
  asio::awaitable<ChunkBuffer> take_buffer() {
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      co_return b;
    }
    auto mapping = async::blocking([] { return make_chunk_buffer(kDownloadChunkBytes); });
    co_return co_await std::move(mapping);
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
// written for another planned size, means it was preallocated and has holes), one longer than
// planned, or anything but a regular file (a link or FIFO planted in the staging area is removed
// itself, never opened). True when one went. Blocking.
std::expected<bool, std::string> discard_unresumable_partial(const DownloadTarget& destination,
                                                             std::uint64_t size) {
  const bool foreign = partial_is_foreign(destination);
  if (foreign || download_sidecar_present(destination) || partial_file_length(destination) > size) {
    if (foreign) {
      log::warn(kChunkedTarget, "replacing what is not a regular file at a partial download",
                {{"path", destination.path().string()}});
    }
    if (auto done = reset_partial_file(destination); !done) return std::unexpected(done.error());
    return true;
  }
  return false;
}

// The partial file opened to be written from `offset` on (emptied at 0), and once more for
// O_DIRECT writes where the file system takes them. Blocking.
struct StreamDestination {
  std::shared_ptr<fs::Fd> fd;
  std::shared_ptr<fs::Fd> direct;  // none where the file system refuses O_DIRECT
};

std::expected<StreamDestination, std::string> open_stream_destination(
    const DownloadTarget& destination, std::uint64_t offset) {
  // The worker's own partial file is opened as it is to resume it; a link, FIFO or device put in
  // its place since it was measured is refused without being opened for I/O.
  const int flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0);
  auto fd = open_partial_file(destination, flags, "open partial file");
  if (!fd) return std::unexpected(std::move(fd.error()));
  StreamDestination d{nullptr, nullptr};
  if (fs::Fd direct = reopen_descriptor(fd->get(), O_WRONLY | O_DIRECT); direct) {
    d.direct = closed_on_pool(std::move(direct));
  }
  d.fd = closed_on_pool(std::move(*fd));
  return d;
}

// Closes the partial file (the flush): its length then, or the errno. Blocking.
std::expected<std::uint64_t, int> close_stream_destination(fs::Fd& fd,
                                                           const DownloadTarget& destination) {
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(errno);
  return partial_file_length(destination);
}

// What one request of the stream did.
struct StreamAttempt {
  std::uint64_t brought = 0;  // bytes written
  bool overflow = false;      // the source sent more than the planned size
  int write_error = 0;
  std::optional<std::string> stream_error;
  bool under_rate_floor = false;  // the stream error is the rate floor's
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
  FlooredBody body(*reply.response.body, req.floors);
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
    attempt.brought += *settled;
    co_return true;
  };
  std::uint64_t at = offset;
  for (;;) {
    if (pipeline.full()) {
      auto settling = settle(pipeline);
      if (!co_await std::move(settling)) break;
    }
    auto taking = pipeline.take_buffer();
    ChunkBuffer chunk = co_await std::move(taking);
    // Chunks end on aligned offsets, also after a resume from an unaligned length.
    const std::size_t want = kDownloadChunkBytes - static_cast<std::size_t>(at % kDirectAlign);
    auto reading = body.read({chunk.get(), want});
    auto got = co_await std::move(reading);
    if (!got) {
      attempt.stream_error = std::move(got.error());
      attempt.under_rate_floor = body.under_rate_floor();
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

}  // namespace

asio::awaitable<std::expected<void, std::string>> restart_partial_file(
    const RangedDownloadRequest& req) {
  auto resetting = async::blocking(async::shares::staging(), [destination = req.destination] {
    return reset_partial_file(destination);
  });
  auto reset = co_await std::move(resetting);
  if (reset && req.progress) req.progress->resume_bytes(0);
  co_return reset;
}

asio::awaitable<RangedDownloadResult> download_single_stream(const RangedDownloadRequest& req) {
  auto* sink = req.progress.get();
  auto discarding =
      async::blocking(async::shares::staging(), [destination = req.destination, size = req.size] {
        return discard_unresumable_partial(destination, size);
      });
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return std::unexpected(RangedDownloadError::local(discarded.error()));
  if (*discarded && sink) sink->resume_bytes(0);
  RetryBudget budget;
  StreamDigest digest;
  for (;;) {
    auto measuring =
        async::blocking(async::shares::staging(), [destination = req.destination, size = req.size] {
          const std::uint64_t length = partial_file_length(destination);
          if (length == size && size == 0) {
            if (auto made = make_empty_partial(destination); !made) {
              return std::expected<std::uint64_t, std::string>(std::unexpected(made.error()));
            }
          }
          return std::expected<std::uint64_t, std::string>(length);
        });
    auto measured = co_await std::move(measuring);
    if (!measured) co_return std::unexpected(RangedDownloadError::local(measured.error()));
    const std::uint64_t offset = *measured;
    if (offset == req.size) co_return digest.result(offset);
    digest.restart_at(offset);
    auto sending = send_ranged_request(req, offset, std::nullopt);
    RangedReply reply = co_await std::move(sending);
    if (reply.kind == RangedReply::Kind::kRangeIgnored) {
      auto restarting = restart_partial_file(req);
      if (auto reset = co_await std::move(restarting); !reset) {
        co_return std::unexpected(RangedDownloadError::local(reset.error()));
      }
      if (retry_budget_allow(budget, false)) continue;
      co_return std::unexpected(RangedDownloadError::failed("source keeps restarting the file"));
    }
    auto settling = settle_reply(reply, budget);
    auto step = co_await std::move(settling);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == ReplyStep::kRetry) continue;

    auto opening =
        async::blocking(async::shares::staging(), [destination = req.destination, offset] {
          return open_stream_destination(destination, offset);
        });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(RangedDownloadError::local(opened.error()));
    auto receiving = receive_stream(req, reply, *opened, offset, digest);
    const StreamAttempt attempt = co_await std::move(receiving);
    if (attempt.overflow) {
      auto restarting = restart_partial_file(req);
      co_await std::move(restarting);  // the failure below says what matters
      co_return std::unexpected(RangedDownloadError::failed("source sent more bytes than planned"));
    }
    if (attempt.write_error != 0) {
      co_return std::unexpected(RangedDownloadError::local(
          fmt::format("write partial file: {}", errno_text(attempt.write_error))));
    }
    auto closing =
        async::blocking(async::shares::staging(), [fd = opened->fd, destination = req.destination] {
          return close_stream_destination(*fd, destination);
        });
    auto length = co_await std::move(closing);
    if (!length) {
      co_return std::unexpected(RangedDownloadError::local(
          fmt::format("flush partial file: {}", errno_text(length.error()))));
    }
    if (*length == req.size) co_return digest.result(req.size);
    const ShortAttempt short_attempt{attempt.brought, req.size - offset, attempt.stream_error,
                                     attempt.under_rate_floor};
    auto retrying = retry_short_attempt(budget, req.floors, short_attempt,
                                        "source ended before the planned file size");
    if (auto spent = co_await std::move(retrying)) co_return std::unexpected(std::move(*spent));
  }
}

}  // namespace zorv::staging::download_detail
