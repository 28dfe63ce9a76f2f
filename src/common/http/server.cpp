#include "common/http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include "common/async/child.h"
#include "common/async/pool_share.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/fs/chunk_pool.h"
#include "common/fs/fs.h"
#include "common/http/framing.h"
#include "common/http/pieces.h"
#include "common/http/tcp_acked.h"
#include "common/text/text.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using RequestParser = detail::FramedParser<true, bhttp::string_body>;

std::string http_date() {
  const std::time_t now = static_cast<std::time_t>(time::unix_ms() / 1000);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[64];
  const auto n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(out, n);
}

Response plain_status(unsigned status) { return Response{status, "", {}, ""}; }

// A client speaking HTTP/2 with prior knowledge: its preface fails to parse as HTTP/1 and gets no
// answer.
bool opens_with_h2_preface(const beast::flat_buffer& buffer) {
  constexpr std::string_view kPrefaceHead = "PRI * HTTP/2.0\r\n\r\n";
  const auto data = buffer.data();
  const std::string_view received(static_cast<const char*>(data.data()), data.size());
  return received.starts_with(kPrefaceHead);
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

template <class Stream>
asio::awaitable<void> read_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                error_code& ec) {
  co_await bhttp::async_read_header(stream, buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
  ec = parser.checked(ec, buffer);
}

template <class Stream>
asio::awaitable<void> read_body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                error_code& ec) {
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  ec = parser.checked(ec, buffer);
}

// True when the interim answer went out in time.
template <class Stream>
asio::awaitable<bool> write_continue(Stream& stream, time::Clock::duration limit) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec;
  auto writing = [](Stream& stream, error_code& ec) -> asio::awaitable<void> {
    co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  };
  auto bounded = async::with_timeout(writing(stream, ec), limit);
  const bool in_time = co_await std::move(bounded);
  co_return in_time && !ec;
}

// Writes `response`; false when the connection failed.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response response, unsigned version,
                                     bool keep_alive, bool head_request) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(response.status);
  if (!response.reason.empty()) out.reason(response.reason);
  for (auto& header : response.headers) out.insert(header.name, header.value);
  if (out.find(bhttp::field::date) == out.end()) out.set(bhttp::field::date, http_date());
  out.keep_alive(keep_alive);
  // On HTTP/1.0 Beast drops a close it takes as the default; a response that names it keeps it.
  if (!keep_alive && out.find(bhttp::field::connection) == out.end()) {
    if (auto connection = find_header(response.headers, "connection");
        connection && text::iequals(*connection, "close")) {
      out.set(bhttp::field::connection, "close");
    }
  }
  error_code ec;
  if (head_request) {
    if (out.find(bhttp::field::content_length) == out.end()) {
      out.content_length(response.body.size());
    }
    bhttp::response_serializer<bhttp::string_body> serializer(out);
    co_await bhttp::async_write_header(stream, serializer,
                                       asio::redirect_error(asio::use_awaitable, ec));
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

// Completes when the client has closed or reset the connection while the server waits for a body
// piece. Bytes the client sent ahead (a pipelined request) hide a close: then it never completes.
asio::awaitable<void> client_gone(tcp::socket& socket) {
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (n > 0) break;
  }
  co_await time::sleep_for(std::chrono::hours(24 * 365));
}
asio::awaitable<void> client_gone(asio::ssl::stream<tcp::socket>& stream) {
  auto waiting = client_gone(stream.next_layer());
  co_await std::move(waiting);
}
asio::awaitable<void> client_gone(beast::test::stream&) {
  co_await time::sleep_for(std::chrono::hours(24 * 365));
}

using NextPiece = std::expected<std::optional<BodyChunk>, std::string>;

// What `op` gives, or none when the client went away first (`op` is cancelled then).
template <class T, class Stream>
asio::awaitable<std::optional<T>> unless_client_gone(Stream& stream, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      async::co_spawn_child(ex, std::move(op)), async::co_spawn_child(ex, client_gone(stream)));
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, value, gone_error] = co_await std::move(race);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(value);
  }
  if (gone_error) std::rethrow_exception(gone_error);
  co_return std::nullopt;
}

// The stream's next piece, or none when the client went away first.
template <class Stream>
asio::awaitable<std::optional<NextPiece>> next_piece(Stream& stream, BodySource& body) {
  auto racing = unless_client_gone(stream, body.next());
  co_return co_await std::move(racing);
}

