/*
 * Checks how image names become LAN registry references, pull references and alias paths, and how
 * pull progress, LAN sources, certificate files and alias files are handled. The name and parsing
 * tests are tables of an input and its expected result. The file tests work in a temporary
 * directory and look at modes, contents and leftovers, since a file is published by renaming a
 * temporary one into place. Two of them run a second thread during the writes, to catch states
 * that must not be visible: a key open to others, or half a record.
 */
#include "modules/staging/image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "support/module_context.h"
#include "support/test_support.h"

namespace zorv::staging {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(ImageNamesTest, LanReferences) {
  struct Case {
    std::string host;
    std::string image;
    std::string want;
  };
  const auto hex = [](std::string_view s) { return crypto::hex(s); };
  // The repository is first completed (busybox gains docker.io/library, org/x just docker.io,
  // while localhost/x already names a registry) and then hex encoded, so its slashes and port
  // colon cannot be mistaken for parts of the new reference. A bare IPv6 host gains brackets, a
  // bracketed one keeps its own. Without tag or digest the tag is latest; with both, the digest
  // wins and 1.2 is dropped.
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
  // Hex doubles the length and "zorv/" adds 5: 125 bytes give 5 + 250 = 255 characters, 126 give
  // 257, so no input lands on 256.
  const std::string too_long = "reg.io/" + std::string(126 - 7, 'a');
  auto ok = lan_image_reference("h:1", fits + ":1");
  ASSERT_TRUE(ok.has_value());
  // The registry "h:1/" comes in front and the tag ":1" adds the 2; neither counts towards the
  // 255.
  EXPECT_EQ(ok->size(), std::string("h:1/").size() + 255 + 2);
  EXPECT_EQ(lan_repository(fits)->size(), 255u);
  EXPECT_EQ(lan_repository(too_long), std::nullopt);
  EXPECT_EQ(lan_image_reference("h:1", too_long + ":1").error(),
            "image repository is too long for the LAN registry encoding");
}

TEST(ImageNamesTest, PullReferenceAndCanonicalTag) {
  struct Case {
    std::string image;
    std::pair<std::string, std::string> pull;
    std::pair<std::string, std::string> tag;
  };
  // Pairs are name and tag. To pull by digest, the digest stays in the name and the tag is empty.
  // The canonical tag needs a real one: 1.2 if the reference has it, otherwise zorv-digest. The
  // colon in reg.io:5000 belongs to the port, as a slash follows it.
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
  // The file name is the hash of the complete reference, digest included: 64 hex digits whatever
  // the length, and no slash that would make further directories.
  EXPECT_EQ(image_alias_path("/var/lib/zorv", image),
            std::filesystem::path("/var/lib/zorv/image-aliases") /
                (crypto::hex(crypto::sha256(image)) + ".json"));
}

TEST(ImageProgressTest, DetailText) {
  struct Case {
    docker::PullRecord record;
    std::string want;
  };
  // Absent and empty parts are treated alike: they are left out together with their separator. If
  // none remains, the fixed text stands in, so the detail is never empty.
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

TEST(ImageProgressTest, ReportedAtMostOnceASecond) {
  // No call below is given this clock; it takes effect by being alive, so it has to exist before
  // the activity starts.
  time::ManualClock clock(1'700'000'000'000);
  auto queue = std::make_shared<OutboundQueue>(kOutboundQueueCapacity);
  auto ctx = test::module_context("node-1", queue);
  auto record = start_staging_activity(*ctx, "op-1", "image", "busybox");
  import_activity_touch(record, "pulling from registry");
  // The limit counts from the last message sent, and a change of phase is one. From the phase at 0
  // ms, this report is dropped, layer a goes out at 1000, layer b at 1999 is 999 ms later and
  // dropped, layer c at 2000 goes out. If a dropped report restarted the wait, layer c would be
  // lost too.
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
    // A pull reports text alone: the byte fields must be absent, not zero.
    EXPECT_FALSE(activity.contains("totalBytes"));
    EXPECT_FALSE(activity.contains("bytesPerSecond"));
    details.emplace_back(activity.at("detail").as_string());
  }
  EXPECT_EQ(details, (std::vector<std::string>{"pulling from registry", "layer a", "layer c"}));
}

TEST(LanRegistrySourceTest, Forms) {
  const LanRegistrySource want{"fd00::7", 5050, "g-1", "node-b"};
  // A source may come as an object, where unknown keys such as extra are skipped, or as an array
  // with the fields in declaration order.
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
  // 65536 is one more than a 16-bit port can hold. For the two bad ports just the offending number
  // is looked for, so the wording around it may change.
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
    // The parser is told to let repeated keys through, so that the reader itself meets the second
    // host and names the field in its error.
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
  static constexpr auto rec = json::record<Holder>(
      "Holder", json::Unknown::kIgnore, json::field("source", &Holder::source));
  auto doc = json::parse_document(R"({"source":null})");
  ASSERT_TRUE(doc.has_value());
  // The null has to become an empty optional here; it must not reach the source reader as a value
  // of the wrong type.
  auto held = json::read_record(rec, doc->root(), json::Context(*doc));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->source, std::nullopt);
}

