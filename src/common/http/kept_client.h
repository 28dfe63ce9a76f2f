// HTTP/1.1 to local services (the relay's engines) over plain TCP connections kept per address,
// the answers streamed back as they arrive.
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

#include "common/http/client.h"
#include "common/http/message.h"

namespace zorv::http {

class IdleConnections;

// The largest answer head read.
inline constexpr std::size_t kKeptHeadLimit = 64 * 1024;

// Plain HTTP/1.1 to local services (the relay's engines) over connections kept per address. An
// exchange returns once the final response head has arrived (interim 1xx heads other than 101 are
// skipped); the response's `stream` yields the body as it arrives. A connection whose body was
// read to its end, that both sides keep alive and that holds nothing past the body is kept for
// the next request to the same address (at most kIdleConnectionsPerHost each, for up to
// kIdleConnectionLife, as the stream client). No time limit of its own: aborting the caller ends
// the exchange.
//
// A kept connection is used only while it reads as open. Should writing the request on it fail
// before a single byte went out, the request goes once more on a new connection; once any byte
// went out it is never sent again, whatever the method: the service may have acted on it.
class KeptClient {
 public:
  KeptClient();
  ~KeptClient();

  // Sends `request` (any method; all but a bodiless GET declare a Content-Length) to host:port,
  // where host is an address literal or a name looked up for each new connection. Host is the
  // address, as in a URL. Error texts begin "<method> http://<host>:<port><target>".
  boost::asio::awaitable<std::expected<Response, Error>> send(std::string host, std::uint16_t port,
                                                              Request request) const;

  // Connections kept at the moment (all addresses).
  std::size_t kept_count() const;

 private:
  std::shared_ptr<IdleConnections> kept_;
};

// Reads one answer from `raw` as send reads it from a service, the end of `raw` being the close
// of the connection: the response with its whole body in `body`, and whether the connection
// would have been kept. For tests and fuzzing.
struct KeptReading {
  Response response;
  bool kept = false;
};
std::expected<KeptReading, std::string> read_kept_answer(std::string_view raw,
                                                         bool head_request = false);
// The same with the service's bytes arriving in `pieces`, each read on its own; beside the outcome,
// what the read buffer grew to.
struct KeptPieces {
  std::expected<KeptReading, std::string> reading;
  std::size_t read_buffer_capacity = 0;
};
KeptPieces read_kept_pieces(std::span<const std::string_view> pieces, bool head_request = false);

}  // namespace zorv::http
