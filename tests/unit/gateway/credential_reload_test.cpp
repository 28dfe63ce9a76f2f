/*
 * Exercises reading the gateway's credentials from its identity directory and the loop that puts
 * changed files into force while the gateway runs. The first tests read a directory once; the
 * fixture then starts the loop on shared holders and a verifier. A test changes files, calls
 * pass() to wake the loop and wait for the end of that pass, and only then looks at the holders
 * and the captured log. Bad input must leave the current material in place, so many checks compare
 * against what was in force before.
 */
#include "gateway/credential_reload.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "common/async/async.h"
#include "gateway_test_support.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/worker_pki.h"
#include "trust/identity.h"

namespace zorv::gateway {
namespace {

namespace pki = test::pki;
namespace stdfs = std::filesystem;

using test_support::write_file;

// Key, certificate and data token are needed together; without any one of them there is no
// identity at all. The tokens are trimmed, while the PEM texts keep their final newline.
TEST(GatewayMaterialTest, PresentFilesAndTrimmedTokens) {
  test::TempDir dir;
  EXPECT_EQ(load_data_gateway_identity(dir.path()), std::nullopt);
  dir.write("data_gateway_key.pem", "KEY\n");
  dir.write("data_gateway_cert.pem", "CERT\n");
  EXPECT_EQ(load_data_gateway_identity(dir.path()), std::nullopt);
  dir.write("data_token", " \n\t");  // blank counts as missing
  EXPECT_EQ(load_data_gateway_identity(dir.path()), std::nullopt);
  dir.write("data_token", "tok\n");
  EXPECT_EQ(load_data_gateway_identity(dir.path()),
            (GatewayMaterial{"CERT\n", "KEY\n", "tok", std::nullopt}));
  // The metrics token is optional: a blank one reads as absent and does not invalidate the rest,
  // unlike a blank key or data token.
  dir.write("metrics_scrape_token", "  \n");
  EXPECT_EQ(load_data_gateway_identity(dir.path())->metrics_scrape_token, std::nullopt);
  dir.write("metrics_scrape_token", " m-tok \n");
  EXPECT_EQ(load_data_gateway_identity(dir.path())->metrics_scrape_token, "m-tok");
  dir.write("data_gateway_key.pem", "\n");
  EXPECT_EQ(load_data_gateway_identity(dir.path()), std::nullopt);
}

// The key gets the private-file checks; a file far beyond any PEM is refused before it is read.
TEST(GatewayMaterialTest, ForeignKeyAndOversizedFilesAreErrorsNamingTheFile) {
  test::TempDir dir;
  const auto key = dir.write("data_gateway_key.pem", "KEY\n");
  dir.write("data_gateway_cert.pem", "CERT\n");
  const auto token = dir.write("data_token", "tok\n");
  ASSERT_TRUE(read_data_gateway_identity(dir.path()));
  // Grows the file to 1 GiB, far above the limit of 1048576 bytes (1 MiB) named in the error.
  ASSERT_EQ(::truncate(token.c_str(), off_t{1} << 30), 0);  // sparse: costs no disk
  auto huge = read_data_gateway_identity(dir.path());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), token.string() + ": larger than 1048576 bytes");
  // Puts a good token back so that the key's owner is the only thing wrong in the next part.
  dir.write("data_token", "tok\n");

  // The skip stands after the size checks, so those still run for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  auto foreign = read_data_gateway_identity(dir.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), key.string() + " is owned by uid 65534, expected root or uid 0");
}

// A running reload loop over a temporary identity directory (plain-file layout).
class CredentialReloadTest : public ::testing::Test {
 protected:
  // Writes a complete set of files, which start() needs. ca_ signs the server leaf, and its
  // certificate is the worker CA on disk.
  void SetUp() override {
    dir_ = tmp_.path();
    auto [key, cert] = ca_.server_leaf();
    server_cert_ = cert;
    write_file(dir_ / "data_gateway_key.pem", key.pkcs8_pem());
    write_file(dir_ / "data_gateway_cert.pem", cert.pem());
    write_file(dir_ / "data_token", "tok-1\n");
    write_identity("w-1", ca_.cert.pem());

    // The hook is called from the loop while the test waits in pass(), so the counter changes
    // under mutex_. It captures this and therefore has to be removed before the fixture goes away.
    reload_testing::set_pass_end_hook([this] {
      std::lock_guard lock(mutex_);
      ++passes_;
      cv_.notify_all();
    });
  }

