#include "link/connection.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/async/channel.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/waiter.h"
#include "common/log/log.h"
#include "common/panic.h"
#include "link/log_target.h"
#include "link/ws_frame_scanner.h"

namespace zorv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// Frames read ahead of the session: one message, plus room for control frames seen meanwhile.
constexpr std::size_t kReadAhead = 4;
// The gathering buffer of a batch keeps its memory up to this size.
constexpr std::size_t kKeptGatherBytes = std::size_t{256} << 10;
// What the upgrade may read before it completes: the response head and a refusal's body, or the
// first frames read along with the head. The WebSocket library reads a response that outgrows its
// small buffer into one without a maximum (chunk extensions or a trailer without end), and throws
// from inside the read on a trailer field past 64 KiB: the limit stays below that.
constexpr std::size_t kUpgradeReadLimit = std::size_t{60} << 10;

// ---- the frame limit layer -------------------------------------------------------------------

enum class LimitError { kFrameTooLarge = 1, kUpgradeTooLarge };

class LimitErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zorv.websocket"; }
  std::string message(int code) const override {
    if (code == static_cast<int>(LimitError::kUpgradeTooLarge)) {
      return fmt::format("upgrade response exceeds {} bytes", kUpgradeReadLimit);
    }
    return "WebSocket frame over the size limit";
  }
};

const LimitErrorCategory& limit_category() {
  static const LimitErrorCategory category;
  return category;
}

error_code make_error(LimitError e) { return {static_cast<int>(e), limit_category()}; }

// Sits between the WebSocket layer and TLS and passes every received byte through a
// FrameScanner: a frame header that breaks the frame or the message limit fails the read at once.
// Until upgraded() it also counts what is read, and fails the read past kUpgradeReadLimit.
template <class Next>
class FrameLimitStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit FrameLimitStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  const FrameScanner& scanner() const { return scanner_; }

  // Every WebSocket and HTTP operation calls these with a handler and a buffer type of its own.
  // Both are erased here, so the TLS and socket operations below are instantiated once instead of
  // once per caller: that was most of this file's compile time. The erased handler keeps its
  // executor, allocator and cancellation slot; TLS reads into the first non-empty buffer and
  // coalesces small write pieces itself, so what reaches it is unchanged.
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using Pieces = boost::container::small_vector<asio::const_buffer, 4>;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](Handler handler, asio::mutable_buffer b) { start_read(b, std::move(handler)); },
        token, first_nonempty(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](Handler handler, Pieces pieces) {
          start_write(std::move(pieces), std::move(handler));
        },
        token, Pieces(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  // While corked, writes are gathered here and complete without I/O; the first write after
  // uncork() sends them together with its own bytes: one TLS write and one system call for many
  // small frames. The gathered bytes go out inside a write of the WebSocket layer, so they never
  // overlap the control frames it sends by itself.
  void cork() { corked_ = true; }
  void uncork() { corked_ = false; }

  // The upgrade has completed: from here on the frame limits alone apply.
  void upgraded() { upgrading_ = false; }

 private:
  template <class MutableBuffers>
  static asio::mutable_buffer first_nonempty(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() != 0) return b;
    }
    return {};
  }

  void start_read(asio::mutable_buffer buffer, Handler handler) {
    asio::async_compose<Handler, void(error_code, std::size_t)>(ReadOp{this, buffer}, handler,
                                                                next_);
  }

  void start_write(Pieces pieces, Handler handler) {
    if (!corked_ && pending_.empty()) {
      next_.async_write_some(pieces, std::move(handler));
      return;
    }
    asio::async_compose<Handler, void(error_code, std::size_t)>(WriteOp{this, std::move(pieces)},
                                                                handler, next_);
  }

  struct WriteOp {
    enum class Step { kStart, kGathered, kFlushed };
    FrameLimitStream* stream;
    Pieces buffers;
    Step step = Step::kStart;
    std::size_t size = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      switch (step) {
        case Step::kStart: {
          auto& pending = stream->pending_;
          size = asio::buffer_size(buffers);
          const std::size_t at = pending.size();
          pending.resize(at + size);
          asio::buffer_copy(asio::buffer(pending.data() + at, size), buffers);
          if (stream->corked_) {
            step = Step::kGathered;
            // Never complete inside the initiating call.
            asio::post(stream->get_executor(), std::move(self));
            return;
          }
          step = Step::kFlushed;
          asio::async_write(stream->next_, asio::buffer(pending), std::move(self));
          return;
        }
        case Step::kGathered:
          self.complete(ec, size);
          return;
        case Step::kFlushed:
          stream->release_pending();
          self.complete(ec, ec ? 0 : size);
          return;
      }
    }
  };

  void release_pending() {
    // A buffer grown by a batch of large frames is not kept for the life of the connection.
    if (pending_.capacity() > kKeptGatherBytes) {
      std::vector<char>().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  struct ReadOp {
    FrameLimitStream* stream;
    asio::mutable_buffer buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream->next_.async_read_some(buffers, std::move(self));
        return;
      }
      if (!ec && !stream->scan(buffers, n)) ec = make_error(LimitError::kFrameTooLarge);
      if (!ec && stream->upgrading_ && (stream->upgrade_read_ += n) > kUpgradeReadLimit) {
        ec = make_error(LimitError::kUpgradeTooLarge);
      }
      self.complete(ec, n);
    }
  };

  template <class MutableBuffers>
  bool scan(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      const std::size_t take = std::min(n, b.size());
      if (!scanner_.feed(std::string_view(static_cast<const char*>(b.data()), take))) return false;
      n -= take;
    }
    return true;
  }

  Next next_;
  FrameScanner scanner_{kMaxFrameBytes, kMaxMessageBytes};
  bool corked_ = false;
  std::vector<char> pending_;
  bool upgrading_ = true;
  std::size_t upgrade_read_ = 0;
};

