// The controller's per-file download plan for one exact model revision: the files, the size and
// digest of each, and the sources each may be fetched from in order of preference.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/read.h"

namespace zorv::staging {

struct OriginSource {
  bool operator==(const OriginSource&) const = default;
};
struct PeerSource {
  std::string base_url;
  std::string grant;
  std::optional<std::string> source;  // the serving node's id
  bool operator==(const PeerSource&) const = default;
};
struct UpstreamSource {
  std::string url;
  bool operator==(const UpstreamSource&) const = default;
};

// One source, tagged by "kind" ("origin", "peer", "upstream").
struct ModelSourceRef {
  std::variant<OriginSource, PeerSource, UpstreamSource> value;
  bool operator==(const ModelSourceRef&) const = default;
  // Same place: any origin equals any origin, peers by baseUrl, upstreams by url.
  bool same_place(const ModelSourceRef& other) const;
};
json::Result<ModelSourceRef> from_json(json::Tag<ModelSourceRef>, const boost::json::value& v,
                                       const json::Context& ctx);
boost::json::value to_json(const ModelSourceRef& source);

// The digest a file must have, tagged by "algorithm" ("sha256", "git-blob-sha1").
struct ModelFileIntegrity {
  enum class Algorithm { kSha256, kGitBlobSha1 };
  Algorithm algorithm = Algorithm::kSha256;
  std::string digest;
  bool operator==(const ModelFileIntegrity&) const = default;
};
json::Result<ModelFileIntegrity> from_json(json::Tag<ModelFileIntegrity>,
                                           const boost::json::value& v, const json::Context& ctx);

struct ModelSourcePlanFile {
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  ModelFileIntegrity integrity;
  std::vector<ModelSourceRef> sources;
};

constexpr auto json_record(json::Tag<ModelSourcePlanFile>) {
  using F = ModelSourcePlanFile;
  return json::record<F>("ModelSourcePlanFile", json::Unknown::kIgnore,
                         json::field("relPath", &F::rel_path, json::kRequired),
                         json::field("sizeBytes", &F::size_bytes, json::kRequired),
                         json::field("integrity", &F::integrity, json::kRequired),
                         json::field("sources", &F::sources, json::kRequired));
}

struct ModelSourcePlan {
  std::vector<ModelSourcePlanFile> files;
};

constexpr auto json_record(json::Tag<ModelSourcePlan>) {
  return json::record<ModelSourcePlan>(
      "ModelSourcePlan", json::Unknown::kIgnore,
      json::field("files", &ModelSourcePlan::files, json::kRequired));
}

json::Result<ModelSourcePlan> read_model_source_plan(const boost::json::value& v,
                                                     const json::Context& ctx = {});

// Checks a plan against the revision it is meant for, before anything is written; the first
// failure as the operator's text.
std::expected<void, std::string> validate_source_plan(const ModelSourcePlan& plan,
                                                      const std::optional<std::string>& revision);

}  // namespace zorv::staging
