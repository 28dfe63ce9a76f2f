// The controller's questions about one model and about the shared origin: the weights manifest of
// an exact revision held in the primary cache, and whether the origin is configured, readable,
// how fast it reads and which revision of a repository it holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "core/module.h"
#include "core/node_paths.h"

namespace zorv::cache {

inline constexpr std::uint64_t kOriginProbeReadChunk = 1'048'576;
inline constexpr std::uint64_t kOriginProbeReadLimit = 8'388'608;
// The largest file list a description answers with: far below a message's limit, far above any
// model's.
inline constexpr std::uint64_t kDescribeAnswerMaxBytes = std::uint64_t{16} << 20;

struct DescribeModelFilesPayload {
  std::string hf_repo;
  std::string revision;
};

constexpr auto json_record(json::Tag<DescribeModelFilesPayload>) {
  return json::record<DescribeModelFilesPayload>(
      "DescribeModelFilesPayload", json::Unknown::kIgnore,
      json::field("hfRepo", &DescribeModelFilesPayload::hf_repo, json::kRequired),
      json::field("revision", &DescribeModelFilesPayload::revision, json::kRequired));
}

// owner/name, accepted by check_repo_id (cache/repo_id.h): the only ids a description may join.
bool is_safe_complete_repo_id(std::string_view id);
// 40 or 64 hexadecimal digits of either case.
bool is_exact_revision_id(std::string_view revision);

// Megabytes (10^6 bytes) per second to two decimals; the time counts as at least 1 µs.
double origin_read_rate_mbps(std::uint64_t bytes, double seconds);

// Reads up to 8 MiB of the largest blob of a mounted-path origin; none when there is nothing to
// read or a read fails. Blocks.
std::optional<double> measure_path_origin_read(const std::filesystem::path& host_path);
// The same over an NFS session of its own.
boost::asio::awaitable<std::optional<double>> measure_nfs_origin_read(ResolvedNfsOrigin origin);

// The manifest of the exact revision; a file list that would take more than `max_answer_bytes`
// of JSON is refused with its size.
boost::asio::awaitable<HandlerResult> describe_model_files(
    ContextPtr ctx, boost::json::value payload,
    std::uint64_t max_answer_bytes = kDescribeAnswerMaxBytes);
// Never fails: an unreadable origin and failed measurements or listings are part of the answer.
boost::asio::awaitable<HandlerResult> probe_origin(ContextPtr ctx, boost::json::value payload);

}  // namespace zorv::cache
