/*
 * Obtains the worker's certificate from a controller and stores it as the identity on disk. Both
 * ways in start from a CA pin, taken from the token or from the discovery announce: a fresh key
 * and CSR are made, the CSR is posted over TLS pinned to that CA, and the reply is checked against
 * the same pin and the new key before anything is written. run_enrollment_stage picks the local
 * token file or the LAN search and stays in that loop, which retries with a growing pause.
 * local_reenroll_step makes a single attempt and leaves the repeating to its caller. File access,
 * key checks at the time of writing and large replies go to the blocking pool.
 */
#include "link/enroll.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "link/discovery.h"
#include "link/health.h"
#include "link/host_facts.h"
#include "link/log_target.h"
#include "link/renewal.h"
#include "trust/csr.h"
#include "trust/identity.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

constexpr std::string_view kEnrollTarget = "gpu_zorvane_worker::enroll";
// A token file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kEnrollFileCap = 64 * 1024;
// The pause doubles from here to the cap: 2, 4, 8, 16, 30, 30 seconds.
constexpr seconds kEnrollBackoffStart{2};
constexpr seconds kEnrollBackoffCap{30};
constexpr seconds kClaimIntervalCap{10};
// When no controller has answered for this long, and again after each repeat interval, the log
// says what to do instead of waiting.
constexpr seconds kNoControllerHintAfter{30};
constexpr std::chrono::minutes kNoControllerHintRepeat{10};
// "awaiting LAN enrollment" comes with every search for the first hour without an answer, then
// every 10 minutes: a node nobody enrolls would otherwise fill the journal with it.
constexpr std::chrono::hours kAwaitingEverySearchFor{1};
constexpr std::chrono::minutes kAwaitingRepeat{10};

// Spelled out as ranges because isalnum depends on the locale. Padding with '=' is not accepted.
bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Returning std::unexpected lets this helper and the ones below it serve functions with different
// result types, since it converts to each std::expected with this error.
std::unexpected<StartupError> malformed(std::string text) {
  return std::unexpected(StartupError(StartupError::TokenMalformed{std::move(text)}));
}
// Covers more than disk trouble: replies that cannot be read, or that carry a certificate for
// another key, are reported as this kind too.
std::unexpected<StartupError> store_failure(std::string text) {
  return std::unexpected(StartupError(StartupError::IdentityStore{std::move(text)}));
}
std::unexpected<StartupError> pin_failure(std::string text) {
  return std::unexpected(StartupError(StartupError::PinVerification{std::move(text)}));
}
std::unexpected<StartupError> http_failure(std::uint16_t status, std::string_view text) {
  return std::unexpected(StartupError(StartupError::EnrollHttp{status, text::cut_peer_text(text)}));
}
std::unexpected<StartupError> status_failure(const ControllerResponse& reply) {
  return std::unexpected(unexpected_status_error(reply));
}
// A reply that does not read as what was expected: the reader's error and the body, both quoted
// (a reply may be a megabyte, and such errors are logged on every retry).
std::string unreadable_reply(std::string_view what, const json::Error& error,
                             std::string_view body) {
  return std::string(what) + ": " + text::cut_peer_text(error.to_string()) +
         " \u2014 body=" + text::cut_peer_text(body);
}
// lan_enrollment_loop stops retrying on exactly this kind, so it is kept for refusals that another
// attempt would not change.
std::unexpected<StartupError> refused(std::string text) {
  return std::unexpected(StartupError(StartupError::TokenlessRefused{std::move(text)}));
}

// Replies up to this size are read where they arrive; a larger one (whatever answers at the
// controller's address decides the size) is read on the blocking pool, as large controller
// messages are, since parsing it holds a thread for a long time. The job owns the body and hands
// it back with what `read` made of it.
constexpr std::size_t kInlineReadBytes = std::size_t{256} << 10;

