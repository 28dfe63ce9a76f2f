#include "common/http/stream.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/http/client.h"
#include "common/http/framing.h"
#include "common/http/idle_connections.h"
#include "common/http/outgoing.h"

namespace zorv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

Error stream_timeout(std::string_view context, time::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return Error{Error::Kind::kTimeout, std::make_error_code(std::errc::timed_out),
               ms % 1000 == 0 ? fmt::format("{}: timed out after {}s", context, ms / 1000)
                              : fmt::format("{}: timed out after {}ms", context, ms)};
}

using Parser = detail::FramedParser<false, bhttp::buffer_body>;

struct ReadOutcome {
  error_code ec;
  std::size_t bytes = 0;
};

template <class Stream>
class StreamBody final : public BodyStream {
 public:
  StreamBody(Stream stream, beast::flat_buffer buffer, std::unique_ptr<Parser> parser,
             time::Clock::duration read_timeout, std::string what,
             std::shared_ptr<IdleConnections> keep = nullptr, std::string keep_key = {})
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        read_timeout_(read_timeout),
        what_(std::move(what)),
        keep_(std::move(keep)),
        keep_key_(std::move(keep_key)) {
    // A body of declared length is read straight from the socket into the caller's buffer; the
    // parser is only needed for chunked and close-delimited bodies.
    if (parser_->is_done()) {
      raw_ = true;
      remaining_ = 0;
    } else if (auto length = parser_->content_length(); length && !parser_->chunked()) {
      raw_ = true;
      remaining_ = *length;
    }
    // Socket reads into the buffer are as large as its free room: left at the size the head
    // needed, a chunked body would come in reads of a few hundred bytes.
    if (!raw_) detail::reserve_read_room(buffer_, kParsedReadSize);
    keep_if_done();
  }

  asio::awaitable<std::expected<std::size_t, Error>> read(std::span<std::uint8_t> out) override {
    if (pending_) {
      Error e = std::move(*pending_);
      pending_.reset();
      co_return std::unexpected(std::move(e));
    }
    if (out.empty()) co_return 0;
    if (raw_) {
      auto reading = read_raw(out);
      auto n = co_await std::move(reading);
      keep_if_done();
      co_return n;
    }
    auto reading = read_parsed(out);
    auto n = co_await std::move(reading);
    keep_if_done();
    co_return n;
  }

  asio::awaitable<std::expected<std::size_t, Error>> read_some(
      std::span<std::uint8_t> out) override {
    if (pending_) {
      Error e = std::move(*pending_);
      pending_.reset();
      co_return std::unexpected(std::move(e));
    }
    if (out.empty()) co_return 0;
    if (raw_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
      if (want == 0) co_return 0;
      if (buffer_.size() > 0) {
        const std::size_t n = std::min(want, buffer_.size());
        std::memcpy(out.data(), buffer_.data().data(), n);
        buffer_.consume(n);
        remaining_ -= n;
        keep_if_done();
        co_return n;
      }
      auto once = raw_once(out.first(want));
      auto bounded = bounded_read(std::move(once));
      auto outcome = co_await std::move(bounded);
      if (!outcome) {
        co_return std::unexpected(
            stream_timeout(what_ + ": reading the response body", read_timeout_));
      }
      remaining_ -= outcome->bytes;
      if (outcome->ec && outcome->bytes == 0) {
        co_return std::unexpected(
            transport_error(outcome->ec, what_ + ": reading the response body"));
      }
      if (outcome->ec)
        pending_ = transport_error(outcome->ec, what_ + ": reading the response body");
      keep_if_done();
      co_return outcome->bytes;
    }
    auto reading = read_parsed(out, /*until_full=*/false);
    auto n = co_await std::move(reading);
    keep_if_done();
    co_return n;
  }

  bool ready() const override {
    if (pending_) return true;
    // A chunked body's buffered bytes may hold only part of a chunk's head: asked of the parser
    // alone once it is done.
    if (raw_) return remaining_ == 0 || buffer_.size() > 0;
    return parser_->is_done();
  }

