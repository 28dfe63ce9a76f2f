/*
 * Answers the module's commands and status report by turning gateway results into JSON objects. A
 * missing optional value becomes an explicit null, so a successful reply has the same keys
 * whatever the listener or the peer did. Only a payload that cannot be read turns into a command
 * error.
 */
#include "modules/model_transfer/model_transfer_module.h"

#include <boost/json/object.hpp>

#include "gateway/model_transfer.h"
#include "gateway/transfer_probe.h"
#include "trust/identity.h"

namespace zorv::model_transfer {

namespace pj = boost::json;

boost::asio::awaitable<HandlerResult> ModelTransferModule::status_command(Call) {
  const auto snapshot = gateway::model_transfer_status();
  const auto& s = snapshot.status;
  pj::object out;
  out["state"] = s.state;
  out["configuredPort"] = s.configured_port;
  out["boundPort"] = s.bound_port ? pj::value(*s.bound_port) : pj::value(nullptr);
  out["detail"] = s.last_error ? pj::value(*s.last_error) : pj::value(nullptr);
  out["activeConnections"] = snapshot.active_connections;
  out["rejectedConnections"] = snapshot.rejected_connections;
  out["maxConnections"] = s.max_connections;
  co_return pj::value(std::move(out));
}

boost::asio::awaitable<HandlerResult> ModelTransferModule::probe(Call call) {
  auto request = json::read<ProbeRequest>(call.payload);
  if (!request)
    co_return std::unexpected(ModuleError::bad_payload(std::move(request.error().message)));
  auto probing =
      gateway::probe_model_transfer(std::move(request->host), request->port, request->timeout_ms);
  // The outcome of the probe is a plain value: a peer that could not be reached is still a
  // successful reply, told apart by its code and detail.
  const auto result = co_await std::move(probing);
  pj::object out;
  out["code"] = result.code;
  out["detail"] = result.detail;
  out["latencyMs"] = result.latency_ms;
  out["httpStatus"] = result.http_status ? pj::value(*result.http_status) : pj::value(nullptr);
  co_return pj::value(std::move(out));
}

// Each entry is built afresh from the identity directory at the time of the call.
std::optional<pj::value> ModelTransferModule::status_report(const ModuleContext&) {
  pj::array unstored;
  for (const auto& c : unstored_credentials(identity_dir())) {
    pj::object entry;
    entry["file"] = c.file;
    entry["sinceMs"] = c.since_unix_ms;
    entry["attempts"] = c.attempts;
    entry["error"] = c.error;
    unstored.push_back(std::move(entry));
  }
  pj::object report;
  report["unstoredCredentials"] = std::move(unstored);
  return pj::value(std::move(report));
}

ModuleStatus ModelTransferModule::status(const ModuleContext&) {
  // Availability is constant here; the listener's actual state and last error are in the reply of
  // status_command.
  return ModuleStatus{std::string(kName), true,
                      "plain-LAN listener status and peer reachability diagnostics"};
}

}  // namespace zorv::model_transfer
