/*
 * Sends one status datagram to the socket named by NOTIFY_SOCKET, opening and closing a socket
 * within the call, so nothing is kept between calls. Without a socket path the call succeeds and
 * sends nothing.
 */
#include "link/systemd_status.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/config.h"

namespace zorv {

std::expected<void, std::string> notify_systemd_status(std::string_view text) {
  // Newlines separate assignments in the notification protocol, so a line break in the text could
  // add an assignment of its own.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("systemd status must be one line"));
  }
  const auto path = env_nonempty("NOTIFY_SOCKET", "no status notifications");
  if (!path) return {};
  const std::string_view socket_path(*path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected("NOTIFY_SOCKET path too long: " + std::string(socket_path));
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length covers exactly the path's bytes, since every byte of an abstract name counts,
  // trailing zeros too: "@abc" gives the offset plus 4.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("notify socket: " + std::string(std::strerror(errno)));
  const std::string message = "STATUS=" + std::string(text);
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), len);
  // close may overwrite errno, so sendto's value is kept first.
  const int saved = errno;
  ::close(fd);
  if (sent < 0) {
    return std::unexpected("notify " + std::string(socket_path) + ": " + std::strerror(saved));
  }
  return {};
}

}  // namespace zorv