template <class Read>
asio::awaitable<std::invoke_result_t<Read&, std::string_view>> read_reply(std::string& body,
                                                                          Read read) {
  using Result = std::invoke_result_t<Read&, std::string_view>;
  // The limit itself still counts as small: 262144 bytes are read here, 262145 go to the pool.
  if (body.size() <= kInlineReadBytes) co_return read(std::string_view(body));
  auto reading = async::blocking([text = std::move(body), read = std::move(read)]() mutable {
    // Read first, move second: building the pair straight from both would risk `read` seeing a
    // string already moved from.
    Result result = read(std::string_view(text));
    return std::pair<Result, std::string>(std::move(result), std::move(text));
  });
  auto [result, text] = co_await std::move(reading);
  // Put back because callers quote the body in their error text after the read.
  body = std::move(text);
  co_return std::move(result);
}

// An empty directory in the options means the default one.
std::filesystem::path dir_of(const EnrollOptions& options) {
  return options.identity_dir.empty() ? identity_dir() : options.identity_dir;
}

// What every attempt prepares off the runtime: the installation id and a fresh key with its CSR.
struct AttemptMaterial {
  std::string installation_id;
  std::string key_pem;
  std::string csr_pem;
};

// The machine id comes first, so a node without a readable one fails before a key is generated.
// Each call makes a new key; it exists only in memory until persist_reply writes it.
asio::awaitable<std::expected<AttemptMaterial, StartupError>> prepare_material() {
  auto reading = async::blocking([] { return read_machine_id(); });
  auto id = co_await std::move(reading);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto generating = generate_key_and_csr("keypair: ");
  auto key = co_await std::move(generating);
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return AttemptMaterial{std::move(*id), std::move(key->key_pem), std::move(key->csr_pem)};
}

asio::awaitable<std::expected<void, StartupError>> persist_reply(std::filesystem::path dir,
                                                                 EnrollResponse reply,
                                                                 std::string host,
                                                                 std::uint16_t port,
                                                                 std::string key_pem) {
  // The job takes everything by value, since it runs on another thread and must not depend on this
  // frame.
  auto persisting = async::blocking([dir = std::move(dir), reply = std::move(reply),
                                     host = std::move(host), port, key_pem = std::move(key_pem)] {
    // Address, key, certificate and CA are handed over in one call, so the stored identity always
    // comes from a single attempt.
    IdentityFields fields{.worker_id = reply.worker_id,
                          .org_id = reply.org_id,
                          .role = reply.role,
                          .not_after = reply.not_after,
                          .spki_pin = reply.spki_pin};
    return persist_identity_files(dir, fields, host, port, key_pem, reply.certificate, reply.ca);
  });
  co_return co_await std::move(persisting);
}

// A reply whose certificate is not for the key just made would be written as an identity that can
// never connect; it is refused like any other bad reply.
std::expected<EnrollResponse, StartupError> check_reply_for_key(
    std::expected<EnrollResponse, StartupError> reply, const std::string& key_pem,
    std::string_view what) {
  // An earlier failure passes through unchanged, which lets callers wrap the pin check directly in
  // this one.
  if (!reply) return reply;
  if (!certificate_matches_key(reply->certificate, key_pem)) {
    return store_failure(std::string(what) + ": certificate does not carry the worker's key");
  }
  return reply;
}

// The body {"error":{"code":"x"}} gives "x". Whatever does not fit, broken JSON included, gives an
// empty string, so a caller can compare the result without handling errors.
std::string error_code_of(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return {};
  boost::system::error_code ec;
  // This overload reports a missing path through `ec` and a null pointer instead of throwing.
  const boost::json::value* code = doc->find_pointer("/error/code", ec);
  if (code == nullptr || !code->is_string()) return {};
  return std::string(code->as_string());
}

}  // namespace

