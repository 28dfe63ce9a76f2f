#include "common/http/kept_client.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/http/framing.h"
#include "common/http/idle_connections.h"
#include "common/http/outgoing.h"
#include "common/time/time.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

}  // namespace

namespace {

using KeptParser = detail::FramedParser<false, bhttp::buffer_body>;
using KeptRequest = detail::OutgoingRequest;

// Room for one read of a body the parser frames (chunked, or ended by the close): below the
// process's mmap threshold, and socket-sized.
constexpr std::size_t kKeptReadBytes = 32 * 1024;
constexpr std::size_t kKeptParsedReadBytes = 64 * 1024;

struct Received {
  error_code ec;
  std::size_t bytes = 0;
};

// Reads what the socket holds without going through the reactor when it already holds something:
// an I/O object's operation that completes at once is posted to the runtime, which wakes another
// thread to run it.
asio::awaitable<Received> receive_some(tcp::socket& socket, std::span<char> out) {
  for (;;) {
    Received r;
    r.bytes = socket.read_some(asio::buffer(out.data(), out.size()), r.ec);
    if (r.ec != asio::error::would_block && r.ec != asio::error::try_again) co_return r;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, r.ec));
    if (r.ec) co_return Received{r.ec, 0};
  }
}

// The body of one answer, as it arrives. A declared length is read straight from the socket, or
// handed out of the bytes that came with the head; chunked and close-ended bodies go through the
// parser. The connection goes back to the kept set as soon as the body has ended on it.
class KeptBody final : public BodySource {
 public:
  // `buffer_capacity`, when given, learns what the read buffer grew to once the body is gone.
  KeptBody(tcp::socket socket, beast::flat_buffer buffer, std::unique_ptr<KeptParser> parser,
           std::shared_ptr<IdleConnections> kept, std::string key, std::string what,
           std::size_t* buffer_capacity)
      : socket_(std::move(socket)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        kept_(std::move(kept)),
        key_(std::move(key)),
        what_(std::move(what)),
        buffer_capacity_(buffer_capacity) {
    if (parser_->is_done()) {
      raw_ = true;
    } else if (auto length = parser_->content_length(); length && !parser_->chunked()) {
      raw_ = true;
      remaining_ = *length;
    } else {
      detail::reserve_read_room(buffer_, kKeptParsedReadBytes);
    }
    keep_if_done();
  }

  asio::awaitable<std::expected<std::optional<BodyChunk>, std::string>> next() override {
    using Next = std::expected<std::optional<BodyChunk>, std::string>;
    buffer_.consume(std::exchange(handed_, 0));
    if (raw_) {
      if (remaining_ == 0) co_return std::nullopt;
      if (buffer_.size() > 0) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
        handed_ = n;
        remaining_ -= n;
        keep_if_done();
        co_return BodyChunk{{static_cast<const char*>(buffer_.data().data()), n}, std::nullopt};
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room_.size(), remaining_));
      auto receiving = receive_some(socket_, std::span<char>(room_.data(), want));
      const Received r = co_await std::move(receiving);
      if (r.bytes == 0) {
        const error_code ec = r.ec ? r.ec : error_code(asio::error::eof);
        co_return Next(std::unexpect,
                       transport_error(ec, what_ + ": reading the response body").text);
      }
      remaining_ -= r.bytes;
      keep_if_done();
      co_return BodyChunk{{room_.data(), r.bytes}, std::nullopt};
    }
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = room_.data();
      body.size = room_.size();
      error_code ec;
      co_await bhttp::async_read_some(socket_, buffer_, *parser_,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      ec = parser_->checked(ec, buffer_);
      if (ec) {
        kept_.reset();  // a connection whose answer failed is never used again
        co_return Next(std::unexpect,
                       transport_error(ec, what_ + ": reading the response body").text);
      }
      const std::size_t n = room_.size() - parser_->get().body().size;
      keep_if_done();
      if (n > 0) co_return BodyChunk{{room_.data(), n}, std::nullopt};
    }
    co_return std::nullopt;
  }

  bool ready() const override {
    // A chunked body's buffered bytes may hold only part of a chunk's head: asked of the parser.
    if (raw_) return remaining_ == 0 || buffer_.size() > handed_;
    return parser_->is_done();
  }

  ~KeptBody() override {
    if (buffer_capacity_ != nullptr) *buffer_capacity_ = buffer_.capacity();
  }

 private:
  void keep_if_done() {
    if (!kept_) return;
    if (raw_ ? remaining_ > 0 : !parser_->is_done()) return;
    auto kept = std::move(kept_);
    // Bytes past the body, a server that closes after it, or a body its close ended, end the
    // connection with the body (the parser's keep_alive is false for the last).
    if (buffer_.size() != handed_ || !parser_->keep_alive() || parser_->get().result_int() == 101)
      return;
    kept->put(key_, std::move(socket_));
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::unique_ptr<KeptParser> parser_;
  std::shared_ptr<IdleConnections> kept_;  // null once the body has ended
  std::string key_;
  std::string what_;
  bool raw_ = false;
  std::uint64_t remaining_ = 0;
  std::size_t handed_ = 0;  // bytes of buffer_ handed out by the last piece
  std::size_t* buffer_capacity_;
  std::array<char, kKeptReadBytes> room_;
};

