/*
 * Runs apply_manifest on a manifest in a temporary folder and compares its reply with what reached
 * the disk. The fixture writes a starting manifest, a test passes a parsed JSON patch, and the
 * manifest, the worker state and the lock file beside it are then read back. Refused patches must
 * leave the manifest text as it was, except that a failure to save the worker state comes after
 * the manifest is already written. The threaded test relies on separate keys, so a lost update
 * shows up as a missing entry.
 */
#include "hostapps/manifest_apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "common/json/json.h"
#include "core/manifest.h"
#include "core/worker_state.h"
#include "support/test_support.h"

namespace zorv::hostapps {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

class ManifestApplyTest : public ::testing::Test {
 protected:
  // `extra` is spliced in just before the closing brace, so it must be empty or begin with a
  // comma, as in `, "env": {...}`.
  void write_manifest(const std::string& extra = "") {
    dir_.write("etc/manifest.json", R"({"image": "example/app:1", "dataRoot": ")" +
                                        (dir_ / "data").string() +
                                        R"(", "cacheDisks": [{"hostPath": ")" +
                                        (dir_ / "cache").string() + "\"}]" + extra + "}");
  }
  std::string manifest_text() const { return test::read_file(manifest_); }

  test::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  stdfs::path manifest_ = dir_ / "etc" / "manifest.json";
};

TEST_F(ManifestApplyTest, PatchesTheManifestAndRecordsTheModelsPath) {
  write_manifest(R"(, "env": {"KEEP": "1", "DROP": "2"})");
  // The env patch merges by key: NEW is added, DROP is removed by its null and KEEP survives
  // because the patch does not mention it. The patched disk list puts `other` at index 0, where
  // `cache` was.
  auto reply = apply_manifest(
      manifest_, bj::parse(R"({"env": {"NEW": "3", "DROP": null}, "cacheDisks": [{"hostPath": ")" +
                           (dir_ / "other").string() + R"("}]})"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply).at("ok"), true);
  EXPECT_EQ((*reply).at("manifest").at("cacheDisks").at(0).at("hostPath"),
            (dir_ / "other").c_str());
  const Manifest written = deserialize_manifest(manifest_).value();
  EXPECT_EQ(written.env, (std::map<std::string, std::string>{{"KEEP", "1"}, {"NEW", "3"}}));
  // The recorded models path matches the disk the patch named, not the one the manifest started
  // with.
  EXPECT_EQ(read_worker_local_state(dir_ / "etc" / "worker-state.json")->local_models_path,
            (dir_ / "other").string());
  struct stat st {};
  // The lock file outlives the call. The mask drops the file type from st_mode and keeps the
  // permission bits, leaving read and write for the owner alone.
  ASSERT_EQ(::stat((dir_ / "etc" / "manifest.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ManifestApplyTest, Refusals) {
  const std::string path = manifest_.string();
  // The folder exists and the manifest does not, so the refusal is about the missing file and not
  // about a missing folder.
  stdfs::create_directories(manifest_.parent_path());
  // No manifest: nothing is created but the lock file.
  auto none = apply_manifest(manifest_, bj::object());
  ASSERT_FALSE(none);
  // The text in the parentheses depends on the underlying failure, so just the fixed start and end
  // are compared.
  EXPECT_TRUE(none.error().starts_with("no manifest to patch at " + path + " (")) << none.error();
  EXPECT_TRUE(none.error().ends_with("); it is written locally at install"));
  EXPECT_FALSE(stdfs::exists(manifest_));
  EXPECT_TRUE(stdfs::exists(dir_ / "etc" / "manifest.json.lock"));

  dir_.write("etc/manifest.json", "{not json");
  auto unreadable = apply_manifest(manifest_, bj::object());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("manifest is unreadable at " + path + " ("));
  EXPECT_TRUE(unreadable.error().ends_with(
      "); replace it explicitly with: gpu-zorvane-worker install-manifest --from "
      "<rendered manifest> --reset"));

  write_manifest();
  // One baseline serves all the cases, since a refused patch must leave the file as the next case
  // expects it.
  const std::string before = manifest_text();
  struct Case {
    const char* patch;
    const char* error;
  };
  // The first two patches are not objects and the third names a protected key. The last two are
  // well-formed but give values that are refused: zero sessions, and a name of one space, which
  // counts as empty.
  for (const Case& c :
       {Case{"null", "patch must be a JSON object"}, Case{"[1]", "patch must be a JSON object"},
        Case{R"({"secretsRef": {}})", "secretsRef cannot be modified via patch"},
        Case{R"({"peerServe": {"maxSessions": 0}})",
             "manifest.peerServe.maxSessions must be positive"},
        Case{R"({"containerName": " "})", "manifest.containerName is empty"}}) {
    auto refused = apply_manifest(manifest_, bj::parse(c.patch));
    ASSERT_FALSE(refused) << c.patch;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(manifest_text(), before) << c.patch;
  }
}

// The manifest keeps the patch when the local state cannot be written afterwards.
TEST_F(ManifestApplyTest, PersistedEvenWhenTheLocalStateIsNot) {
  write_manifest();
  stdfs::create_directories(dir_ / "etc" / "worker-state.json");  // a folder: unreadable state
  auto reply = apply_manifest(manifest_, bj::parse(R"({"cluster": "east"})"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(
      "manifest persisted but local worker state could not save models path: "))
      << reply.error();
  // The manifest is written before the state, so an error reply here does not mean that the patch
  // was dropped.
  EXPECT_EQ(deserialize_manifest(manifest_)->cluster, "east");
}

// The starting manifest has no env, so eight threads adding K0 to K7 must end with exactly eight
// entries. If two calls read the same old text, the later write would lose a key and the count
// would be lower.
TEST_F(ManifestApplyTest, ConcurrentPatchesBothLand) {
  write_manifest();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      auto reply = apply_manifest(manifest_,
                                  bj::parse(R"({"env": {"K)" + std::to_string(i) + R"(": "v"}})"));
      EXPECT_TRUE(reply) << reply.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(deserialize_manifest(manifest_)->env.size(), 8u);
}

}  // namespace
}  // namespace zorv::hostapps
