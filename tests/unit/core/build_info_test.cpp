/*
 * Checks the record a binary gives of itself: its JSON form, its agreement with the constants
 * built in, and the cached hash of its own file. The exact JSON text is tested on the fixed values
 * of sample(), while build_info() is compared with kBuildId and the running executable. The digest
 * tests call artifact_digest() on a temporary file with a DigestCell of their own, so they share
 * no cached hash.
 */
#include "core/build_info.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>

#include "common/crypto/crypto.h"
#include "support/test_support.h"

namespace zorv {
namespace {

// The cast matters: the cctype functions are undefined for negative values other than EOF, which a
// plain char may hold. An empty string passes, so callers check the length first.
bool all_of(std::string_view s, int (*pred)(int)) {
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Upper-case digits are refused, which std::isxdigit would let through.
bool lower_hex(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

BuildInfo sample() {
  return BuildInfo{
      .build_id = "20260102030405-0123456789abcdef0123456789abcdef01234567",
      .build_profile = BuildProfile::kRelease,
      .built_at = "2026-01-02T03:04:05Z",
      .commit = "0123456789abcdef0123456789abcdef01234567",
      .dirty = false,
      .artifact_sha256 = std::string(64, 'a'),
      .protocol_revision = std::string(kProtocolRevision),
  };
}

TEST(BuildInfo, JsonKeepsKeyOrderAndDirtyIsABoolean) {
  auto info = sample();
  auto object = serialize_build_info(info);
  std::vector<std::string> keys;
  // A boost::json object iterates in insertion order, so this sees the order in which the fields
  // were added.
  for (const auto& kv : object) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                            "artifactSha256", "protocolRevision"}));
  EXPECT_TRUE(object.at("dirty").is_bool());

  // Text already in the string must survive: build_info_json() appends.
  std::string out = "prefix:";
  build_info_json(info, out);
  EXPECT_EQ(out,
            "prefix:{\"buildId\":\"20260102030405-0123456789abcdef0123456789abcdef01234567\","
            "\"buildProfile\":\"release\",\"builtAt\":\"2026-01-02T03:04:05Z\","
            "\"commit\":\"0123456789abcdef0123456789abcdef01234567\",\"dirty\":false,"
            "\"artifactSha256\":\"" +
                std::string(64, 'a') + "\",\"protocolRevision\":\"" +
                std::string(kProtocolRevision) + "\"}");

  info.build_profile = BuildProfile::kDebug;
  info.dirty = true;
  object = serialize_build_info(info);
  EXPECT_EQ(object.at("buildProfile"), "debug");
  EXPECT_EQ(object.at("dirty"), true);
}

TEST(BuildInfo, ProfileDisplay) {
  EXPECT_EQ(build_profile_display(BuildProfile::kRelease), "Release");
  EXPECT_EQ(build_profile_display(BuildProfile::kDebug), "Debug");
}

TEST(BuildInfo, RecordOfThisBinary) {
  auto info = build_info();
  ASSERT_TRUE(info) << info.error().to_string();

  // 14 digits of time stamp, a dash and 40 digits of commit make 55. This is an ASSERT because the
  // indexing below relies on the length.
  ASSERT_EQ(kBuildId.size(), 55u);
  EXPECT_EQ(info->build_id, kBuildId);
  auto stamp = kBuildId.substr(0, 14);
  EXPECT_TRUE(all_of(stamp, ::isdigit)) << kBuildId;
  EXPECT_EQ(kBuildId[14], '-');
  EXPECT_EQ(kBuildId.substr(15), info->commit);
  ASSERT_EQ(info->commit.size(), 40u);
  EXPECT_TRUE(lower_hex(info->commit)) << info->commit;

  // builtAt carries the same instant as the build id.
  const auto& at = info->built_at;
  ASSERT_EQ(at.size(), 20u) << at;
  EXPECT_EQ(at[4], '-');
  EXPECT_EQ(at[7], '-');
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at[13], ':');
  EXPECT_EQ(at[16], ':');
  EXPECT_EQ(at[19], 'Z');
  // With the separators dropped, "2026-01-02T03:04:05Z" becomes "20260102030405", the form the
  // stamp has.
  std::string digits;
  for (char c : at) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  }
  EXPECT_EQ(digits, stamp);

#ifdef NDEBUG
  // Holds only while this test and the code it links are built with the same NDEBUG setting.
  EXPECT_EQ(info->build_profile, BuildProfile::kRelease);
#else
  EXPECT_EQ(info->build_profile, BuildProfile::kDebug);
#endif

  EXPECT_EQ(info->protocol_revision, kProtocolRevision);
  // The revision is the hex SHA-256 of this exact text; changing either one alone fails here.
  EXPECT_EQ(kProtocolRevision,
            crypto::hex(crypto::sha256("gpu-zorvane worker-controller protocol 1")));

  // On Linux this path leads to the running executable, so the expected hash is computed apart
  // from the record.
  auto exe = crypto::sha256_file("/proc/self/exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(info->artifact_sha256, crypto::hex(*exe));
  auto again = build_info();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->artifact_sha256, info->artifact_sha256);
}

TEST(BuildInfo, DigestIsHashedOnceAndKeptAfterTheFileChanges) {
  test::TempDir dir;
  auto exe = dir.write("worker", "first binary");
  DigestCell cell;
  auto first = artifact_digest(cell, exe);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, crypto::hex(crypto::sha256("first binary")));

  dir.write("worker", "replaced by a self-update");
  auto second = artifact_digest(cell, exe);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // With the file gone, the third answer can come only from the cell.
  std::filesystem::remove(exe);
  auto third = artifact_digest(cell, exe);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first);

  // An empty cell has to read the file, so the same path now gives an error that names it.
  DigestCell fresh;
  auto missing = artifact_digest(fresh, exe);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_NE(missing.error().to_string().find(exe.string()), std::string::npos);
  EXPECT_EQ(fresh.get(), std::nullopt) << "a failure must not be cached";
}

// store() returns the value that is kept, not the one passed in, so a caller that comes second
// still reports the same digest as the first.
TEST(BuildInfo, DigestCellKeepsTheFirstStore) {
  DigestCell cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  EXPECT_EQ(cell.store("first"), "first");
  EXPECT_EQ(cell.store("second"), "first");
  EXPECT_EQ(cell.get(), "first");
}

}  // namespace
}  // namespace zorv