  void TearDown() override {
    // The order matters: the task is stopped and joined first, so no pass can still be calling the
    // hook when it is cleared.
    task_.abort();
    runtime_.block_on(task_.join());
    reload_testing::set_pass_end_hook(nullptr);
  }

  // worker_id is what ends up in the source node holder, and ca_pem is what the client verifier is
  // built from. Passing another CA's text, or another id, is how a test rotates either one.
  void write_identity(const std::string& worker_id, const std::string& ca_pem) {
    IdentityMeta meta{
        worker_id, "org", "gpu", "2031-01-01T00:00:00Z", "pin", "wss://c:1/ws/worker"};
    write_file(dir_ / "identity.json", write_identity_meta_json(meta));
    auto client = pki::make_key();
    write_file(dir_ / "key.pem", client.pkcs8_pem());
    write_file(dir_ / "cert.pem", ca_.leaf().second.pem());
    write_file(dir_ / "ca.pem", ca_pem);
  }

  // Builds what a gateway has in force at startup from the files on disk, then starts the loop on
  // it. A failed ASSERT in here returns only from this helper, not from the calling test.
  void start() {
    auto material = load_data_gateway_identity(dir_);
    ASSERT_TRUE(material);
    auto leaf = load_server_leaf(material->cert_pem, material->key_pem);
    ASSERT_TRUE(leaf);
    auto inner = build_worker_client_verifier(ca_.cert.pem());
    ASSERT_TRUE(inner);
    holders_ = {
        std::make_shared<LeafHolder>(*leaf),
        std::make_shared<Holder<std::string>>(material->data_token),
        std::make_shared<Holder<std::optional<std::string>>>(material->metrics_scrape_token),
        std::make_shared<Holder<std::string>>("w-1")};
    verifier_ = std::make_shared<ReloadingClientVerifier>(*inner);
    // Kept to compare pointers later: the same pointer means nothing was rebuilt, which an equal
    // but new verifier would hide.
    first_inner_ = *inner;
    // The loop gets the certificate and CA texts already in force as its starting point, so files
    // that still hold the same texts cause no reload.
    task_ = async::spawn(
        runtime_.executor(),
        reload_data_gateway_material(dir_, holders_, verifier_, material->cert_pem, ca_.cert.pem()),
        "reload");
  }

  // Signals the loop and waits until one more pass has ended.
  void pass() {
    std::unique_lock lock(mutex_);
    // The target is set before the signal and under the lock. The hook needs the same lock, so a
    // pass cannot be counted until wait_for releases it, and its wake-up cannot be missed.
    const int target = passes_ + 1;
    data_gateway_reload_signal().notify_one();
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return passes_ >= target; }));
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      // Keeps only the gateway's own log target, so lines from other parts cannot upset the exact
      // comparisons.
      if (line.target == kServeTarget) out.push_back(line.message);
    }
    return out;
  }

  // Fetch this anew after each pass, since a reload puts a different leaf in the holder.
  X509* current_leaf() const { return (*holders_.leaf->load())->leaf(); }

  // Declared first and so destroyed last, after the holders, the verifier and the other members
  // the loop works with.
  async::Runtime runtime_{2};
  test::TempDir tmp_;
  stdfs::path dir_;
  pki::WorkerCa ca_;
  pki::Cert server_cert_;
  GatewayHolders holders_;
  std::shared_ptr<ReloadingClientVerifier> verifier_;
  std::shared_ptr<const WorkerClientVerifier> first_inner_;
  async::TaskHandle task_;
  test::LogCapture capture_{"error"};
  // Guards passes_, which the loop's hook and the test thread both use.
  std::mutex mutex_;
  std::condition_variable cv_;
  int passes_ = 0;
};

using Messages = std::vector<std::string>;

TEST_F(CredentialReloadTest, UnchangedFilesLogNothing) {
  start();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(messages(), Messages{});
  EXPECT_EQ(*holders_.data_token->load(), "tok-1");
  EXPECT_EQ(verifier_->current(), first_inner_);
}

