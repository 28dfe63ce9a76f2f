// The hand-over record shared by the two generations of a hand-over: its states, the table of legal
// state changes, and its compact JSON form.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/read.h"

namespace zorv::handover {

enum class HandoverState {
  kPrepared,
  kClaimed,
  kReplacementReady,
  kDrainAuthorized,
  kDraining,
  kCommitting,
  kComplete,
  kAbortRequested,
  kOldResumed,
  kAbortFinalized,
  kAborted,
};

inline constexpr std::array<HandoverState, 11> kAllHandoverStates = {
    HandoverState::kPrepared,         HandoverState::kClaimed,
    HandoverState::kReplacementReady, HandoverState::kDrainAuthorized,
    HandoverState::kDraining,         HandoverState::kCommitting,
    HandoverState::kComplete,         HandoverState::kAbortRequested,
    HandoverState::kOldResumed,       HandoverState::kAbortFinalized,
    HandoverState::kAborted,
};

// "prepared", "claimed", "replacement_ready", ...
std::string_view handover_state_name(HandoverState state);
std::optional<HandoverState> handover_state_from_name(std::string_view name);

// Whether the state machine allows `from` -> `to` (staying put only where the table lists it).
bool handover_transition_allowed(HandoverState from, HandoverState to);

// The record in worker-handover.json. Written compactly with its keys in this order.
struct HandoverRecord {
  std::string generation;                // 32 lower-case hex digits
  std::string token;                     // 64 lower-case hex digits; "" once final
  std::string expected_artifact_sha256;  // of the new binary
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::optional<std::uint64_t> replacement_start_ticks;
  std::uint16_t gateway_port = 0;      // the replacement's data gateway
  std::uint16_t old_gateway_port = 0;  // the old generation's
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t expires_at_ms = 0;  // created_at_ms + 600000; 0 once the token is emptied
  HandoverState state = HandoverState::kPrepared;

  bool operator==(const HandoverRecord&) const = default;
};

inline constexpr std::int64_t kHandoverRecordLifetimeMs = 600000;

json::Result<HandoverState> from_json(json::Tag<HandoverState>, const boost::json::value& v,
                                      const json::Context& ctx);
boost::json::value to_json(HandoverState state);

// The compact form, keys in the table's order, absent replacement values as null.
std::string encode_handover_record(const HandoverRecord& record);
// Every key is required except replacementPid and replacementStartTicks; unknown keys are
// ignored; a repeated key, a wrong type or an unknown state fails.
json::Result<HandoverRecord> decode_handover_record(std::string_view text);

}  // namespace zorv::handover
