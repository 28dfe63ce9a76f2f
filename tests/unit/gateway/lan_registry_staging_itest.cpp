// Engine-image staging from a LAN source that is this worker's own data gateway: the image lives
// in dockerd's containerd only, the gateway serves it from there, and staging has dockerd pull it
// with the worker's client certificate and a registry grant. dockerd presents client certificates
// only to registries it treats as secure, so the gateway is reached on a non-loopback address.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "docker/image_reference.h"
#include "gateway/data_gateway.h"
#include "gateway/grant.h"
#include "gateway/ports.h"
#include "gateway/registry_v2.h"
#include "staging/image.h"
#include "support/docker_api_proxy.h"
#include "support/module_context.h"
#include "support/sockets.h"
#include "support/test_support.h"
#include "support/worker_pki.h"
#include "trust/identity.h"

namespace zorv::gateway {
namespace {

namespace pki = test::pki;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// This is the socket of the containerd that dockerd starts and manages itself, not of a
// system-wide one.
const stdfs::path kStagingContainerd = "/run/docker/containerd/containerd.sock";

// Works in the namespace "moby", where dockerd keeps its own containers and images by default. The
// input goes to ctr's standard input, which is how an import from "-" gets its archive. The exit
// code is returned unchecked, so callers decide whether a failure matters.
test::ProcessResult staging_ctr(std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv = {"/usr/bin/ctr", "-a", kStagingContainerd.string(), "-n", "moby"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, {}, input);
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before its mode becomes 0600.
void write_text(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// A grant is the base64url payload, a dot, and the base64url HMAC-SHA256 of the encoded text, not
// of the raw JSON. Source and destination are the same node because this worker pulls from itself.
// It expires 600,000 ms, or ten minutes, from now.
std::string registry_grant_for(std::string_view key, std::string_view node) {
  const std::string payload =
      fmt::format(R"({{"sourceNodeId":"{0}","destNodeId":"{0}","kind":"registry",)"
                  R"("expiresAt":{1}}})",
                  node, now_unix_millis() + 600'000);
  const std::string text = crypto::base64url(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return text + "." + crypto::base64url(crypto::hmac_sha256(key, text));
}

// The order matters: credentials and environment come first, then the image moves out of dockerd,
// then the gateway starts and staging pulls through it.
TEST(LanRegistryStagingTest, StagingPullsFromTheWorkersOwnGateway) {
  ASSERT_TRUE(stdfs::exists(kStagingContainerd))
      << "dockerd's containerd is needed; start the test services with scripts/test-services start";
  const auto host = test::non_loopback_ipv4();
  ASSERT_TRUE(host.has_value()) << "this host has no non-loopback IPv4 address";
  const std::string node = "node-lan";
  const std::string data_token = "data-token-lan";

  // The worker's identity names it in its client certificate; the gateway's own certificate
  // names the address dockerd dials.
  test::TempDir root;
  const stdfs::path identity = root / "identity";
  stdfs::create_directories(identity);
  pki::WorkerCa ca;
  // The same node name must run through this certificate, the identity metadata, the grant and the
  // module context.
  auto [client_key, client_cert] = ca.leaf({"zorv://worker/" + node + "?role=worker"}, node);
  const pki::Key server_key = pki::make_key();
  const pki::Cert server_cert = ca.ip_server_leaf(server_key, *host);
  IdentityMeta meta{node, "org", "gpu", "2031-01-01T00:00:00Z", "pin", "wss://c:1/ws/worker"};
  write_text(identity / "identity.json", write_identity_meta_json(meta));
  write_text(identity / "key.pem", client_key.pkcs8_pem());
  write_text(identity / "cert.pem", client_cert.pem());
  write_text(identity / "ca.pem", ca.cert.pem());
  write_text(identity / "data_gateway_key.pem", server_key.pkcs8_pem());
  write_text(identity / "data_gateway_cert.pem", server_cert.pem());
  // The file ends in a newline but the grant is signed without it, so the two match only if the
  // gateway trims what it reads.
  write_text(identity / "data_token", data_token + "\n");
  write_text(root / "manifest.json", R"({"image":"x","dataRoot":"/nonexistent"})");
  const std::uint16_t port = test::free_port();
  // These settings are declared before the runtime and so are undone after it is destroyed, which
  // keeps them in force while gateway code can still run.
  test::ScopedEnv identity_env("ZORV_IDENTITY_DIR", identity.string());
  test::ScopedEnv manifest_env("ZORV_MANIFEST_PATH", (root / "manifest.json").string());
  test::ScopedEnv port_env("ZORV_DATA_PORT", std::to_string(port));
  test::ScopedEnv gateway_env("ZORV_DATA_GATEWAY", std::nullopt);
  test::ScopedEnv handover_env("ZORV_HANDOVER_GENERATION", std::nullopt);
  test::ScopedEnv certs_env("ZORV_DOCKER_CERTS_DIR", std::nullopt);

  // The image, in containerd only.
  const std::string engine = test::fake_engine_image();
  ASSERT_FALSE(engine.empty());
  const std::string image = "zorv-itest/lan-staging-" + test::docker_test_suffix() + ":v1";
  test::docker_cli({"tag", engine, image});
  // Saving has to come before the rmi, since dockerd can export only what it still holds. The rmi
  // drops just this tag; the engine image keeps its own.
  auto saved = test::run_process({test::kDockerCli, "save", image});
  test::docker_cli({"rmi", image});
  auto imported = staging_ctr({"images", "import", "--no-unpack", "-"}, saved.out);
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  // This is the full name containerd lists the image under, needed to remove it at the end.
  const std::string contained = docker::parse_image_reference(image).repository + ":v1";

  async::Runtime runtime(2);
  set_lan_registry_enabled(true);
  auto gateway = async::spawn(runtime.executor(), run_data_gateway(), "data-gateway");
  // Waits at most 100 rounds of 200 ms, about 20 seconds. Checking the port again each round
  // covers a notification that came before the wait began.
  for (int i = 0; i < 100 && bound_data_port() != port; ++i) {
    auto woken = async::with_timeout(bound_data_port_notify().notified(), 200ms);
    runtime.block_on(std::move(woken));
  }
  // From here on the checks are EXPECT, because an ASSERT would return early and skip stopping the
  // gateway and the clean-up.
  EXPECT_EQ(bound_data_port(), port);

  auto ctx = test::module_context(node);
  ctx->manifest_path = root / "manifest.json";
  ctx->runtime_dir = root.path();
  const staging::LanRegistrySource source{*host, port, registry_grant_for(data_token, node), node};
  // The test thread blocks on the future while the runtime's own threads run both the pull and the
  // gateway that answers it.
  auto staged =
      boost::asio::co_spawn(runtime.executor(),
                            staging::pull_engine_image_from_sources(ctx, image, source, "op-lan"),
                            boost::asio::use_future)
          .get();
  // The error is read only when the check fails, as a value that is present has none.
  EXPECT_TRUE(staged.has_value()) << staged.error();
  // Kept under its own name, and it came from the LAN registry (dockerd had no copy).
  EXPECT_EQ(test::run_process({test::kDockerCli, "image", "inspect", image}).exit_code, 0);
  const auto details = test::take_activity_details(*ctx);
  EXPECT_NE(std::ranges::find(details, "pulling from LAN image registry"), details.end());

  gateway.abort();
  auto joined = async::with_timeout(gateway.join(), 10s);
  EXPECT_TRUE(runtime.block_on(std::move(joined)));
  // Switches the LAN registry off again for later tests in the same process.
  set_lan_registry_enabled(false);
  test::run_process({test::kDockerCli, "image", "rm", "-f", image});
  // containerd holds the imported copy under its own name, so removing dockerd's image is not
  // relied on to remove this one.
  staging_ctr({"images", "rm", contained});
  std::error_code ec;
  stdfs::remove_all(stdfs::path("/etc/docker/certs.d") / fmt::format("{}:{}", *host, port), ec);
}

}  // namespace
}  // namespace zorv::gateway
