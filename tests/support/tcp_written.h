// What a TCP socket's owner has written in all, read from the kernel: lets a test tell whether a
// server wrote since some moment, whatever the peer has or has not read yet.
#pragma once

#include <cstdint>
#include <optional>

namespace zorv::test {

// Bytes written to the connected TCP socket `fd` since it connected: those the peer acknowledged
// and those still queued. None when the kernel does not tell.
std::optional<std::uint64_t> tcp_bytes_written(int fd);

// The receive window the peer of `fd` last advertised: 0 once it has taken all it will until its
// owner reads. None when the kernel does not tell.
std::optional<std::uint32_t> tcp_peer_window(int fd);

}  // namespace zorv::test
