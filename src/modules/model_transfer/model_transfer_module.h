// The model_transfer module: the state of this worker's model-transfer listener
// (cmd:model_transfer_status) and whether a peer's listener can be reached
// (cmd:probe_model_transfer). No state, no background tasks; its status report names the gateway
// credentials that are in force without being stored.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/read.h"
#include "core/module.h"

namespace zorv::model_transfer {

// Payload of cmd:probe_model_transfer.
struct ProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t timeout_ms = 0;
  bool operator==(const ProbeRequest&) const = default;
};
constexpr auto json_record(json::Tag<ProbeRequest>) {
  return json::record<ProbeRequest>(
      "ProbeRequest", json::Unknown::kDeny,
      json::field("host", &ProbeRequest::host, json::kRequired),
      json::field("port", &ProbeRequest::port, json::kRequired),
      json::field("timeoutMs", &ProbeRequest::timeout_ms, json::kRequired));
}

class ModelTransferModule final : public TableModule<ModelTransferModule> {
  boost::asio::awaitable<HandlerResult> status_command(Call call);
  boost::asio::awaitable<HandlerResult> probe(Call call);

 public:
  static constexpr std::string_view kName = "model_transfer";
  static constexpr Command kCommands[] = {
      {"cmd:model_transfer_status", &ModelTransferModule::status_command},
      {"cmd:probe_model_transfer", &ModelTransferModule::probe}};

  static ModuleError foreign_command(std::string_view command) {
    return ModuleError::failed("unsupported command: " + std::string(command));
  }

  ModuleStatus status(const ModuleContext& ctx) override;
  // The gateway credentials in force from memory because they could not be stored yet:
  // {"unstoredCredentials": [{"file", "sinceMs", "attempts", "error"}, ...]}, empty when all are.
  std::optional<boost::json::value> status_report(const ModuleContext& ctx) override;
  // A probe's payload is read strictly: a repeated member is a reading error like the others. The
  // status command ignores its payload.
  RepeatedKey repeated_payload_key(std::string_view command) const override {
    return command == "cmd:probe_model_transfer" ? RepeatedKey::kRefuseAsPayload
                                                 : RepeatedKey::kRead;
  }
};

}  // namespace zorv::model_transfer
