// cmd:app_preflight: whether a companion application can work on this node, one verdict per
// check (Docker, disk, host port, memory, the proxy, optionally the kernel). It only observes;
// a failed check is an answer, not a failure of the command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/read.h"
#include "core/module.h"

namespace zorv::hostapps {

// The name containers use for the Docker host; reached through the bridge's gateway.
inline constexpr std::string_view kHostGatewayName = "host.docker.internal";

struct PreflightPayload {
  std::string data_subdir;
  std::uint16_t host_port = 0;
  std::uint64_t min_free_bytes = 0;
  std::uint64_t min_memory_bytes = 0;
  std::string proxy_base_url;
  std::optional<std::string> kernel_incompatible_from;
  std::optional<std::string> kernel_incompatible_reason;
};
constexpr auto json_record(json::Tag<PreflightPayload>) {
  using P = PreflightPayload;
  return json::record<P>("PreflightPayload", json::Unknown::kIgnore,
                         json::field("dataSubdir", &P::data_subdir, json::kRequired),
                         json::field("hostPort", &P::host_port, json::kRequired),
                         json::field("minFreeBytes", &P::min_free_bytes, json::kRequired),
                         json::field("minMemoryBytes", &P::min_memory_bytes, json::kRequired),
                         json::field("proxyBaseUrl", &P::proxy_base_url, json::kRequired),
                         json::field("kernelIncompatibleFrom", &P::kernel_incompatible_from),
                         json::field("kernelIncompatibleReason", &P::kernel_incompatible_reason));
}

// "10.0 GiB": bytes / 2^30 with one decimal.
std::string format_gib(std::uint64_t bytes);
// (major, minor) from the runs of ASCII digits of the trimmed text; minor 0 when the second run
// is missing or too large; none without a first run that fits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text);
// Bytes of the first "MemAvailable:" line of /proc/meminfo text (kibibytes × 1024, saturating).
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyAddress&) const = default;
};
// Host and port of a base URL: the authority after "://" up to the first "/", split at its first
// ":"; without a port, 443 for a URL beginning with "https", else 80.
std::optional<ProxyAddress> split_proxy_url(std::string_view url);

boost::asio::awaitable<HandlerResult> app_preflight(PreflightPayload payload, ContextPtr ctx);

}  // namespace zorv::hostapps
