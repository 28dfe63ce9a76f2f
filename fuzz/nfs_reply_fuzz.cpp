// NFS origin replies: the first byte picks a procedure of the session (READDIRPLUS page, whole
// directory, READ of a range, small file, LOOKUP, READLINK, GETATTR, and the write side: CREATE,
// MKDIR, SYMLINK, WRITE, COMMIT, REMOVE, RMDIR, RENAME, FSSTAT); the rest is the server's reply
// after its xid. It goes through the connection's check of the record, libnfs's decoding and the
// session's conversion of what was decoded. Whatever the bytes, the call ends (with a value or an
// "nfs origin"/"origin file" text), libnfs never reads out of bounds, and a READ of a range never
// returns other than exactly its length.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "nfs/read.h"
#include "nfs/write.h"

namespace {

namespace nfs = zorv::cache::nfs;
namespace asio = boost::asio;

constexpr std::uint64_t kFuzzReadLength = 10;

asio::awaitable<void> nfs_fuzz_call(nfs::NfsOriginSession& session, std::uint8_t which,
                                    std::optional<std::string>& error, bool& done) {
  const nfs::NfsFileHandle handle{"fuzz-handle"};
  auto keep = [&](auto& r) {
    if (!r) error = r.error();
  };
  switch (which % 16) {
    case 0: {
      auto op = nfs::nfs_readdirplus_page(session, handle, 0, {});
      auto r = co_await std::move(op);
      if (!r) error = r.error();
      break;
    }
    case 1: {
      auto op = nfs::nfs_readdir_all(session, handle);
      auto r = co_await std::move(op);
      if (!r) error = r.error();
      break;
    }
    case 2: {
      auto op = nfs::nfs_read_exact(session, handle, 3, kFuzzReadLength);
      auto r = co_await std::move(op);
      if (!r) {
        error = r.error();
      } else if (r->size() != kFuzzReadLength) {
        std::abort();
      }
      break;
    }
    case 3: {
      auto op = nfs::nfs_read_small_file(session, handle, 64);
      auto r = co_await std::move(op);
      if (!r) {
        error = r.error();
      } else if (r->size() > 64) {
        std::abort();
      }
      break;
    }
    case 4: {
      auto op = nfs::nfs_lookup(session, handle, "name");
      auto r = co_await std::move(op);
      if (!r) error = r.error();
      break;
    }
    case 5: {
      auto op = nfs::nfs_readlink(session, handle);
      auto r = co_await std::move(op);
      if (!r) error = r.error();
      break;
    }
    case 6: {
      auto op = nfs::nfs_getattr(session, handle);
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 7: {
      auto op = nfs::nfs_proc_create(session, handle, "f", nfs::NfsCreateHow::kUnchecked);
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 8: {
      auto op = nfs::nfs_proc_mkdir(session, handle, "d");
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 9: {
      auto op = nfs::nfs_proc_symlink(session, handle, "l", "t");
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 10: {
      auto op = nfs::nfs_proc_write(session, handle, 0, "data");
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 11: {
      auto op = nfs::nfs_proc_commit(session, handle);
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 12: {
      auto op = nfs::nfs_proc_remove(session, handle, "f");
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 13: {
      auto op = nfs::nfs_proc_rmdir(session, handle, "d");
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    case 14: {
      auto op = nfs::nfs_proc_rename(session, handle, "a", handle, "b");
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
    default: {
      auto op = nfs::nfs_proc_fsstat(session, handle);
      auto r = co_await std::move(op);
      keep(r);
      break;
    }
  }
  done = true;
}

// Answers every request that arrives on `server` with the fuzz bytes after the request's xid.
void nfs_fuzz_answer(int server, const std::uint8_t* data, std::size_t size) {
  std::uint8_t head[8];
  std::size_t got = 0;
  while (got < sizeof(head)) {
    const ssize_t n = ::recv(server, head + got, sizeof(head) - got, MSG_DONTWAIT);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t marker = 0;
  std::memcpy(&marker, head, 4);
  std::uint32_t request_size = ntohl(marker) & 0x7fffffffu;
  // Drop the rest of the request.
  std::uint8_t sink[4096];
  std::size_t left = request_size > 4 ? request_size - 4 : 0;
  while (left > 0) {
    const ssize_t n = ::recv(server, sink, std::min(left, sizeof(sink)), 0);
    if (n <= 0) return;
    left -= static_cast<std::size_t>(n);
  }
  std::string reply(4, '\0');
  const std::uint32_t reply_marker = htonl(0x80000000u | static_cast<std::uint32_t>(4 + size));
  std::memcpy(reply.data(), &reply_marker, 4);
  reply.append(reinterpret_cast<const char*>(head + 4), 4);  // the request's xid
  reply.append(reinterpret_cast<const char*>(data), size);
  (void)::send(server, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int server = fds[1];
  {
    asio::io_context io;
    nfs::NfsOriginSession session;
    session.connection.rpc = std::make_unique<nfs::RpcConnection>(io.get_executor(), fds[0]);
    session.read_size = 4;
    std::optional<std::string> error;
    bool done = false;
    asio::co_spawn(io, nfs_fuzz_call(session, data[0], error, done), asio::detached);
    // Every request gets the same reply; after a few the server hangs up.
    for (int round = 0; round < 16 && !done; ++round) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) nfs_fuzz_answer(server, data + 1, size - 1);
    }
    if (!done) {
      ::shutdown(server, SHUT_RDWR);
      for (int round = 0; round < 100 && !done; ++round) {
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
      }
    }
    if (!done) std::abort();  // a call that neither ends nor fails once the server is gone
    if (error && !error->starts_with("nfs origin") &&
        *error != "origin file ended before the planned size") {
      std::abort();
    }
  }
  ::close(server);
  return 0;
}
