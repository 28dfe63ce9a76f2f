/*
 * Each procedure builds its XDR arguments in one lambda and gives nfs_call_with_deadline a second
 * one that decodes the reply into locals of the coroutine. Those locals mean something only once
 * the awaited call has succeeded, so its error is checked before the NFS status. Errors of the
 * call itself pass through unchanged, while a bad status becomes text here. Both lambdas capture
 * by reference, so what they touch has to live in the coroutine frame until the call is over.
 * CREATE, MKDIR and SYMLINK share finish_with_handle for the last step; the others do it inline.
 */
#include "nfs/write.h"

#include <cstring>

#include "nfs/libnfs_util.h"

namespace zorv::cache::nfs {

namespace asio = boost::asio;

namespace {

// Nothing set: mode, owner and times are the server's choice.
sattr3 empty_attributes(std::optional<std::uint32_t> mode) {
  // Each set_it is a discriminant: 0 means that no value follows on the wire. The mode's presence
  // decides, not its value, so a mode of 0 is sent as an explicit 0 while nullopt sends nothing.
  sattr3 a{};
  a.mode.set_it = mode.has_value();
  if (mode) a.mode.set_mode3_u.mode = *mode;
  a.uid.set_it = 0;
  a.gid.set_it = 0;
  a.size.set_it = 0;
  // The times use a three-way enum instead of a flag; DONT_CHANGE is the choice that carries no
  // timestamp.
  a.atime.set_it = DONT_CHANGE;
  a.mtime.set_it = DONT_CHANGE;
  return a;
}

// Filled by the decode lambda while the call is awaited. The initial NFS3_OK is no proof of
// success, since it also stands when no reply was decoded.
struct StatusAndHandle {
  int status = NFS3_OK;
  std::optional<NfsFileHandle> handle;
};

// Takes over the pending call and reads `reply` only after awaiting it. `reply` and `name` refer
// to the calling coroutine's frame, which stays suspended, and so alive, until this one returns.
asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> finish_with_handle(
    asio::awaitable<NfsResult<void>> call, const StatusAndHandle& reply, std::string_view op,
    std::string_view name) {
  auto done = co_await std::move(call);
  // Must come before the status check: after a failed call, reply.status may still hold its
  // NFS3_OK default and would pass for success.
  if (!done) co_return std::unexpected(done.error());
  if (reply.status != NFS3_OK) {
    co_return std::unexpected(
        fmt::format("nfs origin {} {}: {}", op, name, xdr::status_name(reply.status)));
  }
  // May be empty even on success, because NFSv3 lets the server leave the handle out; callers must
  // be ready for that.
  co_return reply.handle;
}

}  // namespace

asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_proc_create(
    NfsOriginSession& session, NfsFileHandle dir, std::string name, NfsCreateHow how,
    std::optional<std::uint32_t> mode) {
  // Declared before the call because the decode lambda keeps a reference to it.
  StatusAndHandle reply;
  auto call = nfs_call_with_deadline(
      session, "create",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        CREATE3args args{};
        args.where.dir = xdr::as_fh3(dir);
        args.where.name = name.data();
        // GUARDED makes the server refuse a name that exists; UNCHECKED accepts an existing file.
        // Both forms carry an sattr3, so the same attributes serve either.
        args.how.mode = how == NfsCreateHow::kGuarded ? GUARDED : UNCHECKED;
        args.how.createhow3_u.obj_attributes = empty_attributes(mode);
        return rpc_nfs3_create_async(rpc, cb, &args, data);
      },
      [&reply](void* data) {
        // The decoded reply belongs to libnfs, which releases it after its callback, so whatever
        // is needed later has to be extracted in this lambda.
        const auto res_copy = xdr::aligned_copy<CREATE3res>(data);
        const auto* res = &res_copy;
        reply.status = res->status;
        // The reply is a union: resok is the active arm only under NFS3_OK.
        if (res->status == NFS3_OK) reply.handle = xdr::from_post_op_fh(res->CREATE3res_u.resok.obj);
      });
  auto finished = finish_with_handle(std::move(call), reply, "create", name);
  co_return co_await std::move(finished);
}

