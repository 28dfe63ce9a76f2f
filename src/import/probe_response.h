// The probe answer of a model folder: what it holds (hub repositories or raw weights), its
// importable units with their stable ids, and which import modes each level allows. The worker
// writes it for cmd:probe_model_folder; the controller sends it back unchanged as `expected`, and
// the worker compares it field by field with a fresh probe.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"

namespace zorv::model_import {

// Every byte count in a probe answer or an import message stays below 2^53, the protocol's safe
// integer range.
inline constexpr std::uint64_t kSafeSizeLimit = std::uint64_t{1} << 53;

enum class ImportSourceKind : std::uint8_t { kHubCache = 0, kHubRepository = 1, kRawWeights = 2 };
std::string_view to_string(ImportSourceKind kind);  // "hub_cache", "hub_repository", "raw_weights"

enum class SourceOwnership : std::uint8_t { kManaged = 0, kReferenced = 1, kExternal = 2 };
std::string_view to_string(SourceOwnership ownership);  // "managed", "referenced", "external"

enum class ImportMode : std::uint8_t { kLink = 0, kMove = 1, kCopy = 2 };
std::string_view to_string(ImportMode mode);  // "link", "move", "copy"

// The reason texts of unavailable modes.
inline constexpr std::string_view kDifferentFilesystemReason =
    "source files and primary cache are on different filesystems";
inline constexpr std::string_view kReferencedReadOnlyReason =
    "referenced cache sources are read-only";
inline constexpr std::string_view kRawNotRenamableReason =
    "source cannot be renamed safely (different filesystem or absolute symlink)";
inline constexpr std::string_view kRepositoryAbsoluteSymlinkReason =
    "source cannot be renamed safely because it contains an absolute symlink";
inline constexpr std::string_view kRepositoryOtherFilesystemReason =
    "source repository and primary cache are on different filesystems";
inline constexpr std::string_view kHubLinkReason =
    "at least one selected source file is on another filesystem";
inline constexpr std::string_view kHubMoveReason = "at least one repository cannot be moved safely";

struct ModeAvailability {
  bool available = false;
  std::optional<std::string> reason;  // present exactly when not available

  static ModeAvailability yes() { return {true, std::nullopt}; }
  static ModeAvailability no(std::string_view reason) { return {false, std::string(reason)}; }
  bool operator==(const ModeAvailability&) const = default;
};

struct ProbeModes {
  ModeAvailability link;
  ModeAvailability move;
  ModeAvailability copy = ModeAvailability::yes();

  const ModeAvailability& of(ImportMode mode) const;
  bool operator==(const ProbeModes&) const = default;
};

enum class ImportUnitKind : std::uint8_t { kGgufQuant = 0, kRepository = 1, kRawWeights = 2 };
std::string_view to_string(ImportUnitKind kind);  // "gguf_quant", "repository", "raw_weights"

// One importable unit. The fields after `modes` belong to some kinds only: `hf_repo` and
// `revision` to gguf_quant and repository, the last four to gguf_quant; they stay empty or zero
// for the other kinds.
struct ProbeImportUnit {
  ImportUnitKind kind = ImportUnitKind::kRepository;
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;
  std::string group_key;
  std::uint64_t weight_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shard_count = 0;

  bool operator==(const ProbeImportUnit&) const = default;
};

struct ProbeRepository {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  std::string source_relative_path;  // "." when the source is the repository itself
  std::vector<std::string> unit_ids;
  bool root_fully_listed = false;
  ProbeModes modes;

  bool operator==(const ProbeRepository&) const = default;
};

struct ProbeModelFolderResponse {
  ImportSourceKind kind = ImportSourceKind::kRawWeights;
  std::string canonical_path;
  std::uint64_t repo_count = 0;
  std::uint64_t total_bytes = 0;
  SourceOwnership source_ownership = SourceOwnership::kExternal;
  std::optional<std::string> suggested_slug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;

