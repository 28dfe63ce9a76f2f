// Engine-image staging against the real Docker daemon and a LAN registry of our own: a registry
// that requires a client certificate from the worker CA and takes the transfer grant as the
// password. The daemon sends its client certificate only to registries it treats as secure, so the
// registry listens on a non-loopback address of this host (the daemon treats 127.0.0.0/8 as
// insecure and would present no certificate there).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "core/pending_requests.h"
#include "docker/client.h"
#include "docker/image_reference.h"
#include "staging/image.h"
#include "support/module_context.h"
#include "support/sockets.h"
#include "support/test_support.h"
#include "support/worker_pki.h"
#include "trust/identity.h"

namespace zorv::staging {
namespace {

using namespace std::chrono_literals;
using test::run_process;
using test::TempDir;
namespace pki = test::pki;

const std::string kImageItestDocker = "/usr/bin/docker";
const std::string kImageItestRegistry = "/usr/bin/docker-registry";

// Runs the Docker command line with `input` on its standard input. The login passes the grant this
// way, which keeps it out of the argument list.
test::ProcessResult image_docker(const std::vector<std::string>& args,
                                 const std::string& input = "") {
  std::vector<std::string> argv = {kImageItestDocker};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, input);
}

// Strips only line ends from the back, so that IDs and digests printed by the command line can be
// compared exactly.
std::string cli_trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A TCP connect is enough to tell that the registry is listening. It says nothing about TLS or the
// login, which SetUp checks separately with curl.
bool accepts_connections(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode is set. Setting the mode explicitly makes it independent of the umask.
void write_itest_file(const std::filesystem::path& path, const std::string& text,
                      mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Each test gets its own registry process, worker identity and state directory but shares the
// host's Docker daemon. push_for puts an image into the registry, stage runs the code under test
// and plays the peer that answers grant requests, and sent_ and refresh_requests_ record what the
// staging sent. Names pushed or created go into cleanup_images_, because the daemon outlives the
// test.
class LanImageStagingTest : public ::testing::Test {
 protected:
  // The order matters: the address must be known before the server certificate, the configuration
  // and the certificate directory are made, and the registry must answer before the login. A
  // failed ASSERT ends SetUp and skips the test body, but TearDown still runs and has to cope with
  // a half-built fixture.
  void SetUp() override {
    auto client = docker::docker_connect();
    ASSERT_TRUE(client.has_value())
        << client.error() << "; start the test services with scripts/test-services start";
    ASSERT_TRUE(std::filesystem::exists(kImageItestRegistry))
        << "docker-registry is missing; run scripts/install-deps";
    auto address = test::non_loopback_ipv4();
    ASSERT_TRUE(address.has_value()) << "this host has no non-loopback IPv4 address";
    host_ = *address;
    port_ = test::free_port();
    registry_address_ = fmt::format("{}:{}", host_, port_);
    // The process ID and a random number keep image names of parallel or aborted runs apart in the
    // shared daemon.
    suffix_ = fmt::format("{}-{:08x}", ::getpid(), std::random_device{}());
    // Docker looks up the TLS files of a registry in a directory named after its host and port, so
    // this name must equal the address used in image names.
    certs_dir_ = std::filesystem::path("/etc/docker/certs.d") / registry_address_;

    // The worker identity: the CA and a client certificate issued by it.
    auto [client_key, client_cert] = ca_.leaf({}, "worker-itest");
    std::filesystem::create_directories(identity_);
    // The staging loads this identity through ZORV_IDENTITY_DIR, which identity_env_ points at
    // identity_.
    IdentityMeta meta{"node-a", "org", "gpu", "2031-01-01T00:00:00Z", "pin", "wss://c:1/ws/worker"};
    write_itest_file(identity_ / "identity.json", write_identity_meta_json(meta), 0600);
    write_itest_file(identity_ / "key.pem", client_key.pkcs8_pem(), 0600);
    write_itest_file(identity_ / "cert.pem", client_cert.pem());
    write_itest_file(identity_ / "ca.pem", ca_.cert.pem());

    // The registry: TLS from the same CA, client certificates required, the grant as password.
    const auto reg = registry_dir_.path();
    // The server certificate is issued for the IP address, because curl and the daemon both reach
    // the registry by address and check the certificate against it.
    pki::Key server_key = pki::make_key();
    write_itest_file(reg / "srv.crt", ca_.ip_server_leaf(server_key, host_).pem());
    write_itest_file(reg / "srv.key", server_key.pkcs8_pem(), 0600);
    write_itest_file(reg / "ca.crt", ca_.cert.pem());
    // The registry accepts only bcrypt entries in an htpasswd file, hence -B. -b takes the
    // password from the arguments and -n prints the entry instead of writing a file.
    auto htpasswd = run_process({"/usr/bin/htpasswd", "-Bbn", "registry", kFreshGrant});
    ASSERT_EQ(htpasswd.exit_code, 0) << htpasswd.err;
    write_itest_file(reg / "htpasswd", htpasswd.out);
    // Doubled braces are literal braces for fmt::format; {0} is the registry's directory and {1}
    // its host and port.
    write_itest_file(
        reg / "config.yml",
        fmt::format("version: 0.1\n"
                    "log: {{ level: warn }}\n"
                    "storage: {{ filesystem: {{ rootdirectory: {0}/data }} }}\n"
                    "http:\n"
                    "  addr: \"{1}\"\n"
                    "  secret: zorv-image-itest\n"
                    "  tls:\n"
                    "    certificate: {0}/srv.crt\n"
                    "    key: {0}/srv.key\n"
                    "    clientcas: [ {0}/ca.crt ]\n"
                    "auth: {{ htpasswd: {{ realm: zorv-image-itest, path: {0}/htpasswd }} }}\n",
                    reg.string(), registry_address_));
    registry_pid_ = ::fork();
    ASSERT_GE(registry_pid_, 0);
    // The child only redirects its output and starts the registry. If exec fails it leaves through
    // _exit, so the exit handlers and buffers inherited from the test process are not run a second
    // time.
    if (registry_pid_ == 0) {
      const std::string log = (reg / "registry.log").string();
      std::freopen(log.c_str(), "w", stdout);
      // Standard error is opened for appending because the line before has just truncated the same
      // file.
      std::freopen(log.c_str(), "a", stderr);
      ::execl(kImageItestRegistry.c_str(), kImageItestRegistry.c_str(), "serve",
              (reg / "config.yml").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to about ten seconds, 100 tries with 100 ms between them. The check after the loop
    // decides, and it prints the registry's own log on failure.
    for (int i = 0; i < 100 && !accepts_connections(host_, port_); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(accepts_connections(host_, port_)) << test::read_file(reg / "registry.log");
    // The registry wants a client certificate of the worker CA: without one the grant alone
    // does not get in.
    const std::string v2 = fmt::format("https://{}/v2/", registry_address_);
    const std::string user = std::string("registry:") + kFreshGrant;
    write_itest_file(reg / "client.crt", client_cert.pem());
    write_itest_file(reg / "client.key", client_key.pkcs8_pem(), 0600);
    // -q ignores the user's curl configuration, and -f turns an HTTP error status into a nonzero
    // exit code.
    auto bare = run_process(
        {"/usr/bin/curl", "-q", "-fsS", "--cacert", (reg / "ca.crt").string(), "-u", user, v2});
    EXPECT_NE(bare.exit_code, 0) << "the registry let a client without a certificate in";
    // The same request with the certificate must succeed. Together the two calls show that the
    // certificate made the difference, not a wrong password or a broken server.
    auto with_cert = run_process(
        {"/usr/bin/curl", "-q", "-fsS", "--cacert", (reg / "ca.crt").string(), "--cert",
         (reg / "client.crt").string(), "--key", (reg / "client.key").string(), "-u", user, v2});
    ASSERT_EQ(with_cert.exit_code, 0) << with_cert.err;

    // The daemon's TLS files for the registry, as the worker writes them, so that the test can
    // push; the staging rewrites them.
    for (const auto& [name, content, key] :
         {std::tuple{"ca.crt", ca_.cert.pem(), false},
          std::tuple{"client.cert", client_cert.pem(), false},
          std::tuple{"client.key", client_key.pkcs8_pem(), true}}) {
      // The flag is true only for client.key, which asks the writer for a private file.
      auto written = write_registry_cert_file(certs_dir_ / name, content, key);
      ASSERT_TRUE(written.has_value()) << written.error();
    }
    // A configuration directory of its own keeps this login out of the user's Docker settings, and
    // pushes must name the same directory to find it. The staging does not use it; it gets the
    // grant through source().
    auto login = image_docker({"--config", docker_config_.path().string(), "login", "-u",
                               "registry", "--password-stdin", registry_address_},
                              std::string(kFreshGrant));
    ASSERT_EQ(login.exit_code, 0) << login.err << test::read_file(reg / "registry.log");
  }

  void TearDown() override {
    // Results are ignored on purpose: a name may already be gone, or may never have been created
    // if the test stopped early.
    for (const auto& name : cleanup_images_) image_docker({"image", "rm", "-f", name});
    // The id is still -1 when SetUp ended before the fork, and kill with -1 would signal every
    // process this user may reach. Waiting after the signal reaps the child.
    if (registry_pid_ > 0) {
      ::kill(registry_pid_, SIGTERM);
      ::waitpid(registry_pid_, nullptr, 0);
    }
    std::error_code ec;
    // The path is empty when SetUp ended before choosing an address. Only this registry's own
    // subdirectory of the system-wide certs.d is removed.
    if (!certs_dir_.empty()) std::filesystem::remove_all(certs_dir_, ec);
  }

  // Imports a one-file image, pushes it to the LAN registry under the name that staging derives
  // for `image`, and removes it locally again. Gives the pushed manifest's digest.
  std::string push_for(const std::string& image, const std::string& lan_tag) {
    TempDir dir;
    std::filesystem::create_directories(dir / "rootfs");
    // The marker holds the image name, suffix included, so the content differs from that of other
    // runs.
    write_itest_file(dir / "rootfs" / "marker", "image " + image + "\n");
    auto tar = run_process(
        {"/bin/tar", "-C", (dir / "rootfs").string(), "-cf", (dir / "rootfs.tar").string(), "."});
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    const auto parsed = docker::parse_image_reference(image);
    // Only the repository goes into the LAN name, so a tag in `image` has no effect here and the
    // caller gives it again as lan_tag.
    const std::string lan_name =
        fmt::format("{}/{}:{}", registry_address_, *lan_repository(parsed.repository), lan_tag);
    cleanup_images_.push_back(lan_name);
    auto imported = image_docker({"import", (dir / "rootfs.tar").string(), lan_name});
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
    auto pushed = image_docker({"--config", docker_config_.path().string(), "push", lan_name});
    EXPECT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;
    // The digest is read after the push because the daemon learns a registry digest for an
    // imported image only then.
    auto digest = cli_trimmed(
        image_docker({"image", "inspect", "--format", "{{index .RepoDigests 0}}", lan_name}).out);
    // Without this removal the content would still be in the daemon, and the staging would not
    // have to fetch it from the registry.
    image_docker({"image", "rm", "-f", lan_name});
    // Turns "host:port/repository@sha256:..." into "sha256:...". If there is no '@', npos + 1
    // wraps to 0 and the whole text comes back, which the caller's check for "sha256:" then
    // rejects.
    return digest.substr(digest.find('@') + 1);
  }

  bool daemon_has(const std::string& name) {
    return image_docker({"image", "inspect", name}).exit_code == 0;
  }

  std::string image_id_of(const std::string& name) {
    return cli_trimmed(image_docker({"image", "inspect", "--format", "{{.Id}}", name}).out);
  }

  // The grant is the only part that varies: kFreshGrant gets in, and any other text is turned down
  // by the registry.
  LanRegistrySource source(std::string grant) {
    return LanRegistrySource{host_, port_, std::move(grant), "node-b"};
  }

  // Runs the staging while answering grant refresh requests with `answer`; the messages it sent
  // are kept in sent_.
  std::expected<std::string, std::string> stage(const std::string& image,
                                                std::optional<LanRegistrySource> lan,
                                                std::optional<std::string> operation_id,
                                                std::optional<std::string> answer = std::nullopt) {
    // The coroutine runs on the runtime's threads while this thread stays free to answer its
    // requests. Waiting on the future alone would leave a grant request unanswered.
    auto done = boost::asio::co_spawn(
        runtime_.executor(), pull_engine_image_from_sources(ctx_, image, lan, operation_id),
        boost::asio::use_future);
    for (;;) {
      // Whether the staging has finished is read before the queue is drained. Messages sent just
      // before the end are thus still collected in this pass; the other order could lose them.
      const bool finished = done.wait_for(20ms) == std::future_status::ready;
      while (auto m = ctx_->events->try_receive()) {
        if (m->type == "worker:transfer_grant_refresh_request") {
          ++refresh_requests_;
          const std::string id(m->payload.as_object().at("requestId").as_string());
          // No answer given means a refusal, so a test that expects no refresh does not hang if
          // one is requested after all.
          GrantRefreshReply reply{answer ? GrantRefreshReply{GrantRefreshReply::Grant{*answer}}
                                         : GrantRefreshReply{GrantRefreshReply::Refused{
                                               "no fresh grant for this test"}}};
          // The reply is matched to its request by requestId, and completing it must succeed,
          // which means the request was still waiting.
          EXPECT_TRUE(grant_refresh_registry().complete(id, std::move(reply)));
        }
        sent_.push_back(std::move(*m));
      }
      if (finished) break;
    }
    return done.get();
  }

  std::size_t count_sent(std::string_view type) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(sent_, [&](const WsMessage& m) { return m.type == type; }));
  }

  // The one password in the registry's htpasswd file. It serves for pushes and as the grant the
  // registry accepts.
  static constexpr const char* kFreshGrant = "grant-fresh-7";

  pki::WorkerCa ca_;
  TempDir state_dir_;
  TempDir identity_root_;
  // Members are initialised in the order they are declared: identity_ needs identity_root_, and
  // identity_env_ needs identity_. Moving one above its source would read an unconstructed object.
  std::filesystem::path identity_ = identity_root_ / "identity";
  test::ScopedEnv identity_env_{"ZORV_IDENTITY_DIR", identity_.string()};
  // No directory is given, so that the staging writes to Docker's own certs.d, where certs_dir_
  // points and the real daemon looks.
  test::ScopedEnv certs_env_{"ZORV_DOCKER_CERTS_DIR", std::nullopt};
  TempDir registry_dir_;
  TempDir docker_config_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string registry_address_;
  std::string suffix_;
  std::filesystem::path certs_dir_;
  pid_t registry_pid_ = -1;
  std::vector<std::string> cleanup_images_;
  async::Runtime runtime_{2};
  // The manifest path puts the state, and with it the image alias files, under state_dir_. This
  // member must stay below state_dir_ because the initialiser uses it.
  std::shared_ptr<ModuleContext> ctx_ = [this] {
    auto ctx = test::module_context("node-a");
    ctx->manifest_path = state_dir_ / "manifest.json";
    return ctx;
  }();
  std::vector<WsMessage> sent_;
  int refresh_requests_ = 0;
};

TEST_F(LanImageStagingTest, DigestReferenceFromTheLanThenFromItsAlias) {
  const std::string repository = "zorv-itest.invalid/engine-" + suffix_;
  // The push comes first because the digest that the reference needs is known only afterwards.
  const std::string digest = push_for(repository, "1.2");
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;
  const std::string image = repository + ":1.2@" + digest;
  const std::string canonical = repository + ":1.2";
  // When the reference has a digest, the LAN name carries it in place of the tag.
  const std::string lan_name = registry_address_ + "/" +
                               *lan_repository(docker::parse_image_reference(image).repository) +
                               "@" + digest;
  // The staging leaves the image in the daemon under this name, so it must be registered for
  // cleanup before the first run.
  cleanup_images_.push_back(canonical);

  auto first = stage(image, source(kFreshGrant), "op-1");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->starts_with("sha256:")) << *first;
  EXPECT_EQ(image_id_of(canonical), *first);  // kept under its canonical name and tag
  EXPECT_FALSE(daemon_has(lan_name));         // the LAN name is gone
  EXPECT_EQ(refresh_requests_, 0);
  EXPECT_EQ(count_sent("worker:images_event"), 1u);
  // Progress reports are activities too, and their number depends on how the pull goes, so only a
  // lower bound holds.
  ASSERT_GE(count_sent("worker:activity"), 1u);
  EXPECT_EQ(sent_[0].payload.as_object().at("activity").at("detail"),
            "pulling from LAN image registry");
  // The alias ties the full reference, digest included, to the image ID. The next run finds the
  // image through it.
  const auto alias_text = test::read_file(image_alias_path(state_dir_.path(), image));
  EXPECT_EQ(alias_text,
            json::to_compact(boost::json::object{{"canonical", image}, {"image_id", *first}}));
  // The certificate directory holds the identity, the key private.
  EXPECT_EQ(test::read_file(certs_dir_ / "ca.crt"), ca_.cert.pem());
  EXPECT_EQ(std::filesystem::status(certs_dir_ / "client.key").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Again: found through the alias, no pull, nothing sent.
  sent_.clear();
  auto second = stage(image, source(kFreshGrant), "op-2");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(sent_.empty());

  // The canonical name itself is now in the daemon and is returned as it is.
  auto present = stage(canonical, std::nullopt, "op-3");
  ASSERT_TRUE(present.has_value()) << present.error();
  // An image found under its own name comes back as that name, whereas the two calls before
  // returned an image ID.
  EXPECT_EQ(*present, canonical);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(LanImageStagingTest, StaleGrantIsRefreshedOnce) {
  const std::string image = "zorv-itest.invalid/engine-" + suffix_ + ":v2";
  push_for(image, "v2");
  cleanup_images_.push_back(image);
  // The registry turns down the first grant, stage answers the refresh request with the right one,
  // and the second attempt succeeds.
  auto staged = stage(image, source("grant-stale"), std::nullopt, std::string(kFreshGrant));
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(refresh_requests_, 1);
  EXPECT_EQ(image_id_of(image), *staged);
  // Without an operation id the phase still goes out as "pulling_image".
  ASSERT_GE(count_sent("worker:activity"), 1u);
  EXPECT_EQ(sent_[0].payload.as_object().at("activity").at("detail"),
            "pulling from LAN image registry");
  EXPECT_FALSE(sent_[0].payload.as_object().contains("operationId"));
}

TEST_F(LanImageStagingTest, RefusedLanAttemptsFallBackUpstream) {
  // Nothing listens on port 1 of the loopback: the upstream pull fails at once.
  const std::string image = "127.0.0.1:1/zorv-itest/none-" + suffix_ + ":1";
  struct Case {
    std::string name;
    LanRegistrySource lan;
    std::optional<std::string> refresh_answer;
    std::string lan_error;  // the LAN failure text, or its start
    int refreshes;
  };
  // The cases fail at different points. The bad host is rejected before any grant is tried, so
  // there is no refresh. In the last case the new grant is turned down as well, and the count of 1
  // shows that no second refresh follows. Its LAN text is left empty because only the part before
  // it is compared.
  const std::vector<Case> cases = {
      {"host with a slash", LanRegistrySource{"peer/x", 1, "g", "node-b"}, std::nullopt,
       "invalid registry host", 0},
      {"refresh refused", source("grant-stale"), std::nullopt, "no fresh grant for this test", 1},
      {"fresh grant rejected too", source("grant-stale"), "grant-also-stale", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the counter must start again for each. sent_ keeps growing
    // but is not read here.
    refresh_requests_ = 0;
    auto staged = stage(image, c.lan, "op-9", c.refresh_answer);
    ASSERT_FALSE(staged.has_value());
    const std::string head =
        fmt::format("All engine image sources failed for {}: LAN registry: {}", image, c.lan_error);
    EXPECT_TRUE(staged.error().starts_with(head)) << staged.error();
    EXPECT_NE(staged.error().find("; upstream registry: "), std::string::npos) << staged.error();
    EXPECT_EQ(refresh_requests_, c.refreshes);
  }
}

}  // namespace
}  // namespace zorv::staging
