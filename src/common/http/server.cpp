#include "common/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>

#include "common/async/timeout.h"
#include "common/text/text.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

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
}

template <class Stream>
asio::awaitable<void> read_body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                error_code& ec) {
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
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

// write_response within the write time-out: a client that stops reading loses its connection.
template <class Stream>
asio::awaitable<bool> write_bounded(Stream& stream, Response response, unsigned version,
                                    bool keep_alive, bool head_request,
                                    time::Clock::duration limit) {
  auto writing = write_response(stream, std::move(response), version, keep_alive, head_request);
  auto bounded = async::with_timeout(std::move(writing), limit);
  const std::optional<bool> written = co_await std::move(bounded);
  co_return written && *written;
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

// Serves requests until the connection is to be closed.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, const ServerOptions& options, const Handler& handler) {
  beast::flat_buffer buffer;
  ConnectionActivity* const activity = options.activity.get();
  const auto write_limit = options.write_timeout;
  for (bool first = true;; first = false) {
    if (activity && !activity->idle()) co_return;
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
    auto bounded = async::with_timeout(std::move(reading), options.header_read_timeout);
    const bool in_time = co_await std::move(bounded);
    if (!in_time) co_return;
    if (ec) {
      std::optional<Response> refusal;
      if (ec == bhttp::error::body_limit) {  // a declared Content-Length past the limit
        refusal = options.body_too_large;
      } else if (ec == bhttp::error::header_limit) {
        refusal = plain_status(431);
      } else if (is_parse_error(ec) && !(first && opens_with_h2_preface(buffer))) {
        refusal = plain_status(400);
      }
      if (refusal) {
        auto refusing = write_bounded(stream, std::move(*refusal), 11, false, false, write_limit);
        co_await std::move(refusing);
      }
      co_return;
    }
    if (activity && !activity->busy()) co_return;

    const auto& head = parser.get();
    const unsigned version = head.version();
    const bool head_request = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();
    Request request = request_head(head);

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
        auto refusing =
            write_bounded(stream, options.body_too_large, version, false, head_request, write_limit);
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
        } else if (is_parse_error(ec)) {
          auto refusing =
              write_bounded(stream, plain_status(400), version, false, false, write_limit);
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
                                       const Handler& handler) {
  auto serving = serve(stream, options, handler);
  co_await std::move(serving);
  finish(stream);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ServerOptions options, Handler handler) {
  auto serving = serve_and_finish(socket, options, handler);
  co_await std::move(serving);
}

asio::awaitable<void> serve_connection(asio::ssl::stream<tcp::socket> stream, ServerOptions options,
                                       Handler handler) {
  auto serving = serve_and_finish(stream, options, handler);
  co_await std::move(serving);
}

ServedBytes serve_bytes(std::string_view raw, const ServerOptions& options) {
  asio::io_context io;
  beast::test::stream server(io, {raw.data(), raw.size()});
  beast::test::stream client(io);
  server.connect(client);
  server.close_remote();  // the end of `raw` is the end of the connection
  ServedBytes out;
  Handler handler = [&out](Request request) -> asio::awaitable<Response> {
    out.requests.push_back(std::move(request));
    co_return Response{200, "", {}, "ok"};
  };
  asio::co_spawn(io, serve_and_finish(server, options, handler), asio::detached);
  io.run();
  out.written = client.str();
  return out;
}

}  // namespace zorv::http