 private:
  // Fills `out` with reads of whatever the socket holds (async_read would cut them to 64 KiB
  // each); the bytes read so far stay counted in raw_filled_ when the time-out cuts it short.
  asio::awaitable<ReadOutcome> raw_fill(std::span<std::uint8_t> out) {
    ReadOutcome r;
    while (raw_filled_ < out.size()) {
      const std::size_t n = co_await stream_.async_read_some(
          asio::buffer(out.data() + raw_filled_, out.size() - raw_filled_),
          asio::redirect_error(asio::use_awaitable, r.ec));
      raw_filled_ += n;
      if (r.ec) break;
    }
    r.bytes = raw_filled_;
    co_return r;
  }

  // One read of whatever the socket holds (a body delimited by the connection's end reads until
  // then; a declared length never past it: `out` is cut to it).
  asio::awaitable<ReadOutcome> raw_once(std::span<std::uint8_t> out) {
    ReadOutcome r;
    r.bytes = co_await stream_.async_read_some(asio::buffer(out.data(), out.size()),
                                               asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }

  asio::awaitable<ReadOutcome> parsed_once() {
    ReadOutcome r;
    r.bytes = co_await bhttp::async_read_some(stream_, buffer_, *parser_,
                                              asio::redirect_error(asio::use_awaitable, r.ec));
    r.ec = parser_->checked(r.ec, buffer_);
    co_return r;
  }

  // The read under the time limit; nullopt when it ran out. A zero limit waits as long as it takes.
  asio::awaitable<std::optional<ReadOutcome>> bounded_read(asio::awaitable<ReadOutcome> read) {
    if (read_timeout_ == time::Clock::duration::zero()) co_return co_await std::move(read);
    auto bounded = async::with_timeout(std::move(read), read_timeout_);
    co_return co_await std::move(bounded);
  }

  // Ends the read with what was filled; an error after some bytes is reported by the next read.
  std::expected<std::size_t, Error> finish(std::size_t filled, Error error) {
    if (filled > 0) {
      pending_ = std::move(error);
      return filled;
    }
    return std::unexpected(std::move(error));
  }

  asio::awaitable<std::expected<std::size_t, Error>> read_raw(std::span<std::uint8_t> out) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    if (want == 0) co_return 0;
    std::size_t filled = 0;
    if (buffer_.size() > 0) {
      filled = std::min(want, buffer_.size());
      std::memcpy(out.data(), buffer_.data().data(), filled);
      buffer_.consume(filled);
    }
    remaining_ -= filled;
    if (filled < want) {
      // One time limit per fill rather than per socket read: a timer for every few kilobytes
      // cost more than the copy. A source slower than a fill per time-out still makes progress
      // with each attempt, as the bytes read before the limit are kept.
      raw_filled_ = 0;
      auto fill = raw_fill(out.subspan(filled, want - filled));
      auto bounded = bounded_read(std::move(fill));
      auto outcome = co_await std::move(bounded);
      filled += raw_filled_;
      remaining_ -= raw_filled_;
      if (!outcome) {
        co_return finish(filled,
                         stream_timeout(what_ + ": reading the response body", read_timeout_));
      }
      if (outcome->ec) {
        co_return finish(filled,
                         transport_error(outcome->ec, what_ + ": reading the response body"));
      }
    }
    co_return filled;
  }

  // Reads the body through the parser: until `out` is full, or (not until_full) until some bytes
  // came.
  asio::awaitable<std::expected<std::size_t, Error>> read_parsed(std::span<std::uint8_t> out,
                                                                 bool until_full = true) {
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    while ((until_full ? body.size > 0 : body.size == out.size()) && !parser_->is_done()) {
      auto once = parsed_once();
      auto bounded = bounded_read(std::move(once));
      auto outcome = co_await std::move(bounded);
      const std::size_t filled = out.size() - body.size;
      if (!outcome) {
        co_return finish(filled,
                         stream_timeout(what_ + ": reading the response body", read_timeout_));
      }
      if (outcome->ec == bhttp::error::need_buffer) break;
      if (outcome->ec) {
        keep_.reset();  // a body that failed leaves its connection unusable, ended or not
        co_return finish(filled,
                         transport_error(outcome->ec, what_ + ": reading the response body"));
      }
      if (const error_code ec = parse_buffered()) {
        keep_.reset();
        co_return finish(out.size() - body.size,
                         transport_error(ec, what_ + ": reading the response body"));
      }
    }
    co_return out.size() - body.size;
  }

