// The plain-HTTP listener through which peer workers fetch model files: waits for the
// model-transfer token, listens on 0.0.0.0 at the model-transfer port, bounds its connections and
// publishes its state for the model_transfer module. A companion task keeps the token and the
// node's identity current without restarting it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/listener.h"
#include "common/http/message.h"
#include "common/time/time.h"
#include "gateway/file_stamp.h"
#include "gateway/holder.h"
#include "gateway/limits.h"
#include "gateway/pacing.h"

namespace zorv::gateway {

inline constexpr std::string_view kModelTransferTokenFile = "model_transfer_token";

// The listener's state as the module reports it; one record per process.
struct ModelTransferListenerStatus {
  std::string state;  // "waiting_for_credentials", "starting", "ready", "bind_failed"
  std::uint16_t configured_port = 0;
  std::optional<std::uint16_t> bound_port;  // only in "ready"
  std::uint64_t max_connections = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const ModelTransferListenerStatus&,
                         const ModelTransferListenerStatus&) = default;
};

// Replaces the fields and refreshes max_connections from the listener's settings.
void set_model_transfer_status(std::string_view state, std::uint16_t configured_port,
                               std::optional<std::uint16_t> bound_port,
                               std::optional<std::string> last_error);

// A copy of the record (created on first use as "waiting_for_credentials" at the configured port)
// with the live connection counts.
struct ModelTransferStatusSnapshot {
  ModelTransferListenerStatus status;
  std::uint64_t active_connections = 0;
  std::uint64_t rejected_connections = 0;
};
ModelTransferStatusSnapshot model_transfer_status();

// The trimmed model_transfer_token of `dir` (the value the controller sent while it cannot be
// stored, else the file's); none when missing, not UTF-8 or blank; an error naming the file when it
// is there but cannot be read. Blocking.
std::expected<std::optional<std::string>, std::string> read_model_transfer_token(
    const std::filesystem::path& dir);

// What the token's reader compares to tell a changed token: the file's stamp and the generation
// of the values in force from memory.
struct TokenStamp {
  std::optional<FileStamp> file;
  std::uint64_t unstored_generation = 0;
  friend bool operator==(const TokenStamp&, const TokenStamp&) = default;
};
std::pair<TokenStamp, std::expected<std::optional<std::string>, std::string>>
read_model_transfer_token_stamped(const std::filesystem::path& dir);

// A distinct transfer being served to one destination.
struct PeerTransferSession {
  std::string dest_node_id;
  std::string kind;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t requests = 0;  // responses of this session still being sent
};
struct PeerSessions {
  std::mutex mutex;
  std::vector<PeerTransferSession> sessions;
};

// Shared by every connection of the listener and handed to the peer-file handler.
struct ModelTransferContext {
  std::filesystem::path manifest_path;
  std::shared_ptr<Holder<std::string>> token;
  std::shared_ptr<Holder<std::string>> source_node_id;
  std::shared_ptr<PeerSessions> peer_sessions = std::make_shared<PeerSessions>();
  std::shared_ptr<PacingTimeline> pacing = std::make_shared<PacingTimeline>(time::Clock::now());
};

// The listener task: runs until aborted, which closes its socket, its connections and the rotation
// task.
boost::asio::awaitable<void> run_model_transfer_listener();

// Re-reads the token when its stamp differs from `last_stamp` (every 30 s, or at once on the
// model-transfer reload signal) and the worker identity, replacing the holders' values.
boost::asio::awaitable<void> rotate_model_transfer_token(
    std::filesystem::path dir, std::shared_ptr<Holder<std::string>> token,
    std::shared_ptr<Holder<std::string>> source_node_id, TokenStamp last_stamp);

// Accepts until aborted. At the limit a newcomer takes the slot of a connection that has shown no
// grant yet, or of one idle between requests (http::AtCapacity::kCloseUnprovenFirst), and is
// closed at once when there is none. Served connections are marked as worker-peer traffic and
// served each in a task of the listener (aborted with it); each holds a slot of `settings`.
boost::asio::awaitable<void> accept_model_transfer_connections(
    boost::asio::ip::tcp::acceptor acceptor, ListenerSettings& settings,
    std::shared_ptr<const ModelTransferContext> context);

// One connection: HTTP/1.1, persistent, each request answered by handle_peer_file_request, every
// read and write bounded by the settings' time-outs. A request with a valid grant proves the
// connection; only such requests renew its idle time-out.
boost::asio::awaitable<void> serve_model_transfer_connection(
    boost::asio::ip::tcp::socket socket, const ListenerSettings& settings,
    std::shared_ptr<const ModelTransferContext> context,
    std::shared_ptr<http::ConnectionActivity> activity);

// The peer-file handler: serve_peer_model_file.
boost::asio::awaitable<http::Response> handle_peer_file_request(
    http::Request request, std::shared_ptr<const ModelTransferContext> context);

}  // namespace zorv::gateway
