// A server's TLS handshake held to what the handshake itself needs. A stream's fixed record
// buffers (tens of KiB a connection) are taken only once a client has finished its handshake: a
// listener full of clients that sent a ClientHello and stopped holds the library's handshake state
// and the few KiB of its records, no more.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "trust/tls.h"

struct bio_st;

namespace zorv::tls {

// The length of the body of the TLS record that `header` (its first 5 bytes) begins, when it may
// be a record of a client's handshake (a change of cipher spec, an alert, a handshake message or,
// under TLS 1.3, an encrypted one); none otherwise.
std::optional<std::size_t> client_record_length(std::span<const unsigned char, 5> header);

// The handshake of one server connection, fed whole records and giving back what to send. The
// library reads no further than the records it is given.
class ServerHandshake {
 public:
  enum class Step { kDone, kWantRecord, kFailed };

  // Takes over `ssl`'s input and output (fresh from its context); the caller still owns `ssl`.
  explicit ServerHandshake(ssl_st* ssl);

  // The first step, before any record; then one step per whole record of the client.
  Step start();
  Step feed(std::span<const unsigned char> record);

  // What is to be sent to the client now (a flight of records, or an alert after a failure).
  std::string_view output() const;
  // The output was sent: its buffer is given back.
  void sent();

  // After kFailed: the library's error (SSL category), as a stream's handshake gives it.
  boost::system::error_code error() const { return error_; }

 private:
  Step step();

  ssl_st* ssl_;
  bio_st* in_ = nullptr;   // owned by ssl_
  bio_st* out_ = nullptr;  // owned by ssl_
  boost::system::error_code error_;
};

// Runs the server side of the handshake of `ssl` (fresh from its context) over `socket`, reading
// the client's records one at a time, so that nothing after its last handshake record is taken
// from the socket: the stream that serves the connection reads that. On success `ssl` is ready
// for a stream built on it; the caller owns it either way. Errors are the TLS library's or the
// socket's.
boost::asio::awaitable<boost::system::error_code> accept_handshake(
    boost::asio::ip::tcp::socket& socket, ssl_st* ssl);

}  // namespace zorv::tls
