// Downloads of one file of known size over HTTP into its final place: byte ranges fetched in
// parallel into a preallocated file with a JSON resume sidecar beside it and the SHA-256 computed
// while the bytes arrive, or one stream that resumes from the length on disk. Retries transient
// failures within a bounded budget, honours 429 Retry-After, paces every chunk through the
// operation's bandwidth limiter and the traffic gate, and reports progress to a sink.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/stage_operation.h"
#include "common/fs/tree_dir.h"
#include "common/http/stream.h"
#include "common/json/read.h"
#include "common/time/time.h"
#include "traffic/traffic_gate.h"

namespace zorv::staging {

struct DownloadTuning {
  std::uint64_t min_file_size;
  std::uint64_t min_part_size;
  std::uint64_t max_part_size;
  std::uint64_t resume_rewind;
};

// The most parts one file is split into, planned or read back from a sidecar.
inline constexpr std::uint64_t kMaxDownloadParts = 4096;

inline constexpr DownloadTuning kDownloadTuning{
    .min_file_size = 64ull << 20,
    .min_part_size = 16ull << 20,
    .max_part_size = 64ull << 20,
    .resume_rewind = 8ull << 20,
};

// Where a download reports what it did. Shared between the download and its caller; called from
// any runtime thread.
class TransferProgressSink {
 public:
  virtual ~TransferProgressSink() = default;
  virtual void add_bytes(std::uint64_t n) = 0;
  virtual void resume_bytes(std::uint64_t n) = 0;
  virtual void mark_verifying_now() = 0;
  virtual void mark_verifying() = 0;
  virtual bool is_cancelled() = 0;
  // A guard for one piece of blocking work; no guard when the sink belongs to no operation; the
  // refusal text once the operation accepts no more work.
  virtual std::expected<std::optional<StageWorkGuard>, std::string> begin_blocking_work() = 0;
};

struct TransferContext {
  std::shared_ptr<traffic::BandwidthLimiter> limiter;
  std::shared_ptr<StageConnectionLimit> connections;
};

// The file a download writes, `rel` below a folder of ours (the cache root): every name on the way
// is walked from that folder's descriptor and none is followed as a link, so whatever an engine
// plants in the staging area is refused or replaced, never written through.
struct DownloadTarget {
  std::shared_ptr<const fs::TreeDir> root;
  std::string rel;

  // The full path, for messages.
  std::filesystem::path path() const;
  // The file `file` below the folder `root`, which is opened now (blocking).
  static fs::Result<DownloadTarget> below(const std::filesystem::path& root,
                                          const std::filesystem::path& file);
};

// The floors every attempt of a download is held to, as download tools have them (a low-speed
// limit): a source that never finishes cannot hold a download for ever.
struct DownloadFloors {
  // An attempt that ends before its range is in counts as progress, which keeps the retry budget
  // open, only when it brought this many bytes, or the rest of its range when that is less.
  std::uint64_t progress_bytes = 1ull << 20;
  // An attempt ends, as one without progress, once its source delivered fewer than `rate` bytes a
  // second over a window, or nothing for a whole window. Only the time spent waiting for the
  // source's bytes counts: the bandwidth limiter's pacing, the traffic gate and the disk's writes
  // do not. A zero window: no rate floor.
  std::uint64_t rate = 1024;
  time::Clock::duration window = std::chrono::seconds(30);
};

struct RangedDownloadRequest {
  std::string url;
  std::optional<std::string> authorization;  // the whole Authorization header value
  std::shared_ptr<const http::StreamClient> client;
  DownloadTarget destination;
  std::uint64_t size = 0;
  TransferContext transfer;
  std::shared_ptr<TransferProgressSink> progress;
  DownloadFloors floors;
};

struct RangedDownloadError {
  // kLocalWrite: the destination could not be created, written, flushed or reset (a full disk,
  // say); no source is to blame for it.
  enum class Kind { kGrantRejected, kRangeIgnored, kCancelled, kFailed, kLocalWrite };
  Kind kind = Kind::kFailed;
  std::string text;  // kFailed and kLocalWrite only
  static RangedDownloadError failed(std::string text) { return {Kind::kFailed, std::move(text)}; }
  static RangedDownloadError local(std::string text) {
    return {Kind::kLocalWrite, std::move(text)};
  }
  bool operator==(const RangedDownloadError&) const = default;
};

// The file's SHA-256 (64 lower-case hex digits) when it could be computed on the way.
using RangedDownloadResult = std::expected<std::optional<std::string>, RangedDownloadError>;

// Fetches req.url into req.destination. Aborting the calling task stops the parts, the sidecar
// saves and the digest follower, and gives the connections back; the partial file and its
// sidecar stay for the next attempt.
boost::asio::awaitable<RangedDownloadResult> download_ranged_file(RangedDownloadRequest req);

std::uint64_t chunked_part_count(std::uint64_t size, std::uint64_t connections,
                                 const DownloadTuning& tuning = kDownloadTuning);

// [start, end) of each of `parts` ranges covering `size` bytes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_part_ranges(std::uint64_t size,
                                                                      std::uint64_t parts);

