/*
 * Walks ONC RPC records field by field and reports the first thing that does not fit.
 * read_call_head takes the CallKey from a call; check_reply_record needs that key, because a reply
 * names neither its program nor its procedure, and reply_body picks the body's layout by it. The
 * layout functions share one XdrCursor, whose position and fault are the whole state: its reads
 * return false once something failed, so the && chains stop there and the first message survives
 * to the end.
 */
#include "common/rpc/onc_rpc_check.h"

#include <arpa/inet.h>

#include <cstring>
#include <fmt/format.h>

namespace zorv::rpc {

namespace {

// The limits of RFC 5531 and RFC 1813 the checker holds replies to.
constexpr std::uint32_t kRpcAuthMaxBytes = 400;
constexpr std::uint32_t kNfsFhMaxBytes = 64;
constexpr std::uint32_t kNfsNameMaxBytes = 4096;
constexpr std::uint32_t kMountFlavorsMax = 64;

// Reads a record front to back; the first fault stops it and is kept for the message.
class XdrCursor {
 public:
  explicit XdrCursor(std::span<const std::uint8_t> data) : data_(data) {}

  // A null `out` checks that the word is there and drops its value.
  bool u32(const char* what, std::uint32_t* out = nullptr) {
    if (!fault_.empty()) return false;
    // pos_ moves on only after a check like this one, so it stays within data_ and the subtraction
    // cannot wrap.
    if (data_.size() - pos_ < 4) return fail(fmt::format("{} cut short", what));
    std::uint32_t v;
    // Copied, since the record's bytes need not be aligned for a 32-bit load.
    std::memcpy(&v, data_.data() + pos_, 4);
    pos_ += 4;
    if (out) *out = ntohl(v);
    return true;
  }
  bool u64(const char* what) { return u32(what) && u32(what); }
  bool skip(std::size_t n, const char* what) {
    if (!fault_.empty()) return false;
    if (data_.size() - pos_ < n) return fail(fmt::format("{} cut short", what));
    pos_ += n;
    return true;
  }
  // A boolean or union discriminant of two arms: 0 or 1 only.
  bool flag(const char* what, bool& out) {
    std::uint32_t v = 0;
    if (!u32(what, &v)) return false;
    if (v > 1) return fail(fmt::format("{} is {}, neither 0 nor 1", what, v));
    out = v == 1;
    return true;
  }
  bool opaque(std::uint32_t max, const char* what) {
    std::uint32_t n = 0;
    if (!u32(what, &n)) return false;
    if (n > max) return fail(fmt::format("{} of {} bytes (at most {})", what, n, max));
    // XDR pads opaque data to a multiple of four: a length of 5 takes 8 bytes. The limit is tested
    // first, so an oversized length is refused before it is rounded.
    const std::size_t padded = (static_cast<std::size_t>(n) + 3) & ~std::size_t{3};
    if (data_.size() - pos_ < padded) {
      return fail(fmt::format("{} of {} bytes, {} left in the reply", what, n, data_.size() - pos_));
    }
    pos_ += padded;
    return true;
  }
  // Returns false so that a caller can record the fault and give up in one statement. A later
  // fault does not replace the first.
  bool fail(std::string why) {
    if (fault_.empty()) fault_ = std::move(why);
    return false;
  }
  bool at_end() {
    if (!fault_.empty()) return false;
    if (pos_ != data_.size()) return fail(fmt::format("{} bytes after the reply", data_.size() - pos_));
    return true;
  }
  const std::string& fault() const { return fault_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::string fault_;
};

// fattr3: type, mode, nlink, uid, gid, size, used, rdev, fsid, fileid, atime, mtime, ctime.
bool fattr3(XdrCursor& x) {
  std::uint32_t type = 0;
  if (!x.u32("attribute type", &type)) return false;
  if (type < 1 || type > 7) return x.fail(fmt::format("attribute type {}", type));
  // Mode to gid take 16 bytes, size and used 16, rdev, fsid and fileid 8 each, the three times 24:
  // 80 after the type word.
  return x.skip(80, "attributes");
}

bool post_op_attr(XdrCursor& x) {
  bool follows = false;
  return x.flag("attributes_follow", follows) && (!follows || fattr3(x));
}

bool wcc_data(XdrCursor& x) {
  bool before = false;
  if (!x.flag("pre-operation attributes_follow", before)) return false;
  // Size, mtime and ctime, 8 bytes each.
  if (before && !x.skip(24, "pre-operation attributes")) return false;
  return post_op_attr(x);
}

bool file_handle(XdrCursor& x) { return x.opaque(kNfsFhMaxBytes, "file handle"); }

bool post_op_fh3(XdrCursor& x) {
  bool follows = false;
  return x.flag("handle_follows", follows) && (!follows || file_handle(x));
}

// The return value tells whether the status word could be read; whether the call succeeded goes
// into `ok`. Error replies are valid records too, with layouts of their own.
bool nfs_status(XdrCursor& x, bool& ok) {
  std::uint32_t status = 0;
  if (!x.u32("status", &status)) return false;
  ok = status == 0;
  return true;
}

bool readdirplus_entries(XdrCursor& x) {
  // The list has no count; a zero flag ends it. An entry takes at least 32 bytes (its flag,
  // fileid, name length, cookie and the flags of the two optional parts), so the record's length
  // bounds the loop.
  for (;;) {
    bool follows = false;
    if (!x.flag("value_follows", follows)) return false;
    if (!follows) return true;
    if (!x.u64("fileid") || !x.opaque(kNfsNameMaxBytes, "entry name") || !x.u64("cookie") ||
        !post_op_attr(x) || !post_op_fh3(x)) {
      return false;
    }
  }
}

// The body of an NFSv3 reply; false with the fault kept, or for a procedure the worker never calls.
bool nfs3_body(XdrCursor& x, std::uint32_t procedure) {
  // A NULL reply has no status word, so it must leave before nfs_status asks for one.
  if (procedure == 0) return true;  // NULL
  bool ok = false;
  if (!nfs_status(x, ok)) return false;
  switch (procedure) {
    case 1:  // GETATTR
      return !ok || fattr3(x);
    case 3:  // LOOKUP
      // A failed LOOKUP still carries the directory's attributes. A successful one has the handle,
      // the object's attributes and then the directory's.
      if (!ok) return post_op_attr(x);
      return file_handle(x) && post_op_attr(x) && post_op_attr(x);
    case 5:  // READLINK
      return post_op_attr(x) && (!ok || x.opaque(kNfsNameMaxBytes, "link target"));
    case 6: {  // READ
      if (!post_op_attr(x)) return false;
      if (!ok) return true;
      bool eof = false;
      // The cap is the limit of a whole record; the tighter bound is what opaque finds left in
      // this one.
      return x.u32("count") && x.flag("eof", eof) &&
             x.opaque(static_cast<std::uint32_t>(kMaxRecordBytes), "data");
    }
    case 7: {  // WRITE
      if (!wcc_data(x)) return false;
      if (!ok) return true;
      std::uint32_t committed = 0;
      if (!x.u32("count") || !x.u32("committed", &committed)) return false;
      if (committed > 2) return x.fail(fmt::format("committed {}", committed));
      return x.skip(8, "write verifier");
    }
    case 8:   // CREATE
    case 9:   // MKDIR
    case 10:  // SYMLINK
      // On failure the new object's handle and attributes are absent, and the parent directory's
      // data follows the status directly.
      if (!ok) return wcc_data(x);
      return post_op_fh3(x) && post_op_attr(x) && wcc_data(x);
    case 12:  // REMOVE
    case 13:  // RMDIR
      return wcc_data(x);
    case 14:  // RENAME
      // One for the directory the name leaves, one for the directory it enters.
      return wcc_data(x) && wcc_data(x);
    case 17: {  // READDIRPLUS
      if (!post_op_attr(x)) return false;
      if (!ok) return true;
      bool eof = false;
      return x.skip(8, "cookie verifier") && readdirplus_entries(x) && x.flag("eof", eof);
    }
    case 18:  // FSSTAT
      if (!post_op_attr(x)) return false;
      // Six 64-bit counters and one 32-bit word, 52 bytes.
      return !ok || x.skip(6 * 8 + 4, "file system statistics");
    case 19:  // FSINFO
      if (!post_op_attr(x)) return false;
      // Seven 32-bit transfer sizes, the 64-bit largest file size, an 8-byte time step and 32 bits
      // of properties: 48 bytes.
      return !ok || x.skip(7 * 4 + 8 + 8 + 4, "file system information");
    case 21:  // COMMIT
      if (!wcc_data(x)) return false;
      return !ok || x.skip(8, "write verifier");
    default:
      return x.fail(fmt::format("a reply to NFS procedure {}, which is never called", procedure));
  }
}

bool mount3_body(XdrCursor& x, std::uint32_t procedure) {
  switch (procedure) {
    case 0:  // NULL
    case 3:  // UMNT
      return true;
    case 1: {  // MNT
      std::uint32_t status = 0;
      if (!x.u32("mount status", &status)) return false;
      // A refused mount ends after its status, with neither handle nor flavors.
      if (status != 0) return true;
      std::uint32_t flavors = 0;
      if (!file_handle(x) || !x.u32("auth flavor count", &flavors)) return false;
      if (flavors > kMountFlavorsMax) return x.fail(fmt::format("{} auth flavors", flavors));
      return x.skip(std::size_t{flavors} * 4, "auth flavors");
    }
    default:
      return x.fail(fmt::format("a reply to MOUNT procedure {}, which is never called", procedure));
  }
}

bool reply_body(XdrCursor& x, const CallKey& call) {
  if (call.program == kNfsProgram && call.version == 3) return nfs3_body(x, call.procedure);
  if (call.program == kMountProgram && call.version == 3) return mount3_body(x, call.procedure);
  if (call.program == kPortmapProgram && call.version == 2 && call.procedure == 3) {
    return x.u32("port");  // GETPORT
  }
  return x.fail(fmt::format("a reply to program {} version {} procedure {}, which is never called",
                            call.program, call.version, call.procedure));
}

}  // namespace

std::optional<std::uint32_t> read_record_xid(std::span<const std::uint8_t> record) {
  if (record.size() < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, record.data(), 4);
  return ntohl(v);
}

std::optional<CallHead> read_call_head(std::span<const std::uint8_t> record) {
  XdrCursor x(record);
  CallHead head;
  // These start values would fail the tests below, so a field that was not read cannot pass for a
  // valid one.
  std::uint32_t type = 1, version = 0;
  if (!x.u32("xid", &head.xid) || !x.u32("message type", &type) || type != 0 ||
      !x.u32("rpc version", &version) || version != 2 || !x.u32("program", &head.key.program) ||
      !x.u32("version", &head.key.version) || !x.u32("procedure", &head.key.procedure)) {
    return std::nullopt;
  }
  return head;
}

std::expected<void, std::string> check_reply_record(std::span<const std::uint8_t> record,
                                                    const CallKey& call) {
  XdrCursor x(record);
  std::uint32_t type = 0, reply = 0;
  bool ok = x.u32("xid") && x.u32("message type", &type);
  if (ok && type != 1) ok = x.fail(fmt::format("message type {} where a reply belongs", type));
  if (ok) ok = x.u32("reply status", &reply);
  if (ok && reply == 0) {
    std::uint32_t accept = 0;
    ok = x.u32("verifier flavor") && x.opaque(kRpcAuthMaxBytes, "verifier") &&
         x.u32("accept status", &accept);
    // Statuses 1, 3, 4 and 5 match no branch: they carry no body, and at_end below then requires
    // the record to stop here. Such a reply passes the check, since it is well formed though the
    // call failed.
    if (ok && accept == 0) {
      ok = reply_body(x, call);
    } else if (ok && accept == 2) {
      ok = x.u32("lowest version") && x.u32("highest version");  // PROG_MISMATCH
    } else if (ok && accept > 5) {
      ok = x.fail(fmt::format("accept status {}", accept));
    }
  } else if (ok && reply == 1) {
    std::uint32_t reject = 0;
    ok = x.u32("reject status", &reject);
    if (ok && reject == 0) {
      ok = x.u32("lowest version") && x.u32("highest version");  // RPC_MISMATCH
    } else if (ok && reject == 1) {
      // The value is not judged, just its presence.
      ok = x.u32("auth status");
    } else if (ok) {
      ok = x.fail(fmt::format("reject status {}", reject));
    }
  } else if (ok) {
    ok = x.fail(fmt::format("reply status {}", reply));
  }
  // An accepted NULL reply with an empty verifier is six words, 24 bytes; one of 28 bytes fails
  // here with "4 bytes after the reply".
  if (ok) ok = x.at_end();
  if (!ok) return std::unexpected(x.fault());
  return {};
}

}  // namespace zorv::rpc
