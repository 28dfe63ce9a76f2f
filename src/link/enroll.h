// Enrollment: how a worker without an identity obtains one. Token enrollment (the `enroll`
// subcommand and the local enrollment file), LAN approval enrollment against a controller found
// by discovery, and the enrollment stage of the agent that chooses between them. Every exchange is
// one JSON POST over HTTPS trusting only the CA named by a pin known in advance (the token's, or
// the announced one), and the reply is checked against that pin before anything is written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/read.h"
#include "common/time/time.h"
#include "core/config.h"
#include "core/discovery_datagrams.h"
#include "core/startup_error.h"
#include "link/controller_https.h"
#include "trust/tls.h"

namespace zorv {

// Characters after the token's fixed prefix: 43 opaque, "_", 43 of CA pin.
inline constexpr std::size_t kEnrollmentTokenBodyLength = 87;
inline constexpr std::chrono::seconds kEnrollRequestTimeout{30};

struct EnrollmentToken {
  std::string opaque;
  std::string ca_pin;
};

// The token's form; TokenMalformed with "missing zorv_enrl_ prefix", "wrong length", "missing
// separator" or "non-base64url content".
std::expected<EnrollmentToken, StartupError> validate_enrollment_token(std::string_view token);

struct EnrollResponse {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string certificate;
  std::string ca;
  std::string spki_pin;
  std::string not_after;
};

constexpr auto json_record(json::Tag<EnrollResponse>) {
  return json::record<EnrollResponse>(
      "EnrollResponse", json::Unknown::kIgnore,
      json::field("worker_id", &EnrollResponse::worker_id, json::kRequired),
      json::field("org_id", &EnrollResponse::org_id, json::kRequired),
      json::field("role", &EnrollResponse::role, json::kRequired),
      json::field("certificate", &EnrollResponse::certificate, json::kRequired),
      json::field("ca", &EnrollResponse::ca, json::kRequired),
      json::field("spki_pin", &EnrollResponse::spki_pin, json::kRequired),
      json::field("not_after", &EnrollResponse::not_after, json::kRequired));
}

struct PendingEnrollResponse {
  std::string request_id;
  std::string claim_secret;
  std::string status;
  std::string expires_at;
  std::string spki_pin;
};

constexpr auto json_record(json::Tag<PendingEnrollResponse>) {
  return json::record<PendingEnrollResponse>(
      "PendingEnrollResponse", json::Unknown::kIgnore,
      json::field("request_id", &PendingEnrollResponse::request_id, json::kRequired),
      json::field("claim_secret", &PendingEnrollResponse::claim_secret, json::kRequired),
      json::field("status", &PendingEnrollResponse::status, json::kRequired),
      json::field("expires_at", &PendingEnrollResponse::expires_at, json::kRequired),
      json::field("spki_pin", &PendingEnrollResponse::spki_pin, json::kRequired));
}

struct ClaimStatusResponse {
  std::string status;
  std::optional<std::string> reason;
};

constexpr auto json_record(json::Tag<ClaimStatusResponse>) {
  return json::record<ClaimStatusResponse>(
      "ClaimStatusResponse", json::Unknown::kIgnore,
      json::field("status", &ClaimStatusResponse::status, json::kRequired),
      json::field("reason", &ClaimStatusResponse::reason));
}

// The three reply readers; errors are the JSON reader's.
json::Result<EnrollResponse> read_enroll_response(std::string_view body);
json::Result<PendingEnrollResponse> read_pending_enroll_response(std::string_view body);
json::Result<ClaimStatusResponse> read_claim_status_response(std::string_view body);

// One POST https://{host}:{port}{path} with a JSON body through `config` (no client
// certificate), bounded by `timeout` as a whole; any status is a result, the body decoded with
// invalid UTF-8 replaced.
boost::asio::awaitable<std::expected<ControllerResponse, StartupError>> enroll_https_request(
    std::shared_ptr<const tls::ClientConfig> config, std::string host, std::uint16_t port,
    std::string path, std::string body, time::Clock::duration timeout = kEnrollRequestTimeout);

// Parses a completed enrollment reply and checks its CA against `pin`. `pin_source` names the pin
// in the error texts: "enrollment" or "discovery".
std::expected<EnrollResponse, StartupError> check_enroll_reply_pin(std::string_view body,
                                                                   std::string_view pin,
                                                                   std::string_view pin_source);
inline std::expected<EnrollResponse, StartupError> check_discovery_ca_pin(
    std::string_view body, std::string_view pin) {
  return check_enroll_reply_pin(body, pin, "discovery");
}

struct EnrollOptions {
  std::filesystem::path identity_dir;  // identity_dir() when empty
  time::Clock::duration request_timeout = kEnrollRequestTimeout;
};

// Token enrollment against `controller` (any of the four schemes; always HTTPS to its host and
// port). Nothing is written unless every check of the reply passed.
boost::asio::awaitable<std::expected<void, StartupError>> token_enroll(std::string controller,
                                                                       std::string token,
                                                                       EnrollOptions options = {});

struct EnrollMetadata {
  std::string hostname;
  std::string display_name;
  std::string gpu_summary;  // "4 GPU(s)"
};

// LAN approval enrollment with the announced controller: an immediate certificate (200/201), or a
// pending request (202) claimed until approved, rejected or expired.
boost::asio::awaitable<std::expected<void, StartupError>> lan_discovery_enroll(
    DiscoveredController controller, std::string cluster, EnrollMetadata metadata,
    EnrollOptions options = {});

// The claim loop's sleeps: 1, 2, 4, 8, then 10 s.
std::chrono::seconds next_claim_interval(std::chrono::seconds current);

// The local re-enrollment step of the supervisor: true when a new identity was persisted from the
// token in the local enrollment file. Never fails; every failure is logged.
boost::asio::awaitable<bool> local_reenroll_step(WorkerConfig config, std::string controller_url,
                                                 std::optional<std::string> dead_pin,
                                                 EnrollOptions options = {});

// What the enrollment stage needs besides the configuration.
struct EnrollmentStageParams {
  WorkerConfig config;
  EnrollMetadata metadata;
  EnrollOptions options;
  // Resolves when the process is told to stop; the stage parks on it after a tokenless refusal.
  std::function<boost::asio::awaitable<void>()> wait_for_stop;
};

// The outcome of the stage: an identity was persisted, or the stage parked until the stop signal
// after a tokenless refusal (the agent ends with success).
enum class EnrollmentStageEnd { kEnrolled, kStopped };

// The agent's enrollment stage for a worker without identity.
boost::asio::awaitable<std::expected<EnrollmentStageEnd, StartupError>> run_enrollment_stage(
    EnrollmentStageParams params);

// The metadata of a LAN request: the host name of the host facts, NODE_DISPLAY_NAME or that name,
// and "<gpu count> GPU(s)". Reads files: call it from the blocking pool.
EnrollMetadata enroll_metadata(const WorkerConfig& config, std::uint32_t gpu_count);

}  // namespace zorv
