/*
 * Reads the gateway's credentials and keeps a running server supplied with the current ones. Each
 * turn of the loop waits for the reload signal or the interval, reads stamps and contents together
 * on the blocking pool, and hands them to apply_pass, which stores only what differs from the
 * values in force. Applied carries the last stamps and the certificate and CA texts from one pass
 * to the next. The resolver looks into the leaf holder on every call, so a swapped leaf needs no
 * restart.
 */
#include "gateway/credential_reload.h"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include "common/async/registry.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "gateway/file_stamp.h"
#include "trust/identity.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;

constexpr auto kReloadInterval = std::chrono::seconds(30);

constexpr std::string_view kKeyFile = "data_gateway_key.pem";
constexpr std::string_view kCertFile = "data_gateway_cert.pem";
constexpr std::string_view kDataTokenFile = "data_token";
constexpr std::string_view kMetricsTokenFile = "metrics_scrape_token";

using Stamps = std::array<std::optional<FileStamp>, 4>;

// The file stamps, and which values were in force from memory when they were taken: a value that
// becomes unstored, or stored, changes what is in force without (or before) a file changing.
struct PassStamps {
  // In the order key, certificate, data token, metrics token; an entry is none when file_stamp
  // gives none.
  Stamps files;
  std::uint64_t unstored_generation = 0;
  friend bool operator==(const PassStamps&, const PassStamps&) = default;
};

// What one pass reads from disk, on the blocking pool.
struct PassFiles {
  PassStamps stamps;
  std::expected<std::optional<GatewayMaterial>, std::string> material;
  // Stays NotEnrolled when the gateway files are not all there; apply_pass returns before looking
  // at it in that case.
  std::expected<WorkerIdentity, StartupError> identity{
      std::unexpected(StartupError::NotEnrolled{})};
};

