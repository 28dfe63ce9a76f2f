// Walks of the hub layout over an NFS origin session: a snapshot's regular files with links
// followed inside the repository, link resolution, a repository's whole tree, tree sizes, and the
// origin's repository inventory. Every walk keeps a stack of directory handles and bounds its depth.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cache/private_metadata.h"
#include "cache/local_origin.h"
#include "nfs/read.h"

namespace zorv::cache::nfs {

inline constexpr unsigned kNfsSnapshotMaxDepth = 16;
inline constexpr unsigned kNfsRepoTreeMaxDepth = 16;
inline constexpr unsigned kNfsTreeSizeMaxDepth = 16;
inline constexpr unsigned kNfsSymlinkMaxHops = 8;
inline constexpr std::uint64_t kNfsPrivateMetadataMaxBytes = 67'108'864;

struct NfsSnapshotFile {
  std::string path;  // relative, "/" separated
  std::uint64_t size = 0;
  bool operator==(const NfsSnapshotFile&) const = default;
};

struct NfsSymlinkTarget {
  NfsFileHandle handle;
  std::uint8_t kind = kNfsRegular;
  std::uint64_t size = 0;
};

struct NfsRepoTreeFile {
  std::string path;
  NfsFileHandle handle;
  std::uint64_t size = 0;
};

struct NfsRepoTree {
  std::vector<std::string> directories;
  std::vector<NfsRepoTreeFile> files;
  std::vector<std::pair<std::string, std::string>> links;  // path, target as stored
};

using NfsHandleStack = std::vector<NfsFileHandle>;

// The walks refuse a listing that names one entry twice or holds a name that is no plain file
// name, and list within `budget` (a fresh one when null, shared by the directories below).
// `where` is the walk's root below the origin's working directory, for messages.
boost::asio::awaitable<NfsResult<void>> nfs_walk_snapshot_tree(
    NfsOriginSession& session, NfsHandleStack stack, std::string prefix,
    std::vector<NfsSnapshotFile>& files, unsigned depth = 0, NfsListingBudget* budget = nullptr,
    std::string where = {});

boost::asio::awaitable<NfsResult<std::optional<NfsSymlinkTarget>>> nfs_walk_follow_symlinks(
    NfsOriginSession& session, NfsHandleStack stack, NfsFileHandle current,
    std::deque<std::string> pending, unsigned hops = 0);

boost::asio::awaitable<NfsResult<void>> nfs_walk_repo_tree(NfsOriginSession& session,
                                                           NfsFileHandle dir, std::string prefix,
                                                           NfsRepoTree& tree, unsigned depth = 0,
                                                           NfsListingBudget* budget = nullptr,
                                                           std::string where = {});

// Bytes below `dir`; levels deeper than 16 count 0. Saturates.
boost::asio::awaitable<NfsResult<std::uint64_t>> nfs_tree_size(NfsOriginSession& session,
                                                               NfsFileHandle dir,
                                                               unsigned depth = 0,
                                                               NfsListingBudget* budget = nullptr,
                                                               std::string where = {});

bool nfs_manifest_matches_listing(const PrivateModelMetadata& metadata, std::string_view repo_id,
                                  std::string_view revision,
                                  const std::vector<NfsSnapshotFile>& files);

// Opens its own session. At most `maximum` repositories, in folder-name order.
boost::asio::awaitable<NfsResult<std::vector<OriginRepoSummary>>> nfs_walk_origin_inventory(
    NfsOriginConfig config, std::size_t maximum);

}  // namespace zorv::cache::nfs