// ---- one request ----

struct RangedReply {
  enum class Kind { kOk, kGrantRejected, kRangeIgnored, kThrottled, kStatus, kTransport };
  Kind kind = Kind::kOk;
  unsigned status = 0;
  time::Clock::duration throttle{};  // kThrottled
  std::string error;                 // kTransport
  http::StreamedResponse response;   // kOk
};

// A GET of the request's URL for bytes first..last (open-ended without `last`; no Range header at
// all for the whole file), classified.
boost::asio::awaitable<RangedReply> send_ranged_request(const RangedDownloadRequest& req,
                                                        std::uint64_t first,
                                                        std::optional<std::uint64_t> last);

// The delay a 429 asks for: Retry-After in whole seconds capped at 5 s, else 100 ms.
time::Clock::duration throttle_delay(std::optional<std::string_view> retry_after);

// ---- retries ----

struct RetryBudget {
  time::Clock::time_point window_start = time::Clock::now();
  std::uint32_t count = 0;
};

bool retry_budget_allow(RetryBudget& budget, bool progress);
// The backoff of the budget's count: 100 ms * 2^min(count, 3), jittered.
time::Clock::duration retry_backoff_delay(const RetryBudget& budget, std::uint64_t random);
boost::asio::awaitable<void> retry_backoff_sleep(const RetryBudget& budget);
// d - d/4 + r mod (d/2 | 1): within [0.75 d, 1.25 d).
std::uint64_t jittered_ms(std::uint64_t d, std::uint64_t r);

// ---- resume sidecar ----

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;
  bool operator==(const PartState&) const = default;
};

constexpr auto json_record(json::Tag<PartState>) {
  return json::record<PartState>("PartState", json::Unknown::kIgnore,
                                 json::field("start", &PartState::start, json::kRequired),
                                 json::field("end", &PartState::end, json::kRequired),
                                 json::field("done", &PartState::done, json::kRequired));
}

struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
  bool operator==(const SidecarState&) const = default;
};

constexpr auto json_record(json::Tag<SidecarState>) {
  return json::record<SidecarState>("SidecarState", json::Unknown::kIgnore,
                                    json::field("size", &SidecarState::size, json::kRequired),
                                    json::field("parts", &SidecarState::parts, json::kRequired));
}

boost::json::value to_json(const SidecarState& state);
// The sidecar's state when `text` is one for `size`: parts present, none done beyond its range.
std::optional<SidecarState> parse_download_sidecar(std::string_view text, std::uint64_t size);

// The sidecar's name beside `destination` (a full or a relative path).
std::filesystem::path download_sidecar_path(const std::filesystem::path& destination);
// Every helper below walks the target's folders without following a link and runs on the blocking
// pool.
std::optional<SidecarState> load_download_sidecar(const DownloadTarget& destination,
                                                  std::uint64_t size);
// Whether anything stands at the sidecar's name (a link or a FIFO included).
bool download_sidecar_present(const DownloadTarget& destination);
std::expected<void, std::string> save_download_sidecar(
    const DownloadTarget& destination, std::uint64_t size,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
    const std::vector<std::atomic<std::uint64_t>>& done);
void remove_download_sidecar(const DownloadTarget& destination);
// Removes the sidecar and whatever stands at the destination (a link is removed, not followed).
std::expected<void, std::string> reset_partial_file(const DownloadTarget& destination);
// The destination's length when it is a regular file; 0 otherwise.
std::uint64_t partial_file_length(const DownloadTarget& destination);
// Whether something other than a regular file stands at the destination: a link, FIFO, socket,
// device or folder that someone else put in the worker's staging area. It cannot be a partial
// file of the worker's: a download replaces it (reset_partial_file) rather than resuming it.
bool partial_is_foreign(const DownloadTarget& destination);
// Creates the destination empty when it does not exist: a planned file of 0 bytes has nothing
// to transfer but must still be there to be hashed and published.
std::expected<void, std::string> make_empty_partial(const DownloadTarget& destination);
// Opens the destination, a regular file, with `flags` (open(2)'s; O_CREAT without O_EXCL opens
// the worker's own partial file as it is, to resume it). `what` begins the failure text.
std::expected<fs::Fd, std::string> open_partial_file(const DownloadTarget& destination, int flags,
                                                     std::string_view what);
// The open file `fd` opened once more with `flags` (O_DIRECT, say): the same inode, whatever has
// been renamed into its place since. Not a path in the tree: the process's own descriptor table.
fs::Fd reopen_descriptor(int fd, int flags);

}  // namespace zorv::staging
