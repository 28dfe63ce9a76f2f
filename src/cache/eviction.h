// Removing cached models and engine images with the controller's consent: the worker lists what it
// may remove, asks the controller, and deletes only what the answer allows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "core/manifest.h"
#include "core/module.h"
#include "core/ws_message.h"

namespace zorv::cache {

inline constexpr std::string_view kEvictionAdviceRequestType = "worker:eviction_advice_request";
inline constexpr auto kEvictionAdviceTimeout = std::chrono::seconds(15);

// One "models--..." entry of a hub directory.
struct HubRepoUsage {
  std::string folder_name;
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::int64_t last_use = 0;  // mtime of the entry itself, Unix seconds
};

// A repository offered to the controller, with where it lives.
struct EvictionCandidate {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::uint64_t size_bytes = 0;
  std::int64_t last_used_at = 0;
  bool owned = false;
  std::string folder_name;
  std::filesystem::path path;
};

// Every entry beginning with "models--", in listing order; empty when the hub cannot be listed.
// Blocks (walks every tree).
std::vector<HubRepoUsage> list_hub_repo_usage(const std::filesystem::path& hub_dir);

// The entries that may be offered at all: repository directories whose name maps to an id;
// marker files and scratch directories beside them are never candidates. Owned is ours: the
// ownership marker, or the claim `node_id` left before creating the folder. Order kept. Blocks.
std::vector<EvictionCandidate> next_eviction_candidate(const std::vector<HubRepoUsage>& usage,
                                                       std::string_view node_id);

// Oldest last use first; equal times keep their order.
void sort_in_eviction_order(std::vector<HubRepoUsage>& usage);

// Any census text names the repository by folder or id.
bool repo_in_use(const std::vector<std::string>& in_use, std::string_view folder_name,
                 std::string_view repo_id);

// {"hfRepo", "revision"?, "sizeGb", "lastUsedAt", "owned"}
boost::json::object to_json(const EvictionCandidate& candidate);

// The models the controller allows to delete; empty on any failure or after `timeout`.
boost::asio::awaitable<std::vector<EvictionAllowedModel>> request_eviction_advice(
    std::vector<EvictionCandidate> candidates, std::string disk_id, double needed_gb,
    time::Clock::duration timeout, ContextPtr ctx);

// Takes out of `candidates` the first one the entry names (id ignoring ASCII case; the ref's
// revision when the entry names one); none when nothing matches.
std::optional<EvictionCandidate> take_matching_candidate(std::vector<EvictionCandidate>& candidates,
                                                         const EvictionAllowedModel& allowed);

// Deletes the repository tree (a link in its place is removed, not followed), then its ownership
// and verification markers. Blocks.
std::expected<void, std::string> delete_evicted_repo(const std::filesystem::path& repo_dir);

// Makes room in the root's hub before `incoming_bytes` are written, as far as the controller
// allows; never fails.
boost::asio::awaitable<void> reclaim_cache_space(std::filesystem::path root,
                                                 std::optional<double> budget_gb,
                                                 EvictionPolicy policy,
                                                 std::vector<std::string> in_use,
                                                 std::uint64_t incoming_bytes, ContextPtr ctx);

// cmd:evict_stale.
boost::asio::awaitable<HandlerResult> evict_stale(boost::json::value payload, ContextPtr ctx);

}  // namespace zorv::cache