std::expected<EnrollmentToken, StartupError> validate_enrollment_token(std::string_view token) {
  if (!token.starts_with(kEnrollmentTokenPrefix)) {
    return malformed("missing " + std::string(kEnrollmentTokenPrefix) + " prefix");
  }
  const std::string_view body = token.substr(kEnrollmentTokenPrefix.size());
  if (body.size() != kEnrollmentTokenBodyLength) return malformed("wrong length");
  // The separator is found by position because '_' is also a valid character inside both halves;
  // searching for it could split the token in the wrong place. The fixed length tested above is
  // what makes index 43 usable.
  if (body[43] != '_') return malformed("missing separator");
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i != 43 && !is_base64url(body[i])) return malformed("non-base64url content");
  }
  // The halves are characters 0 to 42 and everything from 44 on; the separator at 43 belongs to
  // neither.
  return EnrollmentToken{std::string(body.substr(0, 43)), std::string(body.substr(44))};
}

json::Result<EnrollResponse> read_enroll_response(std::string_view body) {
  return json::parse_as<EnrollResponse>(body);
}
json::Result<PendingEnrollResponse> read_pending_enroll_response(std::string_view body) {
  return json::parse_as<PendingEnrollResponse>(body);
}
json::Result<ClaimStatusResponse> read_claim_status_response(std::string_view body) {
  return json::parse_as<ClaimStatusResponse>(body);
}

// Only transport failures are errors here; every HTTP status comes back as a reply for the caller
// to judge.
asio::awaitable<std::expected<ControllerResponse, StartupError>> enroll_https_request(
    std::shared_ptr<const tls::ClientConfig> config, std::string host, std::uint16_t port,
    std::string path, std::string body, time::Clock::duration timeout) {
  // The client must outlive the request, so it lives in this frame, which stays until the reply is
  // in.
  ControllerHttpsClient client(std::move(config), timeout);
  auto posting =
      client.post_json(ControllerAddress{std::move(host), port}, std::move(path), std::move(body));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Done once here, so that parsing, quoting and logging further on all see valid UTF-8.
  reply->body = text::lossy_utf8(reply->body);
  co_return std::move(*reply);
}

// Checks the pin twice, because the `spki_pin` field is only what the reply says about itself,
// while the CA certificate is what gets stored. `pin_source` is used in the error texts alone.
std::expected<EnrollResponse, StartupError> check_enroll_reply_pin(std::string_view body,
                                                                   std::string_view pin,
                                                                   std::string_view pin_source) {
  auto reply = read_enroll_response(body);
  if (!reply) {
    return store_failure(unreadable_reply("enroll response", reply.error(), body));
  }
  if (reply->spki_pin != pin) {
    return pin_failure("controller returned a different CA than the " + std::string(pin_source) +
                       " pin");
  }
  // The pin is computed from the CA itself. A PEM that cannot be read fails with the same message
  // as a wrong CA.
  auto ca_pin = tls::spki_pin_of_pem(reply->ca);
  if (!ca_pin || *ca_pin != pin) {
    return pin_failure("returned CA PEM does not hash to the " + std::string(pin_source) + " pin");
  }
  return std::move(*reply);
}

asio::awaitable<std::expected<void, StartupError>> token_enroll(std::string controller,
                                                                std::string token,
                                                                EnrollOptions options) {
  // Token and URL are checked before a key is made or a connection opened, so a typing error fails
  // at once.
  auto checked = validate_enrollment_token(token);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto address = parse_controller_url(controller);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto preparing = prepare_material();
  auto material = co_await std::move(preparing);
  if (!material) co_return std::unexpected(std::move(material.error()));
  // The pin comes from the token, so the controller is already checked on this first connection,
  // before the token is sent.
  auto config = tls::build_pinned_client_config(checked->ca_pin, std::nullopt);
  if (!config) co_return std::unexpected(std::move(config.error()));

  boost::json::object body;
  body["csr"] = material->csr_pem;
  body["token"] = token;
  body["installation_id"] = material->installation_id;
  auto posting = enroll_https_request(std::move(*config), address->host, address->port, "/enroll",
                                      json::to_compact(body), options.request_timeout);
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != 200 && reply->status != 201) co_return status_failure(*reply);
  // The key is copied into the reader, not moved, because persist_reply still needs it afterwards.
  auto checking =
      read_reply(reply->body, [pin = checked->ca_pin, key_pem = material->key_pem](auto body) {
        return check_reply_for_key(check_enroll_reply_pin(body, pin, "enrollment"), key_pem,
                                   "enroll response");
      });
  auto accepted = co_await std::move(checking);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  // The address stored is the one the operator gave and the request used; nothing in the reply can
  // change it.
  auto persisting = persist_reply(dir_of(options), std::move(*accepted), address->host,
                                  address->port, std::move(material->key_pem));
  co_return co_await std::move(persisting);
}

