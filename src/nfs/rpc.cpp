#include "nfs/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
// clang-format on

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <random>
#include <system_error>

#include "common/async/timeout.h"
#include "common/text/text.h"

// Exported by libnfs 4.0 but missing from its public headers.
extern "C" void rpc_set_autoreconnect(struct rpc_context* rpc, int num_retries);

namespace zorv::cache::nfs {

namespace asio = boost::asio;

struct RpcConnection::Pending {
  bool done = false;
  bool abandoned = false;
  int status = RPC_STATUS_SUCCESS;
  std::string error;
  std::function<void(void*)> on_reply;
};

struct RpcConnection::Impl {
  rpc_context* rpc = nullptr;
  int fd = -1;  // owned by libnfs
  std::unique_ptr<asio::posix::stream_descriptor> watcher;  // on a duplicate of fd
  // Every call ever issued stays here until the context is gone: libnfs holds pointers to them
  // and may complete an abandoned one late, or cancel it when the context is destroyed.
  std::list<Pending> calls;
  std::string failure;  // set once the connection failed

  ~Impl() {
    if (watcher) {
      boost::system::error_code ignored;
      watcher->close(ignored);
    }
    if (rpc) rpc_destroy_context(rpc);
  }
};

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Binds `fd` to a port of the reserved range, starting at a random one so that several sessions
// opened at once do not all race for the same port.
std::expected<void, std::string> bind_reserved_port(int fd, int family) {
  constexpr int kFirstReservedPort = 512;
  constexpr int kReservedPortCount = 1024 - kFirstReservedPort;
  static thread_local std::minstd_rand rng{std::random_device{}()};
  const int start = static_cast<int>(rng() % kReservedPortCount);
  int last_error = EADDRINUSE;
  for (int i = 0; i < kReservedPortCount; ++i) {
    const auto port =
        static_cast<std::uint16_t>(kFirstReservedPort + (start + i) % kReservedPortCount);
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(port);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6));
    }
    if (rc == 0) return {};
    last_error = errno;
    if (last_error == EACCES || last_error == EPERM) break;
  }
  return std::unexpected("cannot bind a reserved source port: " + errno_text(last_error));
}

}  // namespace

RpcConnection::RpcConnection(asio::any_io_executor ex, int fd) : impl_(std::make_unique<Impl>()) {
  impl_->rpc = rpc_init_context();
  if (!impl_->rpc) {
    ::close(fd);
    impl_->failure = "cannot create an RPC context";
    broken_ = true;
    return;
  }
  rpc_set_autoreconnect(impl_->rpc, 0);
  rpc_set_fd(impl_->rpc, fd);
  impl_->fd = fd;
  const int watch_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) {
    impl_->failure = "dup: " + errno_text(errno);
    broken_ = true;
    return;
  }
  impl_->watcher = std::make_unique<asio::posix::stream_descriptor>(ex, watch_fd);
}

RpcConnection::~RpcConnection() = default;

std::expected<std::unique_ptr<RpcConnection>, std::string> RpcConnection::connect(
    asio::any_io_executor ex, const asio::ip::address& address, std::uint16_t port,
    bool privileged) {
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
  // Closing resets the connection: no TIME_WAIT holding a reserved port for a minute.
  linger no_linger{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger));
  if (privileged) {
    if (auto bound = bind_reserved_port(fd, family); !bound) {
      ::close(fd);
      return std::unexpected(bound.error());
    }
  }
  int rc = -1;
  if (address.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
    sin6.sin6_scope_id = v6.scope_id();
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6));
  }
  if (rc != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("connect to port " + std::to_string(port) + ": " + errno_text(err));
  }
  auto connection = std::make_unique<RpcConnection>(std::move(ex), fd);
  if (connection->broken_) return std::unexpected(connection->impl_->failure);
  return connection;
}

void RpcConnection::set_unix_credential(std::uint32_t stamp, const std::string& machine,
                                        std::uint32_t uid, std::uint32_t gid) {
  if (!impl_->rpc) return;
  AUTH* auth = libnfs_authunix_create(machine.c_str(), uid, gid, 0, nullptr);
  if (!auth) return;
  // libnfs stamps the credential with the time; ours carries a fixed stamp.
  const std::uint32_t wire_stamp = htonl(stamp);
  std::memcpy(auth->ah_cred.oa_base, &wire_stamp, sizeof(wire_stamp));
  rpc_set_auth(impl_->rpc, auth);
}