// The WebSocket layer tears the connection down through these (found by argument lookup).
template <class Next>
void teardown(beast::role_type role, FrameLimitStream<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimitStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using TlsStream = beast::ssl_stream<tcp::socket>;
using WsStream = websocket::stream<FrameLimitStream<TlsStream>, /*deflateSupported=*/false>;

// ---- small helpers ---------------------------------------------------------------------------

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

bool is_ip_literal(std::string_view host) {
  error_code ec;
  asio::ip::make_address(unbracket(host), ec);
  return !ec;
}

// Labels of letters, digits, '-' and '_' (no label starting or ending with '-'), 1 to 63
// characters each, at most 253 in all, one trailing dot allowed.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::unexpected<StartupError> io_error(error_code ec, std::string text) {
  return std::unexpected(StartupError(StartupError::Io{fs::Error{ec, std::move(text)}}));
}

std::unexpected<StartupError> tls_error(std::string text) {
  return std::unexpected(StartupError(StartupError::Tls{std::move(text)}));
}

std::unexpected<StartupError> ws_error(std::string text) {
  return std::unexpected(StartupError(StartupError::WebSocket{std::move(text)}));
}

struct Resolved {
  std::vector<tcp::endpoint> addresses;
  std::optional<std::string> error;
  int code = 0;
};

// getaddrinfo on the blocking pool: Asio's resolver cannot be cancelled, this wait can.
Resolved resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  Resolved out;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    out.error = fmt::format("failed to resolve {}: {}", host, reason);
    out.code = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
      out.addresses.push_back(ep);
    } else if (ai->ai_family == AF_INET6) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
      out.addresses.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

// ---- the connection --------------------------------------------------------------------------

struct Connection::Impl {
  // `ssl_ctx` is a reference of its own to the configuration's SSL_CTX (freed with ssl_context).
  Impl(asio::strand<asio::any_io_executor> s, SSL_CTX* ssl_ctx,
       std::shared_ptr<const tls::ClientConfig> c)
      : strand(std::move(s)), ssl_context(ssl_ctx), config(std::move(c)), ws(strand, ssl_context) {}