// From 1 second the waits become 2, 4, 8, then 10 and stay there, since 16 is cut to the cap.
std::chrono::seconds next_claim_interval(std::chrono::seconds current) {
  return std::min(current * 2, kClaimIntervalCap);
}

// Three outcomes follow from the first reply: 200 or 201 carries the certificate, 202 means an
// administrator has to approve and the claim is polled, and anything else ends the attempt. The
// announced pin holds for the whole exchange, polls included.
asio::awaitable<std::expected<void, StartupError>> lan_discovery_enroll(
    DiscoveredController controller, std::string cluster, EnrollMetadata metadata,
    EnrollOptions options) {
  if (controller.enrollment_mode == EnrollmentMode::kDisabled) {
    // Reported as a 403 although no request is sent, so callers see the same kind of error as for
    // a refusal over HTTP.
    co_return http_failure(403, "controller discovery enrollment is disabled");
  }
  auto preparing = prepare_material();
  auto material = co_await std::move(preparing);
  if (!material) co_return std::unexpected(std::move(material.error()));
  auto built = tls::build_pinned_client_config(controller.spki_pin, std::nullopt);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Shared because the first request and each poll use the same configuration.
  const std::shared_ptr<const tls::ClientConfig> config = std::move(*built);
  const std::string& pin = controller.spki_pin;
  const std::filesystem::path dir = dir_of(options);

  boost::json::object body;
  body["csr"] = material->csr_pem;
  body["cluster"] = cluster;
  body["installation_id"] = material->installation_id;
  boost::json::object meta;
  meta["hostname"] = metadata.hostname;
  meta["display_name"] = metadata.display_name;
  meta["gpu_summary"] = metadata.gpu_summary;
  body["metadata"] = std::move(meta);
  auto posting =
      enroll_https_request(config, controller.host, controller.mtls_port, "/enroll/discovery",
                           json::to_compact(body), options.request_timeout);
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // Used for an immediate certificate and for one that arrives through a claim. It captures this
  // frame by reference, so it must be awaited here and never spawned to run on its own.
  auto finish = [&](std::string& reply_body) -> asio::awaitable<std::expected<void, StartupError>> {
    auto checking = read_reply(reply_body, [pin, key_pem = material->key_pem](auto body) {
      return check_reply_for_key(check_discovery_ca_pin(body, pin), key_pem, "enroll response");
    });
    auto accepted = co_await std::move(checking);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    // The key is copied, as `material` is reached through a reference and stays whole for the rest
    // of the frame.
    auto persisting = persist_reply(dir, std::move(*accepted), controller.host,
                                    controller.mtls_port, material->key_pem);
    co_return co_await std::move(persisting);
  };

  if (reply->status == 200 || reply->status == 201) {
    auto finishing = finish(reply->body);
    co_return co_await std::move(finishing);
  }
  if (reply->status != 202) {
    // The code is read before the status is reported because this one code means a lasting
    // refusal, which stops the retries; other failures go back as plain HTTP errors and are tried
    // again.
    auto reading = read_reply(reply->body, [](auto body) { return error_code_of(body); });
    if (co_await std::move(reading) == "discovery_ip_blocked") {
      co_return refused("this source IP was rejected by the controller");
    }
    co_return status_failure(*reply);
  }
  auto reading_pending =
      read_reply(reply->body, [](auto body) { return read_pending_enroll_response(body); });
  auto pending = co_await std::move(reading_pending);
  if (!pending) {
    co_return store_failure(
        unreadable_reply("pending enrollment response", pending.error(), reply->body));
  }
  // A pending answer must repeat the announced pin. The same error covers a 202 whose status is
  // something other than "pending".
  if (pending->status != "pending" || pending->spki_pin != pin) {
    co_return pin_failure("pending enrollment response changed the discovery CA pin");
  }
  log::info(kEnrollTarget, "LAN enrollment is awaiting administrator approval",
            {{"request_id", text::cut_peer_text(pending->request_id)},
             {"expires_at", text::cut_peer_text(pending->expires_at)}});

  boost::json::object claim;
  claim["claim_secret"] = pending->claim_secret;
  // Secret and path stay the same for every poll, so both are built once.
  const std::string claim_body = json::to_compact(claim);
  const std::string claim_path = "/enroll/requests/" + pending->request_id + "/claim";
  seconds interval{1};
  for (;;) {
    // The wait comes before the request, since the controller has only just said the claim is
    // pending.
    co_await time::sleep_for(interval);
    auto polling = enroll_https_request(config, controller.host, controller.mtls_port, claim_path,
                                        claim_body, options.request_timeout);
    auto answer = co_await std::move(polling);
    // A failed poll ends the whole attempt. The key lives only in this frame, so the next attempt
    // makes a new one and files a new request.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status == 200) {
      auto finishing = finish(answer->body);
      co_return co_await std::move(finishing);
    }
    // A claim is finished by 200 alone; 202 means its state has to be read from the body.
    if (answer->status != 202) co_return status_failure(*answer);
    auto reading =
        read_reply(answer->body, [](auto body) { return read_claim_status_response(body); });
    auto status = co_await std::move(reading);
    if (!status) {
      co_return store_failure(unreadable_reply("claim response", status.error(), answer->body));
    }
    // "approved" in a 202 still comes without the certificate, so polling goes on until a 200
    // delivers it.
    if (status->status == "pending" || status->status == "approved") {
      interval = next_claim_interval(interval);
      continue;
    }
    // A rejection becomes a refusal and stops the LAN loop, while an expired request below becomes
    // an HTTP error, after which the loop searches again and files a new one.
    if (status->status == "rejected") {
      co_return refused(text::cut_peer_text(status->reason.value_or("rejected")));
    }
    if (status->status == "expired") {
      co_return http_failure(403, status->reason.value_or("expired"));
    }
    co_return store_failure("unknown enrollment claim status: " +
                            text::cut_peer_text(status->status));
  }
}

