/*
 * Talks to systemd in Unix datagrams and works out beforehand whether a main-pid move can succeed.
 * The readiness check and both senders connect through connect_systemd_notify_socket, so an
 * address is parsed alike in the check and in the move. The move sends two messages on one socket:
 * first the new pid, then a barrier carrying a pipe's write end. It succeeds only on that pipe's
 * end of file, while a status line is sent without any acknowledgement.
 */
#include "handover/systemd.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/text/text.h"
#include "core/captured_run.h"
#include "core/config.h"

namespace zorv::handover {
namespace {

constexpr std::string_view kNoNotifySocketText =
    "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
constexpr std::size_t kCgroupReadCap = 64 * 1024;

// The error number is passed in rather than read here, so a refusal made without a system call,
// such as ENAMETOOLONG, takes the same form.
HandoverError systemd_io(std::string context, int err) {
  return HandoverError::SystemdIo{std::move(context), ErrorSource::from_errno(err)};
}

// The socket's address from NOTIFY_SOCKET: none with the failure's errno when it does not fit.
struct NotifyAddress {
  // Zeroed from the start: the path form copies no terminator and relies on the byte after its
  // text being NUL already.
  sockaddr_un addr{};
  socklen_t length = 0;
};

// Retries only an interrupted send; any other failure returns -1 with errno left for the caller. A
// datagram goes whole or not at all, so there is no loop over a remainder. MSG_NOSIGNAL gives
// EPIPE instead of a SIGPIPE that could end the worker.
ssize_t send_retry(int fd, const void* data, std::size_t size, int flags = 0) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | flags);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

HandoverResult<fs::Fd> connect_systemd_notify_socket(std::string_view address) {
  fs::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(systemd_io("open systemd notify socket", errno));
  NotifyAddress a;
  a.addr.sun_family = AF_UNIX;
  if (address.starts_with('@')) {
    // sun_path has 108 bytes on Linux, so at most 107 may follow the "@": 107 + 1 fits, 108 + 1 is
    // refused.
    const std::string_view name = address.substr(1);
    // The leading NUL byte marks the abstract namespace and takes one byte of the path.
    if (name.size() + 1 > sizeof(a.addr.sun_path)) {
      return std::unexpected(systemd_io("parse abstract NOTIFY_SOCKET", ENAMETOOLONG));
    }
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // Only the length ends an abstract name: "@abc" counts 1 + 3 bytes of path. Passing the full
    // structure size would make the trailing zeros part of the name and address another socket.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    // The comparison is >= because a path also needs room for its NUL: 107 bytes fit, 108 do not.
    if (address.size() >= sizeof(a.addr.sun_path)) {
      return std::unexpected(systemd_io("connect systemd notify socket", ENAMETOOLONG));
    }
    std::memcpy(a.addr.sun_path, address.data(), address.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(systemd_io("connect systemd notify socket", errno));
  }
  return fd;
}

HandoverResult<void> notify_systemd_main_pid(std::uint32_t pid) {
  // A bad NOTIFY_SOCKET fails the hand-over with its reason rather than falling back.
  const auto socket_env = env_exact("NOTIFY_SOCKET");
  // Without a socket, INVOCATION_ID separates two cases: unset means there is no main pid to move,
  // which is success; set means systemd started the worker but cannot be told, which is an error.
  if (!socket_env) {
    if (!env_exact("INVOCATION_ID")) return {};
    return std::unexpected(HandoverError::Systemd{std::string(kNoNotifySocketText)});
  }
  const std::string_view address(*socket_env);
  if (!text::is_valid_utf8(address)) {
    return std::unexpected(HandoverError::Systemd{"NOTIFY_SOCKET is not valid UTF-8"});
  }
  auto socket = connect_systemd_notify_socket(address);
  if (!socket) return std::unexpected(std::move(socket.error()));

  const std::string main_pid =
      fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid);
  // Success here means only that the datagram was queued. The barrier must follow on this same
  // socket to learn that it was handled.
  if (send_retry(socket->get(), main_pid.data(), main_pid.size()) < 0) {
    return std::unexpected(systemd_io("send systemd MainPID notification", errno));
  }

  // Close-on-exec matters for the result: a child started meanwhile that inherited the write end
  // would hold the pipe open, and the end of file would not come.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(systemd_io("create systemd barrier pipe", errno));
  }
  fs::Fd read_end(ends[0]);
  fs::Fd write_end(ends[1]);

