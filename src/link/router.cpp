/*
 * Maps one controller message to a verdict on the session, by comparing its type string. Text goes
 * through parsing into one shared routing function, which either handles the answer on the spot or
 * spawns a task and records its handle, so the frame loop can go on to the next frame without
 * waiting for a command. Only a rejected registration produces an end; every other message,
 * including an unparsed one or one of unknown type, lets the session continue. State outlives a
 * call in the command list, which teardown empties, in the request registries and in the strand
 * for credential writes.
 */
#include "link/router.h"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <utility>

#include "common/async/detached_job.h"
#include "common/json/read.h"
#include "common/log/log.h"
#include "core/build_info.h"
#include "core/pending_requests.h"
#include "core/ws_message.h"
#include "handover/systemd.h"
#include "link/controller_https.h"
#include "link/dispatcher.h"
#include "link/health.h"
#include "link/lazy_values.h"
#include "link/log_target.h"
#include "trust/identity.h"

namespace zorv {
namespace {

// Every path sets `end`, even for a payload that does not decode: `rejected` then keeps its
// default values and is judged like any other.
void handle_rejection(const boost::json::value& payload, std::optional<SessionEnd>& end) {
  ControllerRegisterRejectedPayload rejected;
  if (auto decoded = json::read<ControllerRegisterRejectedPayload>(payload)) {
    rejected = std::move(*decoded);
  }
  // Tested before the leader address, so a rejection carrying both ends as a mismatch and is not
  // followed as a redirect.
  if (rejected.type == "protocol_mismatch") {
    end = SessionEnd::ProtocolMismatch{
        rejected.expected_revision.value_or("unknown"),
        rejected.received_revision.value_or(std::string(kProtocolRevision))};
    return;
  }
  if (rejected.leader_addr) {
    end = SessionEnd::LeaderRedirect{ws_url_for_address(*rejected.leader_addr)};
    return;
  }
  log::warn(kConnectionTarget, "controller rejected registration",
            {{"reason", rejected.reason.value_or("unknown")}});
  end = SessionEnd::RegistrationRejected{};
}

// Credential writes run one at a time, in the order the acknowledgements came.
auto& credential_writes() {
  // A function-local static, so all sessions of the process share one strand and a write queued by
  // an earlier session still comes before those of a later one.
  static auto strand = boost::asio::make_strand(async::blocking_pool());
  return strand;
}

void handle_ack(const boost::json::value& payload) {
  // Runs before the payload is decoded: the acknowledgement's type alone clears the mismatch,
  // while the release base and credentials change only if decoding succeeds.
  health_clear_protocol_mismatch();
  (void)handover::notify_systemd_status("Protocol compatible; worker connected");
  auto decoded = json::read<ControllerRegisterAckPayload>(payload);
  if (!decoded) return;
  std::optional<std::string> base = decoded->release_base;
  // Strips trailing slashes: "a/b//" becomes "a/b", and "//" becomes empty and then none, so an
  // empty base is never passed on.
  if (base) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    if (base->empty()) base.reset();
  }
  set_release_base(std::move(base));
  // The credential files are written with fsyncs: on the blocking pool, off the reader's thread.
  // The job is queued here and owns its copy, so it runs even when the session ends before it
  // starts: a credential the controller sent is never lost.
  GatewayCredentials credentials{
      .data_gateway_cert = decoded->data_gateway_cert,
      .data_token = decoded->data_token,
      .metrics_scrape_token = decoded->metrics_scrape_token,
      .model_transfer_token = decoded->model_transfer_token,
  };
  // `identity_dir()` is evaluated here, when the job is queued, not when it runs.
  async::post_detached_blocking(credential_writes(),
                                [dir = identity_dir(), credentials = std::move(credentials)] {
                                  persist_gateway_credentials(dir, credentials);
                                });
}

void handle_eviction_advice(const boost::json::value& payload) {
  auto decoded = json::read<CmdEvictionAdviceResponsePayload>(payload);
  // Short-circuits: a payload that did not decode never reaches the registry, and a false result
  // from `complete` ends in the same warning.
  if (!decoded ||
      !eviction_advice_registry().complete(decoded->request_id, std::move(decoded->allowed))) {
    log::warn(kConnectionTarget, "ignored malformed, unknown or late eviction advice response");
  }
}

void handle_grant_refresh(const boost::json::value& payload) {
  auto decoded = json::read<CmdTransferGrantRefreshResponsePayload>(payload);
  std::optional<GrantRefreshReply> reply;
  // Exactly one of grant and error must be present. With both or neither, `reply` stays empty and
  // the pending request is not completed here.
  if (decoded && decoded->grant.has_value() != decoded->error.has_value()) {
    if (decoded->grant) {
      reply = GrantRefreshReply{GrantRefreshReply::Grant{std::move(*decoded->grant)}};
    } else {
      reply = GrantRefreshReply{GrantRefreshReply::Refused{std::move(*decoded->error)}};
    }
  }
  if (!reply || !grant_refresh_registry().complete(decoded->request_id, std::move(*reply))) {
    log::warn(kConnectionTarget,
              "ignored malformed, unknown or late transfer grant refresh response");
  }
}

}  // namespace

