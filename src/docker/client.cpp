/*
 * Speaks the Docker Engine API over a local Unix socket, with coroutines. A call builds a Request
 * from percent-encoded parts and to_http checks it; then send exchanges it whole, or open_stream
 * returns with the body still unread for pulls, logs and events. Transport failures and unwanted
 * statuses become this client's Error, and the decoders turn bodies into structs. Whole exchanges
 * pass kept_ on for connection reuse, while a stream asks for its connection to be closed.
 * LogStream and EventStream own their body and are drained by calling next() until it gives an
 * empty optional.
 */
#include "docker/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/env/env.h"
#include "common/http/stream.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "core/config.h"
#include "docker/decoded.h"

namespace zorv::docker {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

// Bounds the daemon's text quoted in an error, so that a long body does not end up whole in
// messages.
constexpr std::size_t kErrorTextLimit = 512;

// Capital letters suffice for the methods used here: GET, POST and DELETE.
bool is_token_char(char c) { return c >= 'A' && c <= 'Z'; }
// Refuses spaces, control characters, DEL and bytes from 0x80 up. Where char is signed those high
// bytes are negative and fail the first test, otherwise they fail the second.
bool is_target_char(char c) { return c > 0x20 && c < 0x7f; }

// Keeps the unreserved characters of URLs and encodes every other byte: "repo/app:1" becomes
// "repo%2Fapp%3A1". The cast to unsigned matters for bytes above 0x7f, which could otherwise be
// formatted as negative numbers.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// The daemon's request, JSON both ways. A stream's connection is the daemon's to close when the
// stream ends; another exchange may follow on a kept one.
Result<http::Request> to_http(Request request, bool keep_alive) {
  // Method and target go into the request line as they are, so a space or line break in them would
  // change the request. The test for empty is needed because all_of holds for an empty range.
  if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char)) {
    return std::unexpected(
        Error{Error::Kind::kInvalid, fmt::format("invalid HTTP method {:?}", request.method)});
  }
  if (!request.target.starts_with('/') || !std::ranges::all_of(request.target, is_target_char)) {
    return std::unexpected(Error{Error::Kind::kInvalid,
                                 fmt::format("invalid Docker API target {:?}", request.target)});
  }
  http::Request out{std::move(request.method),
                    std::move(request.target),
                    {{"User-Agent", "gpu-zorvane-worker"}, {"Accept", "application/json"}},
                    {}};
  if (!keep_alive) out.headers.push_back({"Connection", "close"});
  if (request.body) {
    out.headers.push_back({"Content-Type", "application/json"});
    out.body = std::move(*request.body);
  }
  return out;
}

// The HTTP failure as the Docker client reports it; `what` names the exchange.
Error docker_error(const http::Error& e, const std::string& what, const ClientOptions& options) {
  using Kind = http::Error::Kind;
  // There is no default branch, so a compiler that checks enum switches can point out a kind added
  // later. Plain I/O and TLS failures leave the switch and become kConnect.
  switch (e.kind) {
    case Kind::kTimeout:
      return {
          Error::Kind::kTimeout,
          fmt::format("Docker API request {} timed out after {} ms", what,
                      std::chrono::duration_cast<std::chrono::milliseconds>(options.request_timeout)
                          .count())};
    case Kind::kTooLarge:
      return {Error::Kind::kTooLarge, fmt::format("Docker API response to {} exceeds {} bytes",
                                                  what, options.response_cap)};
    case Kind::kProtocol:
      return {Error::Kind::kProtocol, "Docker API request " + e.text};
    case Kind::kIo:
    case Kind::kTls:
      break;
  }
  return {Error::Kind::kConnect, "Docker API request " + e.text};
}

// Prefers the message of the daemon's JSON error object, then the trimmed body itself. The two
// placeholders keep the error readable when the body is empty or is not UTF-8.
std::string error_detail(const Response& response) {
  if (auto message = decode_error_message(response.body)) return *message;
  std::string_view body = text::trim(response.body);
  if (body.empty()) return "(empty body)";
  if (!text::is_valid_utf8(body)) return "(body is not text)";
  return std::string(text::truncate_utf8(body, kErrorTextLimit));
}

