// The worker's identity directory: key, client certificate, controller CA, the IdentityMeta
// record, and the gateway credentials the controller hands out.
//
// Layout. The identity proper (identity.json, key.pem, cert.pem, ca.pem) must change as one set:
// a key beside a certificate of another key, or an empty CA, leaves the node unable to connect.
// So each identity is written whole into its own generation directory, and one rename publishes
// it:
//
//   identity/
//     gen-<uuid>/{identity.json,key.pem,cert.pem,ca.pem}   written once, 0600 files in a 0700 dir
//     current -> gen-<uuid>         the commit point, replaced with rename(2)
//     identity.json -> current/identity.json  (likewise key.pem, cert.pem, ca.pem) for operators
//     data_gateway_key.pem, data_gateway_cert.pem, data_token, metrics_scrape_token,
//     model_transfer_token          single files, each replaced with a durable write
//
// A reader resolves `current` once and reads the four files of that generation, so it sees the
// old set or the new one, never a mix. A crash before the rename of `current` leaves the old
// identity (or none: not enrolled) and a stray generation that the next commit removes. A
// directory from the earlier layout (four plain files, no `current`) is read as it stands; its
// first commit turns the plain names into links. Writers of this process and of the `enroll`
// subcommand serialise on a lock file in the directory. Superseded generations are removed after
// each commit; a reader that loses its generation to that clean-up re-resolves `current`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/notify.h"
#include "common/json/read.h"
#include "core/startup_error.h"

namespace zorv {

struct IdentityMeta {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;       // "YYYY-MM-DDTHH:MM:SS[.SSS]Z", as the controller reported it
  std::string spki_pin;        // the controller CA's pin as received at enrollment
  std::string controller_url;  // "wss://{host}:{port}/ws/worker"
  friend bool operator==(const IdentityMeta&, const IdentityMeta&) = default;
};

constexpr auto json_record(json::Tag<IdentityMeta>) {
  return json::record<IdentityMeta>(
      "IdentityMeta", json::Unknown::kIgnore,
      json::field("worker_id", &IdentityMeta::worker_id, json::kRequired),
      json::field("org_id", &IdentityMeta::org_id, json::kRequired),
      json::field("role", &IdentityMeta::role, json::kRequired),
      json::field("not_after", &IdentityMeta::not_after, json::kRequired),
      json::field("spki_pin", &IdentityMeta::spki_pin, json::kRequired),
      json::field("controller_url", &IdentityMeta::controller_url, json::kRequired));
}

// The loaded identity; the PEM texts are not checked here (their users parse them).
struct WorkerIdentity {
  IdentityMeta meta;
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;
  friend bool operator==(const WorkerIdentity&, const WorkerIdentity&) = default;
};

// ZORV_IDENTITY_DIR when present and valid text (even empty: then relative to the working
// directory), else /etc/gpu-zorvane/identity.
std::filesystem::path identity_dir();

// Loads the identity afresh. NotEnrolled when there is no identity.json; otherwise failures are
// IdentityStore with "identity.json: ", "key.pem: ", "cert.pem: " or "ca.pem: " and the cause.
std::expected<WorkerIdentity, StartupError> identity_store(const std::filesystem::path& dir);

// The fields of an enrollment reply; controller_url is formed from host and port.
struct IdentityFields {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;
  std::string spki_pin;
};

// Writes a complete new identity (enrollment and re-enrollment) and publishes it in one step.
std::expected<void, StartupError> persist_identity_files(
    const std::filesystem::path& dir, const IdentityFields& fields,
    std::string_view controller_host, std::uint16_t controller_port, std::string_view key_pem,
    std::string_view cert_pem, std::string_view ca_pem);

// Renewal: publishes the current identity with a new certificate and `not_after` (stored as
// given) in one step, so the certificate and its expiry never disagree.
std::expected<void, StartupError> persist_renewed_certificate(const std::filesystem::path& dir,
                                                              std::string_view cert_pem,
                                                              std::string_view not_after);

// Two-space indented JSON, keys in declaration order, no trailing newline.
std::string write_identity_meta_json(const IdentityMeta& meta);
// Keys in any order, unknown keys ignored; missing or repeated fields are errors.
json::Result<IdentityMeta> read_identity_meta_json(std::string_view text);

// The durable secret write: temp sibling (0600 whatever the umask), write, fsync, rename over
// `path`, flush the directory (a failure of that last step is ignored). On failure the target
// keeps its previous content and the temp file is removed. Errors are the Io variant.
std::expected<void, StartupError> write_secret_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes);

// A fresh random UUIDv4, lower-case hyphenated; CertificateGeneration "could not generate
// installation UUID" when the random source fails.
std::expected<std::string, StartupError> installation_id();

// The text of data_gateway_key.pem in `dir` when readable, valid text and not blank.
std::optional<std::string> data_gateway_key_path(const std::filesystem::path& dir);

// The optional credentials of a controller:register_ack.
struct GatewayCredentials {
  std::optional<std::string> data_gateway_cert;
  std::optional<std::string> data_token;
  std::optional<std::string> metrics_scrape_token;
  std::optional<std::string> model_transfer_token;
};

// Stores what the acknowledgement carries (the certificate and data token only as a pair), logs
// each outcome, and wakes the matching reload signals. Failures are logged, never returned.
void persist_gateway_credentials(const std::filesystem::path& dir,
                                 const GatewayCredentials& credentials);

// Process-wide wake-ups of the data gateway's and the model-transfer listener's credential
// reloads. A signal wakes every task waiting at that moment and leaves one permit for the next
// wait, so a write that lands while a reload is running is not missed; reloaders re-read the
// files themselves.
async::Notify& data_gateway_reload_signal();
async::Notify& model_transfer_reload_signal();

namespace identity_testing {
// Called after each step of publishing an identity generation (1, 2, ...); tests stop the
// process there to check what a crash leaves behind. Null removes the hook.
void set_commit_step_hook(std::function<void(int step)> hook);
}  // namespace identity_testing

}  // namespace zorv
