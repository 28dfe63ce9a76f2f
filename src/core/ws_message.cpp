/*
 * Turns WebSocket text frames into WsMessage values and back, and maps some controller payloads
 * onto typed structs. A frame is parsed once, its four envelope values are checked, and the
 * payload is moved out as raw JSON; a second parse runs just to name a repeated payload key. Later
 * a consumer decodes that payload by type through the from_json overloads, which pass through
 * read_exact. Each payload type has one constexpr record that both its from_json and its to_json
 * use, so reading and writing agree on keys and order.
 */
#include "core/ws_message.h"

#include <boost/json/object.hpp>

#include "common/json/json.h"
#include "common/time/time.h"

namespace zorv {

namespace bj = boost::json;

namespace {

// The repeated key with the smallest end offset among the objects of `v`.
void first_repeated_key(const json::Document& doc, const bj::value& v,
                        std::optional<json::DuplicateKey>& first) {
  if (const auto* o = v.if_object()) {
    // Comparing offsets makes the result independent of the order of the walk. In
    // {"a":{"x":1,"x":2},"b":1,"b":2} the outer object offers "b" first, but the nested "x" ends
    // earlier in the text and replaces it.
    for (const auto& d : doc.duplicates_of(*o)) {
      if (!first || d.end_offset < first->end_offset) first = d;
    }
    for (const auto& kv : *o) first_repeated_key(doc, kv.value(), first);
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) first_repeated_key(doc, e, first);
  }
}

// The envelope of a parsed frame; its payload is moved out of `parsed`.
std::optional<WsMessage> envelope_of(bj::value& parsed) {
  // Gives nothing unless the frame is an object with a string `type`, a `payload` and a readable
  // `timestamp`.
  bj::object* o = parsed.if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* type = o->if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;

  WsMessage m;
  m.type = std::string(type->get_string());
  // An absent or null id both mean no id, but one of another type, such as 7, rejects the whole
  // frame.
  if (const bj::value* id = o->if_contains("requestId"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    m.request_id = std::string(id->get_string());
  }
  bj::value* payload = o->if_contains("payload");
  // The key must be there, though its value may be null: {"payload":null} passes as a JSON null
  // payload.
  if (payload == nullptr) return std::nullopt;
  const bj::value* timestamp = o->if_contains("timestamp");
  if (timestamp == nullptr) return std::nullopt;
  auto ts = json::read<std::uint64_t>(*timestamp);
  if (!ts) return std::nullopt;
  m.timestamp = *ts;
  // Moved after the last check that can fail, so a rejected frame leaves the parsed tree whole.
  m.payload = std::move(*payload);
  return m;
}

}  // namespace

std::optional<WsMessage> parse_ws_message(std::string_view text) {
  // Positions are needed only to name the first repeated key of the payload: the frame is
  // parsed a second time, with them, only when some key repeats.
  bool repeated = false;
  auto parsed = json::parse_noting_repeats(text, {.reject_duplicates = false}, repeated);
  if (!parsed) return std::nullopt;
  auto m = envelope_of(*parsed);
  if (!m || !repeated) return m;
  auto doc = json::parse_document(text, {.reject_duplicates = false});
  if (!doc) return std::nullopt;
  // The positions belong to the document's own tree.
  const bj::value* payload = doc->root().as_object().if_contains("payload");
  // Stays empty when the repeat lies in the envelope itself, for instance two `type` keys; the
  // message is then returned without a note.
  std::optional<json::DuplicateKey> first;
  if (payload != nullptr) first_repeated_key(*doc, *payload, first);
  if (first) m->payload_repeated_key = std::move(first->key);
  return m;
}

// Builds text such as {"type":"ping","requestId":"r1","payload":{},"timestamp":5}. The type and
// the id go through the JSON writer for their quotes and escapes; the number needs none.
std::string write_ws_message(const WsMessage& message) {
  // The payload is written where it stands: put into an envelope object first, it would be copied
  // whole (tens of megabytes for a large one, on the writer's runtime thread).
  std::string out = "{\"type\":" + json::to_compact(bj::value(message.type));
  if (message.request_id) {
    out += ",\"requestId\":" + json::to_compact(bj::value(*message.request_id));
  }
  out += ",\"payload\":";
  out += json::to_compact(message.payload);
  out += ",\"timestamp\":";
  out += std::to_string(message.timestamp);
  out += '}';
  return out;
}

std::uint64_t now_unix_ms() { return time::unix_ms(); }

// ---- controller payloads ----

namespace {

using json::field;
using json::kRequired;

// The order of the fields is part of the format, because the array form is matched by position:
// moving or inserting one changes what such an array means. No field here is required, so {} reads
// as five empty optionals.
constexpr auto kRegisterAck = json::record<ControllerRegisterAckPayload>(
    "ControllerRegisterAckPayload", json::Unknown::kIgnore,
    field("dataGatewayCert", &ControllerRegisterAckPayload::data_gateway_cert),
    field("dataToken", &ControllerRegisterAckPayload::data_token),
    field("modelTransferToken", &ControllerRegisterAckPayload::model_transfer_token),
    field("metricsScrapeToken", &ControllerRegisterAckPayload::metrics_scrape_token),
    field("releaseBase", &ControllerRegisterAckPayload::release_base));

// The key spellings differ on purpose of the wire format: `leader_addr` has an underscore while
// the revision keys are camel case. They must stay exactly so to match.
constexpr auto kRegisterRejected = json::record<ControllerRegisterRejectedPayload>(
    "ControllerRegisterRejectedPayload", json::Unknown::kIgnore,
    field("type", &ControllerRegisterRejectedPayload::type),
    field("reason", &ControllerRegisterRejectedPayload::reason),
    field("leader_addr", &ControllerRegisterRejectedPayload::leader_addr),
    field("expectedRevision", &ControllerRegisterRejectedPayload::expected_revision),
    field("receivedRevision", &ControllerRegisterRejectedPayload::received_revision));

constexpr auto kAllowedModel =
    json::record<EvictionAllowedModel>("EvictionAllowedModel", json::Unknown::kIgnore,
                                       field("hfRepo", &EvictionAllowedModel::hf_repo, kRequired),
                                       field("revision", &EvictionAllowedModel::revision));

// `allowed` is required, so a missing list is an error and cannot be taken for an empty one, which
// would mean that no model is allowed.
constexpr auto kEvictionAdvice = json::record<CmdEvictionAdviceResponsePayload>(
    "CmdEvictionAdviceResponsePayload", json::Unknown::kIgnore,
    field("requestId", &CmdEvictionAdviceResponsePayload::request_id, kRequired),
    field("allowed", &CmdEvictionAdviceResponsePayload::allowed, kRequired));

// The record does not tie `grant` to `error`: both may be set or both absent, and the code that
// uses the payload has to deal with each case.
constexpr auto kGrantRefresh = json::record<CmdTransferGrantRefreshResponsePayload>(
    "CmdTransferGrantRefreshResponsePayload", json::Unknown::kIgnore,
    field("requestId", &CmdTransferGrantRefreshResponsePayload::request_id, kRequired),
    field("grant", &CmdTransferGrantRefreshResponsePayload::grant),
    field("error", &CmdTransferGrantRefreshResponsePayload::error));

// The positional form needs every element, optional ones included.
template <class T, class... Ms>
json::Result<T> read_exact(const json::Record<T, Ms...>& rec, const bj::value& v,
                           const json::Context& ctx) {
  // The number of fields in the record, 3 for kGrantRefresh: ["r1","g"] is refused as 2 elements
  // instead of 3, while ["r1","g",null] goes on to read_record. Objects skip this check, since
  // there a missing optional key is allowed.
  constexpr std::size_t n = sizeof...(Ms);
  if (const auto* a = v.if_array(); a != nullptr && a->size() != n) {
    return std::unexpected(json::detail::invalid_length(ctx, v, a->size(), rec.name, n));
  }
  return json::read_record(rec, v, ctx);
}

}  // namespace

// The Tag argument selects the overload, as C++ cannot overload on the return type alone, and it
// lets argument-dependent lookup find the function in this namespace. The other pairs below work
// the same way.
json::Result<ControllerRegisterAckPayload> from_json(json::Tag<ControllerRegisterAckPayload>,
                                                     const bj::value& v, const json::Context& ctx) {
  return read_exact(kRegisterAck, v, ctx);
}
bj::value to_json(const ControllerRegisterAckPayload& p) {
  return json::write_record(kRegisterAck, p);
}

json::Result<ControllerRegisterRejectedPayload> from_json(
    json::Tag<ControllerRegisterRejectedPayload>, const bj::value& v, const json::Context& ctx) {
  return read_exact(kRegisterRejected, v, ctx);
}
bj::value to_json(const ControllerRegisterRejectedPayload& p) {
  return json::write_record(kRegisterRejected, p);
}

// Also serves the elements of `allowed` in the eviction advice, so an element in array form needs
// both of its values, the revision included.
json::Result<EvictionAllowedModel> from_json(json::Tag<EvictionAllowedModel>, const bj::value& v,
                                             const json::Context& ctx) {
  return read_exact(kAllowedModel, v, ctx);
}
bj::value to_json(const EvictionAllowedModel& p) { return json::write_record(kAllowedModel, p); }

json::Result<CmdEvictionAdviceResponsePayload> from_json(
    json::Tag<CmdEvictionAdviceResponsePayload>, const bj::value& v, const json::Context& ctx) {
  return read_exact(kEvictionAdvice, v, ctx);
}
bj::value to_json(const CmdEvictionAdviceResponsePayload& p) {
  return json::write_record(kEvictionAdvice, p);
}

json::Result<CmdTransferGrantRefreshResponsePayload> from_json(
    json::Tag<CmdTransferGrantRefreshResponsePayload>, const bj::value& v,
    const json::Context& ctx) {
  return read_exact(kGrantRefresh, v, ctx);
}
bj::value to_json(const CmdTransferGrantRefreshResponsePayload& p) {
  return json::write_record(kGrantRefresh, p);
}

}  // namespace zorv
