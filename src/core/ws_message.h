// The envelope of every WebSocket text frame between worker and controller, and the payloads of
// the controller messages the session router decodes itself.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"

namespace zorv {

struct WsMessage {
  std::string type;
  std::optional<std::string> request_id;  // the `requestId` key; never written as null
  boost::json::value payload;
  std::uint64_t timestamp = 0;  // sender's clock, Unix milliseconds
  // The first key the payload repeats inside one object (at any depth), for modules whose payload
  // records refuse repeated keys; never written.
  std::optional<std::string> payload_repeated_key;

  // Two messages are equal when they carry the same thing: the four envelope values. The note of a
  // repeated key describes the text a message was read from, not the message (written out, the
  // repeat is gone), so it takes no part.
  bool operator==(const WsMessage& other) const {
    return type == other.type && request_id == other.request_id && payload == other.payload &&
           timestamp == other.timestamp;
  }
};

// Nothing for text that is not an envelope. Keys besides the four are ignored and a repeated key
// counts once with its last value: the controller is a peer we tolerate, not a file we own.
std::optional<WsMessage> parse_ws_message(std::string_view text);

// Compact JSON with the keys `type`, `requestId` (only when there is one), `payload`, `timestamp`.
std::string write_ws_message(const WsMessage& message);

// Wall-clock Unix milliseconds (0 before 1970); follows the manual clock in tests.
std::uint64_t now_unix_ms();

// ---- controller payloads ----
//
// Each reads from an object (unknown keys ignored, absent or null optionals as none) or from an
// array holding exactly one element per key in declaration order. Decode with json::read<T>.

struct ControllerRegisterAckPayload {
  std::optional<std::string> data_gateway_cert;
  std::optional<std::string> data_token;
  std::optional<std::string> model_transfer_token;
  std::optional<std::string> metrics_scrape_token;
  std::optional<std::string> release_base;

  bool operator==(const ControllerRegisterAckPayload&) const = default;
};

struct ControllerRegisterRejectedPayload {
  std::optional<std::string> type;
  std::optional<std::string> reason;
  std::optional<std::string> leader_addr;
  std::optional<std::string> expected_revision;
  std::optional<std::string> received_revision;

  bool operator==(const ControllerRegisterRejectedPayload&) const = default;
};

struct EvictionAllowedModel {
  std::string hf_repo;
  std::optional<std::string> revision;  // none: any revision of the repository

  bool operator==(const EvictionAllowedModel&) const = default;
};

struct CmdEvictionAdviceResponsePayload {
  std::string request_id;
  std::vector<EvictionAllowedModel> allowed;

  bool operator==(const CmdEvictionAdviceResponsePayload&) const = default;
};

struct CmdTransferGrantRefreshResponsePayload {
  std::string request_id;
  std::optional<std::string> grant;
  std::optional<std::string> error;

  bool operator==(const CmdTransferGrantRefreshResponsePayload&) const = default;
};

json::Result<ControllerRegisterAckPayload> from_json(json::Tag<ControllerRegisterAckPayload>,
                                                     const boost::json::value& v,
                                                     const json::Context& ctx);
boost::json::value to_json(const ControllerRegisterAckPayload& p);

json::Result<ControllerRegisterRejectedPayload> from_json(
    json::Tag<ControllerRegisterRejectedPayload>, const boost::json::value& v,
    const json::Context& ctx);
boost::json::value to_json(const ControllerRegisterRejectedPayload& p);

json::Result<EvictionAllowedModel> from_json(json::Tag<EvictionAllowedModel>,
                                             const boost::json::value& v, const json::Context& ctx);
boost::json::value to_json(const EvictionAllowedModel& p);

json::Result<CmdEvictionAdviceResponsePayload> from_json(
    json::Tag<CmdEvictionAdviceResponsePayload>, const boost::json::value& v,
    const json::Context& ctx);
boost::json::value to_json(const CmdEvictionAdviceResponsePayload& p);

json::Result<CmdTransferGrantRefreshResponsePayload> from_json(
    json::Tag<CmdTransferGrantRefreshResponsePayload>, const boost::json::value& v,
    const json::Context& ctx);
boost::json::value to_json(const CmdTransferGrantRefreshResponsePayload& p);

}  // namespace zorv
