// The write-side NFSv3 procedures of an origin session, one call each, under the session's
// deadline. A status other than NFS3_OK fails with "nfs origin {op} ...: {status}" as each
// function says; transport failures and deadlines carry the texts of nfs_call_with_deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nfs/read.h"

namespace zorv::cache::nfs {

enum class NfsCreateHow { kUnchecked, kGuarded };

// stable_how of a WRITE reply.
enum class NfsStableHow : std::uint32_t { kUnstable = 0, kDataSync = 1, kFileSync = 2 };

struct NfsWriteReply {
  std::uint32_t count = 0;  // bytes the server accepted
  NfsStableHow committed = NfsStableHow::kFileSync;  // below FILE_SYNC: a COMMIT is due
};

struct NfsFsStat {
  std::uint64_t total_bytes = 0;      // tbytes
  std::uint64_t free_bytes = 0;       // fbytes
  std::uint64_t available_bytes = 0;  // abytes (for this credential)
  std::uint64_t total_files = 0;
  std::uint64_t free_files = 0;
  std::uint64_t available_files = 0;
};

// CREATE ("create"): "nfs origin create {name}: {status}". `mode` absent: no attribute is set
// (the server's choice). The new file's handle when the reply carries one.
boost::asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_proc_create(
    NfsOriginSession& session, NfsFileHandle dir, std::string name, NfsCreateHow how,
    std::optional<std::uint32_t> mode = std::nullopt);

// MKDIR ("mkdir"): "nfs origin mkdir {name}: {status}".
boost::asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_proc_mkdir(
    NfsOriginSession& session, NfsFileHandle dir, std::string name,
    std::optional<std::uint32_t> mode = std::nullopt);

// SYMLINK ("symlink") with the target text as given: "nfs origin symlink {name}: {status}".
boost::asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_proc_symlink(
    NfsOriginSession& session, NfsFileHandle dir, std::string name, std::string target);

// One WRITE ("write") of `data` at `offset`, asking for FILE_SYNC: "nfs origin write: {status}".
// The reply's count may be below data.size(); its committed level says whether a COMMIT is due.
// An abort of the caller ends only once the server answered (or the deadline passed): no write of
// an aborted task lands after it has ended.
boost::asio::awaitable<NfsResult<NfsWriteReply>> nfs_proc_write(NfsOriginSession& session,
                                                                NfsFileHandle file,
                                                                std::uint64_t offset,
                                                                std::string_view data);

// COMMIT ("commit") of the whole file (offset 0, count 0): "nfs origin commit: {status}".
boost::asio::awaitable<NfsResult<void>> nfs_proc_commit(NfsOriginSession& session,
                                                        NfsFileHandle file);

// REMOVE ("remove") / RMDIR ("rmdir"): true when removed, false when the name was missing
// (NFS3ERR_NOENT); other statuses: "nfs origin remove {name}: {status}" /
// "nfs origin rmdir {name}: {status}".
boost::asio::awaitable<NfsResult<bool>> nfs_proc_remove(NfsOriginSession& session,
                                                        NfsFileHandle dir, std::string name);
boost::asio::awaitable<NfsResult<bool>> nfs_proc_rmdir(NfsOriginSession& session,
                                                       NfsFileHandle dir, std::string name);

// RENAME ("rename"): "nfs origin rename {from name} → {to name}: {status}".
boost::asio::awaitable<NfsResult<void>> nfs_proc_rename(NfsOriginSession& session,
                                                        NfsFileHandle from_dir,
                                                        std::string from_name,
                                                        NfsFileHandle to_dir,
                                                        std::string to_name);

// FSSTAT ("fsstat"): "nfs origin fsstat: {status}".
boost::asio::awaitable<NfsResult<NfsFsStat>> nfs_proc_fsstat(NfsOriginSession& session,
                                                             NfsFileHandle object);

}  // namespace zorv::cache::nfs
