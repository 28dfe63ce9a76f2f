// Built without the precompiled header: the kernel's tcp_info (with its byte counts) and the C
// library's shorter one cannot share a translation unit.
#include "support/tcp_written.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "common/http/tcp_acked.h"

namespace zorv::test {

std::optional<std::uint64_t> tcp_bytes_written(int fd) {
  const auto acked = http::tcp_bytes_acked(fd);
  if (!acked) return std::nullopt;
  int queued = 0;  // unacknowledged, sent or not
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return *acked + static_cast<std::uint64_t>(queued);
}

std::optional<std::uint32_t> tcp_peer_window(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    return std::nullopt;
  }
  return info.tcpi_snd_wnd;
}

}  // namespace zorv::test
