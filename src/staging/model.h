// Model staging: one model brought into a model cache (the primary hub, or a shared origin that is
// a host path) from a present copy, a referenced cache, the controller's per-file plan or the shared
// origin, verified against its weights manifest, marked as owned by this node, and followed by an
// inventory refresh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/hub_layout.h"
#include "cache/weights_manifest.h"
#include "cache/weights_verify.h"
#include "core/error_report.h"
#include "core/manifest.h"
#include "core/module.h"
#include "cache/source_plan.h"
#include "cache/stage_operation.h"
#include "traffic/traffic_gate.h"

namespace zorv::staging {

inline constexpr std::string_view kModelStagingTarget =
    "gpu_zorvane_worker::modules::staging::model";
// Written beside a repository folder before this node starts creating it; it lets a later run
// recognise a copy this node staged whose ownership marker was never written.
using cache::kOwnershipClaimSuffix;

struct ModelRef {
  std::string hf_repo;
  std::string source;
  std::optional<cache::WeightsManifest> manifest;
  bool downloadable = false;
  std::optional<std::string> revision;
};

// What a stage operation lends a run; absent on the launch path.
struct StageOperationHandles {
  StageOperationPtr operation;
  std::shared_ptr<traffic::BandwidthLimiter> limiter;
};

struct ModelStagingError {
  std::string message;
  std::optional<ErrorReportTag> tag;
};

struct StagedModel {
  std::string destination_root;
  std::string engine_cache_path;  // the primary cache as engines see it
};

// The space reclaim's inputs for the primary cache before a staging.
struct SpaceReclaimRequest {
  std::filesystem::path root;
  std::optional<double> budget_gb;
  EvictionPolicy policy;
  std::vector<std::string> census;
  std::uint64_t incoming_bytes = 0;
  ContextPtr context;
};
using SpaceReclaimer = std::function<boost::asio::awaitable<void>(SpaceReclaimRequest)>;
// Reclaims nothing.
SpaceReclaimer no_space_reclaim();
// Frees the space the staging needs as far as the controller's advice allows.
SpaceReclaimer cache_space_reclaim();

struct StageModelRequest {
  ModelRef model;
  std::optional<ModelSourcePlan> plan;
  std::optional<std::string> upstream_token;
  std::optional<std::string> operation_id;
  bool direct_download = false;
  cache::CacheStorageKind target = cache::CacheStorageKind::kPrimary;
  ContextPtr context;
  std::optional<StageOperationHandles> handles;
  SpaceReclaimer reclaim = cache_space_reclaim();
};

boost::asio::awaitable<std::expected<StagedModel, ModelStagingError>> stage_model_files(
    StageModelRequest request);
// The same, holding the model's target lock from before it looks at the cache to its end: it waits
// for a stage, import or deletion of the model to end first (an abort ends the wait). For a caller
// that holds no lock of the model yet, an engine's launch.
boost::asio::awaitable<std::expected<StagedModel, ModelStagingError>> stage_model_files_locked(
    StageModelRequest request);

// The model's repository in the cache at `root` checked against the model's manifest; with
// `force` every file is hashed whatever verification marker exists.
boost::asio::awaitable<cache::WeightsResult<void>> verify_staged_weights(
    std::filesystem::path root, ModelRef model, bool force,
    std::optional<StageOperationHandles> handles, std::optional<std::string> operation_id,
    ContextPtr context);

using cache::classify_weights_error;

// A limiter capped at `bytes_per_second` (0: no cap), free from now on.
std::shared_ptr<traffic::BandwidthLimiter> new_bandwidth_limiter(
    std::optional<std::uint64_t> bytes_per_second);

}  // namespace zorv::staging
