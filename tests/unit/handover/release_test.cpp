/*
 * Exercises the path of a signed release from its address to its verified build id. Artifacts are
 * signed by the support script, then verified against the test key, the expected release name and
 * a minimum build, with each refusal checked by its exact text or prefix. The address test covers
 * the order of the sources a release base can come from. The download tests fetch from real local
 * servers, hand the bytes to the same verification and check the size caps.
 */
#include "handover/release.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "core/build_identity.h"
#include "support/download_server.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

namespace stdfs = std::filesystem;

// Both builds carry the same time stamp and differ only in the commit, so a successful check also
// shows that an equal time is accepted.
constexpr std::string_view kSignedBuild = "20250301120000-0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kMinimumBuild =
    "20250301120000-fedcba9876543210fedcba9876543210fedcba98";

std::string slurp(const stdfs::path& path) { return test::read_file(path); }

// Signs with tests/support/sign-release; `extra` are its options.
std::string sign(const stdfs::path& artifact, std::string_view build,
                 std::vector<std::string> extra = {}) {
  // The signature lands beside the artifact and is overwritten by the next call for the same file.
  // The fixture tests use the returned text; the download tests rely on the file being there to be
  // served.
  const auto signature = artifact.string() + ".minisig";
  std::vector<std::string> argv = {std::string(ZORV_SOURCE_DIR) + "/tests/support/sign-release"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {artifact.string(), std::string(build), signature});
  const auto run = test::run_process(argv);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return slurp(signature);
}

class ReleaseSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The literal is split after the escape because E is a hex digit and would otherwise be read
    // as part of it.
    artifact_ = dir_.write("gpu-zorvane-worker", std::string(100000, 'w') + "\x7f" + "ELF");
    bytes_ = slurp(artifact_);
  }

  // Empty bytes stand for the fixture's own artifact, so this helper cannot check an empty one.
  // Passing nullopt as the minimum is different from leaving it out: it reaches the verifier,
  // which then uses the running build.
  std::expected<VerifiedRelease, std::string> verify(
      const std::string& signature, std::optional<std::string_view> minimum = kMinimumBuild,
      std::string_view bytes = {}) {
    return verify_release_signature(test::test_update_public_key(), bytes.empty() ? bytes_ : bytes, signature,
                                    kWorkerReleaseName, minimum);
  }

  test::TempDir dir_;
  stdfs::path artifact_;
  std::string bytes_;
};

TEST_F(ReleaseSignatureTest, PrehashedAndLegacySignaturesVerify) {
  const auto prehashed = sign(artifact_, kSignedBuild);
  EXPECT_NE(prehashed.find("\nRU"), std::string::npos);  // "ED" in base64
  EXPECT_EQ(verify(prehashed), (VerifiedRelease{"gpu-zorvane-worker", std::string(kSignedBuild)}));

  const auto legacy = sign(artifact_, kSignedBuild, {"--legacy"});
  EXPECT_NE(legacy.find("\nRW"), std::string::npos);  // "Ed"
  EXPECT_EQ(verify(legacy), (VerifiedRelease{"gpu-zorvane-worker", std::string(kSignedBuild)}));

  // A dirty build is returned as signed; the same time stamp with another commit is no downgrade.
  const std::string dirty = std::string(kSignedBuild) + "-dirty";
  EXPECT_EQ(verify(sign(artifact_, dirty))->build, dirty);
  // The key may also be given as its bare base64 line.
  const auto key = test::test_update_public_key();
  // Cuts off the first line, the key file's comment, and keeps the base64 line after it.
  const auto line = key.substr(key.find('\n') + 1);
  EXPECT_TRUE(verify_release_signature(line, bytes_, prehashed, kWorkerReleaseName, kMinimumBuild));
}