  // Parses into the body what the buffer already holds, without a read of the socket: a body
  // sent in many small chunks (a container's log, one line per chunk) would otherwise cost a
  // timed read per chunk.
  error_code parse_buffered() {
    const auto& body = parser_->get().body();
    while (body.size > 0 && buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      ec = parser_->checked(ec, buffer_);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) break;
      if (ec) return ec;
      if (used == 0) break;
    }
    return {};
  }

  // Hands the connection to the idle set once the body has been read to its end, when the
  // server keeps it alive and sent nothing past the body. Later reads find the body ended
  // without touching the stream.
  void keep_if_done() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!keep_ || pending_) return;
      const bool done = raw_ ? remaining_ == 0 : parser_->is_done();
      if (!done || buffer_.size() != 0 || !parser_->get().keep_alive()) return;
      auto keep = std::move(keep_);
      keep->put(keep_key_, std::move(stream_));
    }
  }

  static constexpr std::size_t kParsedReadSize = 64 * 1024;

  Stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  time::Clock::duration read_timeout_;
  std::string what_;
  std::shared_ptr<IdleConnections> keep_;  // null once the connection was handed back
  std::string keep_key_;
  bool raw_ = false;
  std::uint64_t remaining_ = 0;
  std::size_t raw_filled_ = 0;
  std::optional<Error> pending_;
};

bool stream_is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

using detail::OutgoingRequest;

// Where an exchange on a kept connection failed: `stale` when the server had closed it before
// answering anything, so the request may go again on a new connection.
struct ExchangeFailure {
  bool stale = false;
  bool unsent = false;  // the request could not even be written
};

template <class Stream>
asio::awaitable<std::expected<StreamedResponse, Error>> exchange_stream(
    Stream stream, const OutgoingRequest& out, const StreamClientOptions& options, std::string what,
    std::shared_ptr<IdleConnections> keep = nullptr, std::string keep_key = {},
    ExchangeFailure* failure = nullptr) {
  error_code ec;
  co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (failure != nullptr) *failure = {true, true};
    co_return std::unexpected(transport_error(ec, what + ": sending the request"));
  }

  beast::flat_buffer buffer = detail::read_buffer(options.head_cap);
  auto parser = std::make_unique<Parser>();
  for (;;) {
    parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.head_cap, std::numeric_limits<std::uint32_t>::max())));
    parser->body_limit(boost::none);
    // The answer to a HEAD declares a length but carries no body.
    if (out.method() == bhttp::verb::head) parser->skip(true);
    co_await bhttp::async_read_header(stream, buffer, *parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    ec = parser->checked(ec, buffer);
    if (ec) {
      if (failure != nullptr && !parser->got_some() && buffer.size() == 0) failure->stale = true;
      co_return std::unexpected(transport_error(ec, what + ": reading the response head"));
    }
    const unsigned status = parser->get().result_int();
    if (status / 100 != 1 || status == 101) break;  // interim heads are skipped
    failure = nullptr;  // the server answered: whatever fails now is not a closed connection
  }

  StreamedResponse response;
  const auto& head = parser->get();
  response.status = head.result_int();
  response.reason = std::string(head.reason());
  for (const auto& field : head) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::make_unique<StreamBody<Stream>>(
      std::move(stream), std::move(buffer), std::move(parser), options.read_timeout,
      std::move(what), std::move(keep), std::move(keep_key));
  co_return response;
}

// Methods whose request may be sent a second time when a kept connection turns out closed.
bool replayable_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
         method == "DELETE" || method == "TRACE";
}