void RpcConnection::on_rpc_reply(rpc_context* rpc, int status, void* data, void* private_data) {
  auto* pending = static_cast<Pending*>(private_data);
  if (!pending || pending->done) return;
  pending->done = true;
  pending->status = status;
  if (pending->abandoned) return;
  switch (status) {
    case RPC_STATUS_SUCCESS:
      if (pending->on_reply) pending->on_reply(data);
      break;
    case RPC_STATUS_ERROR:
      pending->error = data ? static_cast<const char*>(data) : rpc_get_error(rpc);
      break;
    case RPC_STATUS_CANCEL:
      pending->error = "call cancelled";
      break;
    default:
      pending->error = "call timed out";
      break;
  }
}

asio::awaitable<void> RpcConnection::pump(Pending& pending) {
  rpc_context* rpc = impl_->rpc;
  while (!pending.done) {
    const int wanted = rpc_which_events(rpc);
    pollfd p{impl_->fd, static_cast<short>(wanted), 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno != EINTR) {
      impl_->failure = "poll: " + errno_text(errno);
      break;
    }
    if (n > 0 && p.revents != 0) {
      if (rpc_service(rpc, p.revents) < 0) {
        const char* text = rpc_get_error(rpc);
        impl_->failure = text && *text ? text : "connection failed";
        break;
      }
      continue;
    }
    // Writable first while something waits to be sent (or the connect is pending): a reply
    // cannot come before its request has left.
    auto wait = impl_->watcher->async_wait((wanted & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                                              : asio::posix::descriptor_base::wait_read,
                                           asio::use_awaitable);
    co_await std::move(wait);
  }
  if (!pending.done) {
    broken_ = true;
    pending.done = true;
    pending.status = RPC_STATUS_ERROR;
    pending.error = impl_->failure;
  }
}

namespace {

// libnfs reports a reply that refused the program only in its own words; this is the one place
// that reads them. The RPC status name is added unless the wording already carries it.
RpcError rpc_reply_failure(std::string text) {
  for (std::string_view token : {"PROG_UNAVAIL", "ProgUnavail", "PROG_MISMATCH", "ProgMismatch"}) {
    if (text.find(token) != std::string::npos) {
      return RpcError{RpcCallFailure::kProgramUnavailable, std::move(text)};
    }
  }
  const std::string lower = text::to_lower_ascii(text);
  if (lower.find("program not available") != std::string::npos ||
      lower.find("prog unavail") != std::string::npos) {
    return RpcError{RpcCallFailure::kProgramUnavailable, std::move(text) + " (PROG_UNAVAIL)"};
  }
  if (lower.find("program version mismatch") != std::string::npos ||
      lower.find("prog mismatch") != std::string::npos) {
    return RpcError{RpcCallFailure::kProgramUnavailable, std::move(text) + " (PROG_MISMATCH)"};
  }
  return RpcError{RpcCallFailure::kClient, std::move(text)};
}

}  // namespace

asio::awaitable<std::expected<void, RpcError>> RpcConnection::call(
    StartFn start, std::function<void(void*)> on_reply, time::Clock::duration deadline) {
  if (broken_) {
    co_return std::unexpected(RpcError{RpcCallFailure::kClient, impl_->failure});
  }
  Pending& pending = impl_->calls.emplace_back();
  pending.on_reply = std::move(on_reply);
  if (start(impl_->rpc, &RpcConnection::on_rpc_reply, &pending) != 0) {
    pending.done = true;
    const char* text = rpc_get_error(impl_->rpc);
    co_return std::unexpected(
        RpcError{RpcCallFailure::kClient, text && *text ? text : "call could not be queued"});
  }
  struct AbandonOnExit {
    Pending& pending;
    RpcConnection& self;
    ~AbandonOnExit() {
      if (!pending.done) {
        pending.abandoned = true;
        pending.on_reply = nullptr;
        self.broken_ = true;
        self.impl_->failure = "an earlier call was abandoned";
      }
    }
  } guard{pending, *this};
  auto bounded = async::with_timeout(pump(pending), deadline);
  const bool completed = co_await std::move(bounded);
  if (!completed) co_return std::unexpected(RpcError{RpcCallFailure::kTimedOut, {}});
  if (pending.status != RPC_STATUS_SUCCESS)
    co_return std::unexpected(rpc_reply_failure(pending.error));
  co_return std::expected<void, RpcError>{};
}

}  // namespace zorv::cache::nfs
