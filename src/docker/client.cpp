#include "docker/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "common/async/timeout.h"
#include "common/env/env.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace zorv::docker {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kErrorTextLimit = 512;

Error connect_error(const stdfs::path& socket, std::string_view step,
                    const boost::system::error_code& ec) {
  return {Error::Kind::kConnect,
          fmt::format("cannot {} Docker socket {}: {}", step, socket.string(), ec.message())};
}

asio::awaitable<Result<Response>> exchange(stdfs::path socket, std::string bytes, Limits limits,
                                           std::string what) {
  local_socket sock(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await sock.async_connect(
      asio::local::stream_protocol::endpoint(socket.string()), use_tuple);
  if (connect_ec) co_return std::unexpected(connect_error(socket, "connect to", connect_ec));
  auto [write_ec, written] = co_await asio::async_write(sock, asio::buffer(bytes), use_tuple);
  (void)written;
  if (write_ec) co_return std::unexpected(connect_error(socket, "send to", write_ec));

  ResponseDecoder decoder(limits, what);
  std::vector<char> buf(kReadChunk);
  while (!decoder.done()) {
    auto [read_ec, got] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (got > 0) {
      if (auto fed = decoder.feed({buf.data(), got}); !fed) co_return std::unexpected(fed.error());
    }
    if (read_ec == asio::error::eof) {
      if (auto finished = decoder.finish(); !finished) {
        co_return std::unexpected(finished.error());
      }
      break;
    }
    if (read_ec) co_return std::unexpected(connect_error(socket, "read from", read_ec));
  }
  co_return decoder.take();
}

std::string error_detail(const Response& response) {
  if (auto message = decode_error_message(response.body)) return *message;
  std::string_view body = text::trim(response.body);
  if (body.empty()) return "(empty body)";
  if (!text::is_valid_utf8(body)) return "(body is not text)";
  return std::string(text::truncate_utf8(body, kErrorTextLimit));
}

}  // namespace

stdfs::path local_socket_path() {
  if (auto host = env::get_text("DOCKER_HOST"); host && host->starts_with("unix://")) {
    return host->substr(std::string_view("unix://").size());
  }
  return std::string(kDefaultSocket);
}

Result<Client> Client::connect(stdfs::path socket, ClientOptions options) {
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0) {
    return std::unexpected(Error{Error::Kind::kUnavailable,
                                 fmt::format("{}: {}", socket.string(), std::strerror(errno))});
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(
        Error{Error::Kind::kUnavailable, fmt::format("{}: not a socket", socket.string())});
  }
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(
        Error{Error::Kind::kUnavailable, fmt::format("{}: socket path too long", socket.string())});
  }
  return Client(std::move(socket), options);
}

Result<Client> Client::connect_local(ClientOptions options) {
  return connect(local_socket_path(), options);
}

std::string Client::describe(const Request& request) const {
  return fmt::format("{} {} on {}", request.method, request.target, socket_.string());
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  return send(std::move(request), options_.request_timeout);
}

asio::awaitable<Result<Response>> Client::send(Request request,
                                               time::Clock::duration timeout) const {
  auto bytes = encode_request(request);
  if (!bytes) co_return std::unexpected(bytes.error());
  const std::string what = describe(request);
  auto op = exchange(socket_, std::move(*bytes), options_.limits, what);
  auto answer = co_await async::with_timeout(std::move(op), timeout);
  if (!answer) {
    co_return std::unexpected(
        Error{Error::Kind::kTimeout,
              fmt::format("Docker API request {} timed out after {} ms", what,
                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())});
  }
  co_return std::move(*answer);
}

asio::awaitable<Result<Response>> Client::call(Request request) const {
  const std::string what = describe(request);
  auto response = co_await send(std::move(request));
  if (!response) co_return response;
  if (response->status >= 400) {
    co_return std::unexpected(Error{Error::Kind::kStatus,
                                    fmt::format("Docker API error {} for {}: {}", response->status,
                                                what, error_detail(*response)),
                                    response->status});
  }
  co_return response;
}

namespace {

template <class T, class Decode>
Result<T> decoded(const Result<Response>& response, std::string_view what, Decode decode) {
  if (!response) return std::unexpected(response.error());
  auto value = decode(response->body);
  if (!value) {
    return std::unexpected(
        Error{Error::Kind::kDecode,
              fmt::format("unexpected Docker API answer to {}: {}", what, value.error())});
  }
  return std::move(*value);
}

}  // namespace

asio::awaitable<Result<void>> Client::ping() const {
  // Named, not a temporary in the co_await expression: GCC 12 destroys such temporaries twice.
  Request request{"GET", "/_ping", std::nullopt};
  auto response = co_await call(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<ContainerSummary>>> Client::list_containers(
    ListContainersOptions options) const {
  std::string target = "/containers/json";
  std::string sep = "?";
  if (options.all) {
    target += "?all=true";
    sep = "&";
  }
  if (options.status) {
    // filters={"status":["running"]}
    std::string filters = fmt::format(R"({{"status":[{}]}})", json::quote(*options.status));
    target += sep + "filters=" + query_value(filters);
  }
  Request request{"GET", std::move(target), std::nullopt};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  co_return decoded<std::vector<ContainerSummary>>(response, what, decode_container_list);
}

asio::awaitable<Result<ContainerInspect>> Client::inspect_container(std::string_view id) const {
  Request request{"GET", fmt::format("/containers/{}/json", path_segment(id)), std::nullopt};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  co_return decoded<ContainerInspect>(response, what, decode_container_inspect);
}

asio::awaitable<Result<std::vector<ImageSummary>>> Client::list_images() const {
  Request request{"GET", "/images/json", std::nullopt};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  co_return decoded<std::vector<ImageSummary>>(response, what, decode_image_list);
}

asio::awaitable<Result<SystemInfo>> Client::info() const {
  Request request{"GET", "/info", std::nullopt};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  co_return decoded<SystemInfo>(response, what, decode_system_info);
}

std::expected<Client, std::string> docker_connect() {
  auto client = Client::connect_local();
  if (!client) return std::unexpected("docker socket unavailable: " + client.error().message);
  return std::move(*client);
}

}  // namespace zorv::docker
