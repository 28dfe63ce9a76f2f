// Conversions between libnfs's XDR structures and the session's own types. Only for the .cpp
// files of this folder: libnfs's headers bring unscoped C names along.
#pragma once

#include <sys/time.h>

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>

#include "nfs/read.h"

namespace zorv::cache::nfs::xdr {

// libnfs decodes a reply into an arena that aligns its structures to 4 bytes only; they are read
// through an aligned copy (members that are pointers stay valid while the callback runs).
template <class T>
T aligned_copy(const void* p) {
  T out;
  std::memcpy(static_cast<void*>(&out), p, sizeof(T));
  return out;
}

inline nfs_fh3 as_fh3(const NfsFileHandle& handle) {
  nfs_fh3 fh{};
  fh.data.data_len = static_cast<u_int>(handle.data.size());
  fh.data.data_val = const_cast<char*>(handle.data.data());
  return fh;
}

inline NfsFileHandle from_fh3(const nfs_fh3& fh) {
  return NfsFileHandle{std::string(fh.data.data_val ? fh.data.data_val : "", fh.data.data_len)};
}

inline std::optional<NfsFileHandle> from_post_op_fh(const post_op_fh3& fh) {
  if (!fh.handle_follows) return std::nullopt;
  return from_fh3(fh.post_op_fh3_u.handle);
}

inline NfsAttributes from_fattr3(const fattr3& a) {
  NfsAttributes out;
  out.kind = static_cast<std::uint8_t>(a.type);
  out.mode = a.mode;
  out.uid = a.uid;
  out.gid = a.gid;
  out.size = a.size;
  out.fileid = a.fileid;
  out.mtime_seconds = a.mtime.seconds;
  return out;
}

inline std::optional<NfsAttributes> from_post_op(const post_op_attr& a) {
  if (!a.attributes_follow) return std::nullopt;
  return from_fattr3(a.post_op_attr_u.attributes);
}

// The RFC 1813 constant name of an nfsstat3.
inline std::string status_name(int status) {
  const char* name = nfsstat3_to_str(status);
  return name ? name : fmt::format("NFS3ERR_{}", status);
}

}  // namespace zorv::cache::nfs::xdr
