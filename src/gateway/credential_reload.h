// The data gateway's credential files, the holders through which running connections always see
// the current material, and the loop that picks up new files without restarting the gateway.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/credentials.h"
#include "gateway/holder.h"

namespace zorv::gateway {

inline constexpr std::string_view kServeTarget = "gpu_zorvane_worker::gateway::serve";

// One loaded set of the gateway's files in the identity directory.
struct GatewayMaterial {
  std::string cert_pem;                             // data_gateway_cert.pem, as read
  std::string key_pem;                              // data_gateway_key.pem, as read
  std::string data_token;                           // data_token, trimmed
  std::optional<std::string> metrics_scrape_token;  // metrics_scrape_token, trimmed
  friend bool operator==(const GatewayMaterial&, const GatewayMaterial&) = default;
};

// A credential file's value in force: the one the controller sent when it could not be stored
// yet (unstored_credential), else the file's. A token is trimmed; what is blank or not UTF-8 is
// none; a file that is there but cannot be read is an error naming it. Blocking.
enum class CredentialKind { kText, kToken };
std::expected<std::optional<std::string>, std::string> read_credential(
    const std::filesystem::path& dir, std::string_view file, CredentialKind kind);

// None when the key, the certificate or the data token is missing, unreadable or blank; a missing
// or blank metrics-scrape token only leaves that field empty. Small reads: callers on the runtime
// run it through the blocking pool.
std::optional<GatewayMaterial> load_data_gateway_identity(const std::filesystem::path& dir);
// The same, with a file that is there but unreadable as an error naming it.
std::expected<std::optional<GatewayMaterial>, std::string> read_data_gateway_identity(
    const std::filesystem::path& dir);

// Logs an unreadable-credentials error once per streak of the same error: a retry loop calls it
// after every attempt (with none after a clean one).
class CredentialErrorLog {
 public:
  explicit CredentialErrorLog(std::string_view message) : message_(message) {}
  void attempt(const std::optional<std::string>& error);

 private:
  std::string_view message_;
  std::optional<std::string> last_;
};

using LeafHolder = Holder<std::shared_ptr<const CertifiedKey>>;

// The four holders of one serving run; the reload loop is their only writer.
struct GatewayHolders {
  std::shared_ptr<LeafHolder> leaf;
  std::shared_ptr<Holder<std::string>> data_token;
  std::shared_ptr<Holder<std::optional<std::string>>> metrics_scrape_token;
  std::shared_ptr<Holder<std::string>> source_node_id;
};

// The resolver over a leaf holder: every handshake takes the holder's current certified key.
ReloadingResolver reloading_resolver(std::shared_ptr<LeafHolder> leaf);

// Every 30 s, and at once on data_gateway_reload_signal(), re-reads the gateway files (acting only
// when one of their stamps changed) and the worker identity, and swaps what differs from what was
// applied: tokens, the server leaf, the worker-CA verifier, the source node id. `cert_pem` and
// `ca_pem` are the texts the run started with. Runs until aborted.
boost::asio::awaitable<void> reload_data_gateway_material(
    std::filesystem::path dir, GatewayHolders holders,
    std::shared_ptr<ReloadingClientVerifier> verifier, std::string cert_pem, std::string ca_pem);

namespace reload_testing {
// Called after every pass of the reload loop, also one that changed nothing; tests wait on it.
// Null removes the hook.
void set_pass_end_hook(std::function<void()> hook);
}  // namespace reload_testing

}  // namespace zorv::gateway