  SSL* ssl() { return ws.next_layer().next_layer().native_handle(); }
  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  // The frame that ends the stream after a failed read; none when a close frame was delivered.
  std::optional<Frame> end_frame(error_code ec) {
    if (ec == websocket::error::closed) {
      if (close_queued) return std::nullopt;
      const auto& reason = ws.reason();
      return Frame{Frame::Kind::kClose, std::string(reason.reason.data(), reason.reason.size()),
                   reason.code == websocket::close_code::none ? std::uint16_t{1005}
                                                              : std::uint16_t(reason.code)};
    }
    if (ec == make_error(LimitError::kFrameTooLarge)) {
      return Frame{Frame::Kind::kEnd, ws.next_layer().scanner().error_text()};
    }
    return Frame{Frame::Kind::kEnd, ec.message()};
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        frames->try_send(Frame{Frame::Kind::kPing, std::string(payload)});
        break;
      case websocket::frame_type::pong:
        frames->try_send(Frame{Frame::Kind::kPong, std::string(payload)});
        break;
      case websocket::frame_type::close:
        // Reported now: the read itself ends only after the closing handshake.
        if (auto frame = end_frame(websocket::error::closed)) {
          close_queued = frames->try_send(std::move(*frame)) == async::SendResult::kQueued;
        }
        break;
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::ssl::context ssl_context;
  std::shared_ptr<const tls::ClientConfig> config;
  WsStream ws;
  std::shared_ptr<async::Channel<Frame>> frames =
      std::make_shared<async::Channel<Frame>>(kReadAhead);
  async::TaskHandle reader;
  // Touched on the strand only.
  bool sending = false;
  bool close_queued = false;
};

namespace {

using ImplPtr = std::shared_ptr<Connection::Impl>;

// An oversized or malformed frame ends the session like a lost connection; the log says which.
void log_refused_frame(Connection::Impl& impl, error_code ec) {
  std::string reason;
  if (ec == make_error(LimitError::kFrameTooLarge)) {
    reason = impl.ws.next_layer().scanner().error_text();
  } else if (ec == websocket::error::message_too_big) {
    reason = fmt::format("WebSocket message exceeds the {}-byte message limit", kMaxMessageBytes);
  } else if (ec == websocket::condition::protocol_violation) {
    reason = "WebSocket protocol error: " + ec.message();
  } else {
    return;
  }
  log::warn(kConnectionTarget, "controller sent a frame the worker refuses; reconnecting",
            {{"reason", std::move(reason)}});
}

asio::awaitable<void> read_loop(ImplPtr self) {
  struct CloseFrames {
    async::Channel<Frame>& frames;
    ~CloseFrames() { frames.close(); }
  } close_frames{*self->frames};
  // Numbers the data messages as the scanner counts them: each message's room comes from the
  // lengths its frame headers announce.
  std::uint64_t messages = 0;
  for (;;) {
    MessageBuffer buffer(self->ws.next_layer().scanner(), ++messages);
    auto [ec, n] = co_await self->ws.async_read(buffer, kTuple);
    if (ec) {
      log_refused_frame(*self, ec);
      if (auto last = self->end_frame(ec)) co_await self->frames->send(std::move(*last));
      co_return;
    }
    Frame frame{self->ws.got_text() ? Frame::Kind::kText : Frame::Kind::kBinary, buffer.take()};
    if (co_await self->frames->send(std::move(frame)) == async::SendResult::kClosed) co_return;
  }
}

// No texts: one empty ping. Several: gathered and sent by the last one's write.
asio::awaitable<std::expected<void, std::string>> write_on_strand(ImplPtr self,
                                                                  std::vector<std::string> texts) {
  if (self->sending) co_return std::unexpected(std::string("a send is already in progress"));
  self->sending = true;
  auto& gather = self->ws.next_layer();
  struct Uncork {
    Connection::Impl& impl;
    ~Uncork() {
      impl.ws.next_layer().uncork();
      impl.sending = false;
    }
  } uncork{*self};
  error_code ec;
  if (texts.empty()) {
    std::tie(ec) = co_await self->ws.async_ping({}, kTuple);
  } else {
    self->ws.text(true);
    for (std::size_t i = 0; i < texts.size() && !ec; ++i) {
      if (i + 1 < texts.size()) {
        gather.cork();
      } else {
        gather.uncork();
      }
      std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(texts[i]), kTuple);
    }
  }
  co_await async::throw_if_aborted();
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Everything of the connect after resolution; runs on the connection's strand.
asio::awaitable<ConnectResult> connect_on_strand(ImplPtr impl, std::string url, std::string host,
                                                 std::vector<tcp::endpoint> addresses) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return ws_error(fmt::format("invalid URL {}: {}", url, parsed.error().message()));
  const std::string authority(parsed->encoded_host_and_port());
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  // TCP: each address in turn; the last failure is the one reported.
  if (addresses.empty()) {
    co_return io_error(asio::error::host_not_found, "could not resolve to any address");
  }
  tcp::socket& socket = impl->socket();
  std::optional<tcp::endpoint> connected;
  error_code last_ec;
  std::string last_text;
  for (const auto& address : addresses) {
    error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(address, kTuple);
    co_await async::throw_if_aborted();
    if (!ec) {
      connected = address;
      break;
    }
    last_ec = ec;
    last_text = fmt::format("connect to {}: {}", endpoint_text(address), ec.message());
  }
  if (!connected) co_return io_error(last_ec, std::move(last_text));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  // TLS: the pin verifier of the configuration decides; the name is for indication only.
  SSL* ssl = impl->ssl();
  SSL_set_alpn_protos(ssl, nullptr, 0);
  const std::string server_name = tls_server_name(host);
  if (!server_name.empty() && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
    co_return tls_error(tls::take_openssl_error("cannot set the TLS server name"));
  }
  {
    ERR_clear_error();
    auto [ec] = co_await impl->ws.next_layer().next_layer().async_handshake(
        asio::ssl::stream_base::client, kTuple);
    co_await async::throw_if_aborted();
    if (ec) {
      std::string reason = ec.message();
      auto cause = StartupError::Tls::Cause::kOther;
      if (auto verdict = tls::verify_error(ssl)) {
        reason = "invalid peer certificate: " + verdict->text;
        if (verdict->kind == tls::VerifyError::Kind::kPinNotFound) {
          cause = StartupError::Tls::Cause::kPinNotFound;
        }
      }
      ERR_clear_error();
      co_return std::unexpected(StartupError(StartupError::Tls{
          fmt::format("handshake with {} failed: {}", endpoint_text(*connected), reason), cause}));
    }
  }

