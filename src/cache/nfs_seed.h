// The write side of an NFS origin: files created, filled and committed, directories made, trees
// removed, and a complete local repository published under the origin's hub through a staging
// directory, an identity file, a rename and the ownership marker, with three attempts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_report.h"
#include "nfs/read.h"
#include "traffic/traffic_gate.h"

namespace zorv::cache::nfs {

inline constexpr std::string_view kSeedLogTarget =
    "gpu_zorvane_worker::modules::cache::origin::nfs::seed";
inline constexpr unsigned kSeedMaxTreeDepth = 16;
inline constexpr unsigned kSeedAttempts = 3;
inline constexpr std::chrono::milliseconds kSeedRetryPause{500};
inline constexpr std::uint32_t kStagingIdentityMaxBytes = 128;

struct NfsSeedError {
  enum class Kind {
    kOrigin,     // an NFS failure: "storage.origin"
    kLocal,      // the local tree: "storage.disk"
    kConflict,   // another revision is published: no tag
    kExhausted,  // every attempt failed: the last failure's tag
  };
  Kind kind = Kind::kOrigin;
  std::string text;
  std::optional<ErrorReportTag> last_tag;  // kExhausted only

  static NfsSeedError origin(std::string t) { return {Kind::kOrigin, std::move(t), {}}; }
  static NfsSeedError local(std::string t) { return {Kind::kLocal, std::move(t), {}}; }
  static NfsSeedError conflict(std::string t) { return {Kind::kConflict, std::move(t), {}}; }
  std::optional<ErrorReportTag> tag() const;
};

template <class T>
using SeedResult = std::expected<T, NfsSeedError>;

// CREATE, UNCHECKED without attributes; an existing file keeps its content.
boost::asio::awaitable<SeedResult<NfsFileHandle>> nfs_create_file(NfsOriginSession& session,
                                                                  NfsFileHandle dir,
                                                                  std::string name);
// Creates the file and writes `bytes` from offset 0 with FILE_SYNC writes.
boost::asio::awaitable<SeedResult<void>> nfs_upload_file(NfsOriginSession& session,
                                                         NfsFileHandle dir,
                                                         std::string name, std::string bytes);
boost::asio::awaitable<SeedResult<void>> nfs_commit_file(NfsOriginSession& session,
                                                         NfsFileHandle file);
boost::asio::awaitable<SeedResult<NfsFileHandle>> nfs_mkdir(NfsOriginSession& session,
                                                            NfsFileHandle dir,
                                                            std::string name);
// A missing name counts as removed.
boost::asio::awaitable<SeedResult<void>> nfs_remove_file(NfsOriginSession& session,
                                                         NfsFileHandle dir,
                                                         std::string name);
// The named entry and everything below it, depth first; a missing name counts as removed.
boost::asio::awaitable<SeedResult<void>> nfs_remove_tree(NfsOriginSession& session,
                                                         NfsFileHandle dir,
                                                         std::string name);
// The revision the hub's repository folder names, none without such a folder or revision.
boost::asio::awaitable<SeedResult<std::optional<std::string>>> nfs_find_repo_revision(
    NfsOriginSession& session, NfsFileHandle hub, std::string folder);

// Writes `data` at `offset` with as many WRITE calls as the server needs, committing at once
// after every reply that promised less than FILE_SYNC.
boost::asio::awaitable<SeedResult<void>> nfs_write_all(NfsOriginSession& session,
                                                       NfsFileHandle file,
                                                       std::uint64_t offset,
                                                       std::string_view data);

// Uploads the local directory's contents into the remote directory, skipping remote files of
// the local size and continuing shorter ones. FIFOs, sockets and devices are skipped.
boost::asio::awaitable<SeedResult<void>> nfs_seed_tree(
    NfsOriginSession& session, std::filesystem::path local_dir, NfsFileHandle remote_dir,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, unsigned depth);

// How seeding opens its sessions (tests point it elsewhere).
using NfsSessionOpener =
    std::function<boost::asio::awaitable<NfsResult<NfsOriginSession>>(NfsOriginConfig config)>;

// Publishes the local repository as hub/<folder> of the origin, with its ownership marker.
boost::asio::awaitable<SeedResult<void>> nfs_seed_repository(
    NfsOriginConfig config, std::filesystem::path local_repo_dir, std::string repo_id,
    std::string marker_text, std::shared_ptr<traffic::BandwidthLimiter> limiter,
    NfsSessionOpener open = nullptr);

}  // namespace zorv::cache::nfs