template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The TCP socket under a stream, whose kernel tells what the peer took; -1 for a test stream.
int tcp_socket_of(tcp::socket& socket) { return socket.native_handle(); }
int tcp_socket_of(asio::ssl::stream<tcp::socket>& stream) {
  return stream.next_layer().native_handle();
}
int tcp_socket_of(beast::test::stream&) { return -1; }

// The write time-out of a response: `limit` after the client last took a byte (or after a
// write began or returned), so a client that stops reading loses the connection while a slow one
// that keeps reading does not. What the client took is what its end acknowledged: a write call
// returns only once the socket has room again, which a reader slower than the socket's queue
// gives later than the limit, and a TLS write of a whole chunk later still. No limit runs while
// the response waits for its body. A single timer watches it for the whole response instead of
// one per write.
class WriteDeadline {
 public:
  WriteDeadline(time::Clock::duration limit, int socket) : limit_(limit), socket_(socket) {}
  void progress() {
    due_ = time::Clock::now() + limit_;
    acked_ = tcp_bytes_acked(socket_);
  }
  void pause() { due_.reset(); }
  std::optional<time::Clock::time_point> due() const { return due_; }
  time::Clock::duration limit() const { return limit_; }
  // True when the client acknowledged bytes since the deadline was last renewed.
  bool client_took_more() const {
    const auto acked = tcp_bytes_acked(socket_);
    return acked && acked_ && *acked > *acked_;
  }

 private:
  time::Clock::duration limit_;
  int socket_;
  std::optional<std::uint64_t> acked_;  // when the deadline was last renewed
  std::optional<time::Clock::time_point> due_;
};

// Ends true once the deadline has passed with the client taking nothing since it was last
// renewed; false when cancelled (the writer ended first, or the task is being aborted). It wakes
// once per `limit` at most, whatever the number of writes.
asio::awaitable<bool> deadline_expiry(WriteDeadline& deadline) {
  time::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = time::Clock::now();
    const auto due = deadline.due();
    if (due && *due <= now) {
      if (!deadline.client_took_more()) co_return true;
      deadline.progress();
      continue;
    }
    timer.expires_at(due ? *due : now + deadline.limit());
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    if (ec) co_return false;
  }
}

// Runs `op` (on the caller's strand, as is the watch) until it ends or `deadline` passes; none
// then, after `op` was cancelled and has ended.
template <class T>
asio::awaitable<std::optional<T>> within_deadline(asio::awaitable<T> op,
                                                  WriteDeadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto group =
      asio::experimental::make_parallel_group(async::co_spawn_child(ex, std::move(op)),
                                              async::co_spawn_child(ex, deadline_expiry(deadline)));
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, value, expiry_error, expired] = co_await std::move(race);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(value);
  }
  if (expiry_error) std::rethrow_exception(expiry_error);
  if (!expired) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

// The most one job of a shared range moves: a job held up by a slow disk gives its slot back
// after this much, and the range's other bytes wait for a slot like anyone's.
constexpr std::size_t kSharedJobBytes = 2 * 1024 * 1024;

// What one job of a shared range did: bytes moved, or -1 and the errno.
struct SharedMove {
  ssize_t moved = 0;
  int error = 0;
};

// One job of a shared range, raced against the client leaving; the write time-out does not run
// while the job waits for a slot or a disk, which is no fault of the client's.
template <class Stream, class Job>
asio::awaitable<std::optional<SharedMove>> run_shared_job(Stream& stream, async::PoolShare& share,
                                                          Job job, WriteDeadline& deadline) {
  deadline.pause();
  auto running = async::blocking(share, std::move(job));
  auto racing = unless_client_gone(stream, std::move(running));
  std::optional<SharedMove> result = co_await std::move(racing);
  deadline.progress();
  co_return result;
}