TEST_F(ReleaseSignatureTest, RefusalsSayWhy) {
  const auto good = sign(artifact_, kSignedBuild);
  std::string flipped = bytes_;
  // Flips one bit in the middle and keeps the length, so only the content can give the change
  // away.
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_EQ(verify(good, kMinimumBuild, flipped).error(), "signature verification failed");

  // Another key: another key id.
  test::TempDir keys;
  ASSERT_EQ(test::run_process({"/usr/bin/minisign", "-G", "-W", "-p", (keys / "o.pub").string(),
                               "-s", (keys / "o.key").string()})
                .exit_code,
            0);
  const auto foreign = sign(artifact_, kSignedBuild, {"--key", (keys / "o.key").string()});
  EXPECT_EQ(verify(foreign).error(), "signature verification failed");

  // The trusted comment is covered by the global signature.
  std::string retold = good;
  // The new time stamp has the same 14 characters and is newer than the minimum, so neither the
  // format nor the downgrade check can be what refuses it.
  retold.replace(retold.find("20250301120000"), 14, "20990301120000");
  EXPECT_EQ(verify(retold).error(), "signature verification failed");

  const std::string one_second_older = "20250301115959-0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(verify(sign(artifact_, one_second_older)).error(),
            fmt::format("downgrade refused: signed gpu-zorvane-worker build {} is older than {}",
                        one_second_older, kMinimumBuild));
  EXPECT_EQ(verify(sign(artifact_, kSignedBuild, {"--release", "gpu-zorvane-harness"})).error(),
            "signature is for gpu-zorvane-harness, not gpu-zorvane-worker");
  EXPECT_EQ(verify(sign(artifact_, kSignedBuild, {"--comment", "timestamp:1 file:\"x\""})).error(),
            "signature is not bound to a release (trusted comment \"timestamp:1 file:\\\"x\\\"\")");
  // Each entry breaks one part of the expected form: 14 digits, a dash, 40 lower-case hex digits
  // and at most one dirty suffix. The signatures themselves are valid, so the refusal comes from
  // reading the build id.
  const std::pair<std::string, std::string> not_builds[] = {
      {"upper-case hex", "20250301120000-0123456789ABCDEF0123456789abcdef01234567"},
      {"39 hex digits", "20250301120000-0123456789abcdef0123456789abcdef0123456"},
      {"13 digits", "2025030112000-0123456789abcdef0123456789abcdef01234567"},
      {"dirty twice", "20250301120000-0123456789abcdef0123456789abcdef01234567-dirty-dirty"},
  };
  for (const auto& [name, build] : not_builds) {
    EXPECT_EQ(verify(sign(artifact_, build)).error(),
              fmt::format("signature binds no build id (trusted comment \"gpu-zorvane-worker@{}\")",
                          build))
        << name;
  }

  EXPECT_TRUE(
      verify(good.substr(0, good.size() / 2)).error().starts_with("invalid signature format: "));
  EXPECT_TRUE(
      verify_release_signature("RWQnotakey", bytes_, good, kWorkerReleaseName, kMinimumBuild)
          .error()
          .starts_with("embedded public key invalid: "));
}

// The years 1999 and 2999 lie on either side of the running build whenever it was made. The last
// check passes a bare time stamp as the minimum, equal to the signed one, which shows that a
// minimum needs no commit part.
TEST_F(ReleaseSignatureTest, MinimumBuildDefaultsToTheRunningBuild) {
  const std::string ancient = "19990101000000-0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(verify(sign(artifact_, ancient), std::nullopt).error(),
            fmt::format("downgrade refused: signed gpu-zorvane-worker build {} is older than {}",
                        ancient, kBuildId));
  const std::string future = "29991231235959-0123456789abcdef0123456789abcdef01234567";
  EXPECT_TRUE(verify(sign(artifact_, future), std::nullopt));
  // A caller's own minimum replaces the running build.
  EXPECT_TRUE(verify(sign(artifact_, ancient), "19990101000000"));
}

TEST(ControllerReleaseUrlTest, FirstSourceThatIsSetWins) {
  // The release base outlives a single test, so it is cleared here and again at the end.
  set_release_base(std::nullopt);
  test::ScopedEnv unset("ZORV_CONTROLLER_RELEASE_URL", std::nullopt);
  EXPECT_FALSE(controller_release_url(std::nullopt));
  EXPECT_FALSE(controller_release_url(""));
  // The web socket scheme turns into its HTTP counterpart, wss into https and ws into http, host
  // and port stay, and the worker path gives way to /api/releases.
  EXPECT_EQ(controller_release_url("wss://ctl.example:8443/ws/worker"),
            "https://ctl.example:8443/api/releases");
  EXPECT_EQ(controller_release_url("ws://10.0.0.5:8080/ws/worker/"),
            "http://10.0.0.5:8080/api/releases");
  EXPECT_EQ(controller_release_url("https://ctl.example:8443/"),
            "https://ctl.example:8443/api/releases");

  set_release_base("https://cdn.example/releases/");
  // A base that was set is returned as it is, trailing slash included, whereas the environment
  // value below loses all its trailing slashes.
  EXPECT_EQ(controller_release_url("wss://ctl.example:8443/ws/worker"),
            "https://cdn.example/releases/");
  {
    test::ScopedEnv configured("ZORV_CONTROLLER_RELEASE_URL", "https://mirror.example/rel///");
    EXPECT_EQ(controller_release_url("wss://ctl.example:8443/ws/worker"),
              "https://mirror.example/rel");
  }
  {
    test::ScopedEnv empty("ZORV_CONTROLLER_RELEASE_URL", "");
    EXPECT_EQ(controller_release_url(std::nullopt), "https://cdn.example/releases/");
  }
  set_release_base(std::nullopt);
}

