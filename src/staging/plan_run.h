// A controller's per-file source plan run into the repository's snapshot: the plan validated, the
// missing files listed, the space still needed reserved, the files fetched from their assigned
// sources three at a time into the revision's staging directory, and published with the ref.
// Partial files and resume sidecars stay in the staging directory for the next run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/source_plan.h"
#include "cache/stage_operation.h"
#include "core/module.h"
#include "staging/peer_file.h"

namespace zorv::staging {

inline constexpr std::size_t kPlanFetchConcurrency = 3;

struct SourcePlanRun {
  std::string model_id;
  std::optional<std::string> exact_revision;
  ModelSourcePlan plan;
  // The cache root: the hub, the repository and the staging directory are walked from it without
  // following a link.
  std::filesystem::path root;
  std::filesystem::path repo_dir;
  std::optional<std::string> upstream_token;
  std::optional<FetchOrigin> origin;
  std::optional<std::string> operation_id;
  StageOperationPtr operation;
  ContextPtr context;
};

// The floors of a run's downloads: ZORV_DOWNLOAD_PROGRESS_FLOOR, ZORV_DOWNLOAD_RATE_FLOOR and
// ZORV_DOWNLOAD_RATE_WINDOW, each its default when unset or out of its range (warned about once).
DownloadFloors download_floors_from_env();

// "peer", "origin" or "upstream": the kind of source that delivered the most bytes.
boost::asio::awaitable<std::expected<std::string, PlannedFileError>> stage_source_plan(
    SourcePlanRun run);

// hub/.staging-tmp/models--<owner>--<name>/<revision>.
std::filesystem::path plan_staging_dir(const std::filesystem::path& hub, std::string_view model_id,
                                       std::string_view revision);
// The same below the cache root: "hub/.staging-tmp/models--<owner>--<name>/<revision>".
std::string plan_staging_rel(std::string_view model_id, std::string_view revision);

// What an earlier run left of a file: the sidecar's completed bytes, else the partial length
// capped at the planned size. Blocking.
std::uint64_t staged_file_bytes(const DownloadTarget& destination, std::uint64_t size);

// The label of the largest sum, peer before origin before upstream, a later equal sum winning.
std::string delivered_source_label(std::uint64_t peer, std::uint64_t origin,
                                   std::uint64_t upstream);

}  // namespace zorv::staging