// A range that may wait on a disk goes by sendfile(2) too, one call per job of its share, as much
// as the socket takes; the job owns what it touches: the file through the range's owner and the
// socket through a duplicate, so that neither number can be reused under a job that outlives the
// response.
asio::awaitable<bool> send_shared_file(tcp::socket& socket, const FileRange& range,
                                       WriteDeadline& deadline) {
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return false;
  auto out = std::make_shared<const fs::Fd>(copy);
  std::uint64_t offset = range.offset;
  std::size_t left = range.length;
  while (left > 0) {
    auto job = [out, owner = range.owner, fd = range.fd, offset,
                n = std::min(left, kSharedJobBytes)] {
      auto at = static_cast<off_t>(offset);
      for (;;) {
        const ssize_t moved = ::sendfile(out->get(), fd, &at, n);
        if (moved >= 0) return SharedMove{moved, 0};
        if (errno != EINTR) return SharedMove{-1, errno};
      }
    };
    auto running = run_shared_job(socket, *range.share, std::move(job), deadline);
    const std::optional<SharedMove> result = co_await std::move(running);
    if (!result || result->moved == 0) co_return false;  // the client left; the file ended early
    if (result->moved > 0) {
      offset += static_cast<std::uint64_t>(result->moved);
      left -= static_cast<std::size_t>(result->moved);
      continue;
    }
    if (result->error != EAGAIN && result->error != EWOULDBLOCK) co_return false;
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

// A file range over a plain socket goes by sendfile(2), as much per call as the socket takes,
// waiting only when it is full; false on an error or when the file ended before the range did.
asio::awaitable<bool> write_file(tcp::socket& socket, FileRange range, WriteDeadline& deadline) {
  error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  if (range.share != nullptr) {
    auto sending = send_shared_file(socket, range, deadline);
    co_return co_await std::move(sending);
  }
  auto offset = static_cast<off_t>(range.offset);
  std::size_t left = range.length;
  while (left > 0) {
    const ssize_t n = ::sendfile(socket.native_handle(), range.fd, &offset, left);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      deadline.progress();
      continue;
    }
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    co_await socket.async_wait(tcp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

// Elsewhere (TLS, test streams) the bytes pass through a pooled chunk buffer, read in a job of
// the range's share when it has one.
template <class Stream>
asio::awaitable<bool> write_file(Stream& stream, FileRange range, WriteDeadline& deadline) {
  // Shared with the read jobs, which may outlive the response.
  auto buffer = std::make_shared<fs::ChunkBuffer>(fs::chunk_pool().take());
  std::uint64_t offset = range.offset;
  std::size_t left = range.length;
  while (left > 0) {
    const std::size_t want = std::min(left, buffer->capacity());
    ssize_t n = 0;
    if (range.share != nullptr) {
      auto job = [buffer, owner = range.owner, fd = range.fd, offset, want] {
        for (;;) {
          const ssize_t got = ::pread(fd, buffer->data(), want, static_cast<off_t>(offset));
          if (got >= 0) return SharedMove{got, 0};
          if (errno != EINTR) return SharedMove{-1, errno};
        }
      };
      auto running = run_shared_job(stream, *range.share, std::move(job), deadline);
      const std::optional<SharedMove> result = co_await std::move(running);
      if (!result) co_return false;
      n = result->moved;
    } else {
      n = ::pread(range.fd, buffer->data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) co_return false;
    auto writing = write_all(stream, std::string_view(buffer->data(), static_cast<std::size_t>(n)));
    if (!co_await std::move(writing)) co_return false;
    deadline.progress();
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  co_return true;
}

std::size_t piece_size(const BodyChunk& piece) {
  return piece.file ? piece.file->length : piece.bytes.size();
}

// `bytes` within `limit`.
template <class Stream>
asio::awaitable<bool> write_all_within(Stream& stream, std::string_view bytes,
                                       time::Clock::duration limit) {
  auto writing = write_all(stream, bytes);
  auto bounded = async::with_timeout(std::move(writing), limit);
  const std::optional<bool> written = co_await std::move(bounded);
  co_return written.value_or(false);
}

// Bytes of a streamed response held back while the next piece is already at hand, so that a
// short answer (head, one chunk, the last chunk) leaves in one write; larger runs go out at this
// size.
constexpr std::size_t kStreamedCoalesceBytes = 256 * 1024;

// Writes what is pending and clears it; the write has the whole limit.
template <class Stream>
asio::awaitable<bool> flush_pending(Stream& stream, std::string& pending, WriteDeadline& deadline) {
  deadline.progress();
  auto writing = write_all(stream, pending);
  if (!co_await std::move(writing)) co_return false;
  pending.clear();
  co_return true;
}

// The body of a streamed response after its head (in `pending`): each piece as it comes, framed
// by `length` or chunked. True when it went out whole.
template <class Stream>
asio::awaitable<bool> send_body(Stream& stream, std::shared_ptr<BodySource>& body,
                                std::string pending, std::optional<std::uint64_t> length,
                                bool chunked, WriteDeadline& deadline) {
  std::uint64_t sent = 0;
  bool whole = false;
  for (;;) {
    if (!pending.empty() && (!body->ready() || pending.size() >= kStreamedCoalesceBytes)) {
      auto flushing = flush_pending(stream, pending, deadline);
      if (!co_await std::move(flushing)) co_return false;
    }
    deadline.pause();
    std::optional<NextPiece> next;
    if (body->ready()) {
      auto piece = body->next();
      next = co_await std::move(piece);
    } else {
      auto waiting = next_piece(stream, *body);
      next = co_await std::move(waiting);
    }
    if (!next) co_return false;  // the client left
    if (!*next) break;           // the body failed: what it gave before still goes out
    if (!**next) {
      whole = true;
      break;
    }
    const BodyChunk& piece = ***next;
    const std::size_t size = piece_size(piece);
    if (size == 0) continue;
    if (length && size > *length - sent) break;  // more than announced: fails as a short body
    if (chunked) pending += fmt::format("{:x}\r\n", size);
    if (piece.file) {
      if (!pending.empty()) {
        auto flushing = flush_pending(stream, pending, deadline);
        if (!co_await std::move(flushing)) co_return false;
      }
      deadline.progress();
      auto writing = write_file(stream, *piece.file, deadline);
      if (!co_await std::move(writing)) co_return false;
    } else {
      pending.append(piece.bytes.data(), piece.bytes.size());
    }
    if (chunked) pending += "\r\n";
    sent += size;
  }
  body.reset();  // released before the client can see the end
  // Ended short or failed: what was produced goes out, then the connection closes, never with a
  // complete-looking reply.
  const bool complete = whole && (!length || sent == *length);
  if (complete && chunked) pending += "0\r\n\r\n";
  if (!pending.empty()) {
    auto flushing = flush_pending(stream, pending, deadline);
    if (!co_await std::move(flushing)) co_return false;
  }
  co_return complete;
}

// Writes a response whose body is a stream: the head, then each piece as it comes, the client
// taking a byte at least every `limit` while there is something to write; waiting for a piece has
// no limit but ends when the client goes away. Framed by
// the handler's content-length when set, else chunked (HTTP/1.1) or by the close (HTTP/1.0). True
// when the response went out whole and the connection may serve another request.
template <class Stream>
asio::awaitable<bool> write_streamed(Stream& stream, Response response, unsigned version,
                                     bool keep_alive, bool head_request,
                                     time::Clock::duration limit) {
  std::shared_ptr<BodySource> body = std::move(response.stream);
  std::optional<std::uint64_t> length;
  if (auto declared = find_header(response.headers, "content-length")) {
    std::uint64_t n = 0;
    const auto* end = declared->data() + declared->size();
    auto [ptr, ec] = std::from_chars(declared->data(), end, n);
    if (ec != std::errc() || ptr != end) co_return false;
    length = n;
  }
  const bool chunked = !length && version >= 11;
  if (!length && !chunked) keep_alive = false;

  bhttp::response<bhttp::empty_body> out;
  out.version(version);
  out.result(response.status);
  if (!response.reason.empty()) out.reason(response.reason);
  for (auto& header : response.headers) {
    if (text::iequals(header.name, "transfer-encoding")) continue;
    out.insert(header.name, header.value);
  }
  if (out.find(bhttp::field::date) == out.end()) out.set(bhttp::field::date, http_date());
  if (chunked && !head_request) out.chunked(true);
  out.keep_alive(keep_alive);
  // What is still to be written: the head, then framed pieces while more are at hand.
  std::string pending;
  {
    bhttp::fields::writer head(out.base(), out.version(), out.result_int());
    pending = beast::buffers_to_string(head.get());
  }
  if (head_request) {
    auto writing = write_all_within(stream, pending, limit);
    if (!co_await std::move(writing)) co_return false;
    co_return keep_alive;
  }

  WriteDeadline deadline(limit, tcp_socket_of(stream));
  auto sending = send_body(stream, body, std::move(pending), length, chunked, deadline);
  auto bounded = within_deadline(std::move(sending), deadline);
  const std::optional<bool> complete = co_await std::move(bounded);
  body.reset();  // whatever ended the response, the body goes before the connection does
  co_return complete.value_or(false) && keep_alive;
}

// write_response within the write time-out: a client that stops reading loses its connection.
template <class Stream>
asio::awaitable<bool> write_bounded(Stream& stream, Response response, unsigned version,
                                    bool keep_alive, bool head_request,
                                    time::Clock::duration limit) {
  if (response.stream) {
    auto streaming =
        write_streamed(stream, std::move(response), version, keep_alive, head_request, limit);
    co_return co_await std::move(streaming);
  }
  WriteDeadline deadline(limit, tcp_socket_of(stream));
  deadline.progress();
  auto writing = write_response(stream, std::move(response), version, keep_alive, head_request);
  auto bounded = within_deadline(std::move(writing), deadline);
  const std::optional<bool> written = co_await std::move(bounded);
  co_return written.value_or(false);
}

// True unless the body's framing is one the server reads exactly as the client meant: no
// Transfer-Encoding, or a single one whose value is `chunked` alone on HTTP/1.1 without
// Content-Length. Any other coding, a list, a repeat or a Content-Length beside it would leave
// the end of the body to a guess, and what the client sent as body could be read as a request.
bool framing_refused(const bhttp::request<bhttp::string_body>& head) {
  const auto codings = head.count(bhttp::field::transfer_encoding);
  if (codings == 0) return false;
  if (codings > 1 || head.version() < 11 || head.count(bhttp::field::content_length) > 0) {
    return true;
  }
  std::string_view value = head.find(bhttp::field::transfer_encoding)->value();
  const auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && ows(value.back())) value.remove_suffix(1);
  return !text::iequals(value, "chunked");
}

Request request_head(const bhttp::request<bhttp::string_body>& head) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.push_back(
        {text::to_lower_ascii(field.name_string()), std::string(field.value())});
  }
  return request;
}

// A request whose framing cannot be read as the client meant, or passes what the server holds of
// it: the connection ends with the answer.
Response bad_request() {
  Response refusal = plain_status(400);
  refusal.headers.push_back({"connection", "close"});
  return refusal;
}

// Notes what the read buffer grew to when serving ends (for serve_pieces).
struct BufferCapacityNote {
  const beast::flat_buffer& buffer;
  std::size_t* out;
  ~BufferCapacityNote() {
    if (out != nullptr) *out = buffer.capacity();
  }
};

// Serves requests until the connection is to be closed.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, const ServerOptions& options, const Handler& handler,
                            std::size_t* buffer_capacity = nullptr) {
  beast::flat_buffer buffer = detail::read_buffer(options.header_limit);
  const BufferCapacityNote note{buffer, buffer_capacity};
  ConnectionActivity* const activity = options.activity.get();
  const auto write_limit = options.write_timeout;
  // The wait for a head ends here; renewed after each request, or only after one that showed a
  // credential.
  time::Clock::time_point head_due{};
  bool renew = true;
  for (bool first = true;; first = false) {
    if (activity && !activity->idle()) co_return;
    const auto waiting_since = time::Clock::now();
    if (renew) head_due = waiting_since + options.header_read_timeout;
    if (head_due <= waiting_since) co_return;
    RequestParser parser;
    parser.header_limit(options.header_limit);
    // With a head check the limit is only known once the head has been seen.
    if (options.check_head) {
      parser.body_limit(boost::none);
    } else {
      parser.body_limit(options.body_limit);
    }
    error_code ec;
    auto reading = read_head(stream, buffer, parser, ec);
    auto bounded = async::with_timeout(std::move(reading), head_due - waiting_since);
    const bool in_time = co_await std::move(bounded);
    if (!in_time) co_return;
    if (ec) {
      std::optional<Response> refusal;
      if (ec == bhttp::error::body_limit) {  // a declared Content-Length past the limit
        refusal = options.body_too_large;
      } else if (ec == bhttp::error::header_limit) {
        refusal = plain_status(431);
      } else if (detail::is_framing_error(ec)) {
        refusal = bad_request();
      } else if (is_parse_error(ec) && !(first && opens_with_h2_preface(buffer))) {
        refusal = plain_status(400);
      }
      if (refusal) {
        auto refusing = write_bounded(stream, std::move(*refusal), 11, false, false, write_limit);
        co_await std::move(refusing);
      }
      co_return;
    }
    const auto& head = parser.get();
    Request request = request_head(head);
    renew = !options.shows_credential;
    if (options.shows_credential) {
      if (auto peer = options.shows_credential(request)) {
        renew = true;
        if (activity) activity->prove(*peer);
      }
    }
    if (activity && !activity->busy()) co_return;

    const unsigned version = head.version();
    const bool head_request = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();
    if (framing_refused(head)) {
      auto refusing = write_bounded(stream, bad_request(), version, false, false, write_limit);
      co_await std::move(refusing);
      co_return;
    }

    std::uint64_t body_limit = options.body_limit;
    if (options.check_head) {
      auto verdict = options.check_head(request);
      if (!verdict) {
        // A body left unread cannot be told apart from the next request: end with the refusal.
        const bool keep = keep_alive && parser.is_done();
        auto refusing = write_bounded(stream, std::move(verdict.error()), version, keep,
                                      head_request, write_limit);
        if (!co_await std::move(refusing) || !keep) co_return;
        continue;
      }
      body_limit = *verdict;
    }

    if (!parser.is_done()) {
      if (const auto length = parser.content_length(); length && *length > body_limit) {
        auto refusing = write_bounded(stream, options.body_too_large, version, false, head_request,
                                      write_limit);
        co_await std::move(refusing);
        co_return;
      }
      parser.body_limit(body_limit);
      // Asked for only now: a request refused on its head never gets it.
      if (auto expect = head.find(bhttp::field::expect);
          expect != head.end() && text::iequals(expect->value(), "100-continue")) {
        auto continuing = write_continue(stream, write_limit);
        if (!co_await std::move(continuing)) co_return;
      }
      auto body = read_body(stream, buffer, parser, ec);
      auto body_bounded = async::with_timeout(std::move(body), options.body_read_timeout);
      const bool body_in_time = co_await std::move(body_bounded);
      if (!body_in_time) co_return;
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          auto refusing = write_bounded(stream, options.body_too_large, version, false,
                                        head_request, write_limit);
          co_await std::move(refusing);
        } else if (detail::is_framing_error(ec) || is_parse_error(ec)) {
          auto refusing = write_bounded(stream, bad_request(), version, false, false, write_limit);
          co_await std::move(refusing);
        }
        co_return;
      }
      request.body = std::move(parser.get().body());
    }

    auto handling = handler(std::move(request));
    Response response = co_await std::move(handling);
    if (auto connection = find_header(response.headers, "connection");
        connection && text::iequals(*connection, "close")) {
      keep_alive = false;
    }
    if (activity && activity->draining()) keep_alive = false;
    auto writing =
        write_bounded(stream, std::move(response), version, keep_alive, head_request, write_limit);
    if (!co_await std::move(writing) || !keep_alive) co_return;
  }
}