struct Sent {
  error_code ec;
  bool any = false;  // some of the request went out
};

// Writes the request at once as far as the socket takes it; the rest once it drains.
asio::awaitable<Sent> send_request(tcp::socket& socket, KeptRequest& request) {
  bhttp::request_serializer<bhttp::string_body> serializer(request);
  Sent sent;
  while (!serializer.is_done() && !sent.ec) {
    std::size_t n = 0;
    serializer.next(
        sent.ec, [&](error_code& ec, const auto& buffers) { n = socket.write_some(buffers, ec); });
    if (n > 0) {
      serializer.consume(n);
      sent.any = true;
    }
  }
  if (sent.ec == asio::error::would_block || sent.ec == asio::error::try_again) {
    sent.ec = {};
    const std::size_t n = co_await bhttp::async_write(
        socket, serializer, asio::redirect_error(asio::use_awaitable, sent.ec));
    if (n > 0) sent.any = true;
  }
  co_return sent;
}

asio::awaitable<std::expected<tcp::socket, Error>> connect_kept(std::string host,
                                                                std::uint16_t port,
                                                                std::string what) {
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    // An address needs no lookup, and so no trip through the blocking pool.
    co_await socket.async_connect(tcp::endpoint(address, port),
                                  asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto resolving = resolve_on_pool(host, port);
    auto resolved = co_await std::move(resolving);
    if (resolved.second) {
      co_return std::unexpected(
          transport_error(resolved.second, fmt::format("{}: cannot resolve {}", what, host)));
    }
    ec = {};
    co_await asio::async_connect(socket, resolved.first,
                                 asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    co_return std::unexpected(
        transport_error(ec, fmt::format("{}: cannot connect to {}:{}", what, host, port)));
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Writes and reads are tried in place first; the reactor only waits.
  socket.non_blocking(true, ec);
  co_return std::move(socket);
}

// One exchange on `socket`. `unsent` (when given) learns whether a failure left the request
// wholly unsent.
asio::awaitable<std::expected<Response, Error>> exchange_kept(
    tcp::socket socket, KeptRequest& request, std::shared_ptr<IdleConnections> kept,
    std::string key, std::string what, bool* unsent, std::size_t* buffer_capacity = nullptr) {
  auto sending = send_request(socket, request);
  const Sent sent = co_await std::move(sending);
  if (sent.ec) {
    if (unsent != nullptr) *unsent = !sent.any;
    co_return std::unexpected(transport_error(sent.ec, what + ": sending the request"));
  }

  beast::flat_buffer buffer = detail::read_buffer(kKeptHeadLimit);
  auto parser = std::make_unique<KeptParser>();
  for (;;) {
    parser->header_limit(static_cast<std::uint32_t>(kKeptHeadLimit));
    parser->body_limit(boost::none);
    // The answer to a HEAD declares a length but carries no body.
    if (request.method() == bhttp::verb::head) parser->skip(true);
    error_code ec;
    co_await bhttp::async_read_header(socket, buffer, *parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    ec = parser->checked(ec, buffer);
    if (ec) {
      if (buffer_capacity != nullptr) *buffer_capacity = buffer.capacity();
      co_return std::unexpected(transport_error(ec, what + ": reading the response head"));
    }
    const unsigned status = parser->get().result_int();
    if (status / 100 != 1 || status == 101) break;  // interim heads are skipped
    parser = std::make_unique<KeptParser>();
  }

  Response response;
  const auto& head = parser->get();
  response.status = head.result_int();
  response.reason = std::string(head.reason());
  for (const auto& field : head) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.stream =
      std::make_shared<KeptBody>(std::move(socket), std::move(buffer), std::move(parser),
                                 std::move(kept), std::move(key), std::move(what), buffer_capacity);
  co_return response;
}

}  // namespace

KeptClient::KeptClient() : kept_(std::make_shared<IdleConnections>()) {}
KeptClient::~KeptClient() = default;

std::size_t KeptClient::kept_count() const { return kept_->size(); }

asio::awaitable<std::expected<Response, Error>> KeptClient::send(std::string host,
                                                                 std::uint16_t port,
                                                                 Request request) const {
  const std::string host_part = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string key = fmt::format("{}:{}", host_part, port);
  std::string what = fmt::format("{} http://{}{}", request.method, key, request.target);
  KeptRequest out = detail::outgoing_request(port == 80 ? host_part : key, std::move(request));

  if (auto socket = kept_->take(key)) {
    bool unsent = false;
    auto exchanging = exchange_kept(std::move(*socket), out, kept_, key, what, &unsent);
    auto result = co_await std::move(exchanging);
    if (result || !unsent) co_return result;
  }
  auto connecting = connect_kept(host, port, what);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto exchanging =
      exchange_kept(std::move(*connected), out, kept_, std::move(key), std::move(what), nullptr);
  co_return co_await std::move(exchanging);
}

std::expected<KeptReading, std::string> read_kept_answer(std::string_view raw, bool head_request) {
  const std::string_view whole[] = {raw};
  return std::move(read_kept_pieces(whole, head_request).reading);
}

namespace {

// Until the other end of `fd` has read everything sent on it, or has closed its end.
void wait_until_taken(int fd) {
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
    pollfd hangup{fd, 0, 0};
    if (::poll(&hangup, 1, 0) != 0) return;  // POLLHUP or POLLERR, reported whatever is asked
    std::this_thread::yield();
  }
}

}  // namespace

KeptPieces read_kept_pieces(std::span<const std::string_view> pieces, bool head_request) {
  KeptPieces out{std::unexpected(std::string("not run")), 0};
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    out.reading = std::unexpected(std::string("socketpair failed"));
    return out;
  }
  // The far end takes the request and sends each piece once the last is read, then closes, from
  // a thread of its own: a piece may be more than the socket holds.
  std::thread far([fd = fds[1], pieces] {
    for (const std::string_view piece : pieces) {
      std::size_t at = 0;
      while (at < piece.size()) {
        const auto n = ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      if (at < piece.size()) break;
      wait_until_taken(fd);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  asio::io_context io;
  auto kept = std::make_shared<IdleConnections>();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        error_code ec;
        socket.assign(tcp::v4(), fds[0], ec);
        if (ec) {
          ::close(fds[0]);
          out.reading = std::unexpected(ec.message());
          co_return;
        }
        socket.non_blocking(true, ec);
        KeptRequest request =
            detail::outgoing_request("engine", Request{head_request ? "HEAD" : "GET", "/"});
        auto exchanging = exchange_kept(std::move(socket), request, kept, "engine", "GET /",
                                        nullptr, &out.read_buffer_capacity);
        auto answer = co_await std::move(exchanging);
        if (!answer) {
          out.reading = std::unexpected(answer.error().text);
          co_return;
        }
        auto body = std::move(answer->stream);
        for (;;) {
          auto reading = body->next();
          auto piece = co_await std::move(reading);
          if (!piece) {
            out.reading = std::unexpected(piece.error());
            co_return;
          }
          if (!*piece) break;
          answer->body.append((*piece)->bytes.data(), (*piece)->bytes.size());
        }
        body.reset();
        out.reading = KeptReading{std::move(*answer), kept->size() == 1};
      },
      asio::detached);
  io.run();
  // Whatever was kept is closed here, which ends the far side's read.
  kept.reset();
  far.join();
  return out;
}

}  // namespace zorv::http
