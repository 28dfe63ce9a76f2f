// Imports one hub repository of a probed source into the primary hub: a move of the whole folder
// published in one rename, or the selected files hard-linked or copied (resumably) into a staging
// folder and handed to the model cache for publication.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/activity.h"
#include "core/module.h"
#include "import/destination.h"
#include "import/operation.h"
#include "import/plan.h"
#include "import/resumable_copy.h"

namespace zorv::model_import {

inline constexpr std::string_view kMovePhase = "moving model repository";
inline constexpr std::string_view kLinkSelectedPhase = "linking selected model files";
inline constexpr std::string_view kCopySelectedPhase = "copying selected model files";

// One selected snapshot file: where it is staged and published, the entry it is read from (below
// the source folder; a snapshot link there is resolved inside the source), its size.
struct SelectedFile {
  std::string relative_path;
  std::string source_rel;
  std::uint64_t size = 0;
};

// The union of the selected units' files, each once, ordered by relative path.
ImportResultOf<std::vector<SelectedFile>> collect_selected_files(
    const RepositoryPlan& plan, const std::vector<std::string>& selected_ids);

// Whether the destination already holds every selected file at the repository's revision
// (Present), may be filled (Absent), or must not be touched (Conflict).
ImportResultOf<DestinationState> inspect_selected_destination(
    const std::filesystem::path& destination, const ProbeRepository& repository,
    const std::vector<SelectedFile>& files);

// Blocking: moves the repository folder into `staging` and publishes it as `destination`; on a
// failed publication the folder goes back where it came from. A source folder that a link
// replaced (on the way to it or in its place) is refused, never moved.
ImportResultOf<void> publish_hub_repository(const std::filesystem::path& source,
                                            const std::filesystem::path& staging,
                                            const std::filesystem::path& destination,
                                            const ProbeRepository& repository,
                                            const std::string& node_id,
                                            const ImportOperation& operation,
                                            const staging::ActivityRecord* activity);

// Blocking: stages the selected files of the source folder `source_root` by hard link or
// resumable copy, then flushes the staging folder's entries so that the marker written next never
// vouches for files a power loss drops.
ImportResultOf<void> import_selected_files_task(const std::vector<SelectedFile>& files,
                                                const std::filesystem::path& source_root,
                                                const std::filesystem::path& staging,
                                                ImportMode mode, const ImportOperation& operation,
                                                const staging::ActivityRecord* activity);

// The whole import of one repository under its target lock and the watcher's in-use mark.
boost::asio::awaitable<ImportResultOf<PublishedModel>> import_hub_units(
    ContextPtr ctx, ImportOperationPtr operation, std::shared_ptr<const RepositoryPlan> plan,
    std::vector<std::string> selected_ids, ImportMode mode, std::filesystem::path hub);

}  // namespace zorv::model_import