PassFiles read_pass_files(const std::filesystem::path& dir) {
  PassFiles files;
  // The generation and the stamps are taken before the contents. A value that changes in between
  // is then read new under an old stamp, and the next pass sees a difference and reads it again;
  // the other way round, old contents could be kept under the new stamp.
  files.stamps.unstored_generation = unstored_credentials_generation();
  files.stamps.files = {file_stamp(dir / kKeyFile), file_stamp(dir / kCertFile),
                        file_stamp(dir / kDataTokenFile), file_stamp(dir / kMetricsTokenFile)};
  files.material = read_data_gateway_identity(dir);
  // The identity is only needed when the gateway files are there.
  if (files.material && *files.material) files.identity = identity_store(dir);
  return files;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_credential(
    const std::filesystem::path& dir, std::string_view file, CredentialKind kind) {
  // A held value wins over the file even when it is blank or not UTF-8: the answer is then none,
  // with no fallback to the file.
  if (auto held = unstored_credential(dir, file)) {
    // The file rules apply to the value as they would to the file holding it.
    if (!text::is_valid_utf8(*held) || text::trim(*held).empty()) return std::nullopt;
    // A held token " abc\n" comes back as "abc"; a kText value keeps its surrounding white space.
    if (kind == CredentialKind::kToken) return std::string(text::trim(*held));
    return std::move(*held);
  }
  return kind == CredentialKind::kToken ? read_token_file_checked(dir / file)
                                        : read_present_file_checked(dir / file);
}

std::expected<std::optional<GatewayMaterial>, std::string> read_data_gateway_identity(
    const std::filesystem::path& dir) {
  using Out = std::expected<std::optional<GatewayMaterial>, std::string>;
  auto key = read_present_file_checked(dir / kKeyFile, Secret::kYes);
  // The key is read from its file alone, with no look at the unstored values. Here and below, the
  // first value that is none or an error decides the result, and the later files are not read.
  if (!key || !*key) return key ? Out(std::nullopt) : Out(std::unexpected(key.error()));
  auto cert = read_credential(dir, kCertFile, CredentialKind::kText);
  if (!cert || !*cert) return cert ? Out(std::nullopt) : Out(std::unexpected(cert.error()));
  auto token = read_credential(dir, kDataTokenFile, CredentialKind::kToken);
  if (!token || !*token) return token ? Out(std::nullopt) : Out(std::unexpected(token.error()));
  auto metrics = read_credential(dir, kMetricsTokenFile, CredentialKind::kToken);
  // Only an error stops here: none is a valid metrics token and goes into the material as it is.
  if (!metrics) return Out(std::unexpected(metrics.error()));
  return GatewayMaterial{std::move(**cert), std::move(**key), std::move(**token),
                         std::move(*metrics)};
}

std::optional<GatewayMaterial> load_data_gateway_identity(const std::filesystem::path& dir) {
  // An error and an incomplete set both become none.
  return read_data_gateway_identity(dir).value_or(std::nullopt);
}

void CredentialErrorLog::attempt(const std::optional<std::string>& error) {
  // With the attempts A, A, none, A the error is logged at the first and the last: a clean attempt
  // clears last_, so the same error counts as new afterwards.
  if (error && error != last_) log::warn(kServeTarget, message_, {{"error", *error}});
  last_ = error;
}

ReloadingResolver reloading_resolver(std::shared_ptr<LeafHolder> leaf) {
  return
      [leaf = std::move(leaf)]() -> std::shared_ptr<const CertifiedKey> { return *leaf->load(); };
}

namespace {

// What a run has applied so far; the loop's own state.
struct Applied {
  // None until a pass has found a complete set, so the first such pass compares every value
  // whatever the stamps say.
  std::optional<PassStamps> stamps;
  std::string cert_pem;
  std::string ca_pem;
  CredentialErrorLog read_errors{"data gateway: credential file unreadable, keeping the current"};
};

void apply_pass(PassFiles files, Applied& applied, const GatewayHolders& holders,
                ReloadingClientVerifier& verifier) {
  // A required file missing, blank or unreadable: nothing changes, and the stamps are not kept.
  applied.read_errors.attempt(files.material ? std::nullopt
                                             : std::optional<std::string>(files.material.error()));
  // An incomplete set also leaves the worker CA and the source node id alone, since the identity
  // was not loaded for it.
  if (!files.material || !*files.material) return;
  const GatewayMaterial& material = **files.material;

  if (!applied.stamps || *applied.stamps != files.stamps) {
    applied.stamps = files.stamps;
    // Changed stamps do not prove changed contents: a file rewritten with the same token is
    // neither stored nor logged.
    if (*holders.data_token->load() != material.data_token) {
      holders.data_token->store(material.data_token);
      log::info(kServeTarget, "data gateway: data token rotated");
    }
    if (*holders.metrics_scrape_token->load() != material.metrics_scrape_token) {
      holders.metrics_scrape_token->store(material.metrics_scrape_token);
      log::info(kServeTarget, "data gateway: metrics-scrape token updated");
    }
    // A new key under an unchanged certificate builds no new leaf.
    if (material.cert_pem != applied.cert_pem) {
      auto leaf = load_server_leaf(material.cert_pem, material.key_pem);
      if (leaf) {
        holders.leaf->store(std::move(*leaf));
        // Set only after a successful load. After a failure the old text stays, so the next pass
        // with changed stamps tries the certificate again.
        applied.cert_pem = material.cert_pem;
        log::info(kServeTarget, "data gateway: server leaf reloaded");
      } else {
        log::error(kServeTarget, "data gateway: leaf reload failed", {{"error", leaf.error()}});
      }
    }
  }

  // Outside the stamp check on purpose of coverage: the stamps cover the four gateway files, not
  // the worker identity, so the identity is compared on every pass that has a complete set.
  if (!files.identity) {
    log::error(kServeTarget, "data gateway: worker identity reload failed",
               {{"error", files.identity.error().to_string()}});
    return;
  }
  const WorkerIdentity& identity = *files.identity;
  if (identity.ca_pem != applied.ca_pem) {
    auto inner = build_worker_client_verifier(identity.ca_pem);
    if (inner) {
      verifier.replace(std::move(*inner));
      // A CA that fails to build is not recorded, so it is tried, and its error logged, again on
      // each such pass; the verifier keeps its current store meanwhile.
      applied.ca_pem = identity.ca_pem;
      log::info(kServeTarget, "data gateway: worker client CA reloaded");
    } else {
      log::error(kServeTarget, "data gateway: worker client CA reload failed",
                 {{"error", inner.error()}});
    }
  }
  if (*holders.source_node_id->load() != identity.meta.worker_id) {
    holders.source_node_id->store(identity.meta.worker_id);
    log::info(kServeTarget, "data gateway: source node identity reloaded");
  }
}

async::Registry<std::function<void()>>& pass_end_hook() {
  // Never deleted, so the hook can still be reached while the process shuts down its static
  // objects.
  static auto* hook = new async::Registry<std::function<void()>>();
  return *hook;
}

void pass_ended() {
  // A copy: the hook runs without the lock.
  if (auto hook = pass_end_hook().get()) hook();
}

}  // namespace

asio::awaitable<void> reload_data_gateway_material(
    std::filesystem::path dir, GatewayHolders holders,
    std::shared_ptr<ReloadingClientVerifier> verifier, std::string cert_pem, std::string ca_pem) {
  Applied applied{std::nullopt, std::move(cert_pem), std::move(ca_pem)};
  for (;;) {
    // A signal and a time-out lead to the same pass, so the outcome is not looked at. The wait
    // comes first: the material the run started with stays in force until then.
    auto woken = async::with_timeout(data_gateway_reload_signal().notified(), kReloadInterval);
    co_await std::move(woken);
    // The job has its own copy of the path and does not depend on this coroutine's frame, which
    // may be gone if the loop is aborted during the read.
    auto reading = async::blocking([dir] { return read_pass_files(dir); });
    PassFiles files = co_await std::move(reading);
    // Runs without a suspension point, so an abort cannot stop it between two stores.
    apply_pass(std::move(files), applied, holders, *verifier);
    pass_ended();
  }
}

namespace reload_testing {
void set_pass_end_hook(std::function<void()> hook) { pass_end_hook().set(std::move(hook)); }
}  // namespace reload_testing

}  // namespace zorv::gateway