  // WebSocket upgrade: exactly Host, Connection, Upgrade, Sec-WebSocket-Version and -Key.
  auto& ws = impl->ws;
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::connection, "Upgrade"); }));
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  {
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, authority, target, kTuple);
    co_await async::throw_if_aborted();
    if (ec) {
      // Only a declined upgrade has a status to tell: the response holds one made up by the
      // WebSocket library when the upgrade failed otherwise.
      if (ec == websocket::error::upgrade_declined) {
        co_return ws_error(fmt::format("upgrade of {} refused: HTTP {} {}", url,
                                       response.result_int(), std::string(response.reason())));
      }
      co_return ws_error(fmt::format("upgrade of {} failed: {}", url, ec.message()));
    }
  }
  ws.next_layer().upgraded();
  ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
    raw->on_control(kind, payload);
  });
  impl->reader = async::spawn(impl->strand, read_loop(impl), "controller-ws-reader");
  co_return std::make_shared<Connection>(impl);
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { shutdown(); }

asio::awaitable<Frame> Connection::read_frame() {
  auto next = impl_->frames->receive();
  auto frame = co_await std::move(next);
  if (frame) co_return std::move(*frame);
  co_return Frame{Frame::Kind::kEnd, "the controller WebSocket has ended"};
}

asio::awaitable<std::expected<void, std::string>> Connection::send_text(std::string text) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  return send_texts(std::move(texts));
}

asio::awaitable<std::expected<void, std::string>> Connection::send_texts(
    std::vector<std::string> texts) {
  if (texts.empty()) co_return std::expected<void, std::string>{};
  // Named before their co_await: GCC 12 destroys a co_await expression's temporaries twice.
  if (impl_->strand.running_in_this_thread()) {
    auto writing = write_on_strand(impl_, std::move(texts));
    co_return co_await std::move(writing);
  }
  // Not co_spawn with use_awaitable: see async::run_on.
  auto writing = async::run_on(impl_->strand, write_on_strand(impl_, std::move(texts)), "ws-write");
  co_return co_await std::move(writing);
}

asio::awaitable<std::expected<void, std::string>> Connection::send_ping() {
  if (impl_->strand.running_in_this_thread()) return write_on_strand(impl_, {});
  return async::run_on(impl_->strand, write_on_strand(impl_, {}), "ws-ping");
}

asio::any_io_executor Connection::executor() const { return impl_->strand; }

void Connection::shutdown() {
  impl_->reader.abort();
  asio::post(impl_->strand, [impl = impl_] {
    error_code ignored;
    impl->socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl->socket().close(ignored);
  });
}

// ---- free functions --------------------------------------------------------------------------

std::string tls_server_name(std::string_view host) {
  if (is_ip_literal(host)) return {};
  if (is_dns_name(host)) return std::string(host);
  return "localhost";
}