// Same path as nfs_proc_create, but MKDIR has no create mode: a name that already exists comes
// back as a bad status and fails.
asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_proc_mkdir(
    NfsOriginSession& session, NfsFileHandle dir, std::string name,
    std::optional<std::uint32_t> mode) {
  StatusAndHandle reply;
  auto call = nfs_call_with_deadline(
      session, "mkdir",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        MKDIR3args args{};
        args.where.dir = xdr::as_fh3(dir);
        args.where.name = name.data();
        args.attributes = empty_attributes(mode);
        return rpc_nfs3_mkdir_async(rpc, cb, &args, data);
      },
      [&reply](void* data) {
        const auto res_copy = xdr::aligned_copy<MKDIR3res>(data);
        const auto* res = &res_copy;
        reply.status = res->status;
        if (res->status == NFS3_OK) reply.handle = xdr::from_post_op_fh(res->MKDIR3res_u.resok.obj);
      });
  auto finished = finish_with_handle(std::move(call), reply, "mkdir", name);
  co_return co_await std::move(finished);
}

// `name` and `target` are taken by value so that the frame owns the text whose pointers go into
// the arguments.
asio::awaitable<NfsResult<std::optional<NfsFileHandle>>> nfs_proc_symlink(
    NfsOriginSession& session, NfsFileHandle dir, std::string name, std::string target) {
  StatusAndHandle reply;
  auto call = nfs_call_with_deadline(
      session, "symlink",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        SYMLINK3args args{};
        args.where.dir = xdr::as_fh3(dir);
        args.where.name = name.data();
        // No mode is offered to callers, so the link's attributes are left to the server.
        args.symlink.symlink_attributes = empty_attributes(std::nullopt);
        args.symlink.symlink_data = target.data();
        return rpc_nfs3_symlink_async(rpc, cb, &args, data);
      },
      [&reply](void* data) {
        const auto res_copy = xdr::aligned_copy<SYMLINK3res>(data);
        const auto* res = &res_copy;
        reply.status = res->status;
        if (res->status == NFS3_OK) {
          reply.handle = xdr::from_post_op_fh(res->SYMLINK3res_u.resok.obj);
        }
      });
  auto finished = finish_with_handle(std::move(call), reply, "symlink", name);
  co_return co_await std::move(finished);
}

// Unlike the names elsewhere, `data_in` is only a view: the caller must keep the bytes alive and
// unchanged until the await ends. A short write is reported as success, so the caller has to
// compare the count and send the rest itself.
asio::awaitable<NfsResult<NfsWriteReply>> nfs_proc_write(NfsOriginSession& session,
                                                         NfsFileHandle file,
                                                         std::uint64_t offset,
                                                         std::string_view data_in) {
  int status = NFS3_OK;
  NfsWriteReply out;
  // The only procedure here that passes true for finish_on_abort: a write given up halfway could
  // still change the file after the caller has moved on.
  auto call = nfs_call_with_deadline(
      session, "write",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        WRITE3args args{};
        args.file = xdr::as_fh3(file);
        args.offset = offset;
        // WRITE states the length twice, as count and as the length of the opaque data, and the
        // two must agree: 1 MiB gives 1048576 in both. Each is 32 bits wide, so data_in must be
        // smaller than 4 GiB.
        args.count = static_cast<count3>(data_in.size());
        args.stable = FILE_SYNC;
        args.data.data_len = static_cast<u_int>(data_in.size());
        // The XDR struct wants a non-const pointer; encoding a request only reads through it.
        args.data.data_val = const_cast<char*>(data_in.data());
        return rpc_nfs3_write_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<WRITE3res>(data);
        const auto* res = &res_copy;
        status = res->status;
        // Leaves `out` at its defaults; the status check after the await keeps them from being
        // returned.
        if (res->status != NFS3_OK) return;
        out.count = res->WRITE3res_u.resok.count;
        // A plain cast works because NfsStableHow has the protocol's numbers: a 0 on the wire
        // (UNSTABLE) becomes kUnstable, a 2 becomes kFileSync.
        out.committed = static_cast<NfsStableHow>(res->WRITE3res_u.resok.committed);
      },
      /*finish_on_abort=*/true);
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin write: {}", xdr::status_name(status)));
  }
  co_return out;
}

asio::awaitable<NfsResult<void>> nfs_proc_commit(NfsOriginSession& session,
                                                 NfsFileHandle file) {
  int status = NFS3_OK;
  auto call = nfs_call_with_deadline(
      session, "commit",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        COMMIT3args args{};
        args.file = xdr::as_fh3(file);
        args.offset = 0;
        // In NFSv3 a count of 0 means up to the end of the file, not zero bytes.
        args.count = 0;
        return rpc_nfs3_commit_async(rpc, cb, &args, data);
      },
      [&status](void* data) { status = xdr::aligned_copy<COMMIT3res>(data).status; });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin commit: {}", xdr::status_name(status)));
  }
  co_return NfsResult<void>{};
}

