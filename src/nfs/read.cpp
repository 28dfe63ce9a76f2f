/*
 * Reads directories, links and files of an NFS version 3 export in user space through libnfs,
 * without a kernel mount. Opening a session resolves the host, connects and mounts, walks down to
 * the configured subpath and settles the transfer sizes; the listing, lookup and read functions
 * then work on that session with file handles. Their calls go through nfs_call_with_deadline,
 * whose reply callback copies the decoded reply into locals of the waiting coroutine. A caller
 * therefore checks two things in order: whether a reply came, then the NFS status inside it.
 * Closing drops the NFS connection and sends an unmount over a new one.
 */
#include "nfs/read.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <limits>

#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/text/text.h"
#include "nfs/libnfs_util.h"

namespace zorv::cache::nfs {

namespace asio = boost::asio;
using xdr::as_fh3;
using xdr::from_fattr3;
using xdr::from_fh3;
using xdr::from_post_op;
using xdr::status_name;

namespace {

// Appended to a mount failure when ConnectFailure::no_program is set, and left out for other
// failures, such as a refused export.
constexpr std::string_view kNfsv4OnlyHint =
    " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted path "
    "instead)";

// The steps of one connection attempt have no deadline of their own that could end before the
// attempt's: the attempt's 8 s bound decides, with its own text.
constexpr auto kConnectStepDeadline = kNfsConnectDeadline + std::chrono::seconds(1);

// Strips slashes at both ends and keeps those inside: "/srv/models/" becomes "srv/models", and "/"
// becomes an empty string.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A failure while connecting and mounting. `no_program` when the server does not offer MOUNT or
// NFS version 3: its portmapper does not know the program, or a call was refused as one.
struct ConnectFailure {
  std::string text;
  bool no_program = false;
};

template <class T>
using ConnectResult = std::expected<T, ConnectFailure>;

// For failures that say nothing about the offered program versions; the flag stays false, so the
// NFSv4 hint is not added.
ConnectFailure connect_failure(std::string text) { return ConnectFailure{std::move(text), false}; }

// Changes the text alone. The no_program flag has to survive the prefix, because
// nfs_connect_origin reads it at the very end to decide on the hint.
ConnectFailure prefixed(std::string_view prefix, ConnectFailure failure) {
  failure.text = fmt::format("{}: {}", prefix, failure.text);
  return failure;
}

// One call on a bare connection (connect phase): the client's own text on failure.
asio::awaitable<ConnectResult<void>> raw_call(RpcConnection& rpc, RpcConnection::StartFn start,
                                              std::function<void(void*)> on_reply,
                                              time::Clock::duration deadline) {
  auto call = rpc.call(std::move(start), std::move(on_reply), deadline);
  auto result = co_await std::move(call);
  if (!result) {
    const RpcError& error = result.error();
    // A timeout is reworded here and does not count as a missing program: silence does not show
    // what the server offers.
    if (error.kind == RpcCallFailure::kTimedOut)
      co_return std::unexpected(connect_failure("no answer"));
    co_return std::unexpected(
        ConnectFailure{error.text, error.kind == RpcCallFailure::kProgramUnavailable});
  }
  // Success means that a reply arrived, not that the server agreed. The status inside the reply is
  // stored by on_reply, and the caller must check it.
  co_return ConnectResult<void>{};
}

// Asks the portmapper for the TCP port of one program and version. An unregistered program sets
// no_program, just as a refused call does, so both ways of finding no NFSv3 service lead to the
// same hint.
asio::awaitable<ConnectResult<std::uint16_t>> portmapper_lookup(RpcConnection& pmap,
                                                                std::uint32_t program,
                                                                std::uint32_t version) {
  // Written by the reply callback while this coroutine waits. It starts at 0, the value that is
  // treated below as not registered.
  std::uint32_t port = 0;
  auto call = raw_call(
      pmap,
      [program, version](rpc_context* rpc, rpc_cb cb, void* data) {
        return rpc_pmap2_getport_async(rpc, static_cast<int>(program), static_cast<int>(version),
                                       IPPROTO_TCP, cb, data);
      },
      [&port](void* data) { port = xdr::aligned_copy<std::uint32_t>(data); }, kConnectStepDeadline);
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(prefixed("portmapper", std::move(done.error())));
  // Port 0 is the portmapper's way of saying that the program is not registered: the same
  // condition as an RPC PROG_UNAVAIL, and worded so.
  if (port == 0 || port > 65535) {
    co_return std::unexpected(ConnectFailure{
        fmt::format("portmapper: program {} version {} is not registered (PROG_UNAVAIL)", program,
                    version),
        true});
  }
  // The check above leaves 1 to 65535, so the narrowing to 16 bits loses nothing.
  co_return static_cast<std::uint16_t>(port);
}

// A uid or gid that is not configured is sent as 0. The credential belongs to one connection, so
// it has to be set again on the mount, NFS and unmount connections.
void apply_credential(RpcConnection& rpc, const NfsOriginConfig& config) {
  rpc.set_unix_credential(kAuthUnixStamp, std::string(kAuthUnixMachine), config.uid.value_or(0),
                          config.gid.value_or(0));
}

// Runs one whole attempt: find the ports, get the root handle with MNT, connect to NFS and prove
// the handle with GETATTR. Config and target are taken by value, so the coroutine frame owns them
// for as long as it runs. The first failing step ends the attempt, and the connections opened so
// far go with their locals.
asio::awaitable<ConnectResult<NfsConnection>> connect_and_mount(NfsOriginConfig config,
                                                                NfsConnectTarget target,
                                                                bool privileged) {
  auto ex = co_await asio::this_coro::executor;
  std::uint16_t mount_port = config.mount_port.value_or(0);
  std::uint16_t nfs_port = config.nfs_port.value_or(0);
  // The portmapper is contacted when at least one port is missing from the configuration. With
  // both ports set, a server whose portmapper cannot be reached still works; with one set, a
  // single lookup is made.
  if (!config.mount_port || !config.nfs_port) {
    // This connection is opened with the privileged flag off, whatever the attempt itself asks
    // for.
    auto pmap = RpcConnection::connect(ex, target.address, target.portmapper_port, false);
    if (!pmap)
      co_return std::unexpected(connect_failure(fmt::format("portmapper: {}", pmap.error())));
    if (!config.mount_port) {
      auto found = portmapper_lookup(**pmap, kMountProgram, kMountVersion);
      auto port = co_await std::move(found);
      if (!port) co_return std::unexpected(port.error());
      mount_port = *port;
    }
    if (!config.nfs_port) {
      auto found = portmapper_lookup(**pmap, kNfsProgram, kNfsVersion);
      auto port = co_await std::move(found);
      if (!port) co_return std::unexpected(port.error());
      nfs_port = *port;
    }
  }

  // MNT goes out with the attempt's privileged flag, since a server may base its decision on the
  // source port.
  auto mount = RpcConnection::connect(ex, target.address, mount_port, privileged);
  if (!mount) co_return std::unexpected(connect_failure(std::move(mount.error())));
  apply_credential(**mount, config);
  int mount_status = MNT3_OK;
  NfsFileHandle root;
  // This copy lives in the coroutine frame, so the pointer given to libnfs stays valid while the
  // call is awaited.
  std::string export_path = config.export_path;
  auto mnt = raw_call(
      **mount,
      [&export_path](rpc_context* rpc, rpc_cb cb, void* data) {
        return rpc_mount3_mnt_async(rpc, cb, export_path.data(), data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<mountres3>(data);
        const auto* res = &res_copy;
        // The status is recorded before the handle is touched: the union member mountinfo holds a
        // value only when the status is MNT3_OK.
        mount_status = res->fhs_status;
        if (res->fhs_status == MNT3_OK) {
          const auto& fh = res->mountres3_u.mountinfo.fhandle;
          // The handle is an opaque, counted byte string that may contain zero bytes, so it is
          // copied by length. The copy is needed because the reply's memory belongs to libnfs. An
          // absent pointer is replaced by an empty string to keep assign from reading null.
          root.data.assign(fh.fhandle3_val ? fh.fhandle3_val : "", fh.fhandle3_len);
        }
      },
      kConnectStepDeadline);
  auto mounted = co_await std::move(mnt);
  if (!mounted) co_return std::unexpected(prefixed("MNT", std::move(mounted.error())));
  // The call went through, but the server may still have refused the export. A status without a
  // name is reported by its number, for example MNT3ERR_77.
  if (mount_status != MNT3_OK) {
    const char* name = mountstat3_to_str(mount_status);
    co_return std::unexpected(
        connect_failure(name ? std::string(name) : fmt::format("MNT3ERR_{}", mount_status)));
  }
  // The root handle is what the attempt needs from the MOUNT service, so its connection ends
  // before the NFS one is opened. nfs_close_origin opens another for the unmount.
  mount->reset();

  auto nfs = RpcConnection::connect(ex, target.address, nfs_port, privileged);
  if (!nfs) co_return std::unexpected(connect_failure(std::move(nfs.error())));
  apply_credential(**nfs, config);
  // A GETATTR of the root proves that the NFS program answers in version 3 and lets this
  // credential and source port use the export: a server that takes MNT from any port may still
  // refuse every later call.
  int getattr_status = NFS3_OK;
  // as_fh3 stores a pointer to the handle's bytes and copies nothing, so the handle must outlive
  // the call.
  const NfsFileHandle probe_root = root;
  auto probe = raw_call(
      **nfs,
      [&probe_root](rpc_context* rpc, rpc_cb cb, void* data) {
        GETATTR3args args{};
        args.object = as_fh3(probe_root);
        return rpc_nfs3_getattr_async(rpc, cb, &args, data);
      },
      [&getattr_status](void* data) {
        getattr_status = xdr::aligned_copy<GETATTR3res>(data).status;
      },
      kConnectStepDeadline);
  auto probed = co_await std::move(probe);
  if (!probed) co_return std::unexpected(prefixed("NFS GETATTR", std::move(probed.error())));
  // No hint about NFSv4 belongs here: a GETATTR that returns a status was answered by a version 3
  // service.
  if (getattr_status != NFS3_OK) {
    co_return std::unexpected(
        connect_failure(fmt::format("NFS GETATTR: {}", status_name(getattr_status))));
  }

  // Besides the live connection, the address, mount port and privileged flag are kept, because
  // nfs_close_origin has to reach the mount service again in the same way.
  NfsConnection out;
  out.rpc = std::move(*nfs);
  out.root = std::move(root);
  out.address = target.address;
  out.mount_port = mount_port;
  out.privileged = privileged;
  co_return out;
}

// Splits `path` at "/" (empty components included).
std::vector<std::string> split_components(std::string_view path) {
  // For "a//b/" the result is "a", "", "b" and "", and an empty path gives one empty component.
  // Callers that want real names have to skip the empty ones.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Accepts exactly 40 or 64 hexadecimal digits in either case. A shortened revision or a branch
// name fails on its length or its characters.
bool is_hex_revision(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The result is a view into the argument's memory, so the string behind it must outlive the
// result.
std::string_view trim_space(std::string_view s) {
  // The characters are compared directly, so the result does not depend on the locale and bytes
  // above 127 need no conversion.
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string nfs_origin_label(const NfsOriginConfig& config) {
  const std::string export_part = trim_slashes(config.export_path);
  if (config.subpath) {
    return fmt::format("nfs://{}/{}/{}", config.host, export_part, trim_slashes(*config.subpath));
  }
  return fmt::format("nfs://{}/{}", config.host, export_part);
}

// Bounds one attempt and turns its outcome into the final text. The config is a reference and is
// read only once the coroutine runs, so it must stay alive until the result has been awaited.
asio::awaitable<NfsResult<NfsConnection>> nfs_connect_origin(const NfsOriginConfig& config,
                                                             NfsConnectTarget target,
                                                             bool privileged) {
  const std::string label = nfs_origin_label(config);
  auto attempt = connect_and_mount(config, target, privileged);
  // One deadline covers the port lookups, MNT and the probe together. Steps that are each fairly
  // quick can still run out of time as a sum.
  auto bounded = async::with_timeout(std::move(attempt), kNfsConnectDeadline);
  auto outcome = co_await std::move(bounded);
  // The outcome is nested: the outer level is empty when the deadline passed, and the inner level
  // holds the attempt's own success or failure.
  if (!outcome) {
    co_return std::unexpected(fmt::format("nfs origin: {} did not answer after {}s", label,
                                          kNfsConnectDeadline.count()));
  }
  if (!*outcome) {
    const ConnectFailure& failure = outcome->error();
    co_return std::unexpected(fmt::format("nfs origin: mount {} failed: {}{}", label, failure.text,
                                          failure.no_program ? kNfsv4OnlyHint : ""));
  }
  co_return std::move(**outcome);
}

asio::awaitable<NfsResult<NfsOriginSession>> nfs_open_origin(NfsOriginConfig config) {
  // A plain function, not a coroutine: it moves the config on and returns the other function's
  // awaitable.
  return nfs_open_origin_at(std::move(config), kPortmapperPort);
}

// Opens a session in a fixed order: address, connection, subpath, transfer sizes. Errors in the
// first three end the opening, while a failed size query does not. The portmapper port is a
// parameter, so a portmapper on another port can be used.
asio::awaitable<NfsResult<NfsOriginSession>> nfs_open_origin_at(NfsOriginConfig config,
                                                                std::uint16_t portmapper_port) {
  NfsOriginSession session;
  session.config = std::move(config);
  // This refers to the config inside the session, not to the moved-from parameter. The session
  // must stay in place while cfg is in use.
  const NfsOriginConfig& cfg = session.config;

  boost::system::error_code parse_error;
  // A host written as a numeric address is used as it stands, and the resolver is asked only when
  // parsing fails.
  auto address = asio::ip::make_address(cfg.host, parse_error);
  if (parse_error) {
    struct Resolved {
      std::optional<asio::ip::address> address;
      std::string error;
    };
    const std::string host = cfg.host;
    // getaddrinfo accepts a service next to the host, but the code below reads nothing except the
    // addresses. The ports for connecting come from the config or the portmapper.
    const std::string service = std::to_string(cfg.nfs_port.value_or(kDefaultNfsPort));
    // getaddrinfo blocks until the resolver answers, so it is run through async::blocking. Host
    // and service are captured by value, so the work does not depend on this frame's variables.
    auto lookup = async::blocking([host, service]() {
      Resolved out;
      addrinfo hints{};
      // Without a socket type the resolver may list the same address once for each type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      if (rc != 0) {
        // For EAI_SYSTEM the real reason is in errno. It is thread-local and easily overwritten,
        // so it is turned into text here, on the thread that made the call.
        out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
        return out;
      }
      std::optional<asio::ip::address> first;
      for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        std::optional<asio::ip::address> a;
        if (ai->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
          // The socket structure holds the address in network byte order, while address_v4 takes
          // an integer in host order.
          a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (ai->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
          // The scope id names the network interface of a link-local IPv6 address, which cannot be
          // reached without it.
          a = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
        }
        if (!a) continue;
        // The first IPv4 address wins wherever it stands in the list, and the first IPv6 address
        // serves when there is no IPv4. A list of v6 A, v4 B, v4 C gives B; a list of v6 A, v6 D
        // gives A.
        if (!first) first = a;
        if (a->is_v4()) {
          out.address = a;
          break;
        }
      }
      if (!out.address) out.address = first;
      ::freeaddrinfo(found);
      return out;
    });
    Resolved resolved = co_await std::move(lookup);
    if (!resolved.error.empty()) {
      co_return std::unexpected(
          fmt::format("nfs origin: resolve host {}: {}", cfg.host, resolved.error));
    }
    // The resolver can succeed without a usable result, because entries that are neither IPv4 nor
    // IPv6 were skipped above.
    if (!resolved.address) {
      co_return std::unexpected(fmt::format("nfs origin: host {} has no address", cfg.host));
    }
    address = *resolved.address;
  }

  const NfsConnectTarget target{address, portmapper_port};
  // The privileged attempt comes first, since some exports accept nothing else, and a failure of
  // any kind leads to one attempt without it. Each attempt has its own deadline, so with the 8 s
  // bound a silent host takes about 16 s. If both fail, the second attempt's text is returned.
  auto first = nfs_connect_origin(cfg, target, true);
  auto connection = co_await std::move(first);
  if (!connection) {
    auto second = nfs_connect_origin(cfg, target, false);
    connection = co_await std::move(second);
    if (!connection) co_return std::unexpected(connection.error());
  }
  session.connection = std::move(*connection);
  // Without a subpath, the export's root is the working directory.
  session.working_dir = session.connection.root;

  if (cfg.subpath) {
    // A lookup resolves one name in one directory, so the subpath is walked step by step:
    // "/models//llama/" looks up "models" and then "llama", and the empty components are skipped.
    for (const auto& component : split_components(*cfg.subpath)) {
      if (component.empty()) continue;
      auto step = nfs_lookup_dir(session, session.working_dir, component);
      auto child = co_await std::move(step);
      if (!child) co_return std::unexpected(child.error());
      // An empty result also stands for a component that exists but is not a directory, so this
      // text covers both cases.
      if (!*child) {
        co_return std::unexpected(fmt::format("nfs origin: subpath component \"{}\" not found under {}",
                                              component, nfs_origin_label(cfg)));
      }
      session.working_dir = std::move(**child);
    }
  }

  std::uint32_t rtmax = 0;
  std::uint32_t wtmax = 0;
  int status = NFS3_OK;
  // The request points into this copy, which stays unchanged until the reply is in.
  const NfsFileHandle dir = session.working_dir;
  auto fsinfo = nfs_call_with_deadline(
      session, "fsinfo",
      [&dir](rpc_context* rpc, rpc_cb cb, void* data) {
        FSINFO3args args{};
        args.fsroot = as_fh3(dir);
        return rpc_nfs3_fsinfo_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<FSINFO3res>(data);
        const auto* res = &res_copy;
        status = res->status;
        if (res->status == NFS3_OK) {
          rtmax = res->FSINFO3res_u.resok.rtmax;
          wtmax = res->FSINFO3res_u.resok.wtmax;
        }
      });
  auto sizes = co_await std::move(fsinfo);
  // A reported size of 0 becomes the fallback, and a larger one is cut to kNfsLargestTransfer. A
  // read size of 0 must not get through: a request for no bytes returns none, which the read loops
  // take for the end of the file.
  const auto clamp = [](std::uint32_t v) {
    if (v == 0) return kNfsFallbackTransfer;
    return std::min(v, kNfsLargestTransfer);
  };
  // Both the call and its status must be good before the sizes count. Otherwise the session opens
  // with the fallback for both, as the query only tunes the transfers.
  if (sizes && status == NFS3_OK) {
    session.read_size = clamp(rtmax);
    session.write_size = clamp(wtmax);
  } else {
    session.read_size = kNfsFallbackTransfer;
    session.write_size = kNfsFallbackTransfer;
  }
  co_return session;
}

// Takes the session over and tells the server about the unmount as a courtesy. The function
// returns nothing, so a caller cannot learn whether the server heard it.
asio::awaitable<void> nfs_close_origin(NfsOriginSession session) {
  NfsConnection& connection = session.connection;
  // A session that has no connection, or no mount port to go back to, needs no unmount call.
  if (!connection.rpc || connection.mount_port == 0) co_return;
  // The NFS connection goes first, so no file call can still be using the export when the unmount
  // is sent.
  connection.rpc.reset();
  auto ex = co_await asio::this_coro::executor;
  auto mount =
      RpcConnection::connect(ex, connection.address, connection.mount_port, connection.privileged);
  // A mount service that can no longer be reached ends the closing quietly.
  if (!mount) co_return;
  apply_credential(**mount, session.config);
  std::string export_path = session.config.export_path;
  auto umnt = (*mount)->call(
      [&export_path](rpc_context* rpc, rpc_cb cb, void* data) {
        return rpc_mount3_umnt_async(rpc, cb, export_path.data(), data);
      },
      nullptr, kNfsUnmountDeadline);
  // Awaited so that the path and the connection outlive the call; the result is dropped.
  co_await std::move(umnt);
}

// Sends one call on the session's connection and puts the procedure's name into transport errors.
// Session and procedure are references, and the callbacks usually refer to the caller's locals, so
// the awaitable must be awaited while these are alive.
asio::awaitable<NfsResult<void>> nfs_call_with_deadline(NfsOriginSession& session,
                                                        std::string_view procedure,
                                                        RpcConnection::StartFn start,
                                                        std::function<void(void*)> on_reply,
                                                        bool finish_on_abort) {
  // Reports a session whose connection is gone as an error, where a call through the null pointer
  // would crash.
  if (!session.connection.rpc) {
    co_return std::unexpected(fmt::format("nfs origin {}: session is closed", procedure));
  }
  auto call = session.connection.rpc->call(std::move(start), std::move(on_reply), kNfsCallDeadline,
                                           finish_on_abort);
  auto result = co_await std::move(call);
  if (!result) {
    if (result.error().kind == RpcCallFailure::kTimedOut) {
      co_return std::unexpected(fmt::format("nfs origin {}: no answer after {}s", procedure,
                                            kNfsCallDeadline.count()));
    }
    co_return std::unexpected(fmt::format("nfs origin {}: {}", procedure, result.error().text));
  }
  // This says that a reply was received. Callers still have to compare the status their callback
  // stored with NFS3_OK.
  co_return NfsResult<void>{};
}

// Distinguishes three outcomes: an error, an empty result for a name that does not exist, and a
// hit. Directory and name are taken by value, so the request's pointers refer to memory in this
// coroutine's frame.
asio::awaitable<NfsResult<NfsLookupResult>> nfs_lookup(NfsOriginSession& session,
                                                       NfsFileHandle dir, std::string name) {
  int status = NFS3_OK;
  NfsLookupHit hit;
  auto call = nfs_call_with_deadline(
      session, "lookup",
      [&dir, &name](rpc_context* rpc, rpc_cb cb, void* data) {
        LOOKUP3args args{};
        args.what.dir = as_fh3(dir);
        args.what.name = name.data();
        return rpc_nfs3_lookup_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<LOOKUP3res>(data);
        const auto* res = &res_copy;
        status = res->status;
        if (res->status == NFS3_OK) {
          // Handle and attributes are copied out here, because the reply's memory may not be used
          // after the callback. The attributes stay empty when the server leaves them out, which
          // the protocol allows.
          hit.handle = from_fh3(res->LOOKUP3res_u.resok.object);
          hit.attributes = from_post_op(res->LOOKUP3res_u.resok.obj_attributes);
        }
      });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  // A missing name is an ordinary answer, so callers can test for it without comparing error
  // texts.
  if (status == NFS3ERR_NOENT) co_return NfsLookupResult{};
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin lookup {}: {}", name, status_name(status)));
  }
  co_return NfsLookupResult{std::move(hit)};
}

asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_lookup_dir(NfsOriginSession& session,
                                                                        NfsFileHandle dir,
                                                                        std::string name) {
  auto lookup = nfs_lookup(session, dir, std::move(name));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<NfsFileHandle>{};
  auto& hit = **found;
  // When the server sends no attributes, the object is assumed to be a directory, and a wrong
  // guess shows up as an error in the next directory call.
  if (!hit.attributes || hit.attributes->kind == kNfsDirectory) {
    co_return std::optional<NfsFileHandle>{std::move(hit.handle)};
  }
  // Other kinds look the same as a missing name. That includes symbolic links, which have a kind
  // of their own, so a link to a directory is not followed.
  co_return std::optional<NfsFileHandle>{};
}

// Fetches one page of a listing. Cookie 0 with a zeroed verifier starts at the beginning; a later
// page needs the cookie and the verifier that the page before it returned.
asio::awaitable<NfsResult<NfsReaddirPage>> nfs_readdirplus_page(NfsOriginSession& session,
                                                                NfsFileHandle dir,
                                                                std::uint64_t cookie,
                                                                std::array<std::uint8_t, 8> verifier) {
  int status = NFS3_OK;
  NfsReaddirPage page;
  // Starting from the given cookie means that a page without entries leaves it unchanged, which is
  // how nfs_readdir_all recognises a server that is stuck.
  page.next_cookie = cookie;
  auto call = nfs_call_with_deadline(
      session, "readdirplus",
      [&dir, cookie, &verifier](rpc_context* rpc, rpc_cb cb, void* data) {
        READDIRPLUS3args args{};
        args.dir = as_fh3(dir);
        args.cookie = cookie;
        std::memcpy(args.cookieverf, verifier.data(), verifier.size());
        args.dircount = kReaddirplusDircount;
        args.maxcount = kReaddirplusMaxcount;
        return rpc_nfs3_readdirplus_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<READDIRPLUS3res>(data);
        const auto* res = &res_copy;
        status = res->status;
        if (res->status != NFS3_OK) return;
        const auto& ok = res->READDIRPLUS3res_u.resok;
        std::memcpy(page.next_verifier.data(), ok.cookieverf, page.next_verifier.size());
        page.end = ok.reply.eof != 0;
        // The entries form a linked list in the reply's memory. The next pointer is taken from the
        // aligned copy at once, so that skipping an entry still moves on.
        for (const void* next = ok.reply.entries; next;) {
          const auto entry_copy = xdr::aligned_copy<entryplus3>(next);
          const entryplus3* e = &entry_copy;
          next = e->nextentry;
          // Taken before "." and ".." are skipped. A page holding just those two delivers no
          // entries but still moves the cookie forward, so it does not count as a lack of
          // progress.
          page.next_cookie = e->cookie;
          const std::string_view raw = e->name ? std::string_view(e->name) : std::string_view();
          if (raw == "." || raw == "..") continue;
          NfsEntry entry;
          // Bytes that are not valid UTF-8 are replaced, so the stored name can differ from the
          // server's. The handle, if present, still identifies the object.
          entry.name = text::lossy_utf8(raw);
          // Handle and attributes are optional for each entry; when the server omits them, the
          // entry keeps its default values.
          if (e->name_handle.handle_follows) {
            entry.handle = from_fh3(e->name_handle.post_op_fh3_u.handle);
          }
          if (e->name_attributes.attributes_follow) {
            const auto& a = e->name_attributes.post_op_attr_u.attributes;
            entry.size = a.size;
            entry.kind = static_cast<std::uint8_t>(a.type);
          }
          page.entries.push_back(std::move(entry));
        }
      });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin readdir: {}", status_name(status)));
  }
  co_return page;
}

// Collects the pages of one directory and returns either the complete listing or an error, never a
// shortened list. A budget passed in is shared, so one walk over several directories has a common
// deadline and entry count; without one, the directory gets a budget of its own.
asio::awaitable<NfsResult<std::vector<NfsEntry>>> nfs_readdir_all(NfsOriginSession& session,
                                                                  NfsFileHandle dir,
                                                                  std::string label,
                                                                  NfsListingBudget* budget) {
  NfsListingBudget own;
  if (budget == nullptr) budget = &own;
  auto stopped = [&](std::string_view why) {
    return std::unexpected(fmt::format("nfs origin {}: listing of {} stopped: {}",
                                       nfs_origin_label(session.config),
                                       label.empty() ? "." : label, why));
  };
  std::vector<NfsEntry> all;
  // Counts for this directory alone, unlike the budget's entries_left, which carries over to the
  // caller's next listing.
  std::size_t bytes = 0;
  std::uint64_t cookie = 0;
  std::array<std::uint8_t, 8> verifier{};
  while (true) {
    // Checked between pages, so a page already requested is waited for and can carry the listing
    // past the deadline.
    if (time::Clock::now() >= budget->deadline) {
      co_return stopped(fmt::format("no end after {}s", kNfsListingDeadline.count()));
    }
    auto fetch = nfs_readdirplus_page(session, dir, cookie, verifier);
    auto page = co_await std::move(fetch);
    if (!page) co_return std::unexpected(page.error());
    const bool delivered = !page->entries.empty();
    for (auto& entry : page->entries) {
      // Tested before the entry is added: a directory with exactly kNfsDirMaxEntries entries
      // passes, and one more stops the listing.
      if (all.size() >= kNfsDirMaxEntries) {
        co_return stopped(fmt::format("more than {} entries in one directory", kNfsDirMaxEntries));
      }
      if (budget->entries_left == 0) {
        co_return stopped(fmt::format("more than {} entries in one walk", kNfsWalkMaxEntries));
      }
      // Names and handles vary in length, so the entry count alone would not bound the memory they
      // take.
      bytes += entry.name.size() + (entry.handle ? entry.handle->data.size() : 0);
      if (bytes > kNfsDirMaxBytes) {
        co_return stopped(fmt::format("more than {} bytes of names and handles", kNfsDirMaxBytes));
      }
      // Charged once the entry has passed the limits. A listing that fails later does not give
      // back what it used.
      --budget->entries_left;
      all.push_back(std::move(entry));
    }
    if (page->end) co_return all;
    // Asking again with the same cookie after an empty page would repeat the same request without
    // end. If entries did arrive, the loop goes on, and the limits above bound it.
    if (!delivered && page->next_cookie == cookie) {
      co_return std::unexpected(std::string("nfs origin readdir: server made no progress"));
    }
    // Cookie and verifier belong together and must move on as a pair, because the verifier lets
    // the server judge whether the cookie is still valid.
    cookie = page->next_cookie;
    verifier = page->next_verifier;
  }
}

namespace {

// The outcome of one READ. A status other than NFS3_OK is turned into an error by read_once, so
// its callers see successful replies.
struct ReadReply {
  int status = NFS3_OK;
  std::string data;         // when not appended to the caller's buffer
  std::size_t length = 0;  // bytes delivered
  bool eof = false;
};

// Sends one READ, which may deliver less than count. The bytes go to copy_to if it is set,
// otherwise onto append_to, otherwise into the reply's own string. A copy_to target needs room for
// count bytes, and either target must stay alive until the call has ended.
asio::awaitable<NfsResult<ReadReply>> read_once(NfsOriginSession& session,
                                                NfsFileHandle file, std::uint64_t offset,
                                                std::uint32_t count, std::string* append_to,
                                                char* copy_to = nullptr) {
  ReadReply reply;
  auto call = nfs_call_with_deadline(
      session, "read",
      [&file, offset, count](rpc_context* rpc, rpc_cb cb, void* data) {
        READ3args args{};
        args.file = as_fh3(file);
        args.offset = offset;
        args.count = count;
        return rpc_nfs3_read_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<READ3res>(data);
        const auto* res = &res_copy;
        reply.status = res->status;
        if (res->status != NFS3_OK) return;
        const auto& ok = res->READ3res_u.resok;
        reply.eof = ok.eof != 0;
        const char* bytes = ok.data.data_val ? ok.data.data_val : "";
        // No more than was asked for, whatever the server sent.
        const std::size_t n = std::min<std::size_t>(ok.data.data_len, count);
        // The number of bytes stored, not the number the server claimed. The read loops advance by
        // it, so the two must not differ.
        reply.length = n;
        if (copy_to) {
          std::memcpy(copy_to, bytes, n);
        } else if (append_to) {
          append_to->append(bytes, n);
        } else {
          reply.data.assign(bytes, n);
        }
      });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (reply.status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin read: {}", status_name(reply.status)));
  }
  co_return reply;
}

}  // namespace

// This is 1,048,576 bytes. From this length on, nfs_read_exact has its buffer prepared through
// async::blocking.
constexpr std::uint64_t kPoolAllocatedRead = std::uint64_t{1} << 20;

// Returns exactly length bytes or an error. A length of 0 gives an empty string without asking the
// server.
asio::awaitable<NfsResult<std::string>> nfs_read_exact(NfsOriginSession& session,
                                                       NfsFileHandle file,
                                                       std::uint64_t offset, std::uint64_t length) {
  // Written as a subtraction because offset + length could wrap around. With an offset 10 below
  // the largest value, a length of 10 passes and 11 is refused.
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
    co_return std::unexpected(std::string("nfs origin read: range ends past the largest offset"));
  }
  std::string buffer;
  if (length >= kPoolAllocatedRead) {
    // A buffer this large is a fresh mapping: mapping it and faulting its pages in costs the
    // mapping thread milliseconds (on a virtual machine each mapping waits for TLB shootdowns on
    // every processor). The pool pays that, so the replies are copied into pages already there.
    auto allocating = async::blocking([length] {
      // Filling with zeros touches the pages, and clear sets the length back to 0 while the
      // capacity stays. The replies are then appended without a new allocation.
      std::string fresh(length, '\0');
      fresh.clear();
      return fresh;
    });
    buffer = co_await std::move(allocating);
  } else {
    buffer.reserve(length);
  }
  std::uint64_t position = offset;
  const std::uint64_t end = offset + length;
  while (position < end) {
    // The last request shrinks to what is left: with a read size of 1000 and 2500 bytes to fetch,
    // the counts are 1000, 1000 and 500.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(session.read_size, end - position));
    auto once = read_once(session, file, position, count, &buffer);
    auto reply = co_await std::move(once);
    if (!reply) co_return std::unexpected(reply.error());
    const std::uint64_t got = reply->length;
    // A short reply is fine as long as the file goes on. With end 100 and position 60, 30 bytes
    // without eof lead to another request for 10; the same 30 bytes with eof fail, as the file is
    // too short. An eof exactly at the end is accepted, and an empty reply fails because the loop
    // could not advance.
    if (got == 0 || (reply->eof && position + got < end)) {
      co_return std::unexpected(std::string("origin file ended before the planned size"));
    }
    position += got;
  }
  co_return buffer;
}

// Fills the whole span or returns an error, after which the span may hold part of the data. The
// caller must keep its memory alive until the awaitable has finished.
asio::awaitable<NfsResult<void>> nfs_read_exact_into(NfsOriginSession& session, NfsFileHandle file,
                                                     std::uint64_t offset, std::span<char> out) {
  // The same guard against wrapping as in nfs_read_exact; offset + done below relies on it.
  if (out.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
    co_return std::unexpected(std::string("nfs origin read: range ends past the largest offset"));
  }
  std::uint64_t done = 0;
  while (done < out.size()) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(session.read_size, out.size() - done));
    // Straight into the caller's buffer: no string in between.
    auto once = read_once(session, file, offset + done, count, nullptr, out.data() + done);
    auto reply = co_await std::move(once);
    if (!reply) co_return std::unexpected(reply.error());
    const std::uint64_t got = reply->length;
    // As in nfs_read_exact, eof is an error only while bytes are still missing.
    if (got == 0 || (reply->eof && done + got < out.size())) {
      co_return std::unexpected(std::string("origin file ended before the planned size"));
    }
    done += got;
  }
  co_return NfsResult<void>{};
}

