// A thin client of containerd's gRPC API over its Unix socket, always in the namespace where the
// Docker Engine keeps its images. No channel is kept: each piece of work opens its own and drops
// it when done. gRPC headers stay in containerd.cpp; callers see protobuf messages only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/pool_share.h"
#include "common/async/registry.h"
#include "common/fs/fs.h"

namespace grpc {
class Channel;
}
namespace google::protobuf {
class MessageLite;
}

namespace zorv::gateway {

// The Docker Engine's image namespace; every call carries it as "containerd-namespace".
inline constexpr std::string_view kContainerdNamespace = "moby";
inline constexpr std::string_view kImagesListMethod = "/containerd.services.images.v1.Images/List";
inline constexpr std::string_view kImagesGetMethod = "/containerd.services.images.v1.Images/Get";
inline constexpr std::string_view kContentInfoMethod =
    "/containerd.services.content.v1.Content/Info";
inline constexpr std::string_view kContentReadMethod =
    "/containerd.services.content.v1.Content/Read";
inline constexpr std::string_view kIntrospectionPluginsMethod =
    "/containerd.services.introspection.v1.Introspection/Plugins";

// gRPC calls run on the blocking pool (in the channel's share); the deadline bounds how long one
// can hold a pool thread (waiting for the channel included) when containerd accepts connections but
// does not answer.
inline constexpr std::chrono::milliseconds kContainerdCallDeadline{10'000};

// ZORV_CONTAINERD_SOCKET (when set and not blank; used untrimmed), then
// /run/containerd/containerd.sock, then /run/docker/containerd/containerd.sock.
std::vector<std::filesystem::path> find_containerd_socket();

// A gRPC client connection to one containerd socket. Copies share the connection; the socket
// closes when the last copy is dropped.
class ContainerdChannel {
 public:
  explicit ContainerdChannel(std::shared_ptr<grpc::Channel> channel, std::filesystem::path socket)
      : channel_(std::move(channel)), socket_(std::move(socket)) {}

  const std::shared_ptr<grpc::Channel>& grpc_channel() const { return channel_; }
  const std::filesystem::path& socket_path() const { return socket_; }

  // The share of the blocking pool that the calls on this channel (and its copies made after)
  // run in; none: outside every share.
  void set_share(async::PoolShare& share) { share_ = &share; }
  async::PoolShare* share() const { return share_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::filesystem::path socket_;
  async::PoolShare* share_ = nullptr;
};

// The first candidate that accepts a connection. Candidates with no file system entry are
// skipped silently. Errors: "containerd socket not found" when none exists, else
// "containerd socket unavailable (<path>: <error>; ...)".
boost::asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_channel();
boost::asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_channel(
    std::vector<std::filesystem::path> candidates);

struct ContainerdCallError {
  enum class Kind {
    kNotReady,  // the channel never became ready; `message` is the transport error
    kStatus,    // the call ended with a non-OK gRPC status
  };
  Kind kind = Kind::kStatus;
  int code = 0;         // the gRPC status code (kStatus)
  std::string message;  // the transport error, or the status's message

  // kNotReady: "containerd service unavailable: " + the transport error. kStatus: the status's
  // code name and message ("PERMISSION_DENIED: ...").
  std::string text() const;
};

// The status part of ContainerdCallError::text(): "<CODE_NAME>: <message>", or the name alone.
std::string grpc_status_text(int code, std::string_view message);

namespace detail {
// One unary call on the blocking pool. The shared messages keep the pool job's data alive when
// the awaiting task is aborted midway.
boost::asio::awaitable<std::expected<void, ContainerdCallError>> unary_call(
    ContainerdChannel channel, std::string method,
    std::shared_ptr<const google::protobuf::MessageLite> request,
    std::shared_ptr<google::protobuf::MessageLite> response, std::chrono::milliseconds deadline);
}  // namespace detail

// A unary call on `method` (a gRPC method path) in the namespace "moby": waits until the channel
// is ready, sends `request` and decodes the answer as a `Response`. A response that does not
// decode fails with the gRPC library's decoding status.
template <class Response, class Request>
boost::asio::awaitable<std::expected<Response, ContainerdCallError>> call_containerd(
    ContainerdChannel channel, std::string method, const Request& request,
    std::chrono::milliseconds deadline = kContainerdCallDeadline) {
  auto req = std::make_shared<const Request>(request);
  auto resp = std::make_shared<Response>();
  auto call = detail::unary_call(std::move(channel), std::move(method), req, resp, deadline);
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*resp);
}

// One message of a Content/Read stream. `data` views the received pieces in place (no copy);
// `received` keeps them alive as long as the message is.
struct ContentReadMessage {
  std::int64_t offset = 0;
  std::vector<std::string_view> data;
  std::shared_ptr<const void> received;
  std::uint64_t size() const;
};

// Decodes one serialized ReadContentResponse handed over in consecutive pieces (as the transport
// received it); the data's views point into `pieces`. Unknown fields are skipped; a truncated or
// malformed message is an error.
std::expected<ContentReadMessage, std::string> decode_read_content_response(
    std::span<const std::string_view> pieces);

// A running Content/Read call, pulled one message at a time. Dropping it cancels the call, also
// while a message is awaited.
class ContentReadStream {
 public:
  struct State;
  explicit ContentReadStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ContentReadStream(ContentReadStream&&) noexcept = default;
  ContentReadStream& operator=(ContentReadStream&&) noexcept;
  ~ContentReadStream();

  // The next message; none once the stream ended cleanly; the status that ended it otherwise.
  boost::asio::awaitable<std::expected<std::optional<ContentReadMessage>, ContainerdCallError>>
  next();

 private:
  std::shared_ptr<State> state_;
};

// Starts Content/Read of the whole content of `digest` (offset 0, size 0) in the namespace
// "moby". The channel readiness wait is bounded like a unary call's; the read itself has no
// deadline, it lives as long as its reader wants it.
boost::asio::awaitable<std::expected<ContentReadStream, ContainerdCallError>> read_content(
    ContainerdChannel channel, std::string digest);

// containerd's content store on this host: the exported "root" of its content plugin, asked of
// the containerd behind `channel` once and remembered by socket; none when it names no root.
boost::asio::awaitable<std::optional<std::filesystem::path>> content_store_root(
    ContainerdChannel channel);

// The roots remembered by socket path (tests put a store of their own in place and reset it).
async::Registry<std::map<std::filesystem::path, std::filesystem::path>>& content_store_roots();

// Why a content's store file is not served.
enum class ContentFileMiss {
  kMissing,    // no such file (or directory on the way); the remembered root may be stale
  kRefused,    // a symbolic link on the way, not a regular file, or not readable
  kWrongSize,  // its size is not the content's
};

// The store file of `digest` ("sha256:" and its hex) beneath `root`, opened read-only with no
// symbolic link followed anywhere under the root, when it is a regular file of `size` bytes.
// Blocking: run it on the blocking pool.
std::expected<fs::Fd, ContentFileMiss> open_content_file(const std::filesystem::path& root,
                                                         std::string_view digest,
                                                         std::uint64_t size);

}  // namespace zorv::gateway