// One attempt without a loop. True means the new identity is on disk; false covers every other
// outcome, each already logged where it needs to be, and the caller may simply come back later.
asio::awaitable<bool> local_reenroll_step(WorkerConfig config, std::string controller_url,
                                          std::optional<std::string> dead_pin,
                                          EnrollOptions options) {
  if (!config.self_enroll_file) co_return false;
  const std::filesystem::path path = *config.self_enroll_file;
  // Set only once a file is known to be configured, and left set on each failure below, because
  // the worker is then still waiting for an identity.
  health_set_awaiting_enrollment(true);
  auto reading = async::blocking([path] { return fs::read_file(path, kEnrollFileCap); });
  auto text = co_await std::move(reading);
  if (text && !text::is_valid_utf8(*text)) {
    // Turning bad bytes into a read error lets both cases share the warning below.
    text = std::unexpected(fs::Error::invalid_data("not valid UTF-8"));
  }
  if (!text) {
    log::warn(kConnectionTarget, "cannot read local enrollment file",
              {{"path", path.string()}, {"error", text.error().to_string()}});
    co_return false;
  }
  const std::string token(text::trim(*text));
  if (token.empty()) {
    log::warn(kConnectionTarget, "local enrollment file is empty", {{"path", path.string()}});
    co_return false;
  }
  if (dead_pin) {
    // A token that does not validate is not held back here; it goes on to token_enroll, which
    // reports what is wrong with it. Only a well-formed token with the dead pin is skipped, as it
    // could not lead to a controller that now has another CA.
    auto checked = validate_enrollment_token(token);
    if (checked && checked->ca_pin == *dead_pin) {
      log::info(kConnectionTarget,
                "the published local token still carries the dead CA pin \u2014 waiting for the "
                "controller to republish it",
                {{"path", path.string()}});
      co_return false;
    }
  }
  log::info(kConnectionTarget, "trying controller-managed local re-enrollment",
            {{"path", path.string()}});
  auto enrolling = token_enroll(std::move(controller_url), token, std::move(options));
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) {
    log::warn(kConnectionTarget, "local re-enrollment is not ready; retrying after backoff",
              {{"error", enrolled.error().to_string()}});
    co_return false;
  }
  // Cleared only after token_enroll has succeeded, which includes writing the files.
  health_set_awaiting_enrollment(false);
  log::info(kConnectionTarget,
            "local worker re-enrolled; reconnecting with the replacement certificate");
  co_return true;
}

