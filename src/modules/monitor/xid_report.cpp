/*
 * Converts between the Xid journal's C++ types and JSON, one function for each direction. A
 * request payload becomes trimmed UUIDs plus a start time, and a snapshot becomes the report
 * object. Neither function calls the other or keeps state. Reading stops at the first failed
 * check, so a caller gets a complete request or a single error.
 */
#include "modules/monitor/xid_report.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "common/text/text.h"

namespace zorv::monitor {

namespace bjson = boost::json;

bjson::object xid_journal_report(const gpu::XidJournalSnapshot& snapshot) {
  bjson::array gpus;
  for (const auto& g : snapshot.gpus) {
    bjson::object record;
    record["uuid"] = g.uuid;
    record["live"] = g.live;
    gpu::append_xid_history(record, g.events, g.coverage, g.losses);
    gpus.push_back(std::move(record));
  }
  bjson::object out;
  // The key is written in both cases, with null for an unknown boot id, so a reader need not test
  // for its presence.
  if (snapshot.boot_id) {
    out["bootId"] = *snapshot.boot_id;
  } else {
    out["bootId"] = nullptr;
  }
  out["sampledAt"] = snapshot.sampled_at;
  out["eventsSince"] = snapshot.since;
  out["gpus"] = std::move(gpus);
  return out;
}

std::expected<XidJournalRequest, ModuleError> read_xid_journal_request(
    const bjson::value& payload) {
  const bjson::object* o = payload.if_object();
  const bjson::value* list = o != nullptr ? o->if_contains("gpuUuids") : nullptr;
  if (list == nullptr || !list->is_array()) {
    return std::unexpected(ModuleError::bad_payload("gpuUuids must be an array"));
  }
  XidJournalRequest request;
  for (const auto& item : list->get_array()) {
    const bjson::string* s = item.if_string();
    const std::string_view uuid = s != nullptr ? text::trim(*s) : std::string_view();
    // Length is counted in bytes after trimming: 128 passes, 129 is refused. One bad entry refuses
    // the whole request.
    if (uuid.empty() || uuid.size() > kXidJournalMaxUuidBytes) {
      return std::unexpected(ModuleError::bad_payload("gpuUuids holds an invalid UUID"));
    }
    request.uuids.emplace_back(uuid);
  }
  // Duplicates count towards the limit, as nothing above removes them.
  if (request.uuids.empty() || request.uuids.size() > kXidJournalMaxRequestedUuids) {
    return std::unexpected(ModuleError::bad_payload(
        fmt::format("gpuUuids must hold 1..={} entries", kXidJournalMaxRequestedUuids)));
  }
  // `o` cannot be null here, since `list` was found through it. Boost.JSON parses 1700000000000 as
  // int64 and uses uint64 only above the int64 range, so both branches are needed; -1, 1.5 or a
  // missing value is refused.
  const bjson::value* since = o->if_contains("since");
  if (since != nullptr && since->is_uint64()) {
    request.since = since->get_uint64();
  } else if (since != nullptr && since->is_int64() && since->get_int64() >= 0) {
    request.since = static_cast<std::uint64_t>(since->get_int64());
  } else {
    return std::unexpected(ModuleError::bad_payload("since must be a non-negative epoch-ms"));
  }
  return request;
}

}  // namespace zorv::monitor