// Makes a single request from offset 0 and returns what it delivers. A file longer than maximum is
// cut there without an error, so the caller has to judge the content.
asio::awaitable<NfsResult<std::string>> nfs_read_small_file(NfsOriginSession& session,
                                                            NfsFileHandle file,
                                                            std::uint32_t maximum) {
  auto once = read_once(session, file, 0, maximum, nullptr);
  auto reply = co_await std::move(once);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(reply->data);
}

// Finds the revision a repository directory points to through its refs. An empty result means that
// there is no usable ref: no refs directory, nothing in it, or content that is not a revision.
// Errors are kept for calls that failed.
asio::awaitable<NfsResult<std::optional<std::string>>> nfs_resolve_repo_ref(
    NfsOriginSession& session, NfsFileHandle repo_dir) {
  using Out = std::optional<std::string>;
  auto refs_lookup = nfs_lookup_dir(session, repo_dir, "refs");
  auto refs = co_await std::move(refs_lookup);
  if (!refs) co_return std::unexpected(refs.error());
  if (!*refs) co_return Out{};
  auto listing = nfs_readdir_all(session, **refs);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  if (entries->empty()) co_return Out{};
  // Servers list names in an order of their own; sorting makes the fallback below the same on each
  // run.
  std::sort(entries->begin(), entries->end(),
            [](const NfsEntry& a, const NfsEntry& b) { return a.name < b.name; });
  const auto main = std::find_if(entries->begin(), entries->end(),
                                 [](const NfsEntry& e) { return e.name == "main"; });
  // "main" is preferred, otherwise the first name in sorted order is taken: "dev" and "main" give
  // "main", while "dev" and "v1" give "dev".
  const std::string name = main != entries->end() ? main->name : entries->front().name;
  // Looked up by name because a listing entry may come without a handle, whereas a lookup hit
  // carries one.
  auto ref_lookup = nfs_lookup(session, **refs, name);
  auto ref = co_await std::move(ref_lookup);
  if (!ref) co_return std::unexpected(ref.error());
  // The ref can disappear between the listing and this lookup, which counts as no ref.
  if (!*ref) co_return Out{};
  auto read = nfs_read_small_file(session, (*ref)->handle, kNfsRefFileMax);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::unexpected(bytes.error());
  const std::string decoded = text::lossy_utf8(*bytes);
  // A view into decoded, which must therefore stay alive up to the copy in the return. Trimming
  // matters because ref files commonly end in a newline: 40 digits and a newline are 41 bytes and
  // would fail the length check.
  const std::string_view revision = trim_space(decoded);
  if (!is_hex_revision(revision)) co_return Out{};
  co_return Out{std::string(revision)};
}

