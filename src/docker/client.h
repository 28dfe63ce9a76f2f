// The Docker Engine API client over the daemon's Unix socket. Every call is one HTTP/1.1 exchange,
// on a connection kept from an earlier call of this client or its copies when one is open, else on
// a new one; bounded by a time limit and by header and body caps. Streams (logs, events, pulls)
// have a connection of their own. Calls return the daemon's answer decoded, or an error whose text
// names the socket and the request, ready for an operator.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/client.h"
#include "common/http/stream.h"
#include "common/time/time.h"
#include "docker/types.h"

namespace zorv::docker {

struct Error {
  enum class Kind {
    kUnavailable,  // no usable socket at the configured path
    kConnect,      // connecting or talking to the daemon failed
    kTimeout,      // no complete answer within the time limit
    kProtocol,     // the answer is not well-formed HTTP/1.1
    kTooLarge,     // the answer passed the cap
    kStatus,       // the daemon answered with an error status
    kDecode,       // the body is not the JSON the call expects
    kInvalid,      // the request itself cannot be sent (bad characters in the target)
    kPull,         // a pull's progress stream reported an error; the message is the daemon's
  };
  Kind kind;
  std::string message;
  unsigned status = 0;  // kStatus only
  // The daemon's own text (kStatus and kPull of a pull): what a caller may read for the cause,
  // free of the request's target and socket.
  std::string detail;

  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

struct Request {
  std::string method = "GET";
  std::string target;               // path and query, already encoded
  std::optional<std::string> body;  // sent as application/json
};

using Response = http::Response;

// What a call takes for success besides a 2xx answer: 304 only where the Engine documents it
// (a container started or stopped already).
enum class Accept { kSuccess, kNotModified };

// "%XX" for every byte outside the URI's unreserved characters, for ids and names put into paths.
std::string path_segment(std::string_view text);
// "%XX" like path_segment, for query values.
std::string query_value(std::string_view text);

inline constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";

// The socket named by DOCKER_HOST when it begins with "unix://", else /var/run/docker.sock.
std::filesystem::path local_socket_path();

struct ClientOptions {
  time::Clock::duration request_timeout = std::chrono::seconds(30);
  // Head and body of an answer together; image and container lists of a busy host stay far below.
  std::size_t response_cap = 64 * 1024 * 1024;
};

struct PullOptions {
  // The X-Registry-Auth header: base64url of the credentials JSON (registry_auth_header()).
  std::optional<std::string> registry_auth;
  // The longest silence of the progress stream; a pull as a whole may take as long as it needs.
  time::Clock::duration idle_timeout = std::chrono::minutes(5);
  // Called for every record that is not an error, as it arrives.
  std::function<void(const PullRecord&)> on_progress;
};

// The X-Registry-Auth value for a user name and password: base64url (padded) of
// {"username":..,"password":..}.
std::string registry_auth_header(std::string_view username, std::string_view password);

struct ListContainersOptions {
  bool all = false;                   // stopped containers too
  std::optional<std::string> status;  // only containers in this state ("running")
};

struct RemoveOptions {
  bool volumes = false;  // v: its anonymous volumes too
  bool force = false;    // a running container is killed first
  bool link = false;     // only the link of that name
};

struct LogsOptions {
  bool stdout_stream = true;
  bool stderr_stream = true;
  std::optional<std::uint32_t> tail;  // the last lines of each stream; all when none
  bool follow = false;                // keep the stream open for what the container writes next
  bool timestamps = false;
  // The container has a TTY (Config.Tty): its log is one raw stream instead of frames.
  bool tty = false;
};

// A piece of a container's log in arrival order: part or all of one frame.
struct LogChunk {
  std::uint8_t stream = 1;  // 0 stdin, 1 stdout, 2 stderr
  std::string bytes;

  bool operator==(const LogChunk&) const = default;
};

// The body of GET /containers/{id}/logs, read as it arrives. Owns its connection: dropping it (or
// aborting the task that waits in next()) closes the connection.
class LogStream {
 public:
  // The next piece, none once the daemon ended the stream. After an error the stream is over.
  boost::asio::awaitable<Result<std::optional<LogChunk>>> next();

 private:
  friend class Client;
  LogStream(std::unique_ptr<http::BodyStream> body, bool raw, std::string what)
      : body_(std::move(body)), splitter_(raw), what_(std::move(what)) {}

  std::unique_ptr<http::BodyStream> body_;
  LogFrameSplitter splitter_;
  std::deque<LogChunk> ready_;
  std::vector<std::uint8_t> buffer_;
  std::string what_;
  bool ended_ = false;
};

// The filters of GET /events: each name with the values it accepts ({"type", {"container"}}).
using EventFilters = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The body of GET /events, one item per JSON line. Owns its connection like LogStream.
class EventStream {
 public:
  // The next event; an error for a line that is not an event (the stream goes on after it) or
  // for a broken connection (the stream is over after it); none once the daemon ended the stream.
  boost::asio::awaitable<Result<std::optional<Event>>> next();

 private:
  friend class Client;
  EventStream(std::unique_ptr<http::BodyStream> body, std::string what)
      : body_(std::move(body)), what_(std::move(what)) {}

  std::unique_ptr<http::BodyStream> body_;
  JsonLineSplitter lines_{kEventLineCap};
  std::vector<std::uint8_t> buffer_;
  std::string what_;
  bool ended_ = false;

