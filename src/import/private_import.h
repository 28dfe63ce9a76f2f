// A folder of raw weights imported as a private model "zorv/<slug>": every file hashed into a
// weights manifest whose root digest is the revision, a few architecture figures read from its
// config.json, and a hub-style repository built beside the destination by move, hard links or a
// resumable copy, then published in one rename. Blocking: run on the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/activity.h"
#include "cache/disk_reservation.h"
#include "cache/private_metadata.h"
#include "cache/weights_manifest.h"
#include "cache/weights_verify.h"
#include "common/fs/tree_dir.h"
#include "import/operation.h"
#include "import/resumable_copy.h"

namespace zorv::model_import {

inline constexpr std::string_view kHashPrivatePhase = "hashing private model files";
inline constexpr std::string_view kMovePrivatePhase = "moving private model folder";
inline constexpr std::string_view kCopyPrivatePhase = "copying private model files";
inline constexpr std::string_view kLinkPrivatePhase = "linking private model files";
inline constexpr std::string_view kMaterialisePrivatePhase = "materialising private model files";
inline constexpr std::size_t kPrivateConfigMaxBytes = std::size_t{4} << 20;

struct PrivateModelFile {
  // Below the source folder: the entry, or for a link where it leads inside the folder.
  std::string source_rel;
  std::string relative_path;  // "/"-separated, UTF-8
  std::uint64_t size = 0;
  std::string sha256;  // filled by hashing
  // Filled by hashing: the file the digest is of, checked again once the file is staged.
  cache::FileIdentity identity;
};

struct PrivateModelHash {
  std::vector<PrivateModelFile> files;  // ordered by relative path
  cache::WeightsManifest manifest;
  std::uint64_t total_size = 0;
  std::string root_sha256;
  cache::PrivateModelArchitecture architecture;
  std::string handle;  // "zorv/" + slug
  bool has_absolute_symlink = false;
};

// Walks the folder `folder_rel` ("" for the whole source) of the source folder `root`, appending
// its files; a link counts only when the worker resolves it, inside `root`, to a regular file.
ImportResultOf<void> collect_private_model_files(const fs::TreeDir& root,
                                                 const std::string& folder_rel, unsigned depth,
                                                 const ImportOperation* operation,
                                                 std::vector<PrivateModelFile>& files,
                                                 bool& has_absolute_symlink);

// The first of `keys` that holds a count (1 to 2^31-1, a number or a decimal string) in
// `nested`, then in `root`.
std::optional<std::int64_t> lookup_config_count(const boost::json::object* nested,
                                                const boost::json::object* root,
                                                std::span<const std::string_view> keys);
// The architecture figures of a config.json text; all null when it is not JSON.
cache::PrivateModelArchitecture parse_private_config_architecture(std::string_view text);

// Walks and hashes the source (a folder named by a path with no link, as the probe gives it), each
// file checked to be unchanged across its read.
ImportResultOf<PrivateModelHash> hash_private_model(const ImportOperation* operation,
                                                    const staging::ActivityRecord* activity,
                                                    const std::filesystem::path& source,
                                                    const std::optional<std::string>& slug);

// The repository skeleton in the staging folder: refs, snapshots, the metadata and refs/main.
ImportResultOf<void> create_private_repository_staging(const std::filesystem::path& staging,
                                                       const cache::PrivateModelMetadata& metadata);

// Puts every file of the source folder `source` into `snapshot` by resumable, digest-checked copy
// or by hard link; a file linked is first checked to be the one that was hashed. The answer: the
// identity of each staged file (in `files` order) once its bytes are known to be the hashed ones.
ImportResultOf<std::vector<cache::FileIdentity>> materialise_private_files(
    const std::filesystem::path& source, const std::vector<PrivateModelFile>& files,
    const std::filesystem::path& snapshot, bool copy, std::uint64_t total_size,
    const staging::ActivityRecord* activity, const ImportOperation* operation,
    cache::DiskReservation* reservation);

// Builds the private repository in `staging` and publishes it as `destination`. A failed move
// puts the source folder back; its staging folder is removed only when it no longer holds the
// source's files.
ImportResultOf<void> import_private_model(const ImportOperation* operation,
                                          const staging::ActivityRecord* activity,
                                          const PrivateModelHash& hash,
                                          const std::filesystem::path& source,
                                          const std::filesystem::path& staging,
                                          const std::filesystem::path& destination, ImportMode mode,
                                          const std::string& node_id);

}  // namespace zorv::model_import
