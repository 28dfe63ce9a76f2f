// Built alone and without the precompiled header: the kernel's tcp_info, which holds the byte
// count, and the C library's shorter one that Asio pulls in cannot share a translation unit.
#include "common/http/tcp_acked.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace zorv::http {

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace zorv::http