std::expected<std::shared_ptr<const tls::ClientConfig>, StartupError> session_client_config(
    const WorkerIdentity& identity, const std::filesystem::path& dir) {
  auto fault = [&dir](std::string_view what, std::string_view file) {
    return std::unexpected(StartupError(
        StartupError::IdentityStore{fmt::format("{}: {}", what, (dir / file).string())}));
  };
  auto pin = tls::spki_pin_of_pem(identity.ca_pem);
  if (!pin) return fault("persisted CA has no SPKI", "ca.pem");
  auto key = tls::parse_pem_private_key(identity.key_pem);
  if (!key) return fault("persisted key not PKCS#8", "key.pem");
  tls::ClientIdentity client{tls::parse_pem_certificates(identity.cert_pem), std::move(*key)};
  if (client.chain.empty()) return fault("client certificate chain is empty", "cert.pem");
  return tls::build_pinned_client_config(std::move(*pin), client);
}

asio::awaitable<ConnectResult> websocket_connect_addresses(
    std::string url, std::string host, std::vector<tcp::endpoint> addresses,
    std::shared_ptr<const tls::ClientConfig> config) {
  auto ex = co_await asio::this_coro::executor;
  SSL_CTX* ctx = config->native_handle();
  SSL_CTX_up_ref(ctx);
  // On the link thread: a frame already buffered reaches its reader without a thread hand-over.
  auto impl = std::make_shared<Connection::Impl>(asio::make_strand(async::link_executor(ex)), ctx,
                                                 std::move(config));
  auto strand = impl->strand;
  auto connect = async::run_on(
      strand,
      connect_on_strand(std::move(impl), std::move(url), std::move(host), std::move(addresses)),
      "ws-connect");
  co_return co_await std::move(connect);
}

asio::awaitable<ConnectResult> websocket_connect(std::string url, std::string host,
                                                 std::uint16_t port,
                                                 std::shared_ptr<const tls::ClientConfig> config) {
  const std::string name = unbracket(host);
  auto lookup = async::blocking([name, port] { return resolve(name, port); });
  Resolved resolved = co_await std::move(lookup);
  if (resolved.error) {
    co_return io_error(error_code(resolved.code, boost::system::system_category()),
                       std::move(*resolved.error));
  }
  co_return co_await websocket_connect_addresses(std::move(url), std::move(host),
                                                 std::move(resolved.addresses), std::move(config));
}

// ---- the writer ------------------------------------------------------------------------------

namespace {

// `op` bounded by a deadline on the worker's clock: none when the deadline comes first (op is
// cancelled and waited for).
template <class T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, time::Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  time::Timer timer(ex, deadline);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred));
  auto [order, op_error, result, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(result);
  }
  co_await async::throw_if_aborted();
  co_return std::nullopt;
}

// What the writer's watchdog sees of it: since when the current send has been running.
struct SendWatch {
  static constexpr time::Clock::rep kIdle = std::numeric_limits<time::Clock::rep>::min();
  std::atomic<time::Clock::rep> since{kIdle};
  std::atomic<bool> timed_out{false};
  async::Notify started;  // a send began (a permit when the watchdog is not waiting)
};

asio::awaitable<void> sleep_until(time::Clock::time_point deadline) {
  time::Timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends a send that has run for `limit` by shutting the connection down, which fails the send.
// One timer per send that is still running when the watchdog looks, not one per frame: the
// writer only records when each send began.
asio::awaitable<void> send_watchdog(std::shared_ptr<Connection> connection,
                                    std::shared_ptr<SendWatch> watch, time::Clock::duration limit) {
  for (;;) {
    const auto since = watch->since.load(std::memory_order_acquire);
    if (since == SendWatch::kIdle) {
      co_await watch->started.notified();
      continue;
    }
    // Absolute: the deadline does not move with when this task gets to run.
    const auto deadline = time::Clock::time_point(time::Clock::duration(since)) + limit;
    if (time::Clock::now() >= deadline) {
      watch->timed_out.store(true, std::memory_order_release);
      connection->shutdown();
      co_return;
    }
    co_await sleep_until(deadline);
  }
}

}  // namespace

