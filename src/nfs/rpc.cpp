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

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <random>
#include <span>
#include <system_error>
#include <unordered_map>

#include "common/async/timeout.h"
#include "common/rpc/onc_rpc_check.h"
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

// libnfs 4.0's decoder reads past the end of a reply whose lengths lie, so no byte of the server
// reaches it unchecked: libnfs talks to one end of a socket pair, and the connection relays between
// the other end and the server. Calls pass as they are (their xid and procedure noted); each reply
// is gathered whole, checked against the call it answers, and only then handed on.
struct RpcRelay {
  std::string from_lib;   // libnfs's bytes not yet a whole record
  std::string to_net;     // call records on their way to the server
  std::string from_net;   // the server's bytes not yet a whole record
  std::string fragments;  // the reply being gathered from its fragments
  std::string to_lib;     // checked replies on their way to libnfs
  std::unordered_map<std::uint32_t, rpc::CallKey> calls;  // by xid
  bool net_closed = false;
};

struct RpcConnection::Impl {
  rpc_context* rpc = nullptr;
  int lib_fd = -1;    // libnfs's end of the pair, owned by libnfs
  int relay_fd = -1;  // ours
  int net_fd = -1;    // the connection to the server
  std::unique_ptr<asio::posix::stream_descriptor> watcher;  // on a duplicate of net_fd
  // Every call ever issued stays here until the context is gone: libnfs holds pointers to them
  // and may complete an abandoned one late, or cancel it when the context is destroyed.
  std::list<Pending> calls;
  std::string failure;  // set once the connection failed
  RpcRelay relay;

  ~Impl() {
    if (watcher) {
      boost::system::error_code ignored;
      watcher->close(ignored);
    }
    if (rpc) rpc_destroy_context(rpc);
    if (relay_fd >= 0) ::close(relay_fd);
    if (net_fd >= 0) ::close(net_fd);
  }

  // Moves whatever can move without waiting: libnfs's work, calls out, checked replies in. Fails
  // with the text of the connection's end.
  // `more`: the step stopped at its budget with bytes still moving; step again after a yield.
  std::optional<std::string> step(bool& more);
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
  impl_->net_fd = fd;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    impl_->failure = "socketpair: " + errno_text(errno);
    broken_ = true;
    return;
  }
  impl_->relay_fd = pair[1];
  impl_->rpc = rpc_init_context();
  if (!impl_->rpc) {
    ::close(pair[0]);
    impl_->failure = "cannot create an RPC context";
    broken_ = true;
    return;
  }
  rpc_set_autoreconnect(impl_->rpc, 0);
  rpc_set_fd(impl_->rpc, pair[0]);
  impl_->lib_fd = pair[0];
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

namespace {

// Reads what `fd` holds now into `into`, at most `cap` bytes in all: true when something came;
// `eof` is set at the end of the stream.
std::expected<bool, int> relay_read(int fd, std::string& into, std::size_t cap, bool& eof) {
  bool got = false;
  char buf[65536];
  while (into.size() < cap) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), cap - into.size()), MSG_DONTWAIT);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return std::unexpected(errno);
  }
  return got;
}

// Writes what `fd` takes now from the front of `from`: true when something went.
std::expected<bool, int> relay_write(int fd, std::string& from) {
  std::size_t sent = 0;
  while (sent < from.size()) {
    const ssize_t n =
        ::send(fd, from.data() + sent, from.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::unexpected(n < 0 ? errno : EPIPE);
  }
  from.erase(0, sent);
  return sent > 0;
}

std::uint32_t record_mark(const std::string& buf) {
  std::uint32_t mark;
  std::memcpy(&mark, buf.data(), 4);
  return ntohl(mark);
}

std::span<const std::uint8_t> record_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// libnfs's calls, each noted by xid as it passes.
void relay_calls(RpcRelay& r) {
  while (r.from_lib.size() >= 4) {
    const std::size_t len = record_mark(r.from_lib) & 0x7fffffffu;
    if (r.from_lib.size() < 4 + len) return;
    const auto body = record_bytes(r.from_lib).subspan(4, len);
    if (auto head = rpc::read_call_head(body)) r.calls[head->xid] = head->key;
    r.to_net.append(r.from_lib, 0, 4 + len);
    r.from_lib.erase(0, 4 + len);
  }
}

// The server's replies, each checked whole against its call before libnfs sees a byte of it.
std::optional<std::string> relay_replies(RpcRelay& r) {
  while (r.from_net.size() >= 4) {
    const std::uint32_t mark = record_mark(r.from_net);
    const std::size_t len = mark & 0x7fffffffu;
    if (len > rpc::kMaxRecordBytes - r.fragments.size()) {
      return fmt::format("malformed reply: a record larger than {} bytes", rpc::kMaxRecordBytes);
    }
    if (r.from_net.size() < 4 + len) return std::nullopt;
    r.fragments.append(r.from_net, 4, len);
    r.from_net.erase(0, 4 + len);
    if ((mark & 0x80000000u) == 0) continue;
    const auto record = record_bytes(r.fragments);
    const auto xid = rpc::read_record_xid(record);
    const auto call = xid ? r.calls.find(*xid) : r.calls.end();
    if (call == r.calls.end()) return std::string("malformed reply: it answers no call");
    if (auto checked = rpc::check_reply_record(record, call->second); !checked) {
      return "malformed reply: " + checked.error();
    }
    r.calls.erase(call);
    const std::uint32_t whole = htonl(0x80000000u | static_cast<std::uint32_t>(r.fragments.size()));
    r.to_lib.append(reinterpret_cast<const char*>(&whole), 4);
    r.to_lib += r.fragments;
    r.fragments.clear();
  }
  return std::nullopt;
}

}  // namespace

