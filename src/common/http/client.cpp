/*
 * Sends one HTTP/1.1 request and reads one response within a byte cap and a total time-out.
 * Client::send resolves, connects and optionally handshakes for a fresh TCP connection;
 * Client::send_local first tries a Unix-socket connection held in KeptLocalConnections. Both paths
 * meet in transact, which writes the request and hands the stream to read_response, where the cap
 * is enforced. ExchangeNotes carries back what the local path needs in order to decide between
 * keeping, retrying and giving up. The parse functions at the end run the same reader over an
 * in-memory stream.
 */
#include "common/http/client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <climits>
#include <limits>

#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/http/framing.h"
#include "common/http/pieces.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Empty both for numbers past the unsigned short range and for codes Beast does not know, so
// head_size then counts no phrase. The view points at Beast's static text and needs no owner.
std::string_view standard_reason(unsigned status) {
  if (status > std::numeric_limits<unsigned short>::max()) return {};
  bhttp::status known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) return {};
  auto text = bhttp::obsolete_reason(known);
  return {text.data(), text.size()};
}

}  // namespace

std::string_view standard_reason_phrase(unsigned status) { return standard_reason(status); }

asio::awaitable<Resolved> resolve_on_pool(std::string host, std::uint16_t port) {
  // The lambda owns its copy of the host, because the lookup may still be running on the pool
  // after the waiting task has been aborted. The resolver gets a private io_context, as the call
  // is synchronous and needs nothing from the caller's executor.
  auto resolving = async::blocking([host = std::move(host), port]() -> Resolved {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    // numeric_service keeps the port string from being looked up as a service name.
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    return {std::move(results), ec};
  });
  co_return co_await std::move(resolving);
}

namespace {

// The order of the tests matters. The size errors belong to Beast's own category and would
// otherwise end as kProtocol, and timed_out is a system error that would otherwise be reported as
// kIo. An end of file is in none of the categories tested, so a connection closed early comes out
// as kProtocol.
Error::Kind kind_of(const error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit ||
      ec == bhttp::error::buffer_overflow) {
    return Error::Kind::kTooLarge;
  }
  if (ec == asio::error::timed_out) return Error::Kind::kTimeout;
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return Error::Kind::kTls;
  }
  if (ec.category() == asio::error::get_system_category() ||
      ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category()) {
    return Error::Kind::kIo;
  }
  return Error::Kind::kProtocol;
}

// Three errors can mean the same early close, depending on whether the stream ended under Asio,
// before a message or inside one; they share one text.
std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return "connection closed before the response was complete";
  }
  if (ec == asio::ssl::error::stream_truncated) {
    return "connection closed without a TLS close_notify";
  }
  return ec.message();
}

Error failure(const error_code& ec, std::string_view context) {
  return transport_error(ec, context);
}

Error too_large(std::size_t cap) {
  return Error{Error::Kind::kTooLarge, std::make_error_code(std::errc::message_size),
               fmt::format("response exceeds {} bytes", cap)};
}

// What an exchange left of its connection: whether any of the answer came back, and whether the
// connection may carry another exchange.
struct ExchangeNotes {
  // Starts false and stays so when the request could not even be written, which lets
  // exchange_local try again on a new connection.
  bool answered = false;
  bool reusable = false;
};