asio::awaitable<std::expected<StreamedResponse, Error>> open_stream(
    const StreamClientOptions& options, std::shared_ptr<ssl_ctx_st> tls,
    std::shared_ptr<IdleConnections> idle, UrlTarget url, Request request, std::string what) {
  request.target = std::move(url.target);
  const bool default_port = url.port == (url.tls ? 443 : 80);
  const bool v6 = url.host.find(':') != std::string::npos;
  const std::string host_part = v6 ? "[" + url.host + "]" : url.host;
  std::string host_header = default_port ? host_part : fmt::format("{}:{}", host_part, url.port);
  const bool replayable = replayable_method(request.method);
  const OutgoingRequest out =
      detail::outgoing_request(std::move(host_header), std::move(request), options.user_agent);

  if (url.tls) idle = nullptr;
  const std::string idle_key = idle ? fmt::format("{}:{}", host_part, url.port) : std::string();
  if (idle) {
    if (auto kept = idle->take(idle_key)) {
      ExchangeFailure failure;
      auto exchanging =
          exchange_stream(std::move(*kept), out, options, what, idle, idle_key, &failure);
      auto result = co_await std::move(exchanging);
      // A server may close a kept connection just as the request goes out; only a request that
      // can safely run twice (or that was never written) goes again, on a new connection.
      if (result || !failure.stale || !(replayable || failure.unsent)) co_return result;
    }
  }

  auto resolving = resolve_on_pool(url.host, url.port);
  auto resolved = co_await std::move(resolving);
  if (resolved.second) {
    co_return std::unexpected(
        transport_error(resolved.second, fmt::format("{}: cannot resolve {}", what, url.host)));
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  error_code ec;
  co_await asio::async_connect(socket, resolved.first,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(
        transport_error(ec, fmt::format("{}: cannot connect to {}:{}", what, url.host, url.port)));
  }
  socket.set_option(tcp::no_delay(true), ec);

  if (!url.tls) {
    auto plain = exchange_stream(std::move(socket), out, options, std::move(what), std::move(idle),
                                 idle_key);
    co_return co_await std::move(plain);
  }

  SSL* ssl = SSL_new(tls.get());
  if (ssl == nullptr) {
    co_return std::unexpected(
        Error{Error::Kind::kTls, {}, what + ": cannot create a TLS connection"});
  }
  asio::ssl::stream<tcp::socket> secured(std::move(socket), ssl);  // owns `ssl` from here
  static const unsigned char kStreamAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kStreamAlpn, sizeof kStreamAlpn);
  if (stream_is_ip_literal(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
  co_await secured.async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(transport_error(ec, what + ": TLS handshake"));
  auto exchanging = exchange_stream(std::move(secured), out, options, std::move(what));
  co_return co_await std::move(exchanging);
}

asio::awaitable<std::expected<StreamedResponse, Error>> open_local_stream(
    const StreamClientOptions& options, std::string path, std::string host, Request request,
    std::string what) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(
        transport_error(ec, fmt::format("{}: cannot connect to {}", what, path)));
  }
  const OutgoingRequest out =
      detail::outgoing_request(std::move(host), std::move(request), options.user_agent);
  auto exchanging = exchange_stream(std::move(socket), out, options, std::move(what));
  co_return co_await std::move(exchanging);
}

std::shared_ptr<ssl_ctx_st> verifying_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

// The context of clients that bring none: the system's trust store, loaded once for the process
// (reading and parsing its CA bundle takes a while: on the blocking pool) and shared.
asio::awaitable<std::shared_ptr<ssl_ctx_st>> shared_verifying_context() {
  static auto* mutex = new std::mutex();
  static auto* shared = new std::shared_ptr<ssl_ctx_st>();  // never freed: used until exit
  {
    std::lock_guard lock(*mutex);
    if (*shared) co_return *shared;
  }
  auto loading = async::blocking([] { return verifying_client_context(); });
  auto loaded = co_await std::move(loading);
  std::lock_guard lock(*mutex);
  if (!*shared) *shared = std::move(loaded);
  co_return *shared;
}

}  // namespace