  bool operator==(const ProbeModelFolderResponse&) const = default;
};

// Writers: every key, in protocol order, absent values as null.
boost::json::value to_json(const ModeAvailability& m);
boost::json::value to_json(const ProbeModes& m);
boost::json::value to_json(const ProbeImportUnit& u);
boost::json::value to_json(const ProbeRepository& r);
boost::json::value to_json(const ProbeModelFolderResponse& r);

// Lenient readers of an echoed answer: unknown keys are ignored, every key is required except
// "suggestedSlug" and "reason" (missing or null), numbers are unsigned 64-bit integers.
json::Result<ImportSourceKind> from_json(json::Tag<ImportSourceKind>, const boost::json::value& v,
                                         const json::Context& ctx);
json::Result<SourceOwnership> from_json(json::Tag<SourceOwnership>, const boost::json::value& v,
                                        const json::Context& ctx);
json::Result<ImportMode> from_json(json::Tag<ImportMode>, const boost::json::value& v,
                                   const json::Context& ctx);
json::Result<ProbeImportUnit> from_json(json::Tag<ProbeImportUnit>, const boost::json::value& v,
                                        const json::Context& ctx);

constexpr auto json_record(json::Tag<ModeAvailability>) {
  return json::record<ModeAvailability>(
      "ModeAvailability", json::Unknown::kIgnore,
      json::field("available", &ModeAvailability::available, json::kRequired),
      json::field("reason", &ModeAvailability::reason));
}

constexpr auto json_record(json::Tag<ProbeModes>) {
  return json::record<ProbeModes>("ProbeModes", json::Unknown::kIgnore,
                                  json::field("link", &ProbeModes::link, json::kRequired),
                                  json::field("move", &ProbeModes::move, json::kRequired),
                                  json::field("copy", &ProbeModes::copy, json::kRequired));
}

constexpr auto json_record(json::Tag<ProbeRepository>) {
  return json::record<ProbeRepository>(
      "ProbeRepository", json::Unknown::kIgnore,
      json::field("hfRepo", &ProbeRepository::hf_repo, json::kRequired),
      json::field("revision", &ProbeRepository::revision, json::kRequired),
      json::field("sizeBytes", &ProbeRepository::size_bytes, json::kRequired),
      json::field("sourceRelativePath", &ProbeRepository::source_relative_path, json::kRequired),
      json::field("unitIds", &ProbeRepository::unit_ids, json::kRequired),
      json::field("rootFullyListed", &ProbeRepository::root_fully_listed, json::kRequired),
      json::field("modes", &ProbeRepository::modes, json::kRequired));
}

constexpr auto json_record(json::Tag<ProbeModelFolderResponse>) {
  using R = ProbeModelFolderResponse;
  return json::record<R>("ProbeModelFolderResponse", json::Unknown::kIgnore,
                         json::field("kind", &R::kind, json::kRequired),
                         json::field("canonicalPath", &R::canonical_path, json::kRequired),
                         json::field("repoCount", &R::repo_count, json::kRequired),
                         json::field("totalBytes", &R::total_bytes, json::kRequired),
                         json::field("sourceOwnership", &R::source_ownership, json::kRequired),
                         json::field("suggestedSlug", &R::suggested_slug),
                         json::field("repositories", &R::repositories, json::kRequired),
                         json::field("units", &R::units, json::kRequired),
                         json::field("modes", &R::modes, json::kRequired));
}

// The modes of a raw-weights source (and of its one unit).
ProbeModes raw_source_modes(SourceOwnership ownership, bool files_on_primary,
                            bool folder_on_primary, bool has_absolute_symlink);
// The move of a hub repository: the first rule that applies gives the reason.
ModeAvailability repository_move_mode(SourceOwnership ownership,
                                      const std::optional<std::string>& listing_problem,
                                      bool has_absolute_symlink, bool folder_on_primary);
// Link of a hub unit or repository whose files are (all) on the primary device or not.
ModeAvailability hub_link_mode(bool files_on_primary);
// The modes of a hub source from those of its units and repositories.
ProbeModes hub_source_modes(const std::vector<ProbeRepository>& repositories,
                            const std::vector<ProbeImportUnit>& units);

}  // namespace zorv::model_import