EnrollMetadata enroll_metadata(const WorkerConfig& config, std::uint32_t gpu_count) {
  EnrollMetadata out;
  out.hostname = host_name(HostFactSources{}.hostname);
  // Without a configured display name the host name stands in, so both fields then carry the same
  // text.
  out.display_name = config.display_name.empty() ? out.hostname : config.display_name;
  out.gpu_summary = std::to_string(gpu_count) + " GPU(s)";
  return out;
}

namespace {

// Needs a configured file and at least one controller URL, both dereferenced here without a test;
// run_enrollment_stage sees to that. Only the first URL is used. The loop ends on success alone,
// and `params` must outlive it.
asio::awaitable<void> local_file_loop(const EnrollmentStageParams& params) {
  const std::filesystem::path path = *params.config.self_enroll_file;
  const std::string controller = params.config.controller_urls.front();
  seconds backoff = kEnrollBackoffStart;
  for (;;) {
    // Read anew on each turn, so a token the controller replaces is picked up without a restart.
    auto reading = async::blocking([path] { return fs::read_file(path, kEnrollFileCap); });
    auto text = co_await std::move(reading);
    if (text && !text::is_valid_utf8(*text)) {
      text = std::unexpected(fs::Error::invalid_data("not valid UTF-8"));
    }
    std::string token;
    // A missing file is the normal state until the controller publishes one, hence info; other
    // read errors are warnings.
    if (!text && text.error().not_found()) {
      log::info(kEnrollTarget, "waiting for the controller to publish local enrollment",
                {{"path", path.string()}, {"error", text.error().to_string()}});
    } else if (!text) {
      log::warn(kEnrollTarget, "cannot read local enrollment file",
                {{"path", path.string()}, {"error", text.error().to_string()}});
    } else {
      token = std::string(text::trim(*text));
      if (token.empty()) {
        log::info(kEnrollTarget, "local enrollment file is empty; waiting",
                  {{"path", path.string()}});
      }
    }
    if (!token.empty()) {
      // After a failure the same token is tried again on the next turn, even if the file has not
      // changed.
      auto enrolling = token_enroll(controller, token, params.options);
      auto enrolled = co_await std::move(enrolling);
      if (enrolled) {
        log::info(kEnrollTarget, "local enrollment accepted and persisted",
                  {{"path", path.string()}});
        health_set_awaiting_enrollment(false);
        co_return;
      }
      log::warn(kEnrollTarget, "local enrollment attempt ended; waiting for token rotation",
                {{"error", enrolled.error().to_string()}});
    }
    co_await time::sleep_for(backoff);
    // The pause is never reset in this loop, so a token published late may wait up to 30 seconds
    // to be noticed.
    backoff = std::min(backoff * 2, kEnrollBackoffCap);
  }
}

// Follows the same rule as dir_of, so the messages name the directory persist_reply writes to.
std::filesystem::path stage_identity_dir(const EnrollmentStageParams& params) {
  return params.options.identity_dir.empty() ? identity_dir() : params.options.identity_dir;
}

// Searches, enrolls with what is found, and repeats. It returns only when the identity is stored
// or the controller has refused tokenless enrollment; closed controllers, ambiguity, silence and
// failed attempts all lead to another round. `params` is held by reference and must outlive the
// loop.
asio::awaitable<EnrollmentStageEnd> lan_enrollment_loop(const EnrollmentStageParams& params) {
  const WorkerConfig& config = params.config;
  const bool directed = !config.controller_urls.empty();
  if (directed) {
    log::info(kEnrollTarget, "not enrolled; querying configured controller address(es)",
              {{"identity_dir", stage_identity_dir(params).string()},
               {"cluster", config.cluster},
               {"controller_count", config.controller_urls.size()},
               {"broadcast", false}});
  } else {
    log::info(kEnrollTarget, "not enrolled; searching for a controller on the LAN",
              {{"identity_dir", stage_identity_dir(params).string()},
               {"cluster", config.cluster},
               {"broadcast", true}});
  }
  seconds backoff = kEnrollBackoffStart;
  // Searching without an answer since then; the hint is due at `hint_at`.
  auto unanswered_since = time::Clock::now();
  auto hint_at = unanswered_since + kNoControllerHintAfter;
  // Empty until the first message, so the first search without an answer is always logged.
  auto awaiting_logged_at = std::optional<time::Clock::time_point>();
  for (;;) {
    std::optional<DiscoveredController> chosen;
    if (directed) {
      auto searching = discover_controllers(config.controller_urls, config.cluster,
                                            config.discovery_port, enroll_discovery_window());
      chosen = co_await std::move(searching);
    } else {
      auto searching = broadcast_discovery(config.cluster, config.discovery_port,
                                           enroll_discovery_window());
      BroadcastResult result = co_await std::move(searching);
      if (auto* ambiguous = std::get_if<DiscoveryAmbiguous>(&result)) {
        // Several controllers answering is not silence, so the no-controller clock starts over;
        // the advice about a missing controller would mislead here.
        unanswered_since = time::Clock::now();
        hint_at = unanswered_since + kNoControllerHintAfter;
        health_set_controller_count(ambiguous->count);
        log::warn(kEnrollTarget,
                  "automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                  {{"cluster", config.cluster},
                   {"controller_count", ambiguous->count},
                   {"discovery_backoff", static_cast<std::uint64_t>(backoff.count())}});
        co_await time::sleep_for(backoff);
        backoff = std::min(backoff * 2, kEnrollBackoffCap);
        // Skips the shared pause at the bottom, having already slept and raised the backoff here.
        continue;
      }
      // `chosen` stays empty for the remaining case, in which nobody or only one closed controller
      // answered.
      if (auto* found = std::get_if<DiscoveredController>(&result)) chosen = std::move(*found);
    }
    if (!chosen) {
      const auto now = time::Clock::now();
      // With the last message at 59:50 and the hour over, the next one is due at 69:50 at the
      // earliest.
      if (now - unanswered_since < kAwaitingEverySearchFor || !awaiting_logged_at ||
          now - *awaiting_logged_at >= kAwaitingRepeat) {
        awaiting_logged_at = now;
        log::info(kEnrollTarget, "awaiting LAN enrollment",
                  {{"cluster", config.cluster},
                   {"directed", directed},
                   {"discovery_backoff", static_cast<std::uint64_t>(backoff.count())}});
      }
      // Tested only after a search, so the hint comes with the first unanswered search that ends
      // 30 seconds or more after the last answer, and then at least 10 minutes apart.
      if (now >= hint_at) {
        const auto waited = std::chrono::duration_cast<seconds>(now - unanswered_since);
        // A broadcast search has no address to show, so the command carries a placeholder for the
        // operator to fill in.
        const std::string controller =
            directed ? config.controller_urls.front() : "wss://CONTROLLER:8443";
        log::warn(kEnrollTarget, "no controller answered on the LAN; enroll this node with a token",
                  {{"waited_s", static_cast<std::uint64_t>(waited.count())},
                   {"cluster", config.cluster},
                   {"command", "echo \"$TOKEN\" | gpu-zorvane-worker enroll --controller " +
                                   controller + " --token-stdin"},
                   {"then", "restart the worker"}});
        hint_at = now + kNoControllerHintRepeat;
      }
    } else {
      // A closed controller counts as an answer too and restarts the clock of the hint.
      unanswered_since = time::Clock::now();
      hint_at = unanswered_since + kNoControllerHintAfter;
      // Takes back the count reported for an earlier ambiguous search.
      health_set_controller_count(0);
      // Reached by the directed search only, as choose_broadcast_result turns a lone closed
      // controller into no result. The backoff keeps growing in this case.
      if (chosen->enrollment_mode == EnrollmentMode::kDisabled) {
        log::info(kEnrollTarget, "controller found; LAN enrollment is closed",
                  {{"host", chosen->host}});
      } else {
        // An open controller resets the pause, so a failed attempt is followed by a new search
        // after 2 seconds instead of up to 30.
        backoff = kEnrollBackoffStart;
        // Copied first, because `chosen` is moved into the call and the messages below still need
        // the name.
        const std::string host = chosen->host;
        auto enrolling = lan_discovery_enroll(std::move(*chosen), config.cluster, params.metadata,
                                              params.options);
        auto enrolled = co_await std::move(enrolling);
        if (enrolled) {
          log::info(kEnrollTarget, "LAN enrollment accepted and persisted", {{"host", host}});
          health_set_awaiting_enrollment(false);
          co_return EnrollmentStageEnd::kEnrolled;
        }
        // Retrying would only repeat the refusal, so the loop ends here. With a wait_for_stop
        // function given, the worker stays up until told to stop; without one it returns at once.
        if (const auto* refusal =
                std::get_if<StartupError::TokenlessRefused>(&enrolled.error().v)) {
          health_set_explicit_token_required();
          log::warn(kEnrollTarget,
                    "tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                    {{"host", host}, {"reason", refusal->text}});
          if (params.wait_for_stop) co_await params.wait_for_stop();
          co_return EnrollmentStageEnd::kStopped;
        }
        log::warn(kEnrollTarget, "LAN enrollment attempt ended; retrying discovery",
                  {{"host", host}, {"error", enrolled.error().to_string()}});
      }
    }
    co_await time::sleep_for(backoff);
    backoff = std::min(backoff * 2, kEnrollBackoffCap);
  }
}

}  // namespace