// A missing name is an answer, not an error, so repeating a removal is harmless: the first call
// gives true, the next false.
asio::awaitable<NfsResult<bool>> nfs_proc_remove(NfsOriginSession& session,
                                                 NfsFileHandle dir, std::string name) {
  int status = NFS3_OK;
  auto call = nfs_call_with_deadline(
      session, "remove",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        REMOVE3args args{};
        args.object.dir = xdr::as_fh3(dir);
        args.object.name = name.data();
        return rpc_nfs3_remove_async(rpc, cb, &args, data);
      },
      [&status](void* data) { status = xdr::aligned_copy<REMOVE3res>(data).status; });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  // Tested before the general check, which would turn it into an error. Only this status counts as
  // missing; a stale directory handle, for example, still fails.
  if (status == NFS3ERR_NOENT) co_return false;
  if (status != NFS3_OK) {
    co_return std::unexpected(
        fmt::format("nfs origin remove {}: {}", name, xdr::status_name(status)));
  }
  co_return true;
}

// Same outcome mapping as nfs_proc_remove, for directories. One that still has entries is refused
// by the server and ends in the error text.
asio::awaitable<NfsResult<bool>> nfs_proc_rmdir(NfsOriginSession& session, NfsFileHandle dir,
                                                std::string name) {
  int status = NFS3_OK;
  auto call = nfs_call_with_deadline(
      session, "rmdir",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        RMDIR3args args{};
        args.object.dir = xdr::as_fh3(dir);
        args.object.name = name.data();
        return rpc_nfs3_rmdir_async(rpc, cb, &args, data);
      },
      [&status](void* data) { status = xdr::aligned_copy<RMDIR3res>(data).status; });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status == NFS3ERR_NOENT) co_return false;
  if (status != NFS3_OK) {
    co_return std::unexpected(
        fmt::format("nfs origin rmdir {}: {}", name, xdr::status_name(status)));
  }
  co_return true;
}

// A missing source name is an error here, in contrast to remove and rmdir: NFS3ERR_NOENT gets no
// case of its own. Passing the same handle twice renames within one directory.
asio::awaitable<NfsResult<void>> nfs_proc_rename(NfsOriginSession& session,
                                                 NfsFileHandle from_dir,
                                                 std::string from_name,
                                                 NfsFileHandle to_dir, std::string to_name) {
  int status = NFS3_OK;
  auto call = nfs_call_with_deadline(
      session, "rename",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        RENAME3args args{};
        args.from.dir = xdr::as_fh3(from_dir);
        args.from.name = from_name.data();
        args.to.dir = xdr::as_fh3(to_dir);
        args.to.name = to_name.data();
        return rpc_nfs3_rename_async(rpc, cb, &args, data);
      },
      [&status](void* data) { status = xdr::aligned_copy<RENAME3res>(data).status; });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin rename {} → {}: {}", from_name, to_name,
                                          xdr::status_name(status)));
  }
  co_return NfsResult<void>{};
}

asio::awaitable<NfsResult<NfsFsStat>> nfs_proc_fsstat(NfsOriginSession& session,
                                                      NfsFileHandle object) {
  int status = NFS3_OK;
  NfsFsStat out;
  auto call = nfs_call_with_deadline(
      session, "fsstat",
      [&](rpc_context* rpc, rpc_cb cb, void* data) {
        FSSTAT3args args{};
        // Despite the field's name, NFSv3 accepts the handle of any object in the file system, not
        // just its root.
        args.fsroot = xdr::as_fh3(object);
        return rpc_nfs3_fsstat_async(rpc, cb, &args, data);
      },
      [&](void* data) {
        const auto res_copy = xdr::aligned_copy<FSSTAT3res>(data);
        const auto* res = &res_copy;
        status = res->status;
        if (res->status != NFS3_OK) return;
        const auto& ok = res->FSSTAT3res_u.resok;
        // Filled by position, and all six fields are 64-bit integers: reordering NfsFsStat would
        // still compile but swap the figures silently.
        out = {ok.tbytes, ok.fbytes, ok.abytes, ok.tfiles, ok.ffiles, ok.afiles};
      });
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(done.error());
  if (status != NFS3_OK) {
    co_return std::unexpected(fmt::format("nfs origin fsstat: {}", xdr::status_name(status)));
  }
  co_return out;
}

}  // namespace zorv::cache::nfs