  static constexpr std::size_t kEventLineCap = 1024 * 1024;
};

class Client {
 public:
  // Checks that `socket` exists and is a socket; makes no request. kUnavailable otherwise, with a
  // text that begins with the path.
  static Result<Client> connect(std::filesystem::path socket, ClientOptions options = {});
  static Result<Client> connect_local(ClientOptions options = {});

  const std::filesystem::path& socket_path() const { return socket_; }
  const ClientOptions& options() const { return options_; }

  // One exchange, answered with any status. kConnect, kTimeout, kProtocol,
  // kTooLarge or kInvalid when no complete answer came back.
  boost::asio::awaitable<Result<Response>> send(Request request) const;
  boost::asio::awaitable<Result<Response>> send(Request request,
                                                time::Clock::duration timeout) const;
  // send(), with any answer outside 2xx (and 304 when `accept` allows it) turned into kStatus
  // carrying the daemon's message; a redirect is not followed and its error names the Location.
  boost::asio::awaitable<Result<Response>> call(Request request,
                                                Accept accept = Accept::kSuccess) const;

  // GET /_ping.
  boost::asio::awaitable<Result<void>> ping() const;
  // GET /containers/json.
  boost::asio::awaitable<Result<std::vector<ContainerSummary>>> list_containers(
      ListContainersOptions options = {}) const;
  // GET /containers/{id}/json; `id` may be any reference the daemon accepts (id, prefix, name).
  boost::asio::awaitable<Result<ContainerInspect>> inspect_container(std::string_view id) const;
  // POST /containers/create?name=<name> with `body` (the container's configuration as JSON text,
  // sent as it is); the new container's id.
  boost::asio::awaitable<Result<std::string>> create_container(std::string_view name,
                                                               std::string body) const;
  // POST /containers/{id}/start; a container that already runs is no error.
  boost::asio::awaitable<Result<void>> start_container(std::string_view id) const;
  // POST /containers/{id}/stop[?t=<seconds>]; without `t` the daemon's own grace period applies.
  // The call waits that long beyond its time limit.
  boost::asio::awaitable<Result<void>> stop_container(std::string_view id,
                                                      std::optional<std::uint32_t> t = {}) const;
  // POST /containers/{id}/restart[?t=<seconds>]; waits for the stop's grace period like stop.
  boost::asio::awaitable<Result<void>> restart_container(std::string_view id,
                                                         std::optional<std::uint32_t> t = {}) const;
  // POST /containers/{id}/kill without a signal: the daemon's default one.
  boost::asio::awaitable<Result<void>> kill_container(std::string_view id) const;
  // DELETE /containers/{id}?v=&force=&link=.
  boost::asio::awaitable<Result<void>> remove_container(std::string_view id,
                                                        RemoveOptions options = {}) const;
  // GET /containers/{id}/logs, once the daemon has answered the request. A stream that is not
  // followed ends with the log; a followed one when the container stops or its reader drops it.
  boost::asio::awaitable<Result<LogStream>> logs(std::string_view id, LogsOptions options) const;
  // GET /events?filters=<filters as JSON>, once the daemon has answered the request. The stream
  // has no time limit of its own: it ends when the daemon closes it or its reader drops it.
  boost::asio::awaitable<Result<EventStream>> events(EventFilters filters) const;
  // GET /images/json (top-level images, no filters).
  boost::asio::awaitable<Result<std::vector<ImageSummary>>> list_images() const;
  // GET /images/{name}/json; a missing image is kStatus with status 404.
  boost::asio::awaitable<Result<ImageInspect>> inspect_image(std::string_view name) const;
  // POST /images/create?fromImage=<image>[&tag=<tag>], following the progress stream to its end
  // (success) or to its first error record (kPull). An empty tag is left out (a digest in
  // `image`).
  boost::asio::awaitable<Result<void>> pull_image(std::string image, std::string tag,
                                                  PullOptions options = {}) const;
  // POST /images/{name}/tag?repo=<repo>&tag=<tag>.
  boost::asio::awaitable<Result<void>> tag_image(std::string_view name, std::string_view repo,
                                                 std::string_view tag) const;
  // DELETE /images/{name}: removes that name; the image stays while other names hold it.
  boost::asio::awaitable<Result<void>> remove_image(std::string_view name) const;
  // GET /info.
  boost::asio::awaitable<Result<SystemInfo>> info() const;

 private:
  Client(std::filesystem::path socket, ClientOptions options)
      : socket_(std::move(socket)),
        options_(options),
        kept_(std::make_shared<http::KeptLocalConnections>()) {}

  std::string describe(const Request& request) const;
  boost::asio::awaitable<Result<void>> stop_or_restart(std::string_view action, std::string_view id,
                                                       std::optional<std::uint32_t> t) const;
  // Sends `request` and returns once the head has arrived; an answer outside 2xx is read (up to a
  // cap) and returned as kStatus. `read_timeout` bounds each wait for body bytes (zero: none).
  boost::asio::awaitable<Result<http::StreamedResponse>> open_stream(
      http::Request request, const std::string& what, time::Clock::duration read_timeout) const;

  std::filesystem::path socket_;
  ClientOptions options_;
  // Connections between calls, shared by the copies of this client.
  std::shared_ptr<http::KeptLocalConnections> kept_;
};

// Client::connect_local() with its failure as "docker socket unavailable: " + the error.
std::expected<Client, std::string> docker_connect();

}  // namespace zorv::docker