// 304 lies in the redirect range but means "not modified" and names no other place, so it is left
// to is_success and error_detail.
bool is_redirect(unsigned status) { return status >= 300 && status <= 399 && status != 304; }

// An answer the call does not take for success, with the daemon's own words kept apart. A
// redirect is never followed: the daemon sends one for a path it cleaned, which names another
// object than the one asked for.
Error status_error(const Response& response, std::string_view what) {
  std::string detail;
  if (is_redirect(response.status)) {
    // HTTP header names are case-insensitive, so "location" has to match as well.
    const auto location = std::ranges::find_if(
        response.headers, [](const auto& h) { return text::iequals(h.name, "Location"); });
    const std::string_view target = location == response.headers.end()
                                        ? std::string_view("(no Location)")
                                        : std::string_view(location->value);
    detail = fmt::format("redirected to {} (not followed)",
                         text::is_valid_utf8(target)
                             ? std::string(text::truncate_utf8(target, kErrorTextLimit))
                             : std::string("(not text)"));
  } else {
    detail = error_detail(response);
  }
  return Error{Error::Kind::kStatus,
               fmt::format("Docker API error {} for {}: {}", response.status, what, detail),
               response.status, detail};
}

// 304 counts as success just for a caller that asks for it, where the container already being in
// the wanted state is good enough.
bool is_success(unsigned status, Accept accept) {
  return (status >= 200 && status <= 299) || (status == 304 && accept == Accept::kNotModified);
}

}  // namespace

stdfs::path local_socket_path() {
  const std::string fallback = "unix://" + std::string(kDefaultSocket);
  auto host = env_nonempty("DOCKER_HOST", fallback);
  if (host && host->starts_with("unix://")) return host->substr(std::string_view("unix://").size());
  if (host) env::warn_setting("DOCKER_HOST", *host, "is not a unix:// address", fallback);
  return std::string(kDefaultSocket);
}

// Looks at the path alone and opens no connection, so success does not show that a daemon is
// listening; the first request finds that out.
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
  // sun_path has to hold the path and its terminating zero, hence >=: with the 108 bytes of Linux
  // the longest accepted path has 107.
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

// Returns the daemon's answer whatever its status; judging the status is left to the caller,
// usually call().
asio::awaitable<Result<Response>> Client::send(Request request) const {
  return send(std::move(request), options_.request_timeout);
}

asio::awaitable<Result<Response>> Client::send(Request request,
                                               time::Clock::duration timeout) const {
  // Taken before the request is moved into to_http, since the error texts need its method and
  // target afterwards. The other calls do the same.
  const std::string what = describe(request);
  auto outgoing = to_http(std::move(request), /*keep_alive=*/true);
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  // A copy that carries the timeout in force, so that docker_error reports the real limit: for a
  // stop with 60 s plus 30 s of grace it says 90000 ms, not 60000.
  ClientOptions options = options_;
  options.request_timeout = timeout;
  const http::Client client(http::ClientOptions{
      .total_timeout = timeout, .response_cap = options.response_cap, .keep_local = kept_});
  // The call is stored first and awaited in the next statement, which keeps its temporaries out of
  // the co_await expression; ping tells why. Keep this split when changing any of these
  // coroutines.
  auto sending = client.send_local(socket_.string(), "docker", std::move(*outgoing));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(docker_error(answer.error(), what, options));
  co_return std::move(*answer);
}

// send() plus the status check: an answer outside 2xx becomes a kStatus error, apart from 304 when
// `accept` allows it.
asio::awaitable<Result<Response>> Client::call(Request request, Accept accept) const {
  const std::string what = describe(request);
  auto response = co_await send(std::move(request));
  if (!response) co_return response;
  if (!is_success(response->status, accept))
    co_return std::unexpected(status_error(*response, what));
  co_return response;
}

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
  // The separator depends on whether `all` came first: "/containers/json?all=true&filters=..." or
  // "/containers/json?filters=...".
  std::string sep = "?";
  if (options.all) {
    target += "?all=true";
    sep = "&";
  }
  if (options.status) {
    // filters={"status":["running"]}
    std::string filters = fmt::format(R"({{"status":[{}]}})", json::quote(*options.status));
    // The JSON is quoted first and percent-encoded afterwards, so an "&" inside the status cannot
    // begin another query parameter.
    target += sep + "filters=" + query_value(filters);
  }
  Request request{"GET", std::move(target), std::nullopt};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  // The response goes on unchecked, failure included: `decoded` takes the whole Result together
  // with the decoder for the body.
  co_return decoded<std::vector<ContainerSummary>>(response, what, decode_container_list);
}

