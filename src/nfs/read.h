// The NFSv3 origin session: a connection and MOUNT of the shared origin's export, with the working
// directory reached through the configured subpath, and the read operations every other use of the
// origin is built from. Every procedure runs under a deadline; every failure text begins with
// "nfs origin".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_paths.h"
#include "nfs/rpc.h"

namespace zorv::cache::nfs {

// The NFS variant of the shared origin, as resolved from the node manifest.
using NfsOriginConfig = ResolvedNfsOrigin;

template <class T>
using NfsResult = std::expected<T, std::string>;

inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint32_t kNfsVersion = 3;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kMountVersion = 3;
inline constexpr std::uint16_t kPortmapperPort = 111;
inline constexpr std::uint16_t kDefaultNfsPort = 2049;
inline constexpr auto kNfsConnectDeadline = std::chrono::seconds(8);
inline constexpr auto kNfsUnmountDeadline = std::chrono::seconds(2);
inline constexpr auto kNfsCallDeadline = std::chrono::seconds(20);
inline constexpr std::uint32_t kNfsLargestTransfer = 1'048'576;
inline constexpr std::uint32_t kNfsFallbackTransfer = 262'144;
inline constexpr std::uint32_t kReaddirplusDircount = 65'536;
inline constexpr std::uint32_t kReaddirplusMaxcount = 524'288;
inline constexpr std::uint32_t kNfsRefFileMax = 4'096;
// What an origin may make the worker hold while it lists: a server can return fresh entries page
// after page without an end. One directory holds at most 100,000 entries (the most files a private
// model's manifest may list, so no model accepted elsewhere is refused here) and 32 MiB of names
// and handles (100,000 names of 255 bytes with 64-byte handles); one walk (a repository, a
// snapshot, the origin's inventory) at most 200,000 entries, and its listings end within 2 minutes
// in all. An entry costs the worker about 200 bytes, so a walk holds at most about 40 MB.
inline constexpr std::size_t kNfsDirMaxEntries = 100'000;
inline constexpr std::size_t kNfsDirMaxBytes = std::size_t{32} << 20;
inline constexpr std::size_t kNfsWalkMaxEntries = 200'000;
inline constexpr auto kNfsListingDeadline = std::chrono::seconds(120);
// The longest name a local file system takes: a longer one cannot be written into the cache.
inline constexpr std::size_t kNfsMaxNameBytes = 255;
inline constexpr std::uint32_t kAuthUnixStamp = 0x7A6F7276;
inline constexpr std::string_view kAuthUnixMachine = "gpu-zorvane-worker";

// ftype3 numbers.
inline constexpr std::uint8_t kNfsRegular = 1;
inline constexpr std::uint8_t kNfsDirectory = 2;
inline constexpr std::uint8_t kNfsSymlink = 5;

// An NFSv3 file handle (opaque bytes).
struct NfsFileHandle {
  std::string data;
  bool operator==(const NfsFileHandle&) const = default;
};

// The attributes (fattr3) the origin code uses.
struct NfsAttributes {
  std::uint8_t kind = kNfsRegular;  // ftype3
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t fileid = 0;
  std::uint32_t mtime_seconds = 0;
};

struct NfsEntry {
  std::string name;  // UTF-8, invalid sequences replaced
  std::optional<NfsFileHandle> handle;
  std::uint64_t size = 0;             // 0 without attributes
  std::uint8_t kind = kNfsRegular;    // ftype3; 1 without attributes
};

// nullopt: not found.
struct NfsLookupHit {
  NfsFileHandle handle;
  std::optional<NfsAttributes> attributes;
};
using NfsLookupResult = std::optional<NfsLookupHit>;

// What is left to one walk's listings; shared by every directory the walk lists.
struct NfsListingBudget {
  std::size_t entries_left = kNfsWalkMaxEntries;
  time::Clock::time_point deadline = time::Clock::now() + kNfsListingDeadline;
};

struct NfsReaddirPage {
  std::vector<NfsEntry> entries;
  std::uint64_t next_cookie = 0;
  std::array<std::uint8_t, 8> next_verifier{};
  bool end = false;
};

// Where nfs_connect_origin finds the server's programs; the portmapper port is fixed in
// production and only differs in tests.
struct NfsConnectTarget {
  boost::asio::ip::address address;
  std::uint16_t portmapper_port = kPortmapperPort;
};

// The RPC connection to the NFS program, with what MNT returned and how UMNT reaches the server.
struct NfsConnection {
  std::unique_ptr<RpcConnection> rpc;
  NfsFileHandle root;
  boost::asio::ip::address address;
  std::uint16_t mount_port = 0;
  bool privileged = false;
};

// Owned by the one task that opened it; never shared. Calls are awaited one after the other.
struct NfsOriginSession {
  NfsConnection connection;
  NfsOriginConfig config;
  NfsFileHandle working_dir;
  std::uint32_t read_size = kNfsFallbackTransfer;
  std::uint32_t write_size = kNfsFallbackTransfer;
};

// The origin's label in messages: "nfs://host/export[/subpath]" without outer slashes.
std::string nfs_origin_label(const NfsOriginConfig& config);

boost::asio::awaitable<NfsResult<NfsOriginSession>> nfs_open_origin(NfsOriginConfig config);
// Same, with the portmapper at another port (tests).
boost::asio::awaitable<NfsResult<NfsOriginSession>> nfs_open_origin_at(NfsOriginConfig config,
                                                                       std::uint16_t portmapper_port);
// UMNT under its own short deadline; its outcome is ignored.
boost::asio::awaitable<void> nfs_close_origin(NfsOriginSession session);

// One connection attempt (portmapper, connect, MNT, connect to NFS) under one 8 s deadline.
boost::asio::awaitable<NfsResult<NfsConnection>> nfs_connect_origin(const NfsOriginConfig& config,
                                                                    NfsConnectTarget target,
                                                                    bool privileged);

// Runs one procedure under the 20 s deadline; the failure texts name `procedure`.
// `finish_on_abort`: see RpcConnection::call.
boost::asio::awaitable<NfsResult<void>> nfs_call_with_deadline(NfsOriginSession& session,
                                                               std::string_view procedure,
                                                               RpcConnection::StartFn start,
                                                               std::function<void(void*)> on_reply,
                                                               bool finish_on_abort = false);

boost::asio::awaitable<NfsResult<NfsLookupResult>> nfs_lookup(NfsOriginSession& session,
                                                              NfsFileHandle dir,
                                                              std::string name);
// The child when it is a directory (or came without attributes); nullopt otherwise.
boost::asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_lookup_dir(
    NfsOriginSession& session, NfsFileHandle dir, std::string name);
boost::asio::awaitable<NfsResult<NfsReaddirPage>> nfs_readdirplus_page(
    NfsOriginSession& session, NfsFileHandle dir, std::uint64_t cookie,
    std::array<std::uint8_t, 8> verifier);
// Every entry of `dir`, within the bounds above: past one of them the listing fails with
// "nfs origin <origin>: listing of <label> ..." saying which bound it reached. `label` names the
// directory below the origin's working directory; `budget` is the walk's (a fresh one when null).
boost::asio::awaitable<NfsResult<std::vector<NfsEntry>>> nfs_readdir_all(
    NfsOriginSession& session, NfsFileHandle dir, std::string label = {},
    NfsListingBudget* budget = nullptr);
// Exactly `length` bytes from `offset`, or "origin file ended before the planned size".
boost::asio::awaitable<NfsResult<std::string>> nfs_read_exact(NfsOriginSession& session,
                                                              NfsFileHandle file,
                                                              std::uint64_t offset,
                                                              std::uint64_t length);
// Exactly out.size() bytes from `offset` into `out`, with the same errors as nfs_read_exact.
boost::asio::awaitable<NfsResult<void>> nfs_read_exact_into(NfsOriginSession& session,
                                                            NfsFileHandle file,
                                                            std::uint64_t offset,
                                                            std::span<char> out);
// The data of one READ of up to `maximum` bytes at offset 0.
boost::asio::awaitable<NfsResult<std::string>> nfs_read_small_file(NfsOriginSession& session,
                                                                   NfsFileHandle file,
                                                                   std::uint32_t maximum);
// The revision the repository's refs name ("main" first, else the first by name), if valid.
boost::asio::awaitable<NfsResult<std::optional<std::string>>> nfs_resolve_repo_ref(
    NfsOriginSession& session, NfsFileHandle repo_dir);

// GETATTR ("nfs origin getattr: {status}").
boost::asio::awaitable<NfsResult<NfsAttributes>> nfs_getattr(NfsOriginSession& session,
                                                             NfsFileHandle object);
// READLINK ("nfs origin readlink: {status}"); the target with invalid UTF-8 replaced.
boost::asio::awaitable<NfsResult<std::string>> nfs_readlink(NfsOriginSession& session,
                                                            NfsFileHandle link);

}  // namespace zorv::cache::nfs
