// Model files served to peer workers over the model-transfer listener: a fixed probe path, and
// otherwise one file of one cached model revision, by byte range, under a transfer grant, with a
// bounded number of peer sessions and every chunk paced by the traffic gate and the node's
// aggregate rate cap (larger pieces, unpaced, while neither applies).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "gateway/errors.h"
#include "gateway/model_transfer.h"

namespace zorv::gateway {

inline constexpr std::string_view kModelTransferProbePath = "/__zorv_model_transfer_probe__";
inline constexpr std::size_t kPeerChunkBytes = 1024 * 1024;
// A piece of a body that nothing paces: the gate is looked at again before each.
inline constexpr std::size_t kPeerFreePieceBytes = 8 * 1024 * 1024;

// Answers one request of the model-transfer listener; every refusal is a GatewayError response.
boost::asio::awaitable<http::Response> serve_peer_model_file(
    http::Request request, std::shared_ptr<const ModelTransferContext> context);

// One raw path segment percent-decoded; none when it is not UTF-8, empty, "." or "..", or holds
// "/", "\" or NUL.
std::optional<std::string> next_safe_path_segment(std::string_view raw);

// The one byte range of a `range` header value against a file of `size` bytes.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size);

struct PeerSessionKey {
  std::string dest_node_id;
  std::string kind;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  friend bool operator==(const PeerSessionKey&, const PeerSessionKey&) = default;
};

// One request of a session; releases it when dropped (the session goes with its last request).
class PeerSessionGuard {
 public:
  PeerSessionGuard(std::shared_ptr<PeerSessions> sessions, PeerSessionKey key);
  ~PeerSessionGuard();
  PeerSessionGuard(PeerSessionGuard&& other) noexcept;
  PeerSessionGuard& operator=(PeerSessionGuard&&) = delete;
  PeerSessionGuard(const PeerSessionGuard&) = delete;
  PeerSessionGuard& operator=(const PeerSessionGuard&) = delete;

 private:
  std::shared_ptr<PeerSessions> sessions_;
  PeerSessionKey key_;
};

// Joins the session of `key`, or opens it while fewer than max(max_sessions, 1) exist.
std::expected<PeerSessionGuard, GatewayError> register_peer_session(
    const std::shared_ptr<PeerSessions>& sessions, PeerSessionKey key, std::uint32_t max_sessions);

// Completes when a chunk of `bytes` may be sent: after the traffic gate allows it and at its slot
// on the shared timeline at the lower of the gate's rate and `cap_mib` MiB/s (0: no cap).
boost::asio::awaitable<void> pace_peer_chunk(std::uint64_t bytes, std::uint32_t cap_mib,
                                             std::shared_ptr<PacingTimeline> timeline);

}  // namespace zorv::gateway