// Masks off the file type and keeps the permission, set-id and sticky bits. A failed stat is
// recorded as a test failure, and st starts zeroed so the return value is still defined.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts it back.
class ScopedUmask {
 public:
  // umask can be read only by setting it, so the old mask is taken from the same call. It belongs
  // to the process, so other threads are affected while this object lives.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(RegistryCertFileTest, ModesAndReplacement) {
  TempDir dir;
  // With a mask of 0 nothing is filtered out, so the modes below are exactly what the code asked
  // for. Under a usual mask a key created with wide bits could look right by luck.
  ScopedUmask open_umask(0);
  // Neither directory exists yet; the first write has to create both.
  const auto certs = dir / "certs.d" / "[fd00::7]:5050";
  ASSERT_TRUE(write_registry_cert_file(certs / "ca.crt", "CA", false).has_value());
  ASSERT_TRUE(write_registry_cert_file(certs / "client.key", "KEY-1", true).has_value());
  EXPECT_EQ(mode_of(certs / "ca.crt"), 0666u);  // as created
  EXPECT_EQ(mode_of(certs / "client.key"), 0600u);
  // Rewritten on every attempt; a key that was left readable by others is made private again.
  ASSERT_EQ(::chmod((certs / "client.key").c_str(), 0644), 0);
  ASSERT_TRUE(write_registry_cert_file(certs / "client.key", "KEY-2", true).has_value());
  // Writing into the existing file would have kept its 0644, so the content and the mode have to
  // be replaced together.
  EXPECT_EQ(mode_of(certs / "client.key"), 0600u);
  EXPECT_EQ(test::read_file(certs / "client.key"), "KEY-2");
  // Nothing but the published files is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(certs)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, hence the sort before comparing.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "client.key"}));
}

TEST(RegistryCertFileTest, KeyIsNeverReadableByOthers) {
  // A watcher looks at every file that appears in the directory while keys are written with a
  // umask of 0: a key created with wider bits and narrowed afterwards would be seen open.
  TempDir dir;
  ScopedUmask open_umask(0);
  const auto certs = dir / "certs";
  std::filesystem::create_directories(certs);
  std::atomic<bool> done{false};
  std::atomic<int> looked{0};
  std::atomic<int> exposed{0};
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(certs, ec)) {
        struct stat st {};
        // A temporary file may be renamed away between the listing and this call; that is expected
        // and not counted.
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        ++looked;
        // 0077 covers all the group and other bits, so even a single one of them counts as
        // exposed.
        if ((st.st_mode & 0077) != 0) ++exposed;
      }
    }
  });
  const std::string key(256 * 1024, 'k');  // long enough for the watcher to catch files mid-write
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(write_registry_cert_file(certs / "client.key", key, true).has_value());
  }
  // Stop first, then join: the counters are final only when the watcher has ended.
  done = true;
  watcher.join();
  // Without this, a watcher that never got to see a file would let the test pass with nothing
  // checked.
  EXPECT_GT(looked.load(), 0);
  EXPECT_EQ(exposed.load(), 0);
}

