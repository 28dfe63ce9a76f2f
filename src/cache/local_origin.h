// Shared-origin pieces that work on the host's own file system: the repository summary of an
// origin listing, the private-metadata summary, and the host-path snapshot and repository listings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "cache/private_metadata.h"

namespace zorv::cache {

// One repository of the origin, for the inventory and the register message.
struct OriginRepoSummary {
  std::string repo_id;
  std::string revision;
  std::uint64_t size_bytes = 0;
  std::optional<boost::json::value> private_metadata;  // private_metadata_json
};

// One repository revision found in the origin.
struct OriginSnapshot {
  std::string revision;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // relative path ("/"), size
  std::uint64_t total_bytes = 0;
};

// A valid metadata document written back as the summary object ("version", "handle", "manifest",
// "architecture" with its five figures, null when absent).
boost::json::value private_metadata_json(const PrivateModelMetadata& metadata);

// The summary of the repository folder's private metadata when it is valid for the id and
// revision. Blocks.
std::optional<boost::json::value> load_repo_private_metadata(const std::filesystem::path& repo_dir,
                                                             std::string_view repo_id,
                                                             std::string_view revision);

// The complete repositories of <host path>/hub in folder-name order, at most `maximum`; private
// ones only with valid metadata. Never fails (an unreadable hub gives none). Blocks.
std::vector<OriginRepoSummary> list_path_origin_repos(const std::filesystem::path& host_path,
                                                      std::size_t maximum);

// The regular files of <repo>/snapshots/<revision> of a host-path origin, links followed. A link
// cycle or a tree deeper than the walk allows ends that branch without an error. Blocks.
// nullopt: the repository is incomplete or names no revision.
std::expected<std::optional<OriginSnapshot>, std::string> list_path_origin_snapshot(
    const std::filesystem::path& host_path, std::string_view repo_id);

}  // namespace zorv::cache
