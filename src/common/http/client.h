// HTTP/1.1 client: one request per connection over TCP, optionally TLS from a caller-supplied
// OpenSSL context, or over a Unix-domain socket (the Docker Engine API; there a connection may be
// kept for the next exchange), with a total time-out and a cap on what is read back.
//
// The cap counts the response head and body together. The head counts as HTTP/1.1 writes it
// (`head_size`), so a head that the server padded with white space cannot slip extra bytes past
// the cap; the body may use what the head left. A declared Content-Length beyond that budget fails
// before any body byte is read; chunked and close-delimited bodies fail as soon as they pass it.
// Interim 1xx heads (101 aside) are skipped and count against the same cap.
//
// Beast stays inside this folder; callers see these types only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/http/message.h"
#include "common/time/time.h"

struct ssl_ctx_st;
struct ssl_st;

namespace zorv::http {

// The addresses of `host` at the numeric `port`, or the lookup's error. getaddrinfo cannot be
// cancelled, so it runs on the blocking pool; an abort ends the wait.
using Resolved = std::pair<boost::asio::ip::tcp::resolver::results_type, boost::system::error_code>;
boost::asio::awaitable<Resolved> resolve_on_pool(std::string host, std::uint16_t port);

// The size of a response head as HTTP/1.1 writes it: the reason phrase (the received one, else the
// standard phrase of `status`, else none) + 17 for the status line and the final line break, + the
// name and value of every header + 4 each.
std::size_t head_size(unsigned status, std::string_view reason, std::span<const Header> headers);

struct Error {
  enum class Kind {
    kTimeout,   // the total time-out ran out, or the system reported a time-out
    kTooLarge,  // the response passed the cap
    kTls,       // TLS handshake or record failure, including a refused server certificate
    kIo,        // an operating-system error: refused, reset, unreachable, name resolution
    kProtocol,  // anything else: malformed response, connection closed early
  };
  Kind kind;
  std::error_code code;  // the underlying error, when there is one
  std::string text;      // what failed, then each cause, joined by ": "
};

// An I/O failure of an exchange as an Error: its kind from the error, the text "<context>:
// <cause>".
Error transport_error(const boost::system::error_code& ec, std::string_view context);

// Unix-socket connections kept between exchanges, newest last per socket path, at most
// kKeptLocalPerPath each for up to kKeptLocalLife. Held as bare descriptors: the next exchange
// adopts one on whatever executor it runs, so a set may outlive the runtime that filled it. What
// is still kept is closed with the set.
class KeptLocalConnections {
 public:
  KeptLocalConnections() = default;
  KeptLocalConnections(const KeptLocalConnections&) = delete;
  KeptLocalConnections& operator=(const KeptLocalConnections&) = delete;
  ~KeptLocalConnections();

  // The newest kept connection to `path` that the peer has not closed; older, closed and stale
  // ones are closed on the way.
  std::optional<int> take(const std::string& path);
  void put(const std::string& path, int fd);
  std::size_t size() const;

 private:
  struct Kept {
    std::string path;
    int fd;
    time::Clock::time_point since;
  };
  void prune_locked(std::vector<int>& dropped);

  mutable std::mutex mutex_;
  std::vector<Kept> kept_;  // oldest first
};

inline constexpr std::size_t kKeptLocalPerPath = 8;
inline constexpr std::chrono::seconds kKeptLocalLife{30};

struct ClientOptions {
  // Null: plain TCP. Otherwise every connection is made from this context (kept alive by the
  // pointer); the server name is sent for host names, not for address literals.
  std::shared_ptr<ssl_ctx_st> tls;
  // Called after a failed handshake; its text (for example why the server's certificate was
  // refused) is added to the error.
  std::function<std::optional<std::string>(const ssl_st*)> tls_failure_detail;
  // Resolving, connecting, the handshake, writing and reading, all together.
  time::Clock::duration total_timeout = std::chrono::seconds(30);
  std::size_t response_cap = 1024 * 1024;
  // send_local only. Null: one connection per exchange. Otherwise a connection whose answer was
  // read whole and that both sides keep alive is put here, and an exchange goes over a kept one
  // first; when that one fails before any byte of the answer came back (the peer had closed it),
  // the request goes once more on a new connection.
  std::shared_ptr<KeptLocalConnections> keep_local;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // Sends `request` to host:port on a new connection and reads the response; the connection is
  // closed afterwards. Ends with operation_aborted when the calling task is aborted. The client
  // must outlive the returned operation.
  boost::asio::awaitable<std::expected<Response, Error>> send(std::string host, std::uint16_t port,
                                                              Request request) const;

  // The same over the Unix-domain socket at `path` (plain, the options' TLS context unused); the
  // Host header is `host`. Error texts name the exchange as "GET /target on <path>".
  boost::asio::awaitable<std::expected<Response, Error>> send_local(std::string path,
                                                                    std::string host,
                                                                    Request request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// Reads one response (after any interim 1xx heads) from `raw` as `send` reads it from the wire,
// with the same cap; the end of `raw` is the end of the connection. For tests and fuzzing.
std::expected<Response, Error> parse_response(std::string_view raw, std::size_t cap,
                                              bool head_request = false);
// The same with the server's bytes arriving in `pieces`, each read on its own; beside the outcome,
// what the read buffer grew to.
struct ParsedPieces {
  std::expected<Response, Error> response;
  std::size_t read_buffer_capacity = 0;
};
ParsedPieces parse_response_pieces(std::span<const std::string_view> pieces, std::size_t cap,
                                   bool head_request = false);

}  // namespace zorv::http
