// Seeding: one node publishes the complete copy of a model in its primary cache into the shared
// origin (a host path or an NFS export), so that the other nodes copy it from there instead of
// downloading it again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cache/weights_manifest.h"
#include "common/json/read.h"
#include "core/error_report.h"
#include "core/module.h"

namespace zorv::staging {

inline constexpr std::string_view kSeedLogTarget = "gpu_zorvane_worker::modules::staging::seed";

struct SeedModelPayload {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<cache::WeightsManifest> manifest;
};

constexpr auto json_record(json::Tag<SeedModelPayload>) {
  return json::record<SeedModelPayload>(
      "SeedModelPayload", json::Unknown::kIgnore,
      json::field("hfRepo", &SeedModelPayload::hf_repo, json::kRequired),
      json::field("revision", &SeedModelPayload::revision),
      json::field("manifest", &SeedModelPayload::manifest));
}

struct SeedFailure {
  std::string text;
  std::optional<ErrorReportTag> tag;
};

// The seeding pace in bytes per second: the manifest's peerServe.aggregateMiBps, at least 1, in
// MiB/s; an unreadable manifest counts as 0.
std::uint64_t seeding_bandwidth_cap(const std::filesystem::path& manifest_path);

// Publishes the model the payload names. The reply is {"seeded": false, ...} when the origin
// already holds the repository, else {"seeded": true, "hfRepo", "revision", "originPath"}.
boost::asio::awaitable<std::expected<boost::json::value, SeedFailure>> seed_model_to_origin(
    boost::json::value payload, ContextPtr ctx);

}  // namespace zorv::staging
