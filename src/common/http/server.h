// HTTP/1.1 server side of one accepted connection: persistent connections, a time limit on each
// request head, a body limit, one handler call per request. HTTP/2 is not spoken: a client that
// opens with the HTTP/2 connection preface is disconnected.
//
// Beast stays inside this folder; callers see the message types of message.h only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"
#include "common/time/time.h"

namespace zorv::http {

struct ServerOptions {
  // From the moment the server waits for a request (idle keep-alive included) until its head is
  // complete; past it the connection is closed without an answer.
  time::Clock::duration header_read_timeout = std::chrono::seconds(15);
  // A bigger head is answered 431 and the connection closed.
  std::uint32_t header_limit = 64 * 1024;
  // A bigger body is answered with `body_too_large` and the connection closed.
  std::uint64_t body_limit = 64ull * 1024 * 1024;
  Response body_too_large{413, "", {}, ""};
};

// Answers one request. Every response gets Content-Length (or, for HEAD, keeps the one the
// handler set) and a Date header.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Serves requests one after another until the client closes, an error or a time-out; then closes
// the socket. Ends with operation_aborted when the calling task is aborted.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              ServerOptions options, Handler handler);
// The same over a TLS stream whose handshake the caller has completed.
boost::asio::awaitable<void> serve_connection(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, ServerOptions options,
    Handler handler);

// Feeds `raw` to the server as everything one client sends before closing, with a handler that
// records each request and answers 200 "ok"; returns the requests and the bytes written back.
// For tests and fuzzing.
struct ServedBytes {
  std::vector<Request> requests;
  std::string written;
};
ServedBytes serve_bytes(std::string_view raw, const ServerOptions& options = {});

}  // namespace zorv::http