// Reads heads until a final one arrives, then its body. `used` grows only by sizes already checked
// against `cap - used`, so it cannot pass `cap` and the subtractions here cannot wrap. The
// caller's buffer lives across the rounds, because bytes after an interim head may already belong
// to the next one; the parser is new for each head.
template <class Stream>
asio::awaitable<std::expected<Response, Error>> read_response(Stream& stream,
                                                              beast::flat_buffer& buffer,
                                                              std::size_t cap, bool head_request,
                                                              ExchangeNotes* notes = nullptr) {
  std::size_t used = 0;  // taken by interim heads
  for (;;) {
    detail::FramedParser<false, bhttp::string_body> parser;
    // The answer to HEAD may declare a Content-Length but carries no body; without this the parser
    // would wait for one.
    parser.skip(head_request);
    // The raw head may not pass what is left of the cap either; the body limit is set once the
    // head's own size is known.
    const std::size_t head_limit =
        std::min<std::size_t>(cap - used, std::numeric_limits<std::uint32_t>::max());
    parser.header_limit(static_cast<std::uint32_t>(head_limit));
    // Lifts Beast's default body limit, which would otherwise be applied to the declared length
    // while the head is still being parsed.
    parser.body_limit(boost::none);
    // The buffer holds a head of what the cap leaves; a body's framing gets the room any
    // reader's does.
    buffer.max_size(std::max(buffer.size(), detail::read_buffer_limit(head_limit)));
    error_code ec;
    co_await bhttp::async_read_header(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    ec = parser.checked(ec, buffer);
    if (ec) {
      // Any byte counts as an answer: an earlier interim head, input the parser took, or input
      // still in the buffer. After that the server may have acted on the request, so
      // exchange_local does not send it again.
      if (notes) notes->answered = used > 0 || parser.got_some() || buffer.size() > 0;
      co_return std::unexpected(failure(ec, "reading the response head"));
    }
    if (notes) notes->answered = true;

    const auto& head = parser.get();
    Response response;
    response.status = head.result_int();
    response.reason = std::string(head.reason());
    for (const auto& field : head) {
      response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    const std::size_t size = head_size(response.status, response.reason, response.headers);
    if (size > cap - used) co_return std::unexpected(too_large(cap));
    // 101 is final, since the connection changes protocol after it. A 100 or 103 is dropped and
    // the loop reads on.
    if (response.status / 100 == 1 && response.status != 101) {
      used += size;  // an interim answer: the final one follows
      continue;
    }

    // Done already: a message without a body (HEAD, 204, 304), whatever its Content-Length says.
    if (!parser.is_done()) {
      // For example, with a cap of 1000, an interim head of 100 and a final head of 200, 700 bytes
      // remain for the body. A declared length of 701 fails on the next check, before the body is
      // read.
      const std::size_t budget = cap - used - size;
      if (auto declared = parser.content_length(); declared && *declared > budget) {
        co_return std::unexpected(too_large(cap));
      }
      // Covers bodies without a declared length, chunked or ended by the close, whose size shows
      // only as they arrive.
      parser.body_limit(budget);
      detail::limit_for_body(buffer);
      co_await bhttp::async_read(stream, buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
      ec = parser.checked(ec, buffer);
      if (ec) {
        // Gives an overrun found midway the same text and code as one found from the
        // Content-Length.
        if (kind_of(ec) == Error::Kind::kTooLarge) co_return std::unexpected(too_large(cap));
        co_return std::unexpected(failure(ec, "reading the response body"));
      }
    }
    response.body = std::move(parser.get().body());
    // Nothing the server sent may be left over, nor may the body have run to the connection's end.
    if (notes) {
      // Leftover bytes would be taken for the start of the next answer, and after a 101 the
      // connection no longer speaks HTTP/1.1. Error returns skip this line, so a failed exchange
      // leaves the flag false.
      notes->reusable = parser.keep_alive() && buffer.size() == 0 && response.status != 101;
    }
    co_return response;
  }
}

// Writes the request and reads its answer over any stream type, so plain TCP, TLS and Unix sockets
// share it. The stream must already be connected and must outlive the operation.
template <class Stream>
asio::awaitable<std::expected<Response, Error>> transact(Stream& stream, std::string host_header,
                                                         Request request, std::size_t cap,
                                                         ExchangeNotes* notes = nullptr) {
  const bool head_request = request.method == "HEAD";
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(request.target);
  out.set(bhttp::field::host, host_header);
  // insert keeps repeated names as separate fields, where set would replace the earlier value.
  for (const auto& header : request.headers) out.insert(header.name, header.value);
  out.body() = std::move(request.body);
  // Must follow the method and the body, as Beast derives the Content-Length from both: a POST
  // with an empty body gets a length of 0, a GET with none gets no such field.
  out.prepare_payload();

  error_code ec;
  co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure(ec, "sending the request"));
  // Local to one exchange, so bytes read past the answer are lost with it; this is why a
  // connection with any left over is not reusable.
  beast::flat_buffer buffer;  // its maximum is set for each head and body
  auto reading = read_response(stream, buffer, cap, head_request, notes);
  co_return co_await std::move(reading);
}

bool is_address_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Runs the whole TCP exchange. It sets no time limit of its own; `bounded` wraps it. The options
// are taken by value, which keeps the TLS context alive until the coroutine ends.
asio::awaitable<std::expected<Response, Error>> exchange(ClientOptions options, std::string host,
                                                         std::uint16_t port, Request request) {
  // (Awaitables are made first and awaited after: GCC 12 mishandles temporaries with
  // destructors in a co_await expression.)
  auto resolving = resolve_on_pool(host, port);
  auto resolved = co_await std::move(resolving);
  if (resolved.second) {
    co_return std::unexpected(failure(resolved.second, fmt::format("cannot resolve {}", host)));
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  error_code ec;
  // Tries the resolved addresses in turn and yields the one that accepted, which the handshake
  // error then names.
  tcp::endpoint peer = co_await asio::async_connect(socket, resolved.first,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(failure(ec, fmt::format("cannot connect to {}:{}", host, port)));

  // The port is left out of the Host header when it is the scheme's default: 443 with TLS gives
  // "host", while 443 over plain TCP gives "host:443".
  const bool default_port = port == (options.tls ? 443 : 80);
  std::string host_header = default_port ? host : fmt::format("{}:{}", host, port);
  if (!options.tls) {
    auto plain = transact(socket, std::move(host_header), std::move(request), options.response_cap);
    co_return co_await std::move(plain);
  }

  SSL* ssl = SSL_new(options.tls.get());
  if (ssl == nullptr) {
    co_return std::unexpected(Error{Error::Kind::kTls, {}, "cannot create a TLS connection"});
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);  // owns `ssl` from here
  // Has to be set before the handshake, as the name travels in the client's first message.
  if (!is_address_literal(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    Error error = failure(ec, fmt::format("TLS handshake with {}", peer.address().to_string()));
    if (options.tls_failure_detail) {
      // Asked while `stream` still owns `ssl`, since the verification outcome is read from that
      // object. When there is a detail the kind becomes kTls, even if the raw error was an early
      // close that kind_of files under kProtocol.
      if (auto detail = options.tls_failure_detail(ssl)) {
        error.kind = Error::Kind::kTls;
        error.text += ": " + *detail;
      }
    }
    co_return std::unexpected(std::move(error));
  }
  auto secured = transact(stream, std::move(host_header), std::move(request), options.response_cap);
  co_return co_await std::move(secured);
}

using LocalSocket = asio::local::stream_protocol::socket;

// Hands `socket` to `keep` when the exchange left it fit for another.
void keep_if_reusable(LocalSocket& socket, const ExchangeNotes& notes,
                      const std::shared_ptr<KeptLocalConnections>& keep, const std::string& path) {
  if (!keep || !notes.reusable) return;
  error_code ec;
  // release detaches the descriptor so that the socket's destructor does not close it; from here
  // `keep` owns it. If release fails, nothing is handed over.
  const int fd = socket.release(ec);
  if (!ec) keep->put(path, fd);
}

// Makes at most two attempts: one over a kept connection, if there is one, and one over a new
// connection. Both fall under the same total time-out, as the caller bounds the whole operation.
asio::awaitable<std::expected<Response, Error>> exchange_local(
    std::string path, std::string host, Request request, std::size_t cap,
    std::shared_ptr<KeptLocalConnections> keep) {
  const auto ex = co_await asio::this_coro::executor;
  error_code ec;
  if (keep) {
    if (auto fd = keep->take(path)) {
      LocalSocket kept(ex);
      // take has passed ownership of the descriptor to this coroutine. The socket owns it once
      // assign succeeds; on failure it must be closed by hand.
      kept.assign(asio::local::stream_protocol(), *fd, ec);
      if (ec) {
        ::close(*fd);
      } else {
        ExchangeNotes notes;
        // Host and request are copied here because the second attempt may still need them; that
        // attempt moves them.
        auto exchanging = transact(kept, host, request, cap, &notes);
        auto result = co_await std::move(exchanging);
        if (result) keep_if_reusable(kept, notes, keep, path);
        // Closed by the peer while it was kept (it answered nothing): once more on a new one.
        if (result || notes.answered) co_return result;
      }
    }
  }
  LocalSocket socket(ex);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure(ec, fmt::format("cannot connect to {}", path)));
  ExchangeNotes notes;
  auto exchanged = transact(socket, std::move(host), std::move(request), cap, &notes);
  auto result = co_await std::move(exchanged);
  if (result) keep_if_reusable(socket, notes, keep, path);
  co_return result;
}

// Whole seconds print as seconds and the rest as milliseconds: 30000 ms gives "30s", 1500 ms gives
// "1500ms". Fractions of a millisecond are cut off.
std::string format_duration(time::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

std::size_t head_size(unsigned status, std::string_view reason, std::span<const Header> headers) {
  // "HTTP/1.1 200 OK" with its line break and the blank line takes 19 bytes: 2 for the phrase and
  // 17 for the rest.
  std::size_t size = (reason.empty() ? standard_reason(status).size() : reason.size()) + 17;
  // The 4 are the colon, the space and the line break, so "A: b" counts as 6.
  for (const auto& header : headers) size += header.name.size() + header.value.size() + 4;
  return size;
}

KeptLocalConnections::~KeptLocalConnections() {
  for (const auto& k : kept_) ::close(k.fd);
}

namespace {

// A kept connection the peer has closed (or that holds bytes nobody asked for) reads as ready; an
// open, quiet one would block.
bool still_open(int fd) {
  char byte = 0;
  // Peeking leaves any byte in place, and MSG_DONTWAIT keeps the probe from blocking while take
  // holds the mutex. A result of 0 is a close and 1 is unrequested data; both disqualify the
  // connection.
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// The caller must hold `mutex_` and close the descriptors in `dropped` after releasing it, so that
// no close runs under the lock. An entry leaves `kept_` in the same step that puts its descriptor
// in `dropped`, so each has one owner.
void KeptLocalConnections::prune_locked(std::vector<int>& dropped) {
  const auto oldest = time::Clock::now() - kKeptLocalLife;
  std::erase_if(kept_, [&](const Kept& k) {
    if (k.since >= oldest) return false;
    dropped.push_back(k.fd);
    return true;
  });
}

std::optional<int> KeptLocalConnections::take(const std::string& path) {
  std::vector<int> dropped;
  std::optional<int> out;
  {
    std::lock_guard lock(mutex_);
    prune_locked(dropped);
    // Walks from the newest entry back. Erasing returns the position after the removed entry, and
    // the decrement at the top then lands on the one before it. With A1, B, A2 kept and A2 found
    // closed, the walk for A skips B and tries A1. It stops at the first open one, leaving older
    // ones kept.
    for (auto it = kept_.end(); it != kept_.begin() && !out;) {
      --it;
      if (it->path != path) continue;
      if (still_open(it->fd)) {
        out = it->fd;
      } else {
        dropped.push_back(it->fd);
      }
      // Removed whether open or closed: an open one now belongs to the caller, who must close it
      // or put it back.
      it = kept_.erase(it);
    }
  }
  for (int fd : dropped) ::close(fd);
  return out;
}

// Takes ownership of `fd`.
void KeptLocalConnections::put(const std::string& path, int fd) {
  std::vector<int> dropped;
  {
    std::lock_guard lock(mutex_);
    prune_locked(dropped);
    kept_.push_back({path, fd, time::Clock::now()});
    const auto same = std::ranges::count(kept_, path, &Kept::path);
    // One entry is added per call, so dropping one restores the limit: a ninth connection to a
    // path pushes out the first. Entries are appended in time order, so the first match is the
    // oldest.
    if (static_cast<std::size_t>(same) > kKeptLocalPerPath) {
      const auto oldest = std::ranges::find(kept_, path, &Kept::path);
      dropped.push_back(oldest->fd);
      kept_.erase(oldest);
    }
  }
  for (int fd : dropped) ::close(fd);
}

// Counts entries past their life too, until the next take or put prunes them.
std::size_t KeptLocalConnections::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

namespace {

// Bounds `op` by the total time-out and puts `what` in front of its error text.
asio::awaitable<std::expected<Response, Error>> bounded(
    asio::awaitable<std::expected<Response, Error>> op, time::Clock::duration timeout,
    std::string what) {
  auto limited = async::with_timeout(std::move(op), timeout);
  auto result = co_await std::move(limited);
  // The result has two layers: the outer one is empty when the time ran out, the inner one is the
  // exchange's own outcome.
  if (!result) {
    co_return std::unexpected(
        Error{Error::Kind::kTimeout, std::make_error_code(std::errc::timed_out),
              fmt::format("{}: timed out after {}", what, format_duration(timeout))});
  }
  if (!*result) result->error().text = what + ": " + result->error().text;
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> Client::send(std::string host, std::uint16_t port,
                                                             Request request) const {
  // Built before the host and request are moved into the operation, which leaves them unusable
  // here.
  std::string what = fmt::format("{} {}://{}:{}{}", request.method, options_.tls ? "https" : "http",
                                 host, port, request.target);
  auto op = exchange(options_, std::move(host), port, std::move(request));
  auto sending = bounded(std::move(op), options_.total_timeout, std::move(what));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<Response, Error>> Client::send_local(std::string path,
                                                                   std::string host,
                                                                   Request request) const {
  std::string what = fmt::format("{} {} on {}", request.method, request.target, path);
  auto op = exchange_local(std::move(path), std::move(host), std::move(request),
                           options_.response_cap, options_.keep_local);
  auto sending = bounded(std::move(op), options_.total_timeout, std::move(what));
  co_return co_await std::move(sending);
}

std::expected<Response, Error> parse_response(std::string_view raw, std::size_t cap,
                                              bool head_request) {
  const std::string_view whole[] = {raw};
  return std::move(parse_response_pieces(whole, cap, head_request).response);
}

// Feeds the pieces and reads the response as two coroutines on one private io_context, both run by
// this thread. They hold references to the locals here, which stay valid because run() returns
// before the function does.
ParsedPieces parse_response_pieces(std::span<const std::string_view> pieces, std::size_t cap,
                                   bool head_request) {
  asio::io_context io;
  beast::test::stream stream(io);
  beast::test::stream server(io);
  stream.connect(server);
  beast::flat_buffer buffer;
  std::optional<std::expected<Response, Error>> out;
  bool read = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto reading = read_response(stream, buffer, cap, head_request);
        out = co_await std::move(reading);
        // Shared with the feeding coroutine, and set only once the outcome is stored.
        read = true;
      },
      asio::detached);
  asio::co_spawn(io, detail::feed_pieces(server, stream, pieces, read), asio::detached);
  io.run();
  // Dereferencing `out` relies on the reader having finished by the time run() returns.
  return ParsedPieces{std::move(*out), buffer.capacity()};
}

// A body cut short, for example, reads "reading the response body: connection closed before the
// response was complete", with the original error kept in `code`.
Error transport_error(const boost::system::error_code& ec, std::string_view context) {
  return Error{kind_of(ec), ec, fmt::format("{}: {}", context, describe(ec))};
}

}  // namespace zorv::http
