/*
 * Tests engine-image staging without a real Docker daemon, from the pure naming rules up to the
 * whole pull. The first tests check how image references turn into LAN names, pull arguments and
 * alias paths, how progress is throttled, and how a LAN source is read from JSON. The next ones
 * write certificate and alias files to temporary directories and check modes, atomic replacement
 * and cleanup. The last fixture runs the staging against a scripted server on a Unix socket; the
 * environment variables for the socket, identity and certificate directories must be set before
 * the staging starts.
 */
#include "staging/image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "support/module_context.h"
#include "support/test_support.h"
#include "support/worker_pki.h"
#include "trust/identity.h"
#include "unit/docker/scripted_server.h"

namespace zorv::staging {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The repository is first completed to its full form, as "busybox" to "docker.io/library/busybox",
// and then hex-encoded, so slashes, dots and a port fit in one path component.
TEST(ImageNamesTest, LanReferences) {
  struct Case {
    std::string host;
    std::string image;
    std::string want;
  };
  const auto hex = [](std::string_view s) { return crypto::hex(s); };
  // A bare IPv6 host gains brackets and a bracketed one keeps just its own. A missing tag becomes
  // "latest", and a digest displaces the tag. "localhost/x" keeps localhost as its registry
  // instead of being placed under docker.io.
  const std::vector<Case> cases = {
      {"10.0.0.7", "busybox", "10.0.0.7:5050/zorv/" + hex("docker.io/library/busybox") + ":latest"},
      {"fd00::7", "org/x:2", "[fd00::7]:5050/zorv/" + hex("docker.io/org/x") + ":2"},
      {"[fd00::7]", "localhost/x", "[fd00::7]:5050/zorv/" + hex("localhost/x") + ":latest"},
      {"peer.lan", "reg.io:5000/x@sha256:ab",
       "peer.lan:5050/zorv/" + hex("reg.io:5000/x") + "@sha256:ab"},
      {"peer.lan", "reg.io:5000/x:1.2@sha256:ab",
       "peer.lan:5050/zorv/" + hex("reg.io:5000/x") + "@sha256:ab"},
  };
  for (const auto& c : cases) {
    auto got = lan_image_reference(lan_registry_address(c.host, 5050), c.image);
    ASSERT_TRUE(got.has_value()) << c.image;
    EXPECT_EQ(*got, c.want) << c.image;
  }
}

TEST(ImageNamesTest, RepositoryLengthLimit) {
  // "reg.io/" + padding: a qualified repository of 125 bytes fits (255 characters), 126 does not.
  const std::string fits = "reg.io/" + std::string(125 - 7, 'a');
  // Hex doubles the length and "zorv/" adds 5: 2 * 125 + 5 = 255, while 126 bytes would give 257.
  const std::string too_long = "reg.io/" + std::string(126 - 7, 'a');
  auto ok = lan_image_reference("h:1", fits + ":1");
  ASSERT_TRUE(ok.has_value());
  // "h:1/" is 4 characters, the repository 255 and ":1" another 2, so 261 in all: the limit covers
  // the repository, not the whole reference.
  EXPECT_EQ(ok->size(), std::string("h:1/").size() + 255 + 2);
  EXPECT_EQ(lan_repository(fits)->size(), 255u);
  EXPECT_EQ(lan_repository(too_long), std::nullopt);
  EXPECT_EQ(lan_image_reference("h:1", too_long + ":1").error(),
            "image repository is too long for the LAN registry encoding");
}

// For a pull, a digest is joined to the repository and the tag stays empty, so the tag cannot
// select other content. The canonical name keeps the tag if there is one; with only a digest it
// uses the fixed tag "zorv-digest".
TEST(ImageNamesTest, PullReferenceAndCanonicalTag) {
  struct Case {
    std::string image;
    std::pair<std::string, std::string> pull;
    std::pair<std::string, std::string> tag;
  };
  const std::vector<Case> cases = {
      {"busybox", {"docker.io/library/busybox", "latest"}, {"docker.io/library/busybox", "latest"}},
      {"reg.io:5000/x:7", {"reg.io:5000/x", "7"}, {"reg.io:5000/x", "7"}},
      {"reg.io:5000/x:1.2@sha256:ab", {"reg.io:5000/x@sha256:ab", ""}, {"reg.io:5000/x", "1.2"}},
      {"org/x@sha256:ab", {"docker.io/org/x@sha256:ab", ""}, {"docker.io/org/x", "zorv-digest"}},
      {"localhost:5000/x@sha256:ab",
       {"localhost:5000/x@sha256:ab", ""},
       {"localhost:5000/x", "zorv-digest"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_pull_reference(c.image), c.pull) << c.image;
    EXPECT_EQ(canonical_image_tag(c.image), c.tag) << c.image;
  }
}

TEST(ImageNamesTest, AliasPath) {
  const std::string image = "reg.io/x@sha256:ab";
  // The file name is the SHA-256 of the full reference, so slashes and colons in it cannot create
  // subdirectories.
  EXPECT_EQ(image_alias_path("/var/lib/zorv", image),
            std::filesystem::path("/var/lib/zorv/image-aliases") /
                (crypto::hex(crypto::sha256(image)) + ".json"));
}

// Absent and empty fields are both skipped, so no separator is left dangling. When nothing
// remains, a fixed text is shown.
TEST(ImageProgressTest, DetailText) {
  struct Case {
    docker::PullRecord record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"Downloading", "ab12", "[=> ] 1MB/9MB", std::nullopt},
       "Downloading \u00b7 ab12 \u00b7 [=> ] 1MB/9MB"},
      {{"Pull complete", "", std::nullopt, std::nullopt}, "Pull complete"},
      {{std::nullopt, "ab12", "[=>]", std::nullopt}, "ab12 \u00b7 [=>]"},
      {{"", "", "", std::nullopt}, "pulling image layers"},
      {{}, "pulling image layers"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_pull_progress_text(c.record), c.want);
}

// The phase text goes out at 0 ms and starts the interval, so a report at 0 ms is dropped. "layer
// a" passes at 1000 ms, "layer b" is dropped at 1999 ms and "layer c" passes at 2000 ms. A dropped
// report is not sent later.
TEST(ImageProgressTest, ReportedAtMostOnceASecond) {
  time::ManualClock clock(1'700'000'000'000);
  auto queue = std::make_shared<OutboundQueue>(kOutboundQueueCapacity);
  auto ctx = test::module_context("node-1", queue);
  auto record = start_staging_activity(*ctx, "op-1", "image", "busybox");
  import_activity_touch(record, "pulling from registry");
  report_pull_progress(record, "too soon after the phase");
  clock.advance(1s);
  report_pull_progress(record, "layer a");
  clock.advance(999ms);
  report_pull_progress(record, "layer b");
  clock.advance(1ms);
  report_pull_progress(record, "layer c");
  std::vector<std::string> details;
  while (auto m = queue->try_receive()) {
    const auto& activity = m->payload.as_object().at("activity").as_object();
    EXPECT_EQ(m->payload.as_object().at("operationId"), "op-1");
    // An image pull reports text only, so the byte counters must be absent rather than zero.
    EXPECT_FALSE(activity.contains("totalBytes"));
    EXPECT_FALSE(activity.contains("bytesPerSecond"));
    details.emplace_back(activity.at("detail").as_string());
  }
  EXPECT_EQ(details, (std::vector<std::string>{"pulling from registry", "layer a", "layer c"}));
}

// The object and the positional array must give the same value; in the array the order is host,
// port, grant, servingNodeId. The unknown key "extra" is ignored.
TEST(LanRegistrySourceTest, Forms) {
  const LanRegistrySource want{"fd00::7", 5050, "g-1", "node-b"};
  for (std::string_view text :
       {R"({"host":"fd00::7","port":5050,"grant":"g-1","servingNodeId":"node-b","extra":1})",
        R"(["fd00::7",5050,"g-1","node-b"])"}) {
    auto doc = json::parse_document(text, {.reject_duplicates = false});
    ASSERT_TRUE(doc.has_value());
    auto got = read_lan_registry_source(doc->root(), json::Context(*doc));
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(LanRegistrySourceTest, Errors) {
  struct Case {
    std::string text;
    std::string error;  // contained in the message
  };
  // The port must fit 16 bits, so 65536 is the first value too large. The array form needs all
  // four elements, and a plain string is neither form.
  const std::vector<Case> cases = {
      {R"({"host":"h","port":1,"grant":"g"})", "missing field `servingNodeId`"},
      {R"({"host":"h","port":65536,"grant":"g","servingNodeId":"n"})", "65536"},
      {R"({"host":"h","port":-1,"grant":"g","servingNodeId":"n"})", "-1"},
      {R"({"host":7,"port":1,"grant":"g","servingNodeId":"n"})", "invalid type: integer `7`"},
      {R"({"host":"h","host":"i","port":1,"grant":"g","servingNodeId":"n"})",
       "duplicate field `host`"},
      {R"(["h",1,"g"])", "invalid length 3"},
      {R"("h:1")", "invalid type"},
  };
  for (const auto& c : cases) {
    // The parser is told to let duplicate keys through, so that the reader itself reports the
    // duplicate host.
    auto doc = json::parse_document(c.text, {.reject_duplicates = false});
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto got = read_lan_registry_source(doc->root(), json::Context(*doc));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos)
        << c.text << ": " << got.error().message;
  }
  // As an optional field of a command payload: null and absent are none.
  struct Holder {
    std::optional<LanRegistrySource> source;
  };
  // Unknown keys are ignored in this record, so the result rests only on how the null source is
  // read.
  static constexpr auto rec = json::record<Holder>("Holder", json::Unknown::kIgnore,
                                                   json::field("source", &Holder::source));
  auto doc = json::parse_document(R"({"source":null})");
  ASSERT_TRUE(doc.has_value());
  auto held = json::read_record(rec, doc->root(), json::Context(*doc));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->source, std::nullopt);
}

// The mask removes the file type bits and keeps the permissions with setuid, setgid and sticky.
mode_t cert_mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts it back.
class ImageTestUmask {
 public:
  // The umask belongs to the whole process, so it also affects files created by other threads
  // while this object lives.
  explicit ImageTestUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ImageTestUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(RegistryCertFileTest, ModesAndReplacement) {
  TempDir dir;
  // With a umask of 0 the mode seen is exactly the one the writer asked for; a usual umask would
  // hide bits that are too wide.
  ImageTestUmask open_umask(0);
  const auto certs = dir / "certs.d" / "[fd00::7]:5050";
  ASSERT_TRUE(write_registry_cert_file(certs / "ca.crt", "CA", false).has_value());
  ASSERT_TRUE(write_registry_cert_file(certs / "client.key", "KEY-1", true).has_value());
  EXPECT_EQ(cert_mode_of(certs / "ca.crt"), 0666u);  // as created
  EXPECT_EQ(cert_mode_of(certs / "client.key"), 0600u);
  // Rewritten on every attempt; a key that was left readable by others is made private again.
  ASSERT_EQ(::chmod((certs / "client.key").c_str(), 0644), 0);
  ASSERT_TRUE(write_registry_cert_file(certs / "client.key", "KEY-2", true).has_value());
  EXPECT_EQ(cert_mode_of(certs / "client.key"), 0600u);
  EXPECT_EQ(test::read_file(certs / "client.key"), "KEY-2");
  // Nothing but the published files is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(certs)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "client.key"}));
}

TEST(RegistryCertFileTest, KeyIsNeverReadableByOthers) {
  // A watcher looks at every file that appears in the directory while keys are written with a
  // umask of 0: a key created with wider bits and narrowed afterwards would be seen open.
  TempDir dir;
  ImageTestUmask open_umask(0);
  const auto certs = dir / "certs";
  std::filesystem::create_directories(certs);
  std::atomic<bool> done{false};
  std::atomic<int> looked{0};
  std::atomic<int> exposed{0};
  std::thread watcher([&] {
    while (!done) {
      // The error code form keeps a failed listing from throwing in this thread, which would end
      // the process.
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(certs, ec)) {
        struct stat st {};
        // A temporary file can be renamed away between the listing and this call. Such a miss is
        // skipped and not counted.
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        ++looked;
        // 0077 covers every group and other bit, so any access beyond the owner's counts.
        if ((st.st_mode & 0077) != 0) ++exposed;
      }
    }
  });
  const std::string key(256 * 1024, 'k');  // long enough for the watcher to catch files mid-write
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(write_registry_cert_file(certs / "client.key", key, true).has_value());
  }
  // The watcher loops until this is set, so it must come before the join.
  done = true;
  watcher.join();
  // Without at least one file seen, zero exposures would prove nothing.
  EXPECT_GT(looked.load(), 0);
  EXPECT_EQ(exposed.load(), 0);
}

