// Reading one large origin file with several connections at once. Each reader claims 1 MiB units
// in turn over its own connection; one collector writes the units in offset order into a local
// partial file. The fan-out starts at one reader and grows by one per measurement window while
// the newest reader made the transfer clearly faster; the first one that did not is retired and
// the fan-out stays where it is for the rest of the read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/fs/chunk_pool.h"
#include "common/fs/fs.h"
#include "nfs/read.h"
#include "traffic/traffic_gate.h"

namespace zorv::cache::nfs {

inline constexpr std::uint64_t kStripeUnitBytes = fs::kChunkBytes;
inline constexpr std::size_t kStripeReadPermits = 32;  // units claimed and not yet written
// Room for every permit's chunk plus one error per reader: a send never waits.
inline constexpr std::size_t kStripeChannelCapacity = 38;
inline constexpr std::uint64_t kStripeMaxReaders = 6;
inline constexpr std::uint64_t kStripeGrowthMinUnits = 32;  // growth needs more unwritten units
inline constexpr std::chrono::milliseconds kStripeMinWindow{400};
inline constexpr double kStripeCappedShare = 0.9;
inline constexpr double kStripeNewcomerGain = 1.12;
inline constexpr std::chrono::seconds kStripeStallTime{60};

inline constexpr std::string_view kStripeLogTarget =
    "gpu_zorvane_worker::modules::cache::origin::nfs::stripe";

// Told the bytes of every write into the partial file.
using StripeProgress = std::function<void(std::uint64_t bytes)>;

// One reader's own connection to the origin file.
class StripeSource {
 public:
  virtual ~StripeSource() = default;
  // Exactly `length` bytes (at most one chunk) at `offset` in a pooled buffer, or the failure's
  // text.
  virtual boost::asio::awaitable<std::expected<fs::ChunkBuffer, std::string>> read(
      std::uint64_t offset, std::uint64_t length) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// A reader over its own session on one origin file; it reads into buffers of the chunk pool.
std::unique_ptr<StripeSource> make_nfs_stripe_source(NfsOriginSession session, NfsFileHandle file);

// Opens a new connection for one reader; called once per reader.
using StripeSourceOpener = std::function<
    boost::asio::awaitable<std::expected<std::unique_ptr<StripeSource>, std::string>>()>;

struct StripeRequest {
  std::filesystem::path partial_path;
  std::uint64_t start = 0;  // > 0: the partial file already holds the bytes before start
  std::uint64_t end = 0;    // the range [start, end) of the origin file is copied
  StripeProgress progress;  // told after every write; may be empty
  std::shared_ptr<traffic::BandwidthLimiter> limiter;  // may be null
  // Opens the partial file with the given flags instead of opening `partial_path` (a writer that
  // must not follow links in the tree it writes).
  std::function<fs::Result<fs::Fd>(int flags)> open_partial;
};

// The fan-out decision after each measurement window. Pure: the collector feeds it the window's
// rate and acts on the answer.
class StripeRamp {
 public:
  enum class Step { kNone, kGrow, kRetire };
  struct Verdict {
    Step step = Step::kNone;
    bool capped = false;
    bool can_grow = false;
    std::uint64_t readers_before = 0;
    std::uint64_t readers_after = 0;
    double best_before = 0;  // the best rate before this window, bytes per second
  };

  // rate in bytes per second; cap is the limiter's (0: none or no limiter).
  Verdict judge(double rate, std::uint64_t cap, std::uint64_t units_unwritten);
  std::uint64_t readers() const { return readers_; }
  bool frozen() const { return frozen_; }
  double best_rate() const { return best_; }

 private:
  std::uint64_t readers_ = 1;
  double best_ = 0;
  bool judging_ = false;
  bool frozen_ = false;
};

// Copies [start, end) of the origin file into the partial file (created if missing, truncated
// when start is 0, appended to otherwise). The first reader's or the file's error ends the read;
// what was written stays. `unit_bytes` is the stripe unit (tests use smaller ones), at most one
// chunk.
boost::asio::awaitable<std::expected<void, std::string>> read_striped(
    StripeSourceOpener open, StripeRequest request, std::uint64_t unit_bytes = kStripeUnitBytes);

// Copies [start, end) of an origin file into the partial file with readers that each open their
// own session with `config`. Errors as read_striped, with the sessions' texts.
boost::asio::awaitable<std::expected<void, std::string>> nfs_read_striped(
    NfsOriginConfig config, NfsFileHandle file, std::filesystem::path partial_path,
    std::uint64_t start, std::uint64_t end, StripeProgress progress,
    std::shared_ptr<traffic::BandwidthLimiter> limiter);
// The same for a request of the caller's (one that opens the partial file itself, say).
boost::asio::awaitable<std::expected<void, std::string>> nfs_read_striped(NfsOriginConfig config,
                                                                          NfsFileHandle file,
                                                                          StripeRequest request);

}  // namespace zorv::cache::nfs
