// How many bytes the peer of a TCP connection has acknowledged, read from the kernel: what the
// peer took, whatever the writer's own calls returned.
#pragma once

#include <cstdint>
#include <optional>

namespace zorv::http {

// Bytes the peer of the connected TCP socket `fd` acknowledged since it connected; none when the
// kernel does not tell (not a TCP socket, a kernel older than the count).
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

}  // namespace zorv::http