TEST(RegistryCertFileTest, Failures) {
  TempDir dir;
  EXPECT_EQ(write_registry_cert_file("client.key", "k", true).error(),
            "certificate path has no parent");
  // A file where the directory should be.
  std::ofstream(dir / "blocker") << "x";
  // "blocker" is a regular file, so no directory can be created beneath it.
  auto blocked = write_registry_cert_file(dir / "blocker" / "h:1" / "ca.crt", "CA", false);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("create certs.d: ")) << blocked.error();
  // A directory in the place of the file: the rename fails and the temporary file goes.
  std::filesystem::create_directories(dir / "h:2" / "client.key" / "inside");
  // A file cannot be renamed over a directory, so the write gets as far as publishing and fails
  // there.
  auto refused = write_registry_cert_file(dir / "h:2" / "client.key", "k", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("publish certs.d: ")) << refused.error();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "h:2")) ++entries;
  // Only the client.key directory made above remains.
  EXPECT_EQ(entries, 1u);
}

// The reader receives the expected reference and compares it with the one stored in the file, so a
// record found at the right path but for another image is not used.
TEST(ImageAliasTest, ReadWriteAndOtherCanonical) {
  TempDir dir;
  const std::string image = "reg.io/x@sha256:ab";
  const auto path = image_alias_path(dir.path(), image);
  EXPECT_EQ(read_image_alias(path, image), std::nullopt);  // none yet
  ASSERT_TRUE(write_image_alias(path, {image, "sha256:1111"}).has_value());
  EXPECT_EQ(test::read_file(path),
            R"({"canonical":"reg.io/x@sha256:ab","image_id":"sha256:1111"})");
  EXPECT_EQ(read_image_alias(path, image), "sha256:1111");
  // A newer pull replaces it.
  ASSERT_TRUE(write_image_alias(path, {image, "sha256:2222"}).has_value());
  EXPECT_EQ(read_image_alias(path, image), "sha256:2222");
  // A record for another reference (a hand-edited file) and broken files are ignored.
  for (std::string_view text : {R"({"canonical":"reg.io/y@sha256:ab","image_id":"sha256:3"})",
                                R"({"canonical":"reg.io/x@sha256:ab"})", "{", ""}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(read_image_alias(path, image), std::nullopt) << text;
  }
  EXPECT_EQ(write_image_alias("alias.json", {image, "x"}).error(), "alias path has no parent");
}

