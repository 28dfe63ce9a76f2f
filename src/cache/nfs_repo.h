// The NFS whole-repository fetch: an origin repository, as its ref names it, copied into the
// primary cache through a staging directory beside the destination that survives failures and
// restarts, small files read sequentially and large remainders by the striped reader.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/copy.h"
#include "nfs/read.h"
#include "cache/nfs_seed.h"
#include "traffic/traffic_gate.h"

namespace zorv::cache::nfs {

inline constexpr std::string_view kRepoFetchLogTarget =
    "gpu_zorvane_worker::modules::cache::origin::nfs::repo";
inline constexpr unsigned kRepoFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kRepoFetchRetryPause{500};
inline constexpr std::uint64_t kStripedRemainderBytes = 8'388'608;
inline constexpr std::size_t kRepoFetchParallelFiles = 3;

// Grows the caller's disk reservation to `total` bytes, or says why it cannot.
using RepoReservationGrower = std::function<std::expected<void, std::string>(std::uint64_t total)>;

struct RepoFetchOptions {
  NfsSessionOpener open;                  // default nfs_open_origin
  std::uint64_t stripe_unit_bytes = 0;    // 0: the striped reader's own unit
  // The bytes the caller reserved from its own listing of the origin. A fetch whose listing holds
  // more (the origin changed in between) grows the reservation once through `grow_reservation`
  // (none: it fails), so the reservation always covers what is copied.
  std::optional<std::uint64_t> reserved_bytes;
  RepoReservationGrower grow_reservation;
};

// Copies the origin's repository of `model_id` to `destination` (a repository directory of the
// primary hub), writing through cache::TreeWriter: no link the origin names, nor any left in the
// staging directory, is ever followed while writing. Failures are texts naming the origin and the
// path on it; a listing that names an entry twice, and an origin link that is absolute or leaves
// the repository, are refused before anything is written. No file is copied past the size this
// fetch listed; one that changed meanwhile fails the fetch.
boost::asio::awaitable<std::expected<void, std::string>> nfs_fetch_whole_repo(
    std::string model_id, std::filesystem::path destination, NfsOriginConfig origin,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink progress,
    RepoFetchOptions options = {});

}  // namespace zorv::cache::nfs