asio::awaitable<std::expected<EnrollmentStageEnd, StartupError>> run_enrollment_stage(
    EnrollmentStageParams params) {
  // Set before the configuration checks; local_file_loop and lan_enrollment_loop clear it once an
  // identity has been stored.
  health_set_awaiting_enrollment(true);
  // The local file takes precedence: when one is configured, no discovery is run. `params` is held
  // by value in this frame because both loops work on references to it.
  if (params.config.self_enroll_file) {
    if (params.config.controller_urls.empty()) {
      co_return std::unexpected(StartupError::Config{
          "ZORV_SELF_ENROLL_FILE requires a controller URL in ZORV_CONTROLLER_URLS"});
    }
    co_await local_file_loop(params);
    co_return EnrollmentStageEnd::kEnrolled;
  }
  // Listed addresses are enough by themselves: the directed search runs even when discovery is
  // switched off, which rules out the broadcast alone.
  if (params.config.controller_urls.empty() && !params.config.discovery_enabled) {
    // Addresses that were all skipped leave discovery off too: that, not the discovery switch, is
    // what the operator has to mend then.
    const std::string_view why = params.config.controller_urls_given
                                     ? "ZORV_CONTROLLER_URLS gives no usable controller address"
                                     : "LAN discovery is disabled";
    co_return std::unexpected(
        StartupError::Config{fmt::format("worker is not enrolled (no identity in {}) and {}",
                                         stage_identity_dir(params).string(), why)});
  }
  // The loop has no error result, so the errors of this function come from the configuration
  // checks above only.
  auto looping = lan_enrollment_loop(params);
  co_return co_await std::move(looping);
}

}  // namespace zorv
