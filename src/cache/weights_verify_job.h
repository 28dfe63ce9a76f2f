// The "verifying weights" job: a snapshot checked against its manifest on the blocking pool, under
// the stage operation's work guard, watching its cancel flag and reporting byte progress.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "cache/weights_verify.h"
#include "cache/activity.h"
#include "cache/stage_operation.h"

namespace zorv::cache {

struct VerifyWeightsRequest {
  std::filesystem::path marker_dir;  // the repository directory
  std::filesystem::path files_dir;   // its snapshot, or the repository itself without a ref
  cache::WeightsManifest manifest;
  std::string node_id;
  bool force = false;
  staging::StageOperationPtr operation;           // its cancel flag is watched
  std::optional<staging::ActivityRecord> activity;
};

// The progress callback of a verification: cancelled once the operation is abandoned, else the
// bytes go to the activity under "verifying weights".
cache::HashProgress verification_progress(staging::StageOperationPtr operation,
                                          std::optional<staging::ActivityRecord> activity,
                                          std::uint64_t total);

// The job holds `guard` until it ends; an exception inside the job is the task-failure error.
boost::asio::awaitable<cache::WeightsResult<void>> verify_snapshot_weights(
    VerifyWeightsRequest request, staging::StageWorkGuard guard);

}  // namespace zorv::cache
