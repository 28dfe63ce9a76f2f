// The shared origin, a directory of the host or an NFSv3 export: its label in texts, whether it
// can be read, a repository revision's files there, and its repositories for the inventory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_paths.h"
#include "cache/local_origin.h"

namespace zorv::cache {

inline constexpr std::size_t kOriginInventoryMaxRepos = 512;

// The host path as text; "nfs://host/export[/subpath]" with the outer slashes of export and
// subpath removed.
std::string format_shared_origin_url(const ResolvedSharedOrigin& origin);

boost::asio::awaitable<std::expected<void, std::string>> check_origin_readable(
    ResolvedSharedOrigin origin);

// nullopt: the repository, its ref or its revision is not in the origin.
boost::asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>>
list_origin_snapshot(ResolvedSharedOrigin origin, std::string repo_id);

// The origin's repositories for the register message and the inventory.
boost::asio::awaitable<std::expected<std::vector<OriginRepoSummary>, std::string>>
nfs_collect_inventory_for_register(ResolvedSharedOrigin origin, std::size_t maximum);

}  // namespace zorv::cache