  // One SCM_RIGHTS message with the pipe's write end: systemd closes its copy once it has handled
  // every datagram sent before this one.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  static constexpr char kBarrier[] = "BARRIER=1";
  // The size leaves out the literal's terminating NUL, so 9 bytes are sent.
  iovec iov{const_cast<char*>(kBarrier), sizeof kBarrier - 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for a header.
  msg.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  if (header == nullptr) {
    return std::unexpected(HandoverError::Systemd{"construct systemd barrier control message"});
  }
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserved in the buffer.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int passed = write_end.get();
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  for (;;) {
    if (::sendmsg(socket->get(), &msg, MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(systemd_io("send systemd notification barrier", errno));
  }
  // Only the receiver's copy may keep the pipe open now: end of file is the acknowledgement.
  write_end.reset();

  // With nothing written, the last writer's close shows up as POLLHUP. An interrupted poll starts
  // again with the full timeout.
  pollfd p{read_end.get(), POLLIN | POLLHUP, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, static_cast<int>(kSystemdBarrierTimeout.count()));
    if (ready > 0) break;
    // A timeout leaves the outcome open: the pid message was already sent and may still take
    // effect.
    if (ready == 0) {
      return std::unexpected(
          HandoverError::Systemd{"systemd did not acknowledge the MainPID notification within 5s"});
    }
    if (errno == EINTR) continue;
    return std::unexpected(systemd_io("wait for systemd notification barrier", errno));
  }
  // poll reports data and hang-up alike, so the read tells them apart: 0 bytes is the awaited end
  // of file, one byte means that something wrote to the pipe.
  char byte = 0;
  const ssize_t got = fs::read_some(read_end.get(), &byte, 1);
  if (got < 0) return std::unexpected(systemd_io("read systemd notification barrier", errno));
  if (got > 0) {
    return std::unexpected(HandoverError::Systemd{"systemd barrier pipe returned unexpected data"});
  }
  return {};
}

HandoverResult<void> notify_systemd_status(std::string_view text) {
  // Status lines are a courtesy: a value that cannot be a socket is warned about once, not at
  // every line.
  const auto address = env_nonempty("NOTIFY_SOCKET", "no status notifications");
  if (!address) return {};
  // Each line of a datagram is its own assignment, so a text such as "ok\nMAINPID=1" would send a
  // second one besides the status.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(HandoverError::Systemd{"systemd status must be one line"});
  }
  auto socket = connect_systemd_notify_socket(*address);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const std::string status = "STATUS=" + std::string(text);
  // Status lines are sent from runtime threads: a receiver whose queue is full gets no wait.
  if (send_retry(socket->get(), status.data(), status.size(), MSG_DONTWAIT) < 0) {
    // A full queue arrives here as EAGAIN, which send_retry does not retry; the line is dropped
    // and the caller gets the error.
    return std::unexpected(systemd_io("send systemd status notification", errno));
  }
  return {};
}

// For "0::/system.slice/a.service" the result is "a.service". A line ending in "/a.service/sub"
// does not match, since only the last part is looked at.
std::optional<std::string> systemd_unit_from_cgroup(std::string_view cgroup) {
  while (!cgroup.empty()) {
    const auto nl = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto slash = line.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
    if (last.ends_with(".service")) return std::string(last);
    // Needed to end on a last line without a newline: npos + 1 wraps to 0, so nothing would be
    // removed and the loop would not finish.
    if (nl == std::string_view::npos) break;
    cgroup.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

SystemdHandoverReadiness check_systemd_main_pid_transfer() {
  auto not_ready = [](std::string detail) {
    return SystemdHandoverReadiness{std::move(detail), true, false};
  };
  // Here ready is true with required false: no move is needed, so nothing stands in the way.
  if (!env_exact("INVOCATION_ID")) {
    return {"worker is not supervised by systemd; MainPID transfer is not required", false, true};
  }
  const auto socket_env = env_exact("NOTIFY_SOCKET");
  if (!socket_env) return not_ready(std::string(kNoNotifySocketText));
  const std::string_view address(*socket_env);
  if (address.empty()) return not_ready("systemd exposed an empty NOTIFY_SOCKET");
  if (!text::is_valid_utf8(address)) return not_ready("NOTIFY_SOCKET is not valid UTF-8");

  auto cgroup = fs::read_file("/proc/self/cgroup", kCgroupReadCap);
  std::optional<std::string> unit;
  if (cgroup) unit = systemd_unit_from_cgroup(*cgroup);
  if (!unit) return not_ready("cannot determine the worker systemd unit from /proc/self/cgroup");

  const auto systemctl = find_on_path("systemctl");
  const std::vector<std::string> args = {"show", "--property=NotifyAccess", "--value", *unit};
  // Preset to ENOENT so that a missing systemctl is reported through the same branch as one that
  // could not be run.
  std::expected<CapturedRun, int> run = std::unexpected(ENOENT);
  if (systemctl) run = run_captured(*systemctl, args);
  if (!run) {
    return not_ready(fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                                 std::generic_category().message(run.error())));
  }
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) {
    return not_ready(fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                                 text::trim(captured_text(run->err, run->err_dropped))));
  }
  const std::string out = text::lossy_utf8(run->out);
  const std::string_view value = text::trim(out);
  // With "main", systemd accepts messages from the main process alone; "all" also admits the
  // service's other processes.
  if (value != "all") {
    return not_ready(fmt::format(
        "systemd unit {} has NotifyAccess={}; reinstall it with NotifyAccess=all", *unit, value));
  }
  // Connecting shows that the address parses and that a socket is bound there. Nothing is sent, so
  // the check leaves the main pid as it is.
  auto socket = connect_systemd_notify_socket(address);
  if (!socket) return not_ready(socket.error().to_string());
  return {"systemd notification socket is available for acknowledged MainPID transfer", true, true};
}

}  // namespace zorv::handover