asio::awaitable<Result<ContainerInspect>> Client::inspect_container(std::string_view id) const {
  // Encoding keeps the id within one path segment: a "/" in it becomes %2F and cannot lead to
  // another endpoint.
  Request request{"GET", fmt::format("/containers/{}/json", path_segment(id)), std::nullopt};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  co_return decoded<ContainerInspect>(response, what, decode_container_inspect);
}

namespace {

// A call whose answer carries nothing the caller needs.
Result<void> done(Result<Response> response) {
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

}  // namespace

asio::awaitable<Result<std::string>> Client::create_container(std::string_view name,
                                                              std::string body) const {
  // `body` must already be JSON text; it is sent unchanged and labelled as JSON by to_http.
  Request request{"POST", "/containers/create?name=" + query_value(name), std::move(body)};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  co_return decoded<std::string>(response, what, decode_create_response);
}

asio::awaitable<Result<void>> Client::start_container(std::string_view id) const {
  Request request{"POST", fmt::format("/containers/{}/start", path_segment(id)), std::nullopt};
  // The daemon answers 304 when the container is already running, which is what the caller wanted.
  auto response = co_await call(std::move(request), Accept::kNotModified);
  co_return done(std::move(response));
}

asio::awaitable<Result<void>> Client::stop_container(std::string_view id,
                                                     std::optional<std::uint32_t> t) const {
  auto stopping = stop_or_restart("stop", id, t);
  co_return co_await std::move(stopping);
}

asio::awaitable<Result<void>> Client::restart_container(std::string_view id,
                                                        std::optional<std::uint32_t> t) const {
  auto restarting = stop_or_restart("restart", id, t);
  co_return co_await std::move(restarting);
}

// Uses send() instead of call() because the deadline has to grow with the grace period; that is
// why the status check is repeated here.
asio::awaitable<Result<void>> Client::stop_or_restart(std::string_view action, std::string_view id,
                                                      std::optional<std::uint32_t> t) const {
  std::string target = fmt::format("/containers/{}/{}", path_segment(id), action);
  // Tests for presence, not for zero: t = 0 is sent as "?t=0" and adds no grace, while an absent t
  // leaves the period to the daemon.
  if (t) target += fmt::format("?t={}", *t);
  Request request{"POST", std::move(target), std::nullopt};
  const std::string what = describe(request);
  // The daemon answers once the container has stopped: after the grace period at worst (its
  // default is 10 s).
  const auto grace = std::chrono::seconds(t ? *t : 10);
  // The grace comes on top of the normal timeout. With t = 30 the usual limit alone could expire
  // while the daemon is still waiting for the container to exit.
  auto response = co_await send(std::move(request), options_.request_timeout + grace);
  // 304: a container stopped already; a restart has no such answer.
  const Accept accept = action == "stop" ? Accept::kNotModified : Accept::kSuccess;
  // A failed exchange has no status to judge and passes through done() as the error it already is.
  if (response && !is_success(response->status, accept))
    co_return std::unexpected(status_error(*response, what));
  co_return done(std::move(response));
}

asio::awaitable<Result<void>> Client::kill_container(std::string_view id) const {
  // No signal is named, so the daemon uses its default, SIGKILL.
  Request request{"POST", fmt::format("/containers/{}/kill", path_segment(id)), std::nullopt};
  auto response = co_await call(std::move(request));
  co_return done(std::move(response));
}

asio::awaitable<Result<void>> Client::remove_container(std::string_view id,
                                                       RemoveOptions options) const {
  // fmt writes the flags as words, for example "?v=true&force=false&link=false".
  Request request{"DELETE",
                  fmt::format("/containers/{}?v={}&force={}&link={}", path_segment(id),
                              options.volumes, options.force, options.link),
                  std::nullopt};
  auto response = co_await call(std::move(request));
  co_return done(std::move(response));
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

asio::awaitable<Result<ImageInspect>> Client::inspect_image(std::string_view name) const {
  Request request{"GET", fmt::format("/images/{}/json", path_segment(name)), std::nullopt};
  const std::string what = describe(request);
  auto response = co_await call(std::move(request));
  co_return decoded<ImageInspect>(response, what, decode_image_inspect);
}

asio::awaitable<Result<void>> Client::tag_image(std::string_view name, std::string_view repo,
                                                std::string_view tag) const {
  // The existing image is named in the path, the new name in the query, with repository and tag as
  // separate parameters.
  Request request{"POST",
                  fmt::format("/images/{}/tag?repo={}&tag={}", path_segment(name),
                              query_value(repo), query_value(tag)),
                  std::nullopt};
  auto response = co_await call(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::remove_image(std::string_view name) const {
  // No force parameter is sent, so the daemon may refuse, for example with 409 for an image still
  // in use; that arrives as a kStatus error.
  Request request{"DELETE", fmt::format("/images/{}", path_segment(name)), std::nullopt};
  auto response = co_await call(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return Result<void>{};
}

namespace {

// Small reads, so that each progress record is handed on soon after it arrives.
constexpr std::size_t kPullReadChunk = 1024;
// What is kept of the body of a refused pull for its error text.
constexpr std::size_t kPullErrorBodyCap = 64 * 1024;

// Used for opening and reading every stream here. A timeout keeps its kind and all other failures
// become kConnect.
Error pull_transport_error(const http::Error& e) {
  return Error{
      e.kind == http::Error::Kind::kTimeout ? Error::Kind::kTimeout : Error::Kind::kConnect,
      "Docker API request " + e.text};
}

// Hands a record line on; false with `failure` set ends the pull.
bool take_pull_line(std::string_view line, const PullOptions& options,
                    std::optional<Error>& failure) {
  // A pull can fail after the daemon has already answered 200, so the failure then comes as a
  // record inside the body. Such a record becomes kPull with status 0, and a line that cannot be
  // decoded becomes kDecode.
  auto record = decode_pull_record(line);
  if (!record) {
    failure = Error{Error::Kind::kDecode, std::move(record.error())};
    return false;
  }
  if (record->error) {
    failure = Error{Error::Kind::kPull, *record->error, 0, *record->error};
    return false;
  }
  // The callback is optional; without one the records are still decoded, because that is how
  // errors are noticed.
  if (options.on_progress) options.on_progress(*record);
  return true;
}

}  // namespace

asio::awaitable<Result<void>> Client::pull_image(std::string image, std::string tag,
                                                 PullOptions options) const {
  std::string target = "/images/create?fromImage=" + query_value(image);
  // With an empty tag the parameter is left out and the reference in `image` stands alone.
  if (!tag.empty()) target += "&tag=" + query_value(tag);
  Request request{"POST", std::move(target), std::nullopt};
  const std::string what = describe(request);
  auto outgoing = to_http(std::move(request), /*keep_alive=*/false);
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  // Added after to_http, which sets just the fixed headers; the value is expected in the form
  // registry_auth_header produces.
  if (options.registry_auth)
    outgoing->headers.push_back({"X-Registry-Auth", *options.registry_auth});

  // idle_timeout limits the wait for each read and not the pull as a whole, so a long download may
  // go on while data keeps arriving.
  auto opening = open_stream(std::move(*outgoing), what, options.idle_timeout);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  std::vector<std::uint8_t> chunk(kPullReadChunk);
  // Reads do not line up with records: one read may bring half a record or several, and the
  // splitter holds the unfinished part between reads.
  PullRecordSplitter splitter;
  std::optional<Error> failure;
  for (;;) {
    auto reading = opened->body->read(chunk);
    auto n = co_await std::move(reading);
    if (!n) co_return std::unexpected(pull_transport_error(n.error()));
    if (*n == 0) break;
    const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), *n);
    auto fed = splitter.feed(
        bytes, [&](std::string_view line) { return take_pull_line(line, options, failure); });
    // A splitter error is reported as kTooLarge. A record refused by take_pull_line is signalled
    // through `failure` instead, hence the second check below.
    if (!fed) {
      co_return std::unexpected(
          Error{Error::Kind::kTooLarge, fmt::format("{}: {}", what, fed.error())});
    }
    if (failure) co_return std::unexpected(std::move(*failure));
  }
  // The last record may lack its newline. It still has to be examined, since it could be the one
  // that carries the error.
  if (auto rest = splitter.finish()) {
    if (!take_pull_line(*rest, options, failure)) co_return std::unexpected(std::move(*failure));
  }
  // Reached when the body has ended and no record reported an error; the 200 status alone would
  // not show that the pull worked.
  co_return Result<void>{};
}

asio::awaitable<Result<http::StreamedResponse>> Client::open_stream(
    http::Request request, const std::string& what, time::Clock::duration read_timeout) const {
  // Connecting is limited by the usual request timeout, while the wait between reads is chosen by
  // the caller: the idle timeout for a pull, zero for events and followed logs.
  const http::StreamClient client(http::StreamClientOptions{
      .connect_timeout = options_.request_timeout, .read_timeout = read_timeout});
  auto opening = client.send_local(socket_.string(), "docker", std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(pull_transport_error(opened.error()));
  if (is_success(opened->status, Accept::kSuccess)) co_return std::move(*opened);
  // A refusal: the body is the daemon's error object (a redirect's is not read).
  std::vector<std::uint8_t> chunk(kPullReadChunk);
  Response refused{opened->status, opened->reason, opened->headers, {}};
  // The cap is tested before each read, so the body can pass it by less than one chunk: 65535
  // bytes kept plus 1024 read makes 66559.
  while (refused.body.size() < kPullErrorBodyCap) {
    auto reading = opened->body->read(chunk);
    auto n = co_await std::move(reading);
    // A read error ends the loop just as the end of the body does: the status is already known and
    // is worth reporting even with part of the text.
    if (!n || *n == 0) break;
    refused.body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  co_return std::unexpected(status_error(refused, what));
}

namespace {

// Log and event bodies are read in pieces of this size.
constexpr std::size_t kStreamReadChunk = 64 * 1024;

}  // namespace

asio::awaitable<Result<LogStream>> Client::logs(std::string_view id, LogsOptions options) const {
  std::string target = fmt::format(
      "/containers/{}/logs?stdout={}&stderr={}&follow={}&timestamps={}", path_segment(id),
      options.stdout_stream, options.stderr_stream, options.follow, options.timestamps);
  // Without a limit the query says "tail=all" outright.
  target += options.tail ? fmt::format("&tail={}", *options.tail) : std::string("&tail=all");
  Request request{"GET", std::move(target), std::nullopt};
  const std::string what = describe(request);
  auto outgoing = to_http(std::move(request), /*keep_alive=*/false);
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  // A followed log may stay silent while the container writes nothing.
  const auto idle = options.follow ? time::Clock::duration::zero() : options_.request_timeout;
  auto opening = open_stream(std::move(*outgoing), what, idle);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // `tty` must match how the container was created: without a terminal the daemon wraps output in
  // frames that name the stream, with one it sends plain bytes.
  co_return LogStream(std::move(opened->body), options.tty, what);
}

// Gives the next piece of output, or an empty optional once the log has ended. A read failure is
// returned once; it sets ended_, so a later call reports the end instead of reading the broken
// connection again.
asio::awaitable<Result<std::optional<LogChunk>>> LogStream::next() {
  // One buffer for the stream's life: a fresh one per piece costs more than the piece.
  auto& buffer = buffer_;
  // A loop, because a read may bring just part of a frame header and so produce no chunk. Chunks
  // already queued are handed out before anything more is read.
  while (ready_.empty()) {
    if (ended_) co_return std::optional<LogChunk>{};
    buffer.resize(kStreamReadChunk);
    auto reading = body_->read_some(buffer);
    auto n = co_await std::move(reading);
    if (!n) {
      ended_ = true;
      co_return std::unexpected(pull_transport_error(n.error()));
    }
    if (*n == 0) {
      ended_ = true;
      // A frame cut short: what came of it was handed on; the rest is lost with the connection.
      continue;
    }
    splitter_.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n),
                   [&](std::uint8_t stream, std::string_view piece) {
                     // Joins neighbouring pieces of one stream and keeps the order between
                     // streams: stdout "a", stdout "b", stderr "x", stdout "c" become "ab", "x",
                     // "c". The size is tested before appending, so it limits when joining stops
                     // and not the exact length of a chunk.
                     if (!ready_.empty() && ready_.back().stream == stream &&
                         ready_.back().bytes.size() < kStreamReadChunk) {
                       ready_.back().bytes.append(piece);
                     } else {
                       ready_.push_back(LogChunk{stream, std::string(piece)});
                     }
                   });
  }
  LogChunk chunk = std::move(ready_.front());
  ready_.pop_front();
  co_return chunk;
}

asio::awaitable<Result<EventStream>> Client::events(EventFilters filters) const {
  // Builds an object of string arrays, such as {"type":["container"],"event":["start","die"]}; no
  // filters give {}.
  std::string json_filters = "{";
  for (const auto& [name, values] : filters) {
    // A size above 1 means that something already follows the opening brace, so a comma is due.
    if (json_filters.size() > 1) json_filters += ',';
    json_filters += json::quote(name) + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) json_filters += ',';
      json_filters += json::quote(values[i]);
    }
    json_filters += ']';
  }
  json_filters += '}';
  Request request{"GET", "/events?filters=" + query_value(json_filters), std::nullopt};
  const std::string what = describe(request);
  auto outgoing = to_http(std::move(request), /*keep_alive=*/false);
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  // Zero because a quiet daemon may send no event for a long time, and that silence is not a
  // failure.
  auto opening = open_stream(std::move(*outgoing), what, time::Clock::duration::zero());
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return EventStream(std::move(opened->body), what);
}

// Gives the next event, or an empty optional after the last one. Lines already buffered are used
// up before the next read, as one read may bring several events.
asio::awaitable<Result<std::optional<Event>>> EventStream::next() {
  auto& buffer = buffer_;
  for (;;) {
    if (auto line = lines_.next()) {
      // Neither this error nor a decoding error sets ended_, so the caller may call next() again
      // to go on with the stream.
      if (!*line)
        co_return std::unexpected(Error{Error::Kind::kTooLarge, what_ + ": " + line->error()});
      auto event = decode_event(**line);
      if (!event) {
        co_return std::unexpected(
            Error{Error::Kind::kDecode,
                  fmt::format("unexpected Docker API answer to {}: {}", what_, event.error())});
      }
      co_return std::move(*event);
    }
    if (ended_) {
      // A last line without a newline is fed back with one added, so it takes the normal decoding
      // path above. On the following pass nothing is left and the end is reported.
      auto rest = lines_.finish();
      if (!rest) co_return std::optional<Event>{};
      lines_.feed(*rest + "\n");
      continue;
    }
    buffer.resize(kStreamReadChunk);
    auto reading = body_->read_some(buffer);
    auto n = co_await std::move(reading);
    if (!n) {
      // Set before returning, so that the next call reports the end instead of reading again.
      ended_ = true;
      lines_.finish();  // a line cut short by the broken connection is not an event
      co_return std::unexpected(pull_transport_error(n.error()));
    }
    if (*n == 0) {
      ended_ = true;
      continue;
    }
    lines_.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
  }
}

std::string registry_auth_header(std::string_view username, std::string_view password) {
  // Quoting as JSON keeps quotes and backslashes in a password from breaking the object.
  const std::string body = fmt::format(R"({{"username":{},"password":{}}})", json::quote(username),
                                       json::quote(password));
  std::string encoded =
      crypto::base64url({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  // The daemon decodes with padding.
  while (encoded.size() % 4 != 0) encoded += '=';
  return encoded;
}

// Path and query share one encoding: a space becomes %20, which is valid in both, whereas "+"
// stands for a space in queries alone.
std::string path_segment(std::string_view text) { return percent_encode(text); }
std::string query_value(std::string_view text) { return percent_encode(text); }

// Connects to the local socket and reduces the error to a plain message for callers that do not
// use this namespace's Error. As with connect, no request is sent; ping does that.
std::expected<Client, std::string> docker_connect() {
  auto client = Client::connect_local();
  if (!client) return std::unexpected("docker socket unavailable: " + client.error().message);
  return std::move(*client);
}

}  // namespace zorv::docker
