// The HTTP/1.1 exchange of the Docker client: request encoding and a bounded response decoder
// (Content-Length, chunked or read-to-close bodies). Kept apart from the socket so that the
// decoder can be fed any bytes (tests, fuzzing).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::docker {

struct Error {
  enum class Kind {
    kUnavailable,  // no usable socket at the configured path
    kConnect,      // connecting or talking to the daemon failed
    kTimeout,      // no complete answer within the time limit
    kProtocol,     // the answer is not well-formed HTTP/1.1
    kTooLarge,     // header or body over its limit
    kStatus,       // the daemon answered with an error status
    kDecode,       // the body is not the JSON the call expects
    kInvalid,      // the request itself cannot be sent (bad characters in the target)
  };
  Kind kind;
  std::string message;
  unsigned status = 0;  // kStatus only

  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

struct Request {
  std::string method = "GET";
  std::string target;               // path and query, already encoded
  std::optional<std::string> body;  // sent as application/json
};

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (any case), none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Limits {
  std::size_t header_bytes = 64 * 1024;
  std::size_t body_bytes = 64 * 1024 * 1024;
};

// The bytes of one request on a connection that closes after the answer. Refuses a method or
// target with characters that would break the request line (kInvalid).
Result<std::string> encode_request(const Request& request);

// "%XX" for every byte outside the URI's unreserved characters, for ids and names put into paths.
std::string path_segment(std::string_view text);
// "%XX" like path_segment, for query values.
std::string query_value(std::string_view text);

// Decodes one response from bytes as they arrive. `what` names the exchange in error texts
// ("GET /_ping on /var/run/docker.sock").
class ResponseDecoder {
 public:
  ResponseDecoder(Limits limits, std::string what);
  ~ResponseDecoder();
  ResponseDecoder(ResponseDecoder&&) noexcept;
  ResponseDecoder& operator=(ResponseDecoder&&) noexcept;

  // Consumes `bytes` (all of them, buffering what the parser cannot use yet). Errors are final.
  Result<void> feed(std::string_view bytes);
  // The peer closed the connection: completes a body that runs to the close, else an error.
  Result<void> finish();
  bool done() const;
  // The decoded response; only once done().
  Response take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a complete response held in `bytes` (the connection closed after them).
Result<Response> decode_response(std::string_view bytes, Limits limits, std::string what);

}  // namespace zorv::docker
