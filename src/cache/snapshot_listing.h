// Which files make up a model revision: every regular file reachable in a snapshot, links
// resolved but kept inside the repository, with sizes and a weights manifest of the same files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/weights_verify.h"
#include "common/fs/tree_dir.h"

namespace zorv::cache {

inline constexpr unsigned kSnapshotMaxDepth = 64;
inline constexpr std::size_t kSnapshotMaxFiles = 100'000;
// Folders one listing walks at most.
inline constexpr std::size_t kSnapshotMaxFolders = 100'000;

struct SnapshotFileEntry {
  std::string path;                // relative, "/"-separated, canonical
  std::filesystem::path resolved;  // inside the repository, its links resolved by the worker
  std::uint64_t size = 0;
  bool operator==(const SnapshotFileEntry&) const = default;
};

struct ModelSnapshotListing {
  std::vector<SnapshotFileEntry> files;
  WeightsManifest manifest;
};

// The files of the snapshot in walk order (entries by name, bytewise, depth first).
WeightsResult<std::vector<SnapshotFileEntry>> resolve_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir);

// Appends the files below the folder `dir_rel` of the repository `repo` (their paths prefixed
// with `prefix`), walked without following a link; a file link is resolved beneath the
// repository and refused when it leaves it.
WeightsResult<void> walk_model_snapshot(const fs::TreeDir& repo, const std::string& dir_rel,
                                        const std::string& prefix, unsigned depth,
                                        std::vector<SnapshotFileEntry>& out);

// The listing on the calling thread: the marker's manifest when it still proves the files, else
// every file hashed (each checked unchanged around its hash) and a fresh marker written.
WeightsResult<ModelSnapshotListing> list_model_snapshot(const std::filesystem::path& repo_dir,
                                                        const std::filesystem::path& snapshot_dir,
                                                        const std::string& node_id);

// list_model_snapshot as one job on the blocking pool.
boost::asio::awaitable<WeightsResult<ModelSnapshotListing>> build_model_snapshot_listing(
    std::filesystem::path repo_dir, std::filesystem::path snapshot_dir, std::string node_id);

}  // namespace zorv::cache
