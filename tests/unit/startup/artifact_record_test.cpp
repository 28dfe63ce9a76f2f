#include "startup/artifact_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "support/test_support.h"

namespace zorv {
namespace {

// Has the form of a SHA-256 in lower-case hex, 64 digits, but is not the digest of the test's
// executable.
const std::string kPlanted(64, 'e');

class ArtifactRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.write("worker", std::string(200 * 1024, 'x') + "the executable");
    digest_ = crypto::hex(crypto::sha256(test::read_file(exe_)));
    record_ = dir_ / "run" / "worker-artifact.json";
    // Past the tick of its creation, so that its digest may be recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  // Reads the file anew at each call, so a rewritten executable gives its new stamp. EXPECT is
  // used because gtest's ASSERT macros do not compile in a function that returns a value.
  ExecutableStamp stamp() const {
    struct stat st {};
    EXPECT_EQ(::stat(exe_.c_str(), &st), 0);
    return executable_stamp(st);
  }

  void plant(const std::string& text, mode_t mode = 0600) const {
    std::filesystem::create_directories(record_.parent_path());
    // Removing the old record first matters when a case left a link or a fifo there: writing would
    // otherwise go through the link to its target, or block on the fifo.
    std::filesystem::remove(record_);
    dir_.write("run/worker-artifact.json", text);
    ASSERT_EQ(::chmod(record_.c_str(), mode), 0);
  }

  // After a fresh hash the record names the executable as it is, with its true digest.
  void expect_recorded() const {
    auto text = test::read_file(record_);
    auto record = decode_artifact_record(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record->stamp, stamp());
    EXPECT_EQ(record->sha256, digest_);
    struct stat st {};
    // lstat does not follow links, so a symbolic link left in the record's place fails the
    // regular-file check even if its target is a good file.
    ASSERT_EQ(::lstat(record_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  test::TempDir dir_;
  std::filesystem::path exe_;
  std::filesystem::path record_;
  std::string digest_;
};

TEST_F(ArtifactRecordTest, HashesOnceThenTakesTheRecordWhileTheStampHolds) {
  auto first = recorded_artifact_digest(exe_, record_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->hashed);
  EXPECT_EQ(first->sha256, digest_);
  EXPECT_FALSE(first->record_error);
  expect_recorded();

  // A record naming the file's stamp is believed: a planted digest shows it was not re-hashed.
  plant(encode_artifact_record({.stamp = stamp(), .sha256 = kPlanted}));
  auto second = recorded_artifact_digest(exe_, record_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->hashed);
  EXPECT_EQ(second->sha256, kPlanted);

  // Rewritten in place at the same size: the change time moves, and the new content is hashed.
  dir_.write("worker", std::string(200 * 1024, 'y') + "the executable");
  digest_ = crypto::hex(crypto::sha256(test::read_file(exe_)));
  // The same wait as in SetUp: without it the new digest might not be recorded, and
  // expect_recorded would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto third = recorded_artifact_digest(exe_, record_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->hashed);
  EXPECT_EQ(third->sha256, digest_);
  expect_recorded();
}

TEST_F(ArtifactRecordTest, AnyStampDifferenceOrAnUntrustedRecordMeansAFreshHash) {
  const ExecutableStamp s = stamp();
  // Builds a record that is valid except for one changed stamp field. If that field were not
  // compared, the result would be kPlanted instead of the true digest.
  const auto with = [&](std::function<void(ExecutableStamp&)> change) {
    ExecutableStamp other = s;
    change(other);
    return encode_artifact_record({.stamp = other, .sha256 = kPlanted});
  };
  const std::string good = encode_artifact_record({.stamp = s, .sha256 = kPlanted});
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  // Each case spoils one thing. The short digest drops two digits, leaving 62; its position is
  // found in good, which has the same text as the unchanged record. The oversized record is still
  // valid JSON, since trailing blanks are allowed, so its length is the one ground for refusing
  // it.
  std::vector<Case> cases = {
      {"device", [&] { plant(with([](auto& o) { o.dev += 1; })); }},
      {"inode", [&] { plant(with([](auto& o) { o.ino += 1; })); }},
      {"size", [&] { plant(with([](auto& o) { o.size += 1; })); }},
      {"change second", [&] { plant(with([](auto& o) { o.ctime_sec -= 1; })); }},
      {"change nanosecond", [&] { plant(with([](auto& o) { o.ctime_nsec ^= 1; })); }},
      {"truncated", [&] { plant(good.substr(0, good.size() / 2)); }},
      {"not JSON", [&] { plant("garbage\n"); }},
      {"unknown member", [&] { plant(good.substr(0, good.rfind('}')) + ",\"x\":1}"); }},
      {"short digest", [&] { plant(with([](auto&) {}).replace(good.find(kPlanted), 2, "")); }},
      {"upper-case digest",
       [&] { plant(encode_artifact_record({.stamp = s, .sha256 = std::string(64, 'E')})); }},
      {"oversized", [&] { plant(good + std::string(8192, ' ')); }},
      {"writable by others", [&] { plant(good, 0666); }},
      {"readable by others", [&] { plant(good, 0644); }},
      {"symbolic link",
       [&] {
         plant("");
         std::filesystem::remove(record_);
         dir_.write("elsewhere.json", good);
         // Content and mode of the target are those of an acceptable record, which leaves the link
         // itself as the reason to refuse.
         ASSERT_EQ(::chmod((dir_ / "elsewhere.json").c_str(), 0600), 0);
         std::filesystem::create_symlink(dir_ / "elsewhere.json", record_);
       }},
      {"second link",
       [&] {
         plant(good);
         // create_hard_link throws if the name exists, while remove accepts a missing file.
         std::filesystem::remove(dir_ / "hard.json");
         std::filesystem::create_hard_link(record_, dir_ / "hard.json");
       }},
      {"fifo",
       [&] {
         // Makes the run directory. A plain blocking open of the fifo for reading would hang, as
         // nothing writes to it.
         plant("");
         std::filesystem::remove(record_);
         ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
       }},
  };
  // Giving a file to another user needs root, so the case is left out for ordinary users.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [&] {
                       plant(good);
                       ASSERT_EQ(::chown(record_.c_str(), 4242, 4242), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = recorded_artifact_digest(exe_, record_);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->hashed);
    EXPECT_EQ(got->sha256, digest_);
    EXPECT_FALSE(got->record_error) << got->record_error->to_string();
    expect_recorded();
  }
}

TEST_F(ArtifactRecordTest, AnExecutableThatCannotBeOpenedFailsWhateverTheRecordSays) {
  // The stamp has to be taken before the executable is removed, as stamp() needs the file.
  plant(encode_artifact_record({.stamp = stamp(), .sha256 = kPlanted}));
  std::filesystem::remove(exe_);
  auto got = recorded_artifact_digest(exe_, record_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().not_found()) << got.error().to_string();
}

TEST_F(ArtifactRecordTest, AnUnwritableRuntimeDirectoryStillGivesTheDigest) {
  // A regular file in the directory's place stops root as well, which permission bits would not.
  const auto blocked = dir_.write("not-a-dir", "");
  auto got = recorded_artifact_digest(exe_, blocked / "worker-artifact.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sha256, digest_);
  EXPECT_TRUE(got->record_error);
}

}  // namespace
}  // namespace zorv
