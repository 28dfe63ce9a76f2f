#include "gateway/containerd.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <future>

#include "common/async/runtime.h"
#include "common/text/text.h"
#include "core/config.h"

namespace zorv::gateway {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using MessageLite = google::protobuf::MessageLite;

namespace {

// gRPC parses the target as a URI and percent-decodes its path: escape what is not plain.
std::string unix_target(const stdfs::path& socket) {
  std::string target = "unix:";
  for (unsigned char c : socket.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      target += static_cast<char>(c);
    } else {
      target += fmt::format("%{:02X}", c);
    }
  }
  return target;
}

std::shared_ptr<grpc::Channel> make_channel(const stdfs::path& socket) {
  grpc::ChannelArguments args;
  // Our own connection, closed when this channel goes, not one shared process-wide.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(unix_target(socket), grpc::InsecureChannelCredentials(), args);
}

// Whether something accepts connections at `socket`; the connection error otherwise. gRPC opens
// its connections lazily and keeps their errors to itself, so we try one of our own first.
asio::awaitable<std::expected<void, std::string>> try_connect(const stdfs::path& socket) {
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(std::string("socket path too long"));
  }
  asio::local::stream_protocol::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(socket.native()),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// The path as text for an error message: bytes that are not UTF-8 become U+FFFD.
std::string lossy_path(const stdfs::path& path) {
  std::string_view in = path.native();
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto lead = static_cast<unsigned char>(in[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len <= in.size() && text::is_valid_utf8(in.substr(i, len))) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<stdfs::path> find_containerd_socket() {
  std::vector<stdfs::path> out;
  if (auto value = env_not_blank("ZORV_CONTAINERD_SOCKET", "the default sockets")) {
    out.emplace_back(*value);
  }
  out.emplace_back("/run/containerd/containerd.sock");
  out.emplace_back("/run/docker/containerd/containerd.sock");
  return out;
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_channel() {
  return connect_containerd_channel(find_containerd_socket());
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_channel(
    std::vector<stdfs::path> candidates) {
  std::vector<std::string> failures;
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto connected = co_await try_connect(path);
    if (connected) co_return ContainerdChannel(make_channel(path), path);
    failures.push_back(fmt::format("{}: {}", lossy_path(path), connected.error()));
  }
  if (failures.empty()) co_return std::unexpected(std::string("containerd socket not found"));
  co_return std::unexpected(
      fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; ")));
}

std::string grpc_status_text(int code, std::string_view message) {
  static constexpr std::array<std::string_view, 17> kNames = {"OK",
                                                              "CANCELLED",
                                                              "UNKNOWN",
                                                              "INVALID_ARGUMENT",
                                                              "DEADLINE_EXCEEDED",
                                                              "NOT_FOUND",
                                                              "ALREADY_EXISTS",
                                                              "PERMISSION_DENIED",
                                                              "RESOURCE_EXHAUSTED",
                                                              "FAILED_PRECONDITION",
                                                              "ABORTED",
                                                              "OUT_OF_RANGE",
                                                              "UNIMPLEMENTED",
                                                              "INTERNAL",
                                                              "UNAVAILABLE",
                                                              "DATA_LOSS",
                                                              "UNAUTHENTICATED"};
  std::string name = code >= 0 && static_cast<std::size_t>(code) < kNames.size()
                         ? std::string(kNames[static_cast<std::size_t>(code)])
                         : fmt::format("status {}", code);
  if (message.empty()) return name;
  return fmt::format("{}: {}", name, message);
}

std::string ContainerdCallError::text() const {
  if (kind == Kind::kNotReady) return "containerd service unavailable: " + message;
  return grpc_status_text(code, message);
}

namespace detail {

namespace {

bool wait_until_ready(grpc::Channel& channel, std::chrono::system_clock::time_point until) {
  auto state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // A failed connection attempt: give up now rather than ride gRPC's reconnect back-off.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, until)) return false;
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return true;
}

std::expected<void, ContainerdCallError> run_unary_call(const ContainerdChannel& channel,
                                                        const std::string& method,
                                                        const MessageLite& request,
                                                        MessageLite& response,
                                                        std::chrono::milliseconds deadline) {
  const auto until = std::chrono::system_clock::now() + deadline;
  const auto& grpc_channel = channel.grpc_channel();
  const bool ready = wait_until_ready(*grpc_channel, until);

  grpc::ClientContext context;
  context.set_deadline(until);
  context.AddMetadata("containerd-namespace", std::string(kContainerdNamespace));
  grpc::TemplatedGenericStub<MessageLite, MessageLite> stub(grpc_channel);
  std::promise<grpc::Status> finished;
  auto status_future = finished.get_future();
  // Without wait-for-ready a channel that is not ready fails the call at once, with the
  // transport error as the status message.
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&finished](grpc::Status status) { finished.set_value(std::move(status)); });
  const grpc::Status status = status_future.get();
  if (status.ok()) return {};
  const auto code = status.error_code();
  if (!ready &&
      (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return std::unexpected(ContainerdCallError{ContainerdCallError::Kind::kNotReady,
                                               static_cast<int>(code), status.error_message()});
  }
  return std::unexpected(ContainerdCallError{ContainerdCallError::Kind::kStatus,
                                             static_cast<int>(code), status.error_message()});
}

}  // namespace

asio::awaitable<std::expected<void, ContainerdCallError>> unary_call(
    ContainerdChannel channel, std::string method, std::shared_ptr<const MessageLite> request,
    std::shared_ptr<MessageLite> response, std::chrono::milliseconds deadline) {
  auto job = [channel = std::move(channel), method = std::move(method),
              request = std::move(request), response = std::move(response),
              deadline] { return run_unary_call(channel, method, *request, *response, deadline); };
  auto call = async::blocking(std::move(job));
  co_return co_await std::move(call);
}

}  // namespace detail

}  // namespace zorv::gateway