std::expected<UrlTarget, std::string> parse_http_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));
  const auto& url = *parsed;
  UrlTarget out;
  if (url.scheme() == "http") {
    out.tls = false;
  } else if (url.scheme() == "https") {
    out.tls = true;
  } else {
    return std::unexpected(fmt::format("unsupported URL scheme \"{}\"", std::string(url.scheme())));
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(std::string("URL has no host"));
  }
  if (url.has_userinfo()) return std::unexpected(std::string("URL carries user information"));
  if (url.host_type() == boost::urls::host_type::ipv6) {
    out.host = std::string(url.host_ipv6_address().to_string());
  } else {
    out.host = std::string(url.host());
  }
  if (url.has_port()) {
    if (url.port().empty() || url.port_number() == 0) {
      return std::unexpected(fmt::format("invalid URL port \"{}\"", std::string(url.port())));
    }
    out.port = url.port_number();
  } else {
    out.port = out.tls ? 443 : 80;
  }
  out.target = std::string(url.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  return out;
}

StreamClient::StreamClient(StreamClientOptions options) : options_(std::move(options)) {
  if (options_.reuse_connections) idle_ = std::make_shared<IdleConnections>();
}

std::size_t StreamClient::idle_connection_count() const { return idle_ ? idle_->size() : 0; }

StreamClient::~StreamClient() = default;

asio::awaitable<std::expected<StreamedResponse, Error>> StreamClient::get(
    std::string url, std::vector<Header> headers) const {
  std::string what = "GET " + url;
  auto target = parse_http_url(url);
  if (!target) {
    co_return std::unexpected(
        Error{Error::Kind::kProtocol, {}, fmt::format("{}: {}", what, target.error())});
  }
  auto tls = options_.tls;
  if (target->tls && !tls) {
    auto loading = shared_verifying_context();
    tls = co_await std::move(loading);
  }
  if (target->tls && !tls) {
    co_return std::unexpected(Error{Error::Kind::kTls, {}, what + ": no TLS context"});
  }
  auto opening = open_stream(options_, std::move(tls), idle_, std::move(*target),
                             Request{"GET", "", std::move(headers), {}}, what);
  auto bounded = async::with_timeout(std::move(opening), options_.connect_timeout);
  auto result = co_await std::move(bounded);
  if (!result) co_return std::unexpected(stream_timeout(what, options_.connect_timeout));
  co_return std::move(*result);
}

asio::awaitable<std::expected<StreamedResponse, Error>> StreamClient::send(std::string url,
                                                                           Request request) const {
  auto target = parse_http_url(url);
  if (!target) {
    co_return std::unexpected(Error{
        Error::Kind::kProtocol, {}, fmt::format("{} {}: {}", request.method, url, target.error())});
  }
  auto sending = send(std::move(*target), std::move(request));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<StreamedResponse, Error>> StreamClient::send(UrlTarget target,
                                                                           Request request) const {
  std::string what = fmt::format(
      "{} {}://{}:{}{}", request.method, target.tls ? "https" : "http",
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host,
      target.port, target.target);
  auto tls = options_.tls;
  if (target.tls && !tls) {
    auto loading = shared_verifying_context();
    tls = co_await std::move(loading);
  }
  if (target.tls && !tls) {
    co_return std::unexpected(Error{Error::Kind::kTls, {}, what + ": no TLS context"});
  }
  auto opening =
      open_stream(options_, std::move(tls), idle_, std::move(target), std::move(request), what);
  if (options_.connect_timeout == time::Clock::duration::zero()) {
    co_return co_await std::move(opening);
  }
  auto bounded = async::with_timeout(std::move(opening), options_.connect_timeout);
  auto result = co_await std::move(bounded);
  if (!result) co_return std::unexpected(stream_timeout(what, options_.connect_timeout));
  co_return std::move(*result);
}

asio::awaitable<std::expected<StreamedResponse, Error>> StreamClient::send_local(
    std::string path, std::string host, Request request) const {
  std::string what = fmt::format("{} {} on {}", request.method, request.target, path);
  auto opening =
      open_local_stream(options_, std::move(path), std::move(host), std::move(request), what);
  auto bounded = async::with_timeout(std::move(opening), options_.connect_timeout);
  auto result = co_await std::move(bounded);
  if (!result) co_return std::unexpected(stream_timeout(what, options_.connect_timeout));
  co_return std::move(*result);
}

}  // namespace zorv::http