namespace {

// Messages whose payload holds up to this many bytes are written where they are sent; a larger one
// is written on the blocking pool, as a large received one is parsed there.
constexpr std::size_t kInlineWriteBytes = std::size_t{256} << 10;

// The payload's bytes, counted until they pass `limit`: strings and keys by their length, every
// other value as a few bytes. Stops early, so it costs little whatever the payload's size.
std::size_t payload_bytes_up_to(const boost::json::value& v, std::size_t limit) {
  std::size_t bytes = 0;
  std::vector<const boost::json::value*> pending{&v};
  while (!pending.empty() && bytes <= limit) {
    const auto* at = pending.back();
    pending.pop_back();
    if (const auto* s = at->if_string()) {
      bytes += s->size() + 2;
    } else if (const auto* a = at->if_array()) {
      bytes += 2;
      for (const auto& e : *a) pending.push_back(&e);
    } else if (const auto* o = at->if_object()) {
      bytes += 2;
      for (const auto& kv : *o) {
        bytes += kv.key().size() + 3;
        pending.push_back(&kv.value());
      }
    } else {
      bytes += 8;
    }
  }
  return bytes;
}

asio::awaitable<std::string> write_off_the_runtime(WsMessage message) {
  if (payload_bytes_up_to(message.payload, kInlineWriteBytes) <= kInlineWriteBytes) {
    co_return write_ws_message(message);
  }
  auto writing = async::blocking([m = std::move(message)] { return write_ws_message(m); });
  co_return co_await std::move(writing);
}

}  // namespace

asio::awaitable<void> ws_writer_task(std::shared_ptr<Connection> connection,
                                     time::Clock::duration period, OutboundReceiver outbound) {
  if (period <= time::Clock::duration::zero()) panic("the keep-alive period must be positive");
  const auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<SendWatch>();
  struct StopWatchdog {
    async::TaskHandle handle;
    ~StopWatchdog() { handle.abort(); }
  } watchdog{async::spawn(ex, send_watchdog(connection, watch, 3 * period),
                          "controller-ws-send-watchdog")};
  auto next_ping = time::Clock::now() + period;

  // One frame; false (after the warning) when it failed or ran out of time. `began` is when the
  // frame was due or taken, read before it was taken from the queue.
  auto send = [&watch](asio::awaitable<std::expected<void, std::string>> op,
                       time::Clock::time_point began) -> asio::awaitable<bool> {
    watch->since.store(began.time_since_epoch().count(), std::memory_order_release);
    watch->started.notify_one();
    auto result = co_await std::move(op);
    watch->since.store(SendWatch::kIdle, std::memory_order_release);
    if (result && !watch->timed_out.load(std::memory_order_acquire)) co_return true;
    co_await async::throw_if_aborted();  // an abort is not a write failure
    const bool timed_out = watch->timed_out.load(std::memory_order_acquire);
    log::warn(kConnectionTarget, "controller WebSocket write failed or timed out; reconnecting",
              {{"error", timed_out ? std::string("timed out") : result.error()}});
    co_return false;
  };

  for (;;) {
    // Read before a message is taken: its time limit must not depend on how soon this task runs
    // again afterwards.
    const auto now = time::Clock::now();
    if (now >= next_ping) {
      if (!co_await send(connection->send_ping(), now)) co_return;
      // Missed ticks are not made up: when this ping was more than a period late, the next one
      // is a period after it. (Judged by when it fell due, not by when the send ended.)
      next_ping += period;
      if (next_ping <= now) next_ping = now + period;
      continue;
    }
    std::optional<WsMessage> message = outbound.try_receive();
    auto began = now;
    if (!message) {
      // Until the ping's own instant (not for a duration from now: this wait may start later).
      auto wait = until(outbound.receive(), next_ping);
      auto received = co_await std::move(wait);
      if (!received) continue;    // the ping is due
      if (!*received) co_return;  // closed and drained: no sender is left
      message = std::move(*received);
      began = time::Clock::now();
    }
    // What else is queued already goes with it: one write for the batch.
    std::vector<std::string> batch;
    auto writing = write_off_the_runtime(std::move(*message));
    batch.push_back(co_await std::move(writing));
    std::size_t bytes = batch.back().size();
    while (bytes < kWriteBatchBytes) {
      std::optional<WsMessage> more = outbound.try_receive();
      if (!more) break;
      auto writing_more = write_off_the_runtime(std::move(*more));
      batch.push_back(co_await std::move(writing_more));
      bytes += batch.back().size();
    }
    if (!co_await send(connection->send_texts(std::move(batch)), began)) co_return;
  }
}

}  // namespace zorv::ws