TEST_F(CredentialReloadTest, TokensRotateAndTheMetricsTokenComesAndGoes) {
  start();
  // Both files change before a single pass, which handles them together and logs the data token
  // first.
  write_file(dir_ / "data_token", "tok-2\n");
  write_file(dir_ / "metrics_scrape_token", "m-1\n");
  pass();
  EXPECT_EQ(*holders_.data_token->load(), "tok-2");
  EXPECT_EQ(*holders_.metrics_scrape_token->load(), "m-1");
  EXPECT_EQ(messages(), (Messages{"data gateway: data token rotated",
                                  "data gateway: metrics-scrape token updated"}));

  // Removing this file is a change like any other and clears the token. A missing data token, by
  // contrast, leaves the old one in force.
  stdfs::remove(dir_ / "metrics_scrape_token");
  pass();
  pass();  // two absent stamps are equal: acted on once
  EXPECT_EQ(*holders_.metrics_scrape_token->load(), std::nullopt);
  // Two messages from the first pass and one from the removal; the extra pass adds none.
  EXPECT_EQ(messages().size(), 3u);
  EXPECT_EQ(messages().back(), "data gateway: metrics-scrape token updated");
}

// A data token the controller sent that could not be stored is in force from memory: the woken
// pass takes it, and storing it later changes nothing in force.
TEST_F(CredentialReloadTest, ATokenThatCouldNotBeStoredRotatesInFromMemory) {
  start();
  stdfs::remove(dir_ / "data_token");
  stdfs::create_directories(dir_ / "data_token" / "occupied");  // nothing can be renamed there
  persist_gateway_credentials(dir_, {server_cert_.pem(), "tok-2", std::nullopt, std::nullopt});
  // Makes sure the setup worked: the write failed and the token is held in memory, or the pass
  // below would prove nothing.
  ASSERT_EQ(unstored_credential(dir_, "data_token"), "tok-2");
  pass();
  EXPECT_EQ(*holders_.data_token->load(), "tok-2");
  EXPECT_EQ(messages(), Messages{"data gateway: data token rotated"});

  stdfs::remove_all(dir_ / "data_token");
  // With the obstacle gone the token reaches the disk. It equals the one in force, so the next
  // pass finds nothing to rotate and the log stays at one message.
  ASSERT_TRUE(store_unstored_credentials(dir_));
  EXPECT_EQ(test::read_file(dir_ / "data_token"), "tok-2");
  pass();
  EXPECT_EQ(*holders_.data_token->load(), "tok-2");
  EXPECT_EQ(messages(), Messages{"data gateway: data token rotated"});
}

TEST_F(CredentialReloadTest, BlankTokenOrMissingKeySkipsThePassWhole) {
  start();
  write_file(dir_ / "data_token", "  \n");
  // The new worker id and CA are valid by themselves. That neither takes effect shows a blank data
  // token holds back the identity part of the pass too.
  write_identity("w-2", pki::WorkerCa().cert.pem());
  pass();
  EXPECT_EQ(messages(), Messages{});
  EXPECT_EQ(*holders_.source_node_id->load(), "w-1");

  // The token is good again, with the same value after trimming, but now the key is missing. The
  // w-2 identity is still waiting on disk and must still not be applied.
  write_file(dir_ / "data_token", "tok-1");
  stdfs::remove(dir_ / "data_gateway_key.pem");
  pass();
  EXPECT_EQ(messages(), Messages{});
  EXPECT_EQ(verifier_->current(), first_inner_);
}

// A file that is there but cannot be read (here a directory in its place: the tests run as root,
// which permissions do not stop) keeps the current material like a missing one, but is logged
// with its name and cause, once per streak.
TEST_F(CredentialReloadTest, UnreadableFileIsLoggedOncePerStreak) {
  const auto token = dir_ / "data_token";
  auto material = read_data_gateway_identity(dir_);
  // Two layers: the outer value says that reading raised no error, the inner one that the set is
  // complete. An incomplete set is not an error.
  ASSERT_TRUE(material && *material);
  start();
  const auto break_token = [&] {
    stdfs::remove(token);
    stdfs::create_directory(token);
  };
  break_token();
  auto unreadable = read_data_gateway_identity(dir_);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find(token.string()), std::string::npos) << unreadable.error();
  // The load variant folds the error into "no identity"; only the read variant tells the cause.
  EXPECT_EQ(load_data_gateway_identity(dir_), std::nullopt);

  const Messages warned{"data gateway: credential file unreadable, keeping the current"};
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(messages(), warned);
  EXPECT_EQ(capture_.lines().back().field, unreadable.error());
  EXPECT_EQ(*holders_.data_token->load(), "tok-1");

  stdfs::remove(token);
  write_file(token, "tok-1\n");
  // This good pass ends the streak. Without it the second break would count as part of the first
  // and not be logged.
  pass();
  break_token();
  pass();
  pass();
  EXPECT_EQ(messages(), (Messages{warned[0], warned[0]})) << "a new streak is logged again";
}

