/*
 * Converts the hand-over record to and from JSON and answers which state changes are legal. One
 * field table describes the record's keys, while the state travels as a name looked up in a second
 * table. The transition check only answers: it neither reads nor changes a record, so code that
 * moves a record has to ask it first.
 */
#include "handover/record.h"

#include <span>

namespace zorv::handover {
namespace {

// Indexed by the enum's numeric value, so the order must match HandoverState: kDraining is 4 and
// "draining" is entry 4. A new state needs its name at the same position here.
constexpr std::array<std::string_view, 11> kHandoverStateNames = {
    "prepared",    "claimed",         "replacement_ready", "drain_authorized",
    "draining",    "committing",      "complete",          "abort_requested",
    "old_resumed", "abort_finalized", "aborted",
};

}  // namespace

constexpr auto json_record(json::Tag<HandoverRecord>) {
  using R = HandoverRecord;
  // Ignoring unknown keys lets one generation read a record holding a key it does not know. A new
  // required key, in contrast, makes records without it fail to decode.
  return json::record<R>(
      "HandoverRecord", json::Unknown::kIgnore,
      json::field("generation", &R::generation, json::kRequired),
      json::field("token", &R::token, json::kRequired),
      json::field("expectedArtifactSha256", &R::expected_artifact_sha256, json::kRequired),
      json::field("oldPid", &R::old_pid, json::kRequired),
      json::field("oldStartTicks", &R::old_start_ticks, json::kRequired),
      json::field("replacementPid", &R::replacement_pid),
      json::field("replacementStartTicks", &R::replacement_start_ticks),
      json::field("gatewayPort", &R::gateway_port, json::kRequired),
      json::field("oldGatewayPort", &R::old_gateway_port, json::kRequired),
      json::field("activeStreams", &R::active_streams, json::kRequired),
      json::field("systemdBarrierFailures", &R::systemd_barrier_failures, json::kRequired),
      json::field("createdAtMs", &R::created_at_ms, json::kRequired),
      json::field("expiresAtMs", &R::expires_at_ms, json::kRequired),
      json::field("state", &R::state, json::kRequired));
}

std::string_view handover_state_name(HandoverState state) {
  // `state` must be one of the enumerators, as the index is not checked.
  return kHandoverStateNames[static_cast<std::size_t>(state)];
}

std::optional<HandoverState> handover_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kHandoverStateNames.size(); ++i) {
    if (kHandoverStateNames[i] == name) return static_cast<HandoverState>(i);
  }
  return std::nullopt;
}

bool handover_transition_allowed(HandoverState from, HandoverState to) {
  using S = HandoverState;
  // The normal path runs down the enum from prepared to complete. An abort branches off to
  // abort_requested and goes through old_resumed and abort_finalized to aborted. Where a state
  // lists itself, the record may be written again without moving on.
  switch (from) {
    case S::kPrepared:
      return to == S::kClaimed;
    case S::kClaimed:
      // From here until committing, complete can also be reached directly, without the steps
      // between.
      return to == S::kReplacementReady || to == S::kComplete;
    case S::kReplacementReady:
      return to == S::kDrainAuthorized || to == S::kComplete || to == S::kAbortRequested;
    case S::kDrainAuthorized:
      return to == S::kDrainAuthorized || to == S::kDraining || to == S::kComplete ||
             to == S::kAbortRequested;
    case S::kDraining:
      return to == S::kDraining || to == S::kCommitting || to == S::kComplete ||
             to == S::kAbortRequested;
    // The point of no return: an abort is no longer accepted.
    case S::kCommitting:
      return to == S::kComplete;
    case S::kComplete:
      // Final, so even writing complete again is refused; aborted behaves the same way.
      return false;
    case S::kAbortRequested:
      return to == S::kAbortRequested || to == S::kOldResumed;
    case S::kOldResumed:
      return to == S::kAbortFinalized;
    case S::kAbortFinalized:
      return to == S::kAbortFinalized || to == S::kAborted;
    case S::kAborted:
      return false;
  }
  // Reached only by a value outside the enum, which may go nowhere.
  return false;
}

json::Result<HandoverState> from_json(json::Tag<HandoverState>, const boost::json::value& v,
                                      const json::Context& ctx) {
  const auto* s = v.if_string();
  if (s == nullptr) return std::unexpected(json::invalid_type(ctx, v, "a handover state"));
  if (auto state = handover_state_from_name(std::string_view(s->data(), s->size()))) return *state;
  return std::unexpected(ctx.fail(
      v, json::unknown_variant_text(std::string_view(s->data(), s->size()), kHandoverStateNames)));
}

boost::json::value to_json(HandoverState state) {
  return boost::json::string(handover_state_name(state));
}

std::string encode_handover_record(const HandoverRecord& record) {
  return json::to_compact(json::to_value(record));
}

json::Result<HandoverRecord> decode_handover_record(std::string_view text) {
  return json::parse_as<HandoverRecord>(text);
}

}  // namespace zorv::handover
