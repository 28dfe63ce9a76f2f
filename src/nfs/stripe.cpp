/*
 * Copies a byte range of an origin file into a local partial file through a growing set of
 * parallel readers. Readers take unit numbers from a shared counter, fetch the bytes over their
 * own source and send them through a channel to one collector, the loop in read_striped. The
 * collector holds early chunks back until their predecessors are written, so the file grows
 * strictly in order. Permits travel with the chunks and bound how far the readers run ahead of the
 * file. Written bytes per time window feed StripeRamp, whose verdict adds a reader or retires the
 * newest.
 */
#include "nfs/stripe.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/time/time.h"

namespace zorv::cache::nfs {
namespace {

namespace asio = boost::asio;

struct StripeChunk {
  // Counts units from the start of the requested range, not from the start of the file.
  std::uint64_t index = 0;
  fs::ChunkBuffer bytes;            // back to the pool once written
  async::Semaphore::Permit permit;  // held until the bytes are written
};
// A chunk, or a reader's error text.
using StripeMessage = std::variant<StripeChunk, std::string>;

// What the collector shares with its readers.
struct StripeShared {
  StripeSourceOpener open;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t unit_bytes = 0;
  std::uint64_t units = 0;
  // Runs past `units` at the end: a reader that draws a number beyond the last unit takes it as
  // the sign to stop.
  std::atomic<std::uint64_t> next_unit{0};
  // Reader k works while k is below this number, so lowering it by one retires the reader with the
  // highest index.
  std::atomic<std::uint64_t> target_readers{1};
  std::shared_ptr<async::Semaphore> permits = async::Semaphore::create(kStripeReadPermits);
  std::shared_ptr<async::Channel<StripeMessage>> channel =
      std::make_shared<async::Channel<StripeMessage>>(kStripeChannelCapacity);
};

// The life of reader k: open a source, then claim, read and send units until the units run out,
// the target drops, the permits or channel close, or a read fails. A failure goes to the collector
// as text through the same channel as the chunks.
asio::awaitable<void> run_stripe_reader(std::shared_ptr<StripeShared> shared, std::uint64_t k) {
  auto opening = shared->open();
  auto opened = co_await std::move(opening);
  if (!opened) {
    shared->channel->try_send(StripeMessage(std::in_place_type<std::string>, opened.error()));
    co_return;
  }
  std::unique_ptr<StripeSource> source = std::move(*opened);
  for (;;) {
    // Checked only between units, so a retired reader still delivers the unit it claimed and
    // leaves no gap in the sequence.
    if (k >= shared->target_readers.load(std::memory_order_acquire)) break;
    // The permit comes before the claim. The other way round, a reader could own the next unit in
    // line and wait for a permit while the chunks behind it hold them all, and nothing could be
    // written.
    auto acquiring = shared->permits->acquire();
    std::optional<async::Semaphore::Permit> permit = co_await std::move(acquiring);
    if (!permit) break;
    // Relaxed order is enough: the counter only has to hand out distinct numbers, and the data
    // itself travels through the channel.
    const std::uint64_t i = shared->next_unit.fetch_add(1, std::memory_order_relaxed);
    if (i >= shared->units) break;  // the permit goes back with it
    const std::uint64_t offset = shared->start + i * shared->unit_bytes;
    const std::uint64_t length = std::min(shared->unit_bytes, shared->end - offset);
    auto reading = source->read(offset, length);
    auto bytes = co_await std::move(reading);
    if (!bytes) {
      // This unit was claimed and will not arrive, so the collector must hear of it or it would
      // wait for the gap until the stall time.
      shared->channel->try_send(StripeMessage(std::in_place_type<std::string>, bytes.error()));
      break;
    }
    StripeMessage chunk(std::in_place_type<StripeChunk>,
                        StripeChunk{i, std::move(*bytes), std::move(*permit)});
    auto sending = shared->channel->send(std::move(chunk));
    if (co_await std::move(sending) == async::SendResult::kClosed) break;
  }
  // Each way out of the loop leads here; only a reader whose source failed to open skips the
  // close.
  auto closing = source->close();
  co_await std::move(closing);
}

void spawn_stripe_readers(async::TaskScope& readers, std::shared_ptr<StripeShared> shared,
                          std::uint64_t k) {
  readers.spawn(run_stripe_reader(std::move(shared), k), "nfs-stripe-reader");
}

std::string stripe_errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Megabytes (10^6 bytes) per second with two decimals for the log: 123,456,789 becomes 123.46.
double stripe_mbps(double bytes_per_second) {
  return std::round(bytes_per_second / 1'000'000.0 * 100.0) / 100.0;
}

// Writes the chunks' bytes in order; how many were written whole, and the error that stopped it.
struct StripeWriteOutcome {
  std::size_t written = 0;
  int error = 0;
};

// Writes at the descriptor's current position, so successive batches must be passed in file order.
// A short write is resumed in the middle of a chunk: with three chunks of 4 bytes and a writev
// that took 6, `written` is 1 and `done_in_chunk` 2, and the next call starts with the last 2
// bytes of the second chunk.
StripeWriteOutcome write_stripe_chunks(int fd, const std::vector<StripeChunk>& chunks) {
  constexpr std::size_t kStripeIovMax = 64;
  StripeWriteOutcome out;
  std::size_t done_in_chunk = 0;  // bytes of chunks[out.written] already written
  for (;;) {
    // Steps over finished chunks and empty ones alike. The first buffer handed to writev therefore
    // has bytes in it, which is why a result of 0 below counts as an error.
    while (out.written < chunks.size() && chunks[out.written].bytes.size() == done_in_chunk) {
      ++out.written;
      done_in_chunk = 0;
    }
    if (out.written == chunks.size()) return out;
    iovec iov[kStripeIovMax];
    int n = 0;
    for (std::size_t c = out.written; c < chunks.size() && n < static_cast<int>(kStripeIovMax);
         ++c) {
      const std::size_t skip = c == out.written ? done_in_chunk : 0;
      // iovec has no const variant; writev only reads from the buffer.
      iov[n].iov_base = const_cast<char*>(chunks[c].bytes.data()) + skip;
      iov[n].iov_len = chunks[c].bytes.size() - skip;
      ++n;
    }
    const ssize_t w = ::writev(fd, iov, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      out.error = w < 0 ? errno : EIO;
      return out;
    }
    auto left = static_cast<std::size_t>(w);
    while (left > 0) {
      const std::size_t rest = chunks[out.written].bytes.size() - done_in_chunk;
      if (left < rest) {
        done_in_chunk += left;
        break;
      }
      left -= rest;
      ++out.written;
      done_in_chunk = 0;
    }
  }
}

// One reader's own session on the origin file.
class NfsStripeSource : public StripeSource {
 public:
  NfsStripeSource(NfsOriginSession session, NfsFileHandle file)
      : session_(std::move(session)), file_(std::move(file)) {}

