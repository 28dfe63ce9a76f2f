// Streamed HTTP/1.1 GETs for downloads: the response head first, then the body read piece by
// piece into the caller's buffer, so that a large body goes from the socket to the file without
// passing through a string. One request per connection, plain or TLS by the URL's scheme, unless
// the client keeps plain connections for reuse.
//
// Beast stays inside this folder; callers see these types only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/http/message.h"
#include "common/time/time.h"

namespace zorv::http {

// Where an http or https URL points.
struct UrlTarget {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  bool operator==(const UrlTarget&) const = default;
};

// Only absolute http and https URLs with a host are accepted; the error says why not.
std::expected<UrlTarget, std::string> parse_http_url(std::string_view url);

struct StreamClientOptions {
  // Used for https URLs; null: a context that verifies servers against the system's roots, made
  // once per client.
  std::shared_ptr<ssl_ctx_st> tls;
  // Resolving, connecting, the TLS handshake, sending the request and reading the head.
  time::Clock::duration connect_timeout = std::chrono::seconds(10);
  // The longest wait for body bytes on an open connection; zero: no limit (a stream that may
  // stay silent for hours, such as an event stream, ended only by its reader).
  time::Clock::duration read_timeout = std::chrono::seconds(30);
  std::string user_agent;  // sent when not empty
  std::size_t head_cap = 64 * 1024;
  // Plain http only: a connection whose response body was read to its end and that both sides
  // keep alive is kept for the next request to the same host and port (at most
  // kIdleConnectionsPerHost each, for up to kIdleConnectionLife).
  bool reuse_connections = false;
};

inline constexpr std::size_t kIdleConnectionsPerHost = 64;
inline constexpr std::chrono::seconds kIdleConnectionLife{30};

class IdleConnections;

// The body of one response. Not thread-safe: one reader at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Fills `out` as far as the body goes: fewer bytes than out.size() only at the body's end, 0
  // once it has ended. A connection that closes before the declared end is an error.
  virtual boost::asio::awaitable<std::expected<std::size_t, Error>> read(
      std::span<std::uint8_t> out) = 0;
  // Returns as soon as some of the body is there (at least one byte, at most out.size()); 0 once
  // it has ended. For bodies that trickle: an event stream, a followed log.
  virtual boost::asio::awaitable<std::expected<std::size_t, Error>> read_some(
      std::span<std::uint8_t> out) = 0;
  // True when read_some completes without waiting for the connection: body bytes are held, the
  // body has ended, or an error is due.
  virtual bool ready() const { return false; }
};

struct StreamedResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::unique_ptr<BodyStream> body;  // never null
};

class StreamClient {
 public:
  explicit StreamClient(StreamClientOptions options);
  ~StreamClient();

  // Sends a GET of `url` with `headers` (Host is added) and returns once the head has arrived.
  // Error texts begin with "GET <url>".
  boost::asio::awaitable<std::expected<StreamedResponse, Error>> get(
      std::string url, std::vector<Header> headers) const;

  // Sends `request` (any method, its body whole; all but a bodiless GET declare a Content-Length)
  // to `url`, whose path and query replace the request's target; Host is added. No redirect is
  // followed and no proxy used. A zero connect_timeout waits for the head without a limit.
  boost::asio::awaitable<std::expected<StreamedResponse, Error>> send(std::string url,
                                                                      Request request) const;

  // The same to a parsed URL: its path and query replace the request's target. Error texts begin
  // with "<method> <url>".
  boost::asio::awaitable<std::expected<StreamedResponse, Error>> send(UrlTarget target,
                                                                      Request request) const;

  // Sends `request` (any method; all but a bodiless GET declare a Content-Length) over the
  // Unix-domain socket at `path` with `host` as the Host header; TLS is not used. Returns once the
  // head has arrived; error texts begin with "<method> <target> on <path>".
  boost::asio::awaitable<std::expected<StreamedResponse, Error>> send_local(std::string path,
                                                                            std::string host,
                                                                            Request request) const;

  const StreamClientOptions& options() const { return options_; }

  // Connections kept for reuse at the moment (all hosts).
  std::size_t idle_connection_count() const;

 private:
  StreamClientOptions options_;
  std::shared_ptr<IdleConnections> idle_;  // null unless options_.reuse_connections
};

}  // namespace zorv::http
