// Whether a peer's model-transfer listener answers: a TCP connection to it and a GET of the probe
// path, with every network outcome reported as data.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::gateway {

struct TransferProbeOutcome {
  std::string code;  // "available", "invalid_address", "dns_error", "connection_refused",
                     // "timeout", "network_error", "unexpected_http"
  std::string detail;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint16_t> http_status;
  friend bool operator==(const TransferProbeOutcome&, const TransferProbeOutcome&) = default;
};

// The time-out a probe is given for `timeout_ms`: at least 100 ms, at most 10 s.
std::uint64_t clamp_probe_timeout_ms(std::uint64_t timeout_ms);

// The host with white space trimmed and one pair of enclosing brackets removed; none when it is
// not a bare IP address or DNS name.
std::optional<std::string> normalize_probe_host(std::string_view host);

// The status number of a response head's first line; none when it has no second word or that
// word is not a 16-bit decimal number.
std::optional<std::uint16_t> parse_probe_status(std::string_view head);

// Probes host:port; name resolution, connecting and the exchange share one time-out (clamped).
// Resolution runs on the blocking pool and is abandoned when the time runs out.
boost::asio::awaitable<TransferProbeOutcome> probe_model_transfer(std::string host,
                                                                  std::uint16_t port,
                                                                  std::uint64_t timeout_ms);

}  // namespace zorv::gateway
