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

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// A renewed certificate held in memory (hold_renewed_certificate) replaces the stored one.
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

// Renewal: publishes the stored identity with a new certificate and `not_after` (stored as given)
// in one step, so the certificate and its expiry never disagree. A certificate that does not carry
// the stored key (the identity was replaced meanwhile) is refused with IdentityStore.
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
// each outcome, and wakes the matching reload signals. A value that cannot be written is in force
// from memory (unstored_credential) until a retry stores it; failures are logged, never returned.
void persist_gateway_credentials(const std::filesystem::path& dir,
                                 const GatewayCredentials& credentials);

// ---- What the controller sent that could not be stored yet ----
//
// A credential or a renewed certificate that cannot be written (a full disk) is put in force at
// once from memory while its write is retried with back-off: a rotated token the controller signs
// grants with works at once, and a renewed certificate keeps the node connected should the
// controller have retired the old one. The files on disk stay whole, with the previous values.
// Only this process knows: after a restart the stored values are in force again until the
// controller sends new ones (credentials at the next registration, a certificate at the next
// renewal).

// The wait before the `attempt`-th retry of such a write (1-based): 1 s doubling, at most 60 s.
std::chrono::seconds store_retry_delay(std::uint32_t attempt);

// A credential file whose new value is in force from memory.
struct UnstoredCredential {
  std::string file;             // e.g. "model_transfer_token"
  std::uint64_t since_unix_ms;  // when its first write failed
  std::uint32_t attempts;       // writes tried so far
  std::string error;            // of the last write
};

// The value the controller sent for `dir / file` while it is not stored; readers of the credential
// files take it in place of the file.
std::optional<std::string> unstored_credential(const std::filesystem::path& dir,
                                               std::string_view file);
// Changes whenever a value becomes unstored, is replaced or gets stored: readers that act only on
// changed file stamps compare it too.
std::uint64_t unstored_credentials_generation();
// Those of `dir`, in the order their first write failed.
std::vector<UnstoredCredential> unstored_credentials(const std::filesystem::path& dir);
// Tries once to write every unstored credential of `dir`; a stored one leaves memory. True when
// none is left. Blocking.
bool store_unstored_credentials(const std::filesystem::path& dir);
// For as long as the process runs: whenever credentials of `dir` are unstored, retries their
// writes with store_retry_delay() between attempts.
boost::asio::awaitable<void> retry_unstored_credentials(std::filesystem::path dir);

// A renewed certificate that could not be stored: identity_store(dir) hands it out, with its
// expiry, in place of the stored ones for as long as the stored identity holds the key it was
// issued for.
struct RenewedCertificate {
  std::string key_pem;
  std::string cert_pem;
  std::string not_after;
};
void hold_renewed_certificate(const std::filesystem::path& dir, RenewedCertificate renewed);
void drop_renewed_certificate(const std::filesystem::path& dir);
std::optional<RenewedCertificate> held_renewed_certificate(const std::filesystem::path& dir);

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
