// The HTTP/1.1 messages the client and the server exchange with the rest of the worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::async {
class PoolShare;
}

namespace zorv::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  // Sent: Host and Content-Length are added by the client. Received by the server: every header
  // in arrival order, names in lower case.
  std::vector<Header> headers;
  std::string body;
};

// Bytes of an open file the server sends without copying them through user space where it can.
// The descriptor stays owned by the body stream that yields it.
struct FileRange {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  // Set for a range whose pages may not be in memory, so that reading them may wait on a disk:
  // the server then moves it only in jobs of this share of the blocking pool, never on a runtime
  // thread, each job holding `owner`, which keeps `fd` open while a job left running by a dropped
  // response still uses it.
  async::PoolShare* share = nullptr;
  std::shared_ptr<const void> owner;
};

// One piece of a streamed body; bytes stay valid until the stream's next call.
struct BodyChunk {
  std::span<const char> bytes;
  std::optional<FileRange> file;  // when set, sent in place of `bytes`
};

// A response body produced piece by piece. The server holds the only reference and drops it when
// the response is sent, fails or the client goes away, waiting for a piece included: what the
// stream owns (a session, a slot) is released by its destructor.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece; none at the end of the body; an error aborts the response (the connection is
  // closed without a complete-looking reply).
  virtual boost::asio::awaitable<std::expected<std::optional<BodyChunk>, std::string>> next() = 0;
  // True when next() completes without waiting (a piece, the end or an error is at hand): the
  // server then adds the piece to what it is about to write instead of sending each on its own.
  virtual bool ready() const { return false; }
};

struct Response {
  unsigned status = 0;
  std::string reason;  // as received, possibly empty; the server sends the standard phrase
  std::vector<Header> headers;
  std::string body;
  // Served by the server in place of `body`: framed by the content-length header the handler set
  // (a stream that ends short closes the connection), else chunked.
  std::shared_ptr<BodySource> stream;
};

// The standard reason phrase of a status code ("Service Unavailable" for 503); empty for a code
// without one.
std::string_view standard_reason_phrase(unsigned status);

// The value of the first header named `name` (ASCII case ignored).
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

}  // namespace zorv::http