  asio::awaitable<std::expected<fs::ChunkBuffer, std::string>> read(std::uint64_t offset,
                                                                    std::uint64_t length) override {
    fs::ChunkBuffer buffer = fs::chunk_pool().take();
    if (length > buffer.capacity()) {
      co_return std::unexpected(std::string("nfs origin stripe: unit larger than a chunk"));
    }
    auto reading = nfs_read_exact_into(*session_, file_, offset, {buffer.data(), length});
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Set only after the full length arrived, so a returned buffer holds exactly the unit's bytes.
    buffer.set_size(length);
    co_return buffer;
  }

  asio::awaitable<void> close() override {
    // The session is emptied before the wait, so a second close returns at once. read() uses the
    // session without a check and must not follow a close.
    if (!session_) co_return;
    auto closing = nfs_close_origin(std::move(*session_));
    session_.reset();
    co_await std::move(closing);
  }

 private:
  std::optional<NfsOriginSession> session_;
  NfsFileHandle file_;
};

asio::awaitable<std::expected<std::unique_ptr<StripeSource>, std::string>> open_nfs_stripe_source(
    NfsOriginConfig config, NfsFileHandle file) {
  auto opening = nfs_open_origin(std::move(config));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return make_nfs_stripe_source(std::move(*session), std::move(file));
}

}  // namespace

std::unique_ptr<StripeSource> make_nfs_stripe_source(NfsOriginSession session, NfsFileHandle file) {
  return std::make_unique<NfsStripeSource>(std::move(session), std::move(file));
}

// Alternates between two kinds of window: one that may add a reader and one that judges it. Rates
// of 100, 115, 118 and 125 give: grow to 2; keep it, as 115 > 112; grow to 3; retire it, as 125 is
// below 132.16, and freeze at 2. A kept newcomer yields no step, so the next growth comes a window
// later at the earliest.
StripeRamp::Verdict StripeRamp::judge(double rate, std::uint64_t cap,
                                      std::uint64_t units_unwritten) {
  Verdict v;
  // With a cap of 100 MB/s a rate from 90 MB/s counts as capped: the limiter sets the pace, and
  // another reader could not raise it.
  v.capped = cap != 0 && rate >= kStripeCappedShare * static_cast<double>(cap);
  v.can_grow = units_unwritten > kStripeGrowthMinUnits && readers_ < kStripeMaxReaders;
  v.readers_before = readers_;
  v.best_before = best_;
  if (judging_) {
    judging_ = false;
    if (rate > kStripeNewcomerGain * best_) {
      best_ = rate;
    } else {
      frozen_ = true;
      // Cannot fall below one: `judging_` is set only together with an increment.
      --readers_;
      v.step = Step::kRetire;
    }
  } else {
    best_ = std::max(best_, rate);
    if (!v.capped && !frozen_ && v.can_grow) {
      judging_ = true;
      ++readers_;
      v.step = Step::kGrow;
    }
  }
  v.readers_after = readers_;
  return v;
}

asio::awaitable<std::expected<void, std::string>> read_striped(StripeSourceOpener open,
                                                               StripeRequest request,
                                                               std::uint64_t unit_bytes) {
  // Zero would divide by zero below, and a larger unit would not fit a pooled buffer.
  if (unit_bytes == 0 || unit_bytes > fs::kChunkBytes) {
    co_return std::unexpected(std::string("nfs origin stripe: unit must be 1 byte to 1 MiB"));
  }
  auto shared = std::make_shared<StripeShared>();
  shared->open = std::move(open);
  shared->start = request.start;
  // An end before the start becomes an empty range: the file is still opened and closed, but no
  // unit is read.
  shared->end = std::max(request.end, request.start);
  shared->unit_bytes = unit_bytes;
  // Rounds up so that a short tail gets its own unit: start 10, end 20 and unit 4 give 3 units at
  // offsets 10, 14 and 18, the last 2 bytes long.
  shared->units = (shared->end - shared->start + unit_bytes - 1) / unit_bytes;
  const std::uint64_t units = shared->units;
  const std::string file_label = request.partial_path.string();

  // Readers run on the runtime's threads, not on the collector's strand.
  async::TaskScope readers(async::unstranded(co_await asio::this_coro::executor));
  // Stops the readers on every way out; the permits closing lets a waiting reader go at once.
  auto stop_readers = [&]() -> asio::awaitable<void> {
    shared->permits->close();
    auto closing = readers.close();
    co_await std::move(closing);
  };
  // Started before the file is open, so connecting and opening overlap; chunks that come early
  // wait in the channel.
  spawn_stripe_readers(readers, shared, 0);

  // The fd is shared with the blocking jobs that write it: an aborted read frees this frame while
  // a job may still run.
  const bool truncate = request.start == 0;
  auto opening = async::blocking([path = request.partial_path, open_partial = request.open_partial,
                                  truncate]() -> fs::Result<fs::Fd> {
    // With O_APPEND the bytes land at the end of the file whatever `start` says, so the caller
    // must pass a file that holds exactly `start` bytes.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    if (open_partial) return open_partial(flags);
    const int fd = fs::open_retry(path.c_str(), flags, 0644);
    if (fd < 0) return std::unexpected(fs::Error::from_errno(errno, "open"));
    return fs::Fd(fd);
  });
  auto opened = co_await std::move(opening);
  if (!opened) {
    // The code's own text: a tree walk's refusal (a link in the way) is no errno.
    const std::string text = "open partial file: " + opened.error().code.message();
    auto stopping = stop_readers();
    co_await std::move(stopping);
    co_return std::unexpected(text);
  }
  auto fd = std::make_shared<fs::Fd>(std::move(*opened));

  // Chunks that arrived ahead of their turn, by unit number. Their permits stay held here, which
  // bounds the map's size.
  std::map<std::uint64_t, StripeChunk> reorder;
  std::uint64_t written_units = 0;
  std::uint64_t window_bytes = 0;
  auto window_start = time::Clock::now();
  StripeRamp ramp;
  std::optional<std::string> failure;

  while (written_units < units && !failure) {
    // The stall time starts anew for each message, so it limits the silence between messages and
    // not the whole transfer.
    auto receiving = async::with_timeout_keeping(shared->channel->receive(), kStripeStallTime);
    std::optional<std::optional<StripeMessage>> message = co_await std::move(receiving);
    if (!message || !*message) {
      failure = "nfs origin: striped readers stalled";
      break;
    }
    // Ends the read at once; chunks still waiting in `reorder` are dropped, even if they could
    // have been written later.
    if (auto* text = std::get_if<std::string>(&**message)) {
      failure = std::move(*text);
      break;
    }
    StripeChunk& arrived = std::get<StripeChunk>(**message);
    const std::uint64_t index = arrived.index;
    reorder.emplace(index, std::move(arrived));

    // Every chunk that is next in line is written, in order. Without a limiter the run goes to
    // the file in one job; with one, each chunk waits for its slot first.
    while (!reorder.empty() && reorder.begin()->first == written_units && !failure) {
      std::vector<StripeChunk> run;
      if (request.limiter) {
        // Chunks waiting for the limiter keep their permits, so its pace also slows the readers
        // down.
        auto node = reorder.extract(reorder.begin());
        auto pacing = traffic::throttle_bandwidth(request.limiter, node.mapped().bytes.size());
        co_await std::move(pacing);
        run.push_back(std::move(node.mapped()));
      } else {
        // `written_units` stands still while the run is gathered, so the run's size gives the next
        // number: at 4, with 4, 5 and 7 held, the run takes 4 and 5 and leaves 7.
        while (!reorder.empty() && reorder.begin()->first == written_units + run.size()) {
          run.push_back(std::move(reorder.extract(reorder.begin()).mapped()));
        }
      }
      // Shared with the job for the same reason as the descriptor: the buffers must outlive an
      // aborted frame.
      auto batch = std::make_shared<std::vector<StripeChunk>>(std::move(run));
      auto writing =
          async::blocking([fd, batch] { return write_stripe_chunks(fd->get(), *batch); });
      const StripeWriteOutcome wrote = co_await std::move(writing);
      // Only whole chunks count. After an error the file may hold part of one more chunk that
      // `progress` was not told about.
      for (std::size_t c = 0; c < wrote.written; ++c) {
        StripeChunk& done = (*batch)[c];
        const std::uint64_t length = done.bytes.size();
        if (request.progress) request.progress(length);
        // Lets a reader claim another unit; the buffer goes back right after, without waiting for
        // the rest of the batch.
        done.permit.release();
        done.bytes = fs::ChunkBuffer();
        ++written_units;
        window_bytes += length;
      }
      if (wrote.error != 0) failure = "write partial file: " + stripe_errno_text(wrote.error);
    }
    if (failure) break;

    // The window is judged after every message once it has run long enough.
    const auto now = time::Clock::now();
    const auto elapsed = now - window_start;
    // A window that is too short stays open and keeps adding up bytes; once the last unit is
    // written there is nothing left to decide.
    if (elapsed < kStripeMinWindow || written_units >= units) continue;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Measured on bytes written, so waits for the limiter and the disk lower the rate as slow
    // readers do.
    const double rate = static_cast<double>(window_bytes) / seconds;
    const std::uint64_t cap = request.limiter ? request.limiter->cap() : 0;
    const StripeRamp::Verdict verdict = ramp.judge(rate, cap, units - written_units);
    log::debug(kStripeLogTarget, "nfs origin stripe: window measured",
               {{"file", file_label},
                {"readers", verdict.readers_before},
                {"rate_mbps", stripe_mbps(rate)},
                {"capped_by_limiter", verdict.capped},
                {"can_grow", verdict.can_grow}});
    if (verdict.step == StripeRamp::Step::kRetire) {
      shared->target_readers.store(verdict.readers_after, std::memory_order_release);
      log::info(kStripeLogTarget,
                "nfs origin stripe: newcomer bought no gain — retired, ramp frozen",
                {{"file", file_label},
                 {"readers_before", verdict.readers_before},
                 {"readers_after", verdict.readers_after},
                 {"rate_with_newcomer_mbps", stripe_mbps(rate)},
                 {"best_rate_before_mbps", stripe_mbps(verdict.best_before)}});
    } else if (verdict.step == StripeRamp::Step::kGrow) {
      log::info(kStripeLogTarget,
                "nfs origin stripe: growing the fan-out — judging the newcomer on the next window",
                {{"file", file_label},
                 {"readers_before", verdict.readers_before},
                 {"readers_after", verdict.readers_after},
                 {"rate_mbps", stripe_mbps(rate)}});
      // Published before the newcomer starts, so that it does not find itself over the target.
      shared->target_readers.store(verdict.readers_after, std::memory_order_release);
      // Indexes start at 0, so the old count is the newcomer's index: growing from 1 to 2 starts
      // reader 1.
      spawn_stripe_readers(readers, shared, verdict.readers_before);
    }
    // Reset only after a verdict. The newcomer's connecting time falls into the window that judges
    // it.
    window_start = now;
    window_bytes = 0;
  }

  auto stopping = stop_readers();
  co_await std::move(stopping);
  if (failure) co_return std::unexpected(std::move(*failure));
  // release() gives up ownership so that the descriptor is not closed a second time. The result
  // matters because close can report a delayed write error; EINTR is accepted, as Linux has freed
  // the descriptor by then.
  auto closing = async::blocking([fd]() -> int { return ::close(fd->release()) == 0 ? 0 : errno; });
  if (const int err = co_await std::move(closing); err != 0 && err != EINTR) {
    co_return std::unexpected("flush partial file: " + stripe_errno_text(err));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> nfs_read_striped(
    NfsOriginConfig config, NfsFileHandle file, std::filesystem::path partial_path,
    std::uint64_t start, std::uint64_t end, StripeProgress progress,
    std::shared_ptr<traffic::BandwidthLimiter> limiter) {
  auto reading = nfs_read_striped(
      std::move(config), std::move(file),
      StripeRequest{std::move(partial_path), start, end, std::move(progress), std::move(limiter)});
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<void, std::string>> nfs_read_striped(NfsOriginConfig config,
                                                                   NfsFileHandle file,
                                                                   StripeRequest request) {
  // Called once per reader, so it copies the config and handle into each opening instead of moving
  // them out.
  StripeSourceOpener open = [config = std::move(config), file = std::move(file)]() {
    return open_nfs_stripe_source(config, file);
  };
  auto reading = read_striped(std::move(open), std::move(request));
  co_return co_await std::move(reading);
}

}  // namespace zorv::cache::nfs
