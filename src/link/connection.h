// The controller WebSocket: a mutually authenticated TLS connection, pinned to the controller CA,
// upgraded on "/ws/worker"; read as a sequence of frames, written by one writer task that also
// sends the keep-alive pings.
//
// Beast and OpenSSL stay in connection.cpp. Every operation on a stream runs on the connection's
// own strand, whichever task calls: the reader (started at connect; it reads one message ahead
// and lets the library answer pings and close frames), the sends and the shutdown. So a read, a
// write and an automatic pong never overlap.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "core/event_queue.h"
#include "trust/identity.h"
#include "core/startup_error.h"
#include "trust/tls.h"

namespace zorv::ws {

inline constexpr std::string_view kWorkerPath = "/ws/worker";
// Incoming limits: a message, and each frame of it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxFrameBytes = std::size_t{16} << 20;
// The write buffer (outgoing frames are masked through it).
inline constexpr std::size_t kWriteBufferBytes = std::size_t{128} << 10;
// The writer takes further queued messages into one write while the batch is smaller than this.
inline constexpr std::size_t kWriteBatchBytes = std::size_t{64} << 10;

// One incoming frame (a whole message for text and binary).
struct Frame {
  enum class Kind { kText, kBinary, kPing, kPong, kClose, kEnd };
  Kind kind = Kind::kEnd;
  // The payload; for kClose the reason; for kEnd why the stream ended.
  std::string data;
  std::uint16_t close_code = 0;  // kClose; 1005 when the close frame carried no code
};

// The TLS client configuration of a session, from the stored identity: pinned to ca.pem (the
// file, not the recorded pin), presenting every certificate of cert.pem and the PKCS#8 key of
// key.pem. Errors: IdentityStore "persisted CA has no SPKI" / "persisted key not PKCS#8" /
// "client certificate chain is empty", each followed by ": " and the path of the file at fault
// under `dir` (where the identity was read from), or the Tls error of the configuration.
std::expected<std::shared_ptr<const tls::ClientConfig>, StartupError> session_client_config(
    const WorkerIdentity& identity, const std::filesystem::path& dir = identity_dir());

// The name sent for server name indication: `host` when it is a DNS name, "localhost" when it is
// neither a DNS name nor an IP address literal, and none (empty) for an IP literal, which the
// extension cannot carry. The certificate is never checked against it.
std::string tls_server_name(std::string_view host);

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  // Closes the connection (see shutdown).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next incoming frame. Ping and pong frames are reported as well (the pong is already
  // sent). After kClose or kEnd every further call returns kEnd. Dropping the call (abort, time
  // limit) loses nothing and leaves the stream intact.
  boost::asio::awaitable<Frame> read_frame();

  // One text frame, or one empty ping. One send at a time: the session's writer is the only
  // sender. Not bounded in time; the writer bounds them. Dropping a send breaks the stream.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, std::string>> send_ping();
  // Text frames in order, gathered into as few TLS writes and system calls as their size allows
  // (the same frames on the wire as one send_text each). Nothing for none.
  boost::asio::awaitable<std::expected<void, std::string>> send_texts(
      std::vector<std::string> texts);

  // The connection's strand. A task spawned on it (the writer) sends without a hop to another
  // thread per frame; any other executor works too.
  boost::asio::any_io_executor executor() const;

  // Ends every operation of the connection and closes the socket, without a closing handshake.
  // Safe from any thread; idempotent.
  void shutdown();

 private:
  std::shared_ptr<Impl> impl_;
};

using ConnectResult = std::expected<std::shared_ptr<Connection>, StartupError>;

// Resolves `host` (the system resolver), connects by TCP to each address in turn until one
// accepts, runs the TLS handshake with `config` and the WebSocket upgrade for `url` (its path;
// Host is its authority). Errors: Io for resolution and TCP, Tls for the handshake (a pin
// mismatch with the cause kPinNotFound), WebSocket for the upgrade. Dropping the operation closes
// whatever it had opened.
boost::asio::awaitable<ConnectResult> websocket_connect(
    std::string url, std::string host, std::uint16_t port,
    std::shared_ptr<const tls::ClientConfig> config);

// The same after resolution: tries `addresses` in order.
boost::asio::awaitable<ConnectResult> websocket_connect_addresses(
    std::string url, std::string host, std::vector<boost::asio::ip::tcp::endpoint> addresses,
    std::shared_ptr<const tls::ClientConfig> config);

// The session's writer: drains `outbound` into text frames and sends an empty ping every `period`
// (first one `period` after it starts; a ping due together with a message goes first). Messages
// already queued go out together, up to kWriteBatchBytes a write. Each frame must be sent within
// three periods of being taken from the queue; one that is not ends the connection. Ends when the
// queue is closed and drained (silently), or when a send fails or times out (one warning).
// Closes the queue when it ends. Best spawned on connection->executor().
boost::asio::awaitable<void> ws_writer_task(std::shared_ptr<Connection> connection,
                                            time::Clock::duration period,
                                            OutboundReceiver outbound);

}  // namespace zorv::ws
