/*
 * Runs a snapshot check on the blocking pool and hands its outcome back to the awaiting coroutine;
 * cancellation and byte progress both pass through the one callback that the hashing invokes
 * around its reads.
 */
#include "cache/weights_verify_job.h"

#include <memory>

#include "common/async/runtime.h"

namespace zorv::cache {

cache::HashProgress verification_progress(staging::StageOperationPtr operation,
                                          std::optional<staging::ActivityRecord> activity,
                                          std::uint64_t total) {
  return [operation = std::move(operation), activity = std::move(activity),
          total](std::uint64_t bytes) -> cache::WeightsResult<void> {
    // A null operation means the check cannot be cancelled.
    if (operation && operation->abandoned.load()) {
      return std::unexpected(cache::WeightsError::cancelled());
    }
    // Zero bytes marks a call made only to check for cancellation, so it reports nothing.
    if (activity && bytes != 0) staging::report_byte_progress(*activity, "verifying weights", bytes, total);
    return {};
  };
}

boost::asio::awaitable<cache::WeightsResult<void>> verify_snapshot_weights(
    VerifyWeightsRequest request, staging::StageWorkGuard guard) {
  // The coroutine keeps no reference once this pointer moves into the job, so the guard's life
  // follows the job's alone.
  auto held = std::make_shared<staging::StageWorkGuard>(std::move(guard));
  // The guard goes with the job's captures, whatever ends the job.
  auto job = async::blocking(
      async::shares::staging(),
      [request = std::move(request),
       held = std::move(held)]() mutable -> cache::WeightsResult<void> {
        // Copies the operation and activity, leaving the request whole for the call below, which
        // borrows its fields.
        const auto progress =
            verification_progress(request.operation, request.activity, request.manifest.total_size);
        return cache::verify_weights_files(request.marker_dir, request.files_dir, request.manifest,
                                           request.node_id, request.force, progress);
      },
      [](std::string what) -> cache::WeightsResult<void> {
        return std::unexpected(cache::WeightsError::task_failure(std::move(what)));
      });
  co_return co_await std::move(job);
}

}  // namespace zorv::cache
