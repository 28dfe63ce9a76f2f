// A strict check of the ONC RPC records an NFSv3 client receives, made before the records reach
// libnfs: libnfs 4.0's decoder reads past the end of a record whose lengths lie (a verifier or an
// opaque longer than what follows, an attribute list cut short) and crashes the process. Every
// reply is checked whole against the layout of the call it answers (RFC 5531 for the header,
// RFC 1813 and the MOUNT v3 and portmapper v2 layouts for the bodies); a record that does not
// decode exactly, to its last byte, is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace zorv::rpc {

inline constexpr std::uint32_t kPortmapProgram = 100000;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kNfsProgram = 100003;

// The largest record either side sends: a READ reply of 1 MiB and its header, a READDIRPLUS page of
// 512 KiB, with room to spare.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{4} << 20;

// What a call asked for, read from its record as it leaves.
struct CallKey {
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::uint32_t procedure = 0;
};

struct CallHead {
  std::uint32_t xid = 0;
  CallKey key;
};

// The xid and key of a call record (the record without its mark); none for anything else.
std::optional<CallHead> read_call_head(std::span<const std::uint8_t> record);

// The xid of any record of at least four bytes.
std::optional<std::uint32_t> read_record_xid(std::span<const std::uint8_t> record);

// Checks a reply record (without its mark) to `call`; the failure says what did not decode.
// Only the procedures the worker calls are known: a reply to any other is refused.
std::expected<void, std::string> check_reply_record(std::span<const std::uint8_t> record,
                                                    const CallKey& call);

}  // namespace zorv::rpc
