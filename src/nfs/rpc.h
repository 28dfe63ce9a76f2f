// One ONC RPC connection over TCP, driven by libnfs's raw asynchronous calls from the runtime. The
// socket is ours: it is bound (in the reserved port range or not) and connected here, so the caller
// decides which source port the server sees. libnfs never reads it: it talks to one end of a socket
// pair, and every reply of the server reaches it only after it was checked whole against the call
// it answers (common/rpc/onc_rpc_check.h); a malformed one ends the connection with "malformed
// reply: ...", where libnfs's own decoder would read out of bounds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/time/time.h"

struct rpc_context;

namespace zorv::cache::nfs {

// What a procedure call ended with, before the caller looks at the reply's own status.
enum class RpcCallFailure {
  kTimedOut,  // the deadline passed first
  kClient,    // the client reported a transport or protocol failure (text in `text`)
  // The server does not offer the called program or this version of it (PROG_UNAVAIL,
  // PROG_MISMATCH); `text` is the client's, ending with the status name.
  kProgramUnavailable,
};

struct RpcError {
  RpcCallFailure kind = RpcCallFailure::kClient;
  std::string text;
};

class RpcConnection {
 public:
  // Starts libnfs on a socket pair relayed to `fd` (connected or still connecting), which the
  // connection owns from here on.
  RpcConnection(boost::asio::any_io_executor ex, int fd);
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Opens a TCP connection to (address, port). privileged: the local end is bound to a port in the
  // reserved range (512-1023) first, and a failure to get one is an error.
  static std::expected<std::unique_ptr<RpcConnection>, std::string> connect(
      boost::asio::any_io_executor ex, const boost::asio::ip::address& address,
      std::uint16_t port, bool privileged);

  // The AUTH_UNIX credential of every later call: the given stamp, machine name, uid and gid, no
  // auxiliary gids.
  void set_unix_credential(std::uint32_t stamp, const std::string& machine, std::uint32_t uid,
                           std::uint32_t gid);

  // `start` issues one libnfs call with the given callback and private data (returns non-zero when
  // it could not be queued); `on_reply` runs inside the callback with libnfs's decoded reply and
  // copies out what the caller needs (the reply is freed when the callback returns). Ends when the
  // reply arrived, the client failed, or `deadline` passed. When the calling task is aborted the
  // call is abandoned: a late reply is ignored. With `finish_on_abort` (calls that change the
  // server's data) the abort first waits, within the deadline, for the reply of a call the server
  // may already hold: otherwise it would still be carried out after the aborted task has ended.
  using StartFn = std::function<int(rpc_context*, void (*)(rpc_context*, int, void*, void*), void*)>;
  boost::asio::awaitable<std::expected<void, RpcError>> call(StartFn start,
                                                             std::function<void(void*)> on_reply,
                                                             time::Clock::duration deadline,
                                                             bool finish_on_abort = false);

  // Whether an earlier call was abandoned or the connection failed: later calls fail at once.
  bool broken() const { return broken_; }

 private:
  struct Pending;
  struct Impl;
  static void on_rpc_reply(rpc_context* rpc, int status, void* data, void* private_data);
  boost::asio::awaitable<void> pump(Pending& pending);

  std::unique_ptr<Impl> impl_;
  bool broken_ = false;
};

}  // namespace zorv::cache::nfs
