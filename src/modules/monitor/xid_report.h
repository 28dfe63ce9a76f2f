// The JSON form of an Xid journal snapshot as the controller reads it, and the reading of
// cmd:gpu_xid_journal's payload.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/module.h"
#include "gpu/xid_journal.h"

namespace zorv::monitor {

inline constexpr std::size_t kXidJournalMaxRequestedUuids = 64;
inline constexpr std::size_t kXidJournalMaxUuidBytes = 128;

// {"bootId", "sampledAt", "eventsSince", "gpus": [{"uuid", "live", "events", "coverage",
// "losses"}]}.
boost::json::object xid_journal_report(const gpu::XidJournalSnapshot& snapshot);

struct XidJournalRequest {
  std::vector<std::string> uuids;  // trimmed
  std::uint64_t since = 0;
};

// The payload's `gpuUuids` and `since`, or the BadPayload the controller reads.
std::expected<XidJournalRequest, ModuleError> read_xid_journal_request(
    const boost::json::value& payload);

}  // namespace zorv::monitor