void CommandTasks::add(async::TaskHandle handle) {
  constexpr std::size_t kPruneAlways = 64;
  std::lock_guard lock(mutex);
  // `prune_at` starts at 0, so the first add only sets it to 64. The 65th add then finds 64
  // handles and prunes: if 50 still run, the next pruning waits for 100; if 10 do, for 64.
  if (tasks.size() >= prune_at) {
    std::erase_if(tasks, [](const async::TaskHandle& t) { return t.finished(); });
    prune_at = std::max(kPruneAlways, 2 * tasks.size());
  }
  tasks.push_back(std::move(handle));
}

std::vector<async::TaskHandle> CommandTasks::take() {
  std::lock_guard lock(mutex);
  // Back to the initial state, so the next add sets the threshold afresh instead of keeping one
  // sized for the list just handed over.
  prune_at = 0;
  return std::exchange(tasks, {});
}

std::expected<ControllerHostPort, StartupError> controller_host_port(std::string_view url) {
  auto parsed = parse_controller_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ControllerHostPort{std::move(parsed->host), parsed->port};
}

std::string ws_url_for_address(std::string_view address) {
  auto parsed = controller_host_port(address);
  // A bad address still yields a URL, so a redirect always carries one and the parse error is
  // dropped here.
  if (!parsed) return std::string(kUnreachableControllerUrl);
  return "wss://" + parsed->host + ":" + std::to_string(parsed->port) + "/ws/worker";
}

std::optional<SessionEnd> route_controller_message(std::string_view text,
                                                   const RouterInputs& inputs) {
  return route_parsed_message(parse_ws_message(text), inputs);
}

std::optional<SessionEnd> route_parsed_message(std::optional<WsMessage> message,
                                               const RouterInputs& inputs) {
  if (!message) return std::nullopt;
  const std::string& type = message->type;
  std::optional<SessionEnd> end;
  if (type == "controller:register_rejected") {
    handle_rejection(message->payload, end);
  } else if (type == "controller:register_ack") {
    handle_ack(message->payload);
  } else if (type == "cmd:eviction_advice_response") {
    handle_eviction_advice(message->payload);
  } else if (type == "cmd:transfer_grant_refresh_response") {
    // The exact names must be compared before the "cmd:" prefix, which these two answers share;
    // otherwise they would be dispatched as module commands and their waiting requests left
    // unanswered.
    handle_grant_refresh(message->payload);
  } else if (type.starts_with("cmd:")) {
    auto task =
        dispatch_module_command(inputs.modules, inputs.ctx, type, message->request_id.value_or(""),
                                std::move(message->payload), default_nvml_write_blocker,
                                std::move(message->payload_repeated_key), inputs.module_executor);
    // The handle is kept so that teardown can abort and join the command; a missing request id was
    // passed on as an empty string.
    inputs.commands->add(async::spawn(inputs.executor, std::move(task), "command"));
  }
  return end;
}

}  // namespace zorv
