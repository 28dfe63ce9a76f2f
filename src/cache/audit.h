// Read-only looks at what a node holds beyond its own bookkeeping: other model caches on the host,
// model directories of the primary hub the worker does not own, and the latest published
// inventories on demand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"
#include "core/node_paths.h"

namespace zorv::cache {

inline constexpr std::size_t kScanMaxHomeEntries = 64;
inline constexpr std::size_t kScanMaxCaches = 32;
// The entries of one unowned-model audit answer: far below a message's limit however long the
// names and paths are.
inline constexpr std::size_t kMaxUnownedModels = 512;

// Where the scan looks; the defaults are the host's usual per-user and service locations.
struct CacheScanLocations {
  std::vector<std::filesystem::path> fixed = {"/root/.cache/huggingface",
                                              "/var/lib/gpu-zorvane/hf-cache"};
  // Each of its first kScanMaxHomeEntries entries is looked at for ".cache/huggingface".
  std::filesystem::path home = "/home";
  // Variables naming a cache, in order; unset or empty ones are skipped.
  std::vector<std::string> env_vars = {"HF_HOME", "HF_HUB_CACHE"};
};

// The candidate paths in the order the scan tries them. Blocks (lists the home directory).
std::vector<std::filesystem::path> cache_scan_candidates(const CacheScanLocations& where);

// The caches found outside the node's configured ones, as {"caches": [...]}. Blocks.
boost::json::object scan_model_caches_blocking(const NodeCachePaths& paths,
                                               const CacheScanLocations& where);
// The primary hub's unowned or identity-broken model directories, as {"models", "totalGb"}: at
// most `max_entries` of them, the bytewise first (engines can make any number). When more were
// found, "truncated": true and "totalModels": how many follow; "totalGb" sums the entries listed.
// Ours (its ownership marker, or the claim `node_id` left before creating it) is not listed, nor
// is a folder an operation of this worker holds (a stage, import or copy in flight). The hub is
// read an entry at a time and at most `max_entries` are held. Blocks.
boost::json::object list_unowned_models_blocking(const NodeCachePaths& paths,
                                                 std::string_view node_id,
                                                 std::size_t max_entries = kMaxUnownedModels);

// The commands; both walk directories on the blocking pool and never fail.
boost::asio::awaitable<HandlerResult> scan_model_caches(ContextPtr ctx,
                                                        CacheScanLocations where = {});
boost::asio::awaitable<HandlerResult> list_unowned_models(ContextPtr ctx);

// The published models inventory, container list and cache status for the requested kinds.
HandlerResult pull_inventory(const boost::json::value& payload);

}  // namespace zorv::cache
