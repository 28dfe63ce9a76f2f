// Removal of imported units from their source folder. Nothing but what was probed and selected
// goes: the folder is checked piece by piece against the probe answer before the first removal,
// apart from units an earlier clean-up already removed. Every removal works on an opened parent
// folder (openat/unlinkat), never follows a link and never crosses into another mount. Blocking.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/read.h"
#include "core/manifest.h"
#include "core/module.h"
#include "import/probe_response.h"

namespace zorv::model_import {

inline constexpr unsigned kMaxSnapshotReferenceDepth = 16;

// Payload of cmd:delete_model_folder_units.
struct DeleteModelFolderUnitsPayload {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  bool operator==(const DeleteModelFolderUnitsPayload&) const = default;
};
constexpr auto json_record(json::Tag<DeleteModelFolderUnitsPayload>) {
  using P = DeleteModelFolderUnitsPayload;
  return json::record<P>("DeleteModelFolderUnitsPayload", json::Unknown::kDeny,
                         json::field("path", &P::path, json::kRequired),
                         json::field("expected", &P::expected, json::kRequired),
                         json::field("selectedUnitIds", &P::selected_unit_ids, json::kRequired));
}

struct CleanupResult {
  std::vector<std::string> deleted_unit_ids;
  std::vector<std::string> already_absent_unit_ids;
  bool operator==(const CleanupResult&) const = default;
};

template <class T>
using CleanupOutcome = std::expected<T, ModuleError>;

// A hub source (a hub cache or one repository).
CleanupOutcome<CleanupResult> cleanup_model_folder_units(
    const std::optional<Manifest>& manifest, const DeleteModelFolderUnitsPayload& request,
    const std::set<std::string>& selected);
// A raw-weights source: its only unit.
CleanupOutcome<CleanupResult> cleanup_raw_model_source(const std::optional<Manifest>& manifest,
                                                       const DeleteModelFolderUnitsPayload& request,
                                                       const std::set<std::string>& selected);
// The probed source no longer exists: it must still be authorised with the probed ownership.
CleanupOutcome<void> check_absent_cleanup_source(const std::optional<Manifest>& manifest,
                                                 const ProbeModelFolderResponse& expected);
// Removes `start` and its parents while they are empty and strictly inside `stop`.
CleanupOutcome<void> remove_empty_cleanup_dirs(const std::filesystem::path& start,
                                               const std::filesystem::path& stop);
// Whether a link below `folder` (at most 16 levels) resolves to `target`.
CleanupOutcome<bool> snapshot_tree_references(const std::filesystem::path& folder,
                                              const std::filesystem::path& target, unsigned depth);
// Whether `folder` holds folders only, at any depth.
CleanupOutcome<bool> snapshot_tree_is_empty(const std::filesystem::path& folder);

// Every entry below `root` must sit on the root's mount (same mount id and device) and be
// selectable by the host path policy: the first that is not is named in the refusal.
CleanupOutcome<void> check_cleanup_tree_mounts(const std::filesystem::path& root);
// Removes `path` and everything below it, links themselves and never followed, without leaving
// the mount of `path`'s parent folder.
CleanupOutcome<void> remove_cleanup_tree(const std::filesystem::path& path);

}  // namespace zorv::model_import
