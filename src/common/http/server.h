// HTTP/1.1 server side of one accepted connection: persistent connections, a time limit on every
// read and write, a head check before any body byte is read, a body limit, one handler call per
// request. HTTP/2 is not spoken: a client that
// opens with the HTTP/2 connection preface is disconnected.
//
// Beast stays inside this folder; callers see the message types of message.h only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/listener.h"
#include "common/http/message.h"
#include "common/time/time.h"

namespace zorv::http {

// Sees a request's head (its body empty) before a byte of the body is read or 100 Continue is
// sent: a Response refuses the request (the connection ends with it when a body was announced);
// otherwise the largest body this request may carry.
using HeadCheck = std::function<std::expected<std::uint64_t, Response>(const Request&)>;

// Whether a request's head shows a valid credential (a token, a grant): none when it does not,
// else the peer the credential names (empty when it names none).
using CredentialCheck = std::function<std::optional<std::string>(const Request&)>;

struct ServerOptions {
  // From the moment the server waits for a request (idle keep-alive included) until its head is
  // complete; past it the connection is closed without an answer. With `shows_credential`, only a
  // request that shows one renews it: a client asking for what needs none (a probe, a refused
  // request) cannot hold the connection past it.
  time::Clock::duration header_read_timeout = std::chrono::seconds(15);
  CredentialCheck shows_credential;
  // A bigger head is answered 431 and the connection closed.
  std::uint32_t header_limit = 64 * 1024;
  // From the end of the head until the whole body is read; past it the connection is closed.
  time::Clock::duration body_read_timeout = std::chrono::seconds(15);
  // For writing one response (an interim 100 Continue too); past it the connection is closed.
  time::Clock::duration write_timeout = std::chrono::seconds(15);
  // A bigger body is answered with `body_too_large` and the connection closed.
  std::uint64_t body_limit = 64ull * 1024 * 1024;
  Response body_too_large{413, "", {}, ""};
  // When set, decides each request's body limit in place of `body_limit`.
  HeadCheck check_head;
  // The listener's view of the connection: waiting between requests, busy during one, and
  // whether a request has shown a credential.
  std::shared_ptr<ConnectionActivity> activity;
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
// records each request and answers 200 "ok"; returns the requests, the bytes written back and
// what the connection's read buffer grew to. For tests and fuzzing.
struct ServedBytes {
  std::vector<Request> requests;
  std::string written;
  std::size_t read_buffer_capacity = 0;
};
ServedBytes serve_bytes(std::string_view raw, const ServerOptions& options = {});
// The same with the client's bytes arriving in `pieces`, each read on its own.
ServedBytes serve_pieces(std::span<const std::string_view> pieces,
                         const ServerOptions& options = {});

}  // namespace zorv::http