TEST(RegistryCertFileTest, Failures) {
  TempDir dir;
  // A bare file name has no directory to create or to put the temporary file in, so it is refused.
  EXPECT_EQ(write_registry_cert_file("client.key", "k", true).error(),
            "certificate path has no parent");
  // A file where the directory should be.
  std::ofstream(dir / "blocker") << "x";
  auto blocked = write_registry_cert_file(dir / "blocker" / "h:1" / "ca.crt", "CA", false);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("create certs.d: ")) << blocked.error();
  // A directory in the place of the file: the rename fails and the temporary file goes.
  std::filesystem::create_directories(dir / "h:2" / "client.key" / "inside");
  auto refused = write_registry_cert_file(dir / "h:2" / "client.key", "k", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("publish certs.d: ")) << refused.error();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "h:2")) ++entries;
  // The one entry is the client.key directory itself; a second would be a temporary file left
  // after the failed rename.
  EXPECT_EQ(entries, 1u);
}

TEST(ImageAliasTest, ReadWriteAndOtherCanonical) {
  TempDir dir;
  const std::string image = "reg.io/x@sha256:ab";
  const auto path = image_alias_path(dir.path(), image);
  // A missing file is an ordinary answer, not an error, and gives the same nullopt as a broken one
  // further down.
  EXPECT_EQ(read_image_alias(path, image), std::nullopt);  // none yet
  ASSERT_TRUE(write_image_alias(path, {image, "sha256:1111"}).has_value());
  // The reference is stored inside the file because the path holds only its hash; the reader
  // compares it with the image asked for.
  EXPECT_EQ(test::read_file(path), R"({"canonical":"reg.io/x@sha256:ab","image_id":"sha256:1111"})");
  EXPECT_EQ(read_image_alias(path, image), "sha256:1111");
  // A newer pull replaces it.
  ASSERT_TRUE(write_image_alias(path, {image, "sha256:2222"}).has_value());
  EXPECT_EQ(read_image_alias(path, image), "sha256:2222");
  // A record for another reference (a hand-edited file) and broken files are ignored.
  for (std::string_view text : {R"({"canonical":"reg.io/y@sha256:ab","image_id":"sha256:3"})",
                                R"({"canonical":"reg.io/x@sha256:ab"})", "{", ""}) {
    // In turn: a valid record for another repository, one without image_id, a cut-off document and
    // an empty file. All must read as no alias.
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(read_image_alias(path, image), std::nullopt) << text;
  }
  EXPECT_EQ(write_image_alias("alias.json", {image, "x"}).error(), "alias path has no parent");
}

TEST(ImageAliasTest, ConcurrentWritersLeaveAWholeRecord) {
  TempDir dir;
  const std::string image = "reg.io/x:1";
  const auto path = image_alias_path(dir.path(), image);
  // A first record is there before the reader starts, so a nullopt it gets later means a missing
  // or torn file and not one still to come.
  ASSERT_TRUE(write_image_alias(path, {image, "sha256:0"}).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      if (!read_image_alias(path, image)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        // The length changes from write to write, by 0 to 240 extra characters: writer 2 at i = 8
        // gives "sha256:2" and 40 times f. Overwriting in place would leave the tail of a longer
        // record behind a shorter one.
        const std::string id = fmt::format("sha256:{}{}", w, std::string(i % 7 * 40, 'f'));
        if (!write_image_alias(path, {image, id})) ++failed;
      }
    });
  }
  // The reader is stopped only after the writers are done, so it looks on during all 400 writes.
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

TEST(RegistryCredentialsTest, UserRegistryWithTheGrant) {
  auto decoded = crypto::from_base64url(docker_registry_credentials("grant-7"));
  ASSERT_TRUE(decoded.has_value());
  // The credentials are a JSON object in base64url, with a fixed user and the grant as the
  // password. The text is compared exactly, key order included.
  EXPECT_EQ(*decoded, R"({"username":"registry","password":"grant-7"})");
}

}  // namespace
}  // namespace zorv::staging