// Sends FIN after the last response so that unread request bytes do not turn the close into a
// reset that could cut the response off at the client.
void finish(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}
void finish(asio::ssl::stream<tcp::socket>& stream) { finish(stream.next_layer()); }
void finish(beast::test::stream& stream) { stream.close(); }

template <class Stream>
asio::awaitable<void> serve_and_finish(Stream& stream, const ServerOptions& options,
                                       const Handler& handler,
                                       std::size_t* buffer_capacity = nullptr) {
  auto serving = serve(stream, options, handler, buffer_capacity);
  co_await std::move(serving);
  finish(stream);
}

// Every response leaves in as few writes as it can; holding a short one back for an ACK (Nagle's
// algorithm meeting the client's delayed ACK) stalls keep-alive clients for tens of milliseconds.
void send_without_delay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ServerOptions options, Handler handler) {
  send_without_delay(socket);
  auto serving = serve_and_finish(socket, options, handler);
  co_await std::move(serving);
}

asio::awaitable<void> serve_connection(asio::ssl::stream<tcp::socket> stream, ServerOptions options,
                                       Handler handler) {
  send_without_delay(stream.next_layer());
  auto serving = serve_and_finish(stream, options, handler);
  co_await std::move(serving);
}

ServedBytes serve_bytes(std::string_view raw, const ServerOptions& options) {
  const std::string_view whole[] = {raw};
  return serve_pieces(whole, options);
}

ServedBytes serve_pieces(std::span<const std::string_view> pieces, const ServerOptions& options) {
  asio::io_context io;
  beast::test::stream server(io);
  beast::test::stream client(io);
  server.connect(client);
  ServedBytes out;
  Handler handler = [&out](Request request) -> asio::awaitable<Response> {
    out.requests.push_back(std::move(request));
    co_return Response{200, "", {}, "ok"};
  };
  bool served = false;
  auto serving = [&]() -> asio::awaitable<void> {
    auto run = serve_and_finish(server, options, handler, &out.read_buffer_capacity);
    co_await std::move(run);
    served = true;
  };
  asio::co_spawn(io, serving(), asio::detached);
  asio::co_spawn(io, detail::feed_pieces(client, server, pieces, served), asio::detached);
  io.run();
  out.written = client.str();
  return out;
}

}  // namespace zorv::http
