// The cache inventory: every complete repository of the node's hub roots and, when configured, of
// the shared origin, with sizes, private-model summaries and GGUF quantisation groups; the
// process-wide record of the latest build with its digest, the lock that serialises builds and the
// short-lived cache of the shared origin's listing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/hub_layout.h"
#include "cache/local_origin.h"
#include "common/async/mutex.h"
#include "common/time/time.h"
#include "core/node_paths.h"

namespace zorv::cache {

inline constexpr std::string_view kInventoryLogTarget =
    "gpu_zorvane_worker::modules::cache::inventory";
inline constexpr std::size_t kMaxInventoryEntries = 512;
inline constexpr std::size_t kMaxQuantGroups = 32;
// A snapshot with more GGUF files than this gets no quant groups.
inline constexpr std::size_t kMaxGgufFilesPerSnapshot = 4096;
// The bytes of names (keys, labels, snapshots, files) a repository's quant groups may carry in an
// answer: 512 entries stay far below a message's limit.
inline constexpr std::size_t kMaxQuantSelectionBytes = 32 * 1024;
inline constexpr std::chrono::seconds kSharedListingMaxAge{60};

// One quantisation variant of a GGUF repository.
struct QuantGroup {
  std::string group_key;
  std::string label;
  std::vector<std::string> files;  // relative to the snapshot directory, "/" separated
  std::string snapshot;            // the snapshot directory's name
  std::uint64_t weight_bytes = 0;

  bool operator==(const QuantGroup&) const = default;
};

// One repository of the shared origin as its listing reports it.
using SharedRepoSummary = OriginRepoSummary;

// The latest published inventory: entries as their JSON objects, in build order.
struct ModelsInventory {
  std::vector<boost::json::object> entries;
  std::string digest;
  bool truncated = false;
};

// Lists at most `max` repositories of the shared origin, or says why it could not.
using SharedOriginLister = std::function<
    boost::asio::awaitable<std::expected<std::vector<SharedRepoSummary>, std::string>>(
        ResolvedSharedOrigin origin, std::uint64_t max)>;

// The listing the builds use: a host-path origin read afresh, an NFS origin walked.
SharedOriginLister default_shared_origin_lister();

// bytes / 2^30 to two decimals, halves away from zero.
double bytes_to_gib_2dp(std::uint64_t bytes);

// ---- GGUF quantisation groups ----

// Capture 1 of the last non-overlapping match of the quantisation pattern in the stem of the last
// path component, or that stem when nothing matches.
std::string gguf_quant_label(std::string_view relative_path);
// Appends the GGUF weight files (not the multimodal projectors) below `dir`, walked from its
// repository folder (open_repo_place); links are followed only while they stay inside the
// repository, any other is skipped, and so is a name that is not UTF-8 (no key could name it
// again; the log says so once per path).
void collect_gguf_weight_files(const std::filesystem::path& dir,
                               const std::optional<std::string>& prefix,
                               std::vector<std::string>& out);
// The same for the folder `dir_rel` of the open repository folder `repo`; false when it stopped
// at `max` files (`out` then holds `max` more).
bool collect_gguf_weight_files(const fs::TreeDir& repo, std::string_view dir_rel,
                               const std::optional<std::string>& prefix,
                               std::vector<std::string>& out, std::size_t max = fs::kNoEntryLimit);
// The repository's groups, the ref's snapshot first, at most kMaxQuantGroups, smallest first,
// only as many as fit kMaxQuantSelectionBytes. A snapshot folder that is a link is left out, and so
// is one with more than kMaxGgufFilesPerSnapshot GGUF files.
std::vector<QuantGroup> group_gguf_quants(const std::filesystem::path& repo_dir);
std::vector<QuantGroup> group_gguf_quants(const fs::TreeDir& repo);
boost::json::array write_quant_groups_json(std::span<const QuantGroup> groups);

// ---- the inventory ----

// What tells inventory entries apart, the one builder of both keys: `repo`, the entry's text
// "revision", its "disk" ("primary" when absent), its text "quants" joined by ",", and its
// "privateMetadata" as compact JSON, joined by `separator`. The digest's lines use "@" and the
// repository as written; the models event's keys use "\0" and the repository case-folded. The two
// never meet: the digest is a text for the controller, the keys only diff two inventories.
std::string inventory_entry_key(const boost::json::object& entry, std::string_view repo,
                                char separator);

// FNV-1a over the sorted "repo@revision@disk@quants@privateMetadata" lines.
std::string inventory_digest(std::span<const boost::json::object> entries);

// The process-wide build lock; refresh_cache_inventory and the models event hold it for a build.
std::shared_ptr<async::AsyncMutex> inventory_lock();

// Builds and publishes the inventory. Call with inventory_lock() held.
boost::asio::awaitable<void> build_cache_inventory(
    NodeCachePaths paths, SharedOriginLister lister = default_shared_origin_lister());
// Takes the lock, builds, releases it.
boost::asio::awaitable<void> refresh_cache_inventory(NodeCachePaths paths);
ModelsInventory read_models_inventory();

// The single-slot cache of an NFS origin's listing.
std::optional<std::vector<SharedRepoSummary>> get_cached_shared_inventory(
    std::string_view key, std::uint64_t max, time::Clock::duration max_age);
void cache_shared_inventory(std::string key, std::uint64_t max,
                            std::vector<SharedRepoSummary> listing);
void clear_shared_inventory_cache();

// Test seam: empties the published record.
void reset_models_inventory_for_tests();

}  // namespace zorv::cache