TEST(ImageAliasTest, ConcurrentWritersLeaveAWholeRecord) {
  TempDir dir;
  const std::string image = "reg.io/x:1";
  const auto path = image_alias_path(dir.path(), image);
  // The file must exist before the reader starts, since a missing alias also reads as none and
  // would be counted as torn.
  ASSERT_TRUE(write_image_alias(path, {image, "sha256:0"}).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Every read must find a complete record, whichever writer was last. Replacing the file by
      // rename gives this; rewriting it in place would expose a half-written or empty file.
      if (!read_image_alias(path, image)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        // The length changes with i, from 0 to 6 * 40 = 240 extra characters, so a short record
        // written over a longer one in place would leave a broken tail.
        const std::string id = fmt::format("sha256:{}{}", w, std::string(i % 7 * 40, 'f'));
        if (!write_image_alias(path, {image, id})) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

// Docker expects the X-Registry-Auth value as base64url-encoded JSON. The user name is fixed and
// the grant is the password.
TEST(RegistryCredentialsTest, UserRegistryWithTheGrant) {
  auto decoded = crypto::from_base64url(docker_registry_credentials("grant-7"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, R"({"username":"registry","password":"grant-7"})");
}

// The whole staging against a scripted daemon: the order of the calls, what each carries, and
// which failures lead to a grant refresh.
class ImageStagingScriptedTest : public ::testing::Test {
 protected:
  // The identity is written to disk before any test body runs. A test that needs it missing
  // removes the directory itself.
  ImageStagingScriptedTest() {
    std::filesystem::create_directories(dir_ / "identity");
    IdentityMeta meta{"node-a", "org", "gpu", "2031-01-01T00:00:00Z", "pin", "wss://c:1/ws/worker"};
    dir_.write("identity/identity.json", write_identity_meta_json(meta));
    auto [key, cert] = ca_.leaf({}, "worker");
    dir_.write("identity/key.pem", key.pkcs8_pem());
    // The private key is narrowed to mode 0600 after it is written.
    std::filesystem::permissions(
        dir_ / "identity" / "key.pem",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    dir_.write("identity/cert.pem", cert.pem());
    dir_.write("identity/ca.pem", ca_.cert.pem());
    ctx_->manifest_path = dir_ / "state" / "manifest.json";
  }

  // `status` holds the code and the reason phrase together, as in "404 Not Found". The length is
  // computed from the body so that the client knows where it ends.
  static std::string answer(std::string_view status, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
        body.size(), body);
  }

  // Taking the messages empties the queue, so a second call returns only what arrived in between.
  std::vector<WsMessage> sent() {
    std::vector<WsMessage> out;
    while (auto m = ctx_->events->try_receive()) out.push_back(std::move(*m));
    return out;
  }

  TempDir dir_;
  test::pki::WorkerCa ca_;
  // dir_ must be declared before this and the environment members below, which build their paths
  // from it. The socket path also appears in the expected error texts.
  std::filesystem::path socket_ = dir_ / "docker.sock";
  test::ScopedEnv docker_host_{"DOCKER_HOST", "unix://" + socket_.string()};
  test::ScopedEnv identity_env_{"ZORV_IDENTITY_DIR", (dir_ / "identity").string()};
  test::ScopedEnv certs_env_{"ZORV_DOCKER_CERTS_DIR", (dir_ / "certs.d").string()};
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("node-a");
  async::Runtime runtime_{1};
};

TEST_F(ImageStagingScriptedTest, FailedSourcesInOrderWithoutARefreshForOtherFailures) {
  // The LAN address holds "401" (port 40123): only the daemon's own words may count as a refusal.
  test::ScriptedServer daemon(
      socket_, {{answer("404 Not Found", R"({"message":"No such image: reg.io/x:1"})")},
                {answer("500 Internal Server Error", R"({"message":"manifest unknown"})")},
                {answer("500 Internal Server Error", R"({"message":"dial tcp: no route"})")}});
  // The three answers are used in order: the lookup in the daemon, the pull from the LAN and the
  // pull from upstream.
  auto staged = runtime_.block_on(pull_engine_image_from_sources(
      ctx_, "reg.io/x:1", LanRegistrySource{"10.0.0.9", 40123, "g-1", "node-b"}, "op-1"));
  ASSERT_FALSE(staged.has_value());
  // The LAN error comes first and the upstream one last, each with the request that failed, so
  // both causes stay visible to the operator.
  EXPECT_TRUE(
      staged.error().starts_with("All engine image sources failed for reg.io/x:1: LAN registry: "
                                 "Docker API error 500 for POST /images/create?fromImage="))
      << staged.error();
  EXPECT_TRUE(
      staged.error().ends_with(": manifest unknown; upstream registry: Docker API error 500 "
                               "for POST /images/create?fromImage=reg.io%2Fx&tag=1 on " +
                               socket_.string() + ": dial tcp: no route"))
      << staged.error();

  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("GET /images/reg.io%2Fx%3A1/json ")) << requests[0];
  // Slashes and colons are percent-encoded inside the query value, and the repository is the hex
  // of "reg.io/x" without its tag.
  const std::string lan = "10.0.0.9%3A40123%2Fzorv%2F" + crypto::hex(std::string_view("reg.io/x"));
  EXPECT_TRUE(requests[1].starts_with("POST /images/create?fromImage=" + lan + "&tag=1 "))
      << requests[1];
  // The grant travels only in this header and only to the LAN registry.
  EXPECT_NE(requests[1].find("\r\nX-Registry-Auth: " + docker_registry_credentials("g-1") + "\r\n"),
            std::string::npos);
  EXPECT_EQ(requests[2].find("X-Registry-Auth"), std::string::npos);  // upstream goes without

  // The registry's TLS files were written for the LAN address, the key private.
  const auto certs = dir_ / "certs.d" / "10.0.0.9:40123";
  EXPECT_EQ(test::read_file(certs / "ca.crt"), ca_.cert.pem());
  EXPECT_EQ(cert_mode_of(certs / "client.key"), 0600u);

  // Two phase updates with the operation id, and no grant refresh request.
  std::vector<std::string> details;
  for (const auto& m : sent()) {
    ASSERT_EQ(m.type, "worker:activity");
    EXPECT_EQ(m.payload.as_object().at("operationId"), "op-1");
    details.emplace_back(m.payload.as_object().at("activity").at("detail").as_string());
  }
  // Exactly one message per source: a server error on the LAN pull leads straight to upstream.
  EXPECT_EQ(details,
            (std::vector<std::string>{"pulling from LAN image registry", "pulling from registry"}));
}

// Nothing listens on the socket. The staging stops at the first call with the connection error,
// without the summary of failed sources and without sending an activity.
TEST_F(ImageStagingScriptedTest, DaemonUnreachableFailsAtOnceAndQuietly) {
  auto staged =
      runtime_.block_on(pull_engine_image_from_sources(ctx_, "busybox", std::nullopt, "op-1"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().starts_with("docker socket unavailable: " + socket_.string()))
      << staged.error();
  EXPECT_TRUE(sent().empty());
}

// The identity is needed for the registry's TLS files, so without it the LAN attempt ends before
// the daemon is asked to pull, and the staging goes on to upstream.
TEST_F(ImageStagingScriptedTest, IdentityMissingEndsTheLanAttempt) {
  std::filesystem::remove_all(dir_ / "identity");
  test::ScriptedServer daemon(socket_,
                              {{answer("404 Not Found", R"({"message":"No such image"})")},
                               {answer("500 Internal Server Error", R"({"message":"offline"})")}});
  auto staged = runtime_.block_on(pull_engine_image_from_sources(
      ctx_, "reg.io/x:1", LanRegistrySource{"10.0.0.9", 5050, "g-1", "node-b"}, std::nullopt));
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().starts_with(
      "All engine image sources failed for reg.io/x:1: LAN registry: load worker identity: "))
      << staged.error();
  // The two requests are the lookup and the upstream pull.
  EXPECT_EQ(daemon.requests().size(), 2u);  // no LAN pull was tried
  // Without an operation id the phases still go out, as "pulling_image" activities.
  auto messages = sent();
  // One message for each source, since the LAN phase is announced before the identity is loaded.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(messages[0].payload.as_object().contains("operationId"));
  EXPECT_EQ(messages[0].payload.as_object().at("activity").at("kind"), "image");
  EXPECT_EQ(messages[0].payload.as_object().at("activity").at("name"), "reg.io/x:1");
}

}  // namespace
}  // namespace zorv::staging