// Reads the attributes of an object by its handle. Unlike in a lookup, they are mandatory in a
// successful reply, so the result is not optional.
asio::awaitable<NfsResult<NfsAttributes>> nfs_getattr(NfsOriginSession& session,
                                                      NfsFileHandle object) {
  int status = NFS3_OK;
  NfsAttributes attributes;
  auto call = nfs_call_with_deadline(
      session, "getattr",
      [&object](rpc_context* rpc, rpc_cb cb, void* data) {
        GETATTR3args args{};
        args.object = as_fh3(object);
        return rpc_nfs3_getattr_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<GETATTR3res>(data);
        const auto* res = &res_copy;
        status = res->status;
        if (res->status == NFS3_OK) attributes = from_fattr3(res->GETATTR3res_u.resok.obj_attributes);
      });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin getattr: {}", status_name(status)));
  }
  co_return attributes;
}

// Returns the link's text without following it. The text may be a relative path, which the caller
// has to resolve against the link's own directory.
asio::awaitable<NfsResult<std::string>> nfs_readlink(NfsOriginSession& session,
                                                     NfsFileHandle link) {
  int status = NFS3_OK;
  std::string target;
  auto call = nfs_call_with_deadline(
      session, "readlink",
      [&link](rpc_context* rpc, rpc_cb cb, void* data) {
        READLINK3args args{};
        args.symlink = as_fh3(link);
        return rpc_nfs3_readlink_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<READLINK3res>(data);
        const auto* res = &res_copy;
        status = res->status;
        // The target is copied as a C string, so the pointer is tested first; without one, the
        // result is an empty string.
        if (res->status == NFS3_OK && res->READLINK3res_u.resok.data) {
          target = res->READLINK3res_u.resok.data;
        }
      });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin readlink: {}", status_name(status)));
  }
  // Invalid UTF-8 in the target is replaced, as in listing names, so the text may differ from the
  // bytes on the server.
  co_return text::lossy_utf8(target);
}

}  // namespace zorv::cache::nfs
