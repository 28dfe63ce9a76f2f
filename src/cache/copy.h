// The cache's write paths: a resumable copy of a whole repository through a staging directory, a
// tree recreated by hard links (copies across file systems), and the durability helpers they
// share with publishing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cache/activity.h"
#include "cache/stage_operation.h"
#include "common/fs/fs.h"
#include "common/fs/tree_dir.h"
#include "core/error_report.h"
#include "traffic/traffic_gate.h"

namespace zorv::cache {

inline constexpr std::string_view kCacheCopyLogTarget = "gpu_zorvane_worker::modules::cache::copy";
inline constexpr unsigned kMaxCopyTreeDepth = 16;

struct CacheCopyError {
  enum class Kind { kMessage, kIo, kLabelledIo, kConflict, kPlain, kCancelled, kTaskFailure };
  Kind kind = Kind::kPlain;
  std::string text;  // message, label, revision, plain text or panic text
  std::error_code code;

  static CacheCopyError message(std::string t) { return {Kind::kMessage, std::move(t), {}}; }
  static CacheCopyError io(std::error_code ec) { return {Kind::kIo, {}, ec}; }
  static CacheCopyError io_errno(int err) {
    return io(std::error_code(err, std::system_category()));
  }
  static CacheCopyError labelled(std::string label, std::error_code ec) {
    return {Kind::kLabelledIo, std::move(label), ec};
  }
  static CacheCopyError conflict(std::string revision) {
    return {Kind::kConflict, std::move(revision), {}};
  }
  static CacheCopyError plain(std::string t) { return {Kind::kPlain, std::move(t), {}}; }
  static CacheCopyError cancelled() { return {Kind::kCancelled, {}, {}}; }
  static CacheCopyError task_failure(std::string t) {
    return {Kind::kTaskFailure, std::move(t), {}};
  }

  std::string display() const;
  // The tag a caller reporting this failure attaches, if any.
  std::optional<ErrorReportTag> tag() const;
};

template <class T>
using CopyResult = std::expected<T, CacheCopyError>;

// Byte updates of the staging copy, in the modes of the file tracker.
using CopyProgressSink = std::function<void(staging::FileBytesUpdate mode, std::uint64_t bytes)>;

inline constexpr std::uint64_t kCopyToSourceEnd = std::numeric_limits<std::uint64_t>::max();

// An open file pair copied chunk by chunk, owned by the blocking jobs that copy its chunks.
struct FilePairCopy {
  fs::Fd source;
  fs::Fd destination;        // not O_APPEND: the kernel copy writes at an offset
  std::uint64_t offset = 0;  // the same in both files
  // The size the walk listed: nothing past it is copied, and at its end the source must still have
  // it (else -ESTALE). kCopyToSourceEnd copies to wherever the source ends.
  std::uint64_t end = kCopyToSourceEnd;
  bool in_kernel = true;           // copy_file_range until the file systems refuse it
  std::unique_ptr<char[]> buffer;  // the read/write fallback's, allocated on first use
};

// Copies up to `len` bytes at f.offset (in the kernel where the file systems allow, by reads and
// writes otherwise) and starts their write-back. Fewer than `len` means the end of the source was
// reached. A negative result is the errno. Blocking.
std::int64_t copy_file_chunk(FilePairCopy& f, std::uint64_t len);

// fsync of the folder or regular file `rel` below `tree`, walked without following a link; a
// link, FIFO, socket or device there is refused before it is opened.
std::error_code sync_tree_entry_to_disk(const fs::TreeDir& tree, std::string_view rel);
// sync_tree_entry_to_disk of `path`, walked from its cache root (open_cache_place).
std::error_code sync_path_to_disk(const std::filesystem::path& path);
// sync_path_to_disk of every path, several at once (the file system commits concurrent flushes
// together). A failure names its path.
std::expected<void, std::pair<std::filesystem::path, std::error_code>> sync_paths_to_disk(
    const std::vector<std::filesystem::path>& paths);
// sync_paths_to_disk of every regular file and directory under `root` (links not followed) and of
// `root` itself.
std::expected<void, std::pair<std::filesystem::path, std::error_code>> sync_tree_to_disk(
    const std::filesystem::path& root);

// Source bytes already present under `staging` (the smaller of the two sizes per file).
CopyResult<std::uint64_t> count_staged_bytes(const std::filesystem::path& source,
                                             const std::filesystem::path& staging,
                                             unsigned depth = 0);

boost::asio::awaitable<CopyResult<void>> copy_tree_into_staging(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink sink, unsigned depth = 0);

// Copies a repository into the cache through "<destination>.staging-tmp-<revision>", resuming what
// an earlier attempt left there, and renames it into place once its data is on stable storage.
boost::asio::awaitable<CopyResult<void>> copy_repo_into_cache(
    std::filesystem::path source, std::filesystem::path destination,
    std::shared_ptr<traffic::BandwidthLimiter> limiter, CopyProgressSink sink);

struct CopyContext {
  staging::StageOperationPtr operation;  // its cancel flag is watched
  std::optional<staging::ActivityRecord> activity;
  std::uint64_t total_bytes = 0;
};

// Cancelled once the operation is abandoned; otherwise a non-zero count is reported as
// "linking from referenced cache".
CopyResult<void> check_copy_cancel_or_report(const CopyContext& ctx,
                                             std::optional<std::uint64_t> bytes);

// Recreates `source` at `destination` by hard links, copying files (with their permission bits)
// where a link cannot be made; the result is flushed to stable storage before it returns.
// Blocking: run it on the blocking pool.
CopyResult<void> link_or_copy_tree(const std::filesystem::path& source,
                                   const std::filesystem::path& destination,
                                   const CopyContext& ctx);

// link_or_copy_tree as a blocking-pool job holding the operation's work guard.
boost::asio::awaitable<CopyResult<void>> link_or_copy_tree_job(std::filesystem::path source,
                                                               std::filesystem::path destination,
                                                               CopyContext ctx,
                                                               staging::StageWorkGuard guard);

}  // namespace zorv::cache