// Bytes taken from the server or handed to libnfs in one step before the runtime thread is handed
// back: while a server streams large READ replies, the relay would otherwise keep moving them
// (checked, copied and handed to libnfs) for as long as the server sends.
constexpr std::size_t kStepNetBytes = std::size_t{1} << 20;

std::optional<std::string> RpcConnection::Impl::step(bool& more) {
  more = false;
  std::size_t budget = kStepNetBytes;
  for (;;) {
    bool moved = false;
    const int wanted = rpc_which_events(rpc);
    pollfd p{lib_fd, static_cast<short>(wanted), 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno != EINTR) return "poll: " + errno_text(errno);
    if (n > 0 && p.revents != 0) {
      if (rpc_service(rpc, p.revents) < 0) {
        const char* text = rpc_get_error(rpc);
        return text && *text ? text : "connection failed";
      }
      moved = true;
    }
    bool lib_closed = false;
    auto out = relay_read(relay_fd, relay.from_lib, rpc::kMaxRecordBytes, lib_closed);
    if (!out || lib_closed) return std::string("connection failed");
    relay_calls(relay);
    auto sent = relay_write(net_fd, relay.to_net);
    if (!sent) return errno_text(sent.error());
    // The server's bytes are read only while libnfs keeps up.
    const std::size_t before = relay.from_net.size();
    const std::size_t cap = std::min(rpc::kMaxRecordBytes + 4, before + budget);
    auto in = relay.to_lib.size() < rpc::kMaxRecordBytes && budget > 0
                  ? relay_read(net_fd, relay.from_net, cap, relay.net_closed)
                  : std::expected<bool, int>(false);
    if (!in) return errno_text(in.error());
    budget -= std::min(budget, relay.from_net.size() - before);
    if (auto bad = relay_replies(relay)) return bad;
    const std::size_t waiting = relay.to_lib.size();
    auto delivered = relay_write(relay_fd, relay.to_lib);
    if (!delivered) return std::string("connection failed");
    // What is handed to libnfs counts too: its callbacks copy every byte of a reply, and replies
    // queued while the server was read keep coming after the server's bytes stop.
    budget -= std::min(budget, waiting - relay.to_lib.size());
    moved = moved || *out || *sent || *in || *delivered;
    if (!moved) break;
    if (budget == 0) {
      more = true;
      return std::nullopt;
    }
  }
  if (relay.net_closed && relay.to_lib.empty())
    return std::string("connection closed by the server");
  return std::nullopt;
}

asio::awaitable<void> RpcConnection::pump(Pending& pending) {
  while (!pending.done) {
    bool more = false;
    if (auto failed = impl_->step(more)) {
      impl_->failure = std::move(*failed);
      break;
    }
    if (pending.done) break;
    if (more) {
      // Other handlers run before the next step; the bytes already waiting raise no new event.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    // Writable first while a call waits to leave (or the connect is pending): a reply cannot come
    // before its request has left.
    const bool sending = !impl_->relay.to_net.empty();
    auto wait = impl_->watcher->async_wait(sending ? asio::posix::descriptor_base::wait_write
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
    StartFn start, std::function<void(void*)> on_reply, time::Clock::duration deadline,
    bool finish_on_abort) {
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
  const auto until = time::Clock::now() + deadline;
  bool completed = false;
  std::exception_ptr aborted;
  try {
    auto bounded = async::with_timeout(pump(pending), deadline);
    completed = co_await std::move(bounded);
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) {
    // A request the server holds may be carried out at any time, so the abort waits for its reply:
    // once the aborted task has ended, the call has taken effect or never will.
    if (finish_on_abort && !pending.done && impl_->failure.empty()) {
      co_await asio::this_coro::reset_cancellation_state();
      auto rest = async::with_timeout(pump(pending), until - time::Clock::now());
      try {
        co_await std::move(rest);
      } catch (...) {
      }
    }
    std::rethrow_exception(aborted);
  }
  if (!completed) co_return std::unexpected(RpcError{RpcCallFailure::kTimedOut, {}});
  if (pending.status != RPC_STATUS_SUCCESS)
    co_return std::unexpected(rpc_reply_failure(pending.error));
  co_return std::expected<void, RpcError>{};
}

}  // namespace zorv::cache::nfs