// `python3 -m http.server` serving `dir` on a port of its own.
class PlainHttpServer {
 public:
  // Port 0 lets the system pick a free port, which is then known only from the banner; -u keeps
  // Python from holding that line back in its buffer.
  explicit PlainHttpServer(const stdfs::path& dir)
      : process_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                  "--directory", dir.string()}) {
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    const std::string line = process_.read_line();
    const auto at = line.find(" port ");
    // The 6 skips " port " itself and stoi stops at the next space, giving 41234 for the line
    // above. Without a match the port stays 0, which the tests assert against before using the
    // server.
    if (at != std::string::npos) port_ = std::stoi(line.substr(at + 6));
  }
  std::string url(std::string_view name) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, name);
  }
  int port() const { return port_; }

 private:
  test::PeerProcess process_;
  int port_ = 0;
};

TEST(ReleaseDownloadTest, SignedArtifactsFromAPlainServerVerify) {
  test::TempDir www;
  const auto artifact = www.write("gpu-zorvane-worker", std::string(3 << 20, 'z') + "tail");
  sign(artifact, kSignedBuild);
  const auto legacy = www.write("legacy/gpu-zorvane-worker", test::read_file(artifact));
  sign(legacy, kSignedBuild, {"--legacy"});
  PlainHttpServer server(www.path());
  ASSERT_GT(server.port(), 0);

  async::Runtime rt(2);
  for (std::string_view base : {"", "legacy/"}) {
    const std::string name = std::string(base) + "gpu-zorvane-worker";
    auto binary = rt.block_on(download_release_artifact(server.url(name), kReleaseBinaryCap));
    ASSERT_TRUE(binary) << binary.error();
    auto signature =
        rt.block_on(download_release_artifact(server.url(name + ".minisig"), kReleaseSignatureCap));
    ASSERT_TRUE(signature) << signature.error();
    // The legacy copy has the same bytes, so both rounds compare with the one artifact.
    EXPECT_EQ(*binary, test::read_file(artifact));
    EXPECT_EQ(verify_release_signature(test::test_update_public_key(), *binary, *signature, kWorkerReleaseName,
                                       kMinimumBuild),
              (VerifiedRelease{"gpu-zorvane-worker", std::string(kSignedBuild)}));
  }

  const auto missing = server.url("absent");
  EXPECT_EQ(rt.block_on(download_release_artifact(missing, kReleaseSignatureCap)).error(),
            "download " + missing + ": HTTP 404");
}

TEST(ReleaseDownloadTest, CapsRefuseAnnouncedBodiesUnreadAndCutStreamedOnes) {
  test::TempDir www;
  // 600 MiB announced, none of it on disk.
  { std::ofstream huge(www / "huge"); }
  // Growing the empty file gives it a length without writing data: 600 << 20 is the 629145600
  // bytes announced, above the cap of 512 MiB.
  stdfs::resize_file(www / "huge", std::uintmax_t{600} << 20);
  www.write("sig9000", std::string(9000, 's'));
  PlainHttpServer server(www.path());
  ASSERT_GT(server.port(), 0);

  async::Runtime rt(2);
  const auto huge = server.url("huge");
  EXPECT_EQ(rt.block_on(download_release_artifact(huge, kReleaseBinaryCap)).error(),
            "download " + huge + ": body announces 629145600 bytes, cap is 536870912");
  const auto sig = server.url("sig9000");
  EXPECT_EQ(rt.block_on(download_release_artifact(sig, kReleaseSignatureCap)).error(),
            "download " + sig + ": body announces 9000 bytes, cap is 8192");

  // Without an announced length the body is cut off once it passes the cap.
  test::TempDir files;
  files.write("body", std::string(9000, 'c'));
  test::DownloadServer chunked(files.path());
  const auto url = chunked.url("chunked", "body");
  EXPECT_EQ(rt.block_on(download_release_artifact(url, kReleaseSignatureCap)).error(),
            "download " + url + ": body exceeds the 8192-byte cap");
  // The cap is inclusive: the same 9000-byte body passes when the cap is exactly 9000.
  auto exact = rt.block_on(download_release_artifact(url, 9000));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 9000u);

  const auto refused = "http://127.0.0.1:1/gpu-zorvane-worker";
  auto unreachable = rt.block_on(download_release_artifact(refused, kReleaseSignatureCap));
  ASSERT_FALSE(unreachable);
  // Only the prefix is compared, since the rest is the connection error's own text.
  EXPECT_TRUE(unreachable.error().starts_with(std::string("download ") + refused + ": "))
      << unreachable.error();
}

}  // namespace
}  // namespace zorv::handover