TEST_F(CredentialReloadTest, NewLeafIsInstalledAndABrokenOneKeepsTheOld) {
  start();
  write_file(dir_ / "data_gateway_cert.pem", "no certificate here\n");
  pass();
  ASSERT_EQ(messages(), Messages{"data gateway: leaf reload failed"});
  EXPECT_EQ(capture_.lines().back().level, log::Level::kError);
  EXPECT_EQ(capture_.lines().back().field, "no server cert in PEM");
  // X509_cmp gives 0 for equal certificates, so the leaf from SetUp is still being served.
  EXPECT_EQ(X509_cmp(current_leaf(), server_cert_.x509.get()), 0);

  // The failed text was not remembered: the next changed pass tries again and succeeds.
  auto [key, cert] = ca_.server_leaf("gateway-2");
  // Key and certificate are both replaced before the loop is woken, so the pass sees a matching
  // pair.
  write_file(dir_ / "data_gateway_key.pem", key.pkcs8_pem());
  write_file(dir_ / "data_gateway_cert.pem", cert.pem());
  pass();
  EXPECT_EQ(messages().back(), "data gateway: server leaf reloaded");
  EXPECT_EQ(X509_cmp(current_leaf(), cert.x509.get()), 0);

  // A new key under the same certificate text builds nothing.
  write_file(dir_ / "data_gateway_key.pem", pki::make_key().pkcs8_pem());
  pass();
  // Still the failure and the one reload: the certificate text decides whether a leaf is rebuilt,
  // so a change to the key alone is not picked up.
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_EQ(X509_cmp(current_leaf(), cert.x509.get()), 0);
}

TEST_F(CredentialReloadTest, WorkerCaAndSourceIdentityFollowTheIdentity) {
  start();
  pki::WorkerCa rotated;
  write_identity("w-2", rotated.cert.pem());
  pass();
  EXPECT_EQ(messages(), (Messages{"data gateway: worker client CA reloaded",
                                  "data gateway: source node identity reloaded"}));
  EXPECT_NE(verifier_->current(), first_inner_);
  EXPECT_EQ(*holders_.source_node_id->load(), "w-2");
  // The baseline for the next step: a broken CA file must keep this rotated verifier, not fall
  // back to the first one.
  auto rotated_inner = verifier_->current();

  write_file(dir_ / "ca.pem", "not a CA\n");
  pass();
  EXPECT_EQ(messages().back(), "data gateway: worker client CA reload failed");
  EXPECT_EQ(capture_.lines().back().field, "no worker CA cert in PEM");
  EXPECT_EQ(verifier_->current(), rotated_inner);

  // An unreadable identity is reported on every pass, with the gateway files unchanged.
  stdfs::remove(dir_ / "identity.json");
  pass();
  pass();
  auto all = messages();
  // Guards the index arithmetic below, which would wrap around with fewer than two messages.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 1], "data gateway: worker identity reload failed");
  // The last two messages are the same, one for each pass. This differs from an unreadable gateway
  // file, which is logged once per streak.
  EXPECT_EQ(all[all.size() - 2], "data gateway: worker identity reload failed");
  EXPECT_FALSE(capture_.lines().back().field.empty());
}

TEST_F(CredentialReloadTest, ThirtySecondsWithoutASignalRunAPass) {
  // Nothing signals the loop in this test, so a pass can come only from its timed wait, which this
  // clock drives without real waiting.
  time::ManualClock clock;
  start();
  write_file(dir_ / "data_token", "tok-3\n");
  std::unique_lock lock(mutex_);
  // The loop may not be waiting yet when the clock first moves: keep moving it until a pass ends.
  for (int i = 0; i < 200 && passes_ == 0; ++i) {
    // Released while the clock moves, because the hook needs the lock to report the end of a pass.
    lock.unlock();
    clock.advance(std::chrono::seconds(30));
    lock.lock();
    // The result is not needed, as the loop condition reads passes_ again. With 200 rounds of at
    // most 50 ms the waiting is limited to about 10 seconds of real time.
    cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return passes_ > 0; });
  }
  ASSERT_GT(passes_, 0);
  EXPECT_EQ(*holders_.data_token->load(), "tok-3");
}

}  // namespace
}  // namespace zorv::gateway
