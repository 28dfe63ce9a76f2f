// Seeding a model into the test services' nfs-ganesha as the node's shared origin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/status.h"
#include "common/json/json.h"
#include "staging/seed.h"
#include "support/module_context.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::staging {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

// Forty hex digits, the shape of a git commit hash. It names the local snapshot folder and is the
// content of refs/main, so it is also the revision the reply must report.
const std::string kNfsSeedRev = "6666666666666666666666666666666666666666";

// Seeds from a local cache below dir_ into an export of the NFS server. A test first calls
// use_origin, which writes the manifest the context points to, then make_local_repo, and then run,
// which executes the seed command to its end and returns the reply or the failure.
class NfsOriginSeedCommandTest : public ::testing::Test {
 protected:
  // The origin caches and the inventory outlive a single test, so they are cleared on both sides:
  // what was learned about one test's origin must not answer for the next one.
  void SetUp() override {
    test::require_nfs_ganesha();
    cache::clear_origin_caches();
    cache::reset_models_inventory_for_tests();
  }
  void TearDown() override {
    cache::clear_origin_caches();
    cache::reset_models_inventory_for_tests();
  }

  stdfs::path primary() const { return dir_ / "cache"; }

  // The origin is `export_name`, below it `subpath` when one is given.
  void use_origin(const std::string& export_name, const std::string& subpath) {
    std::string origin = R"({"kind":"nfs","host":"127.0.0.1","export":")" +
                         test::nfs_export_path(export_name).string() + R"(")";
    // The subpath is spliced in between the export and the ports. With "t1" the text continues
    // ,"subpath":"t1","nfsPort":2049, and without one the key is absent instead of empty.
    if (!subpath.empty()) origin += R"(,"subpath":")" + subpath + R"(")";
    origin += R"(,"nfsPort":2049,"mountPort":20048})";
    dir_.write("manifest.json",
               R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                   primary().string() + R"("}],"sharedOrigin":)" + origin + "}");
    ctx_->manifest_path = dir_ / "manifest.json";
  }

  // Lays out a repository with one snapshot of two files, one of them in a subfolder, so that
  // publishing has to create nested folders too. The payloads name no revision, so the one in the
  // reply has to come from this tree.
  stdfs::path make_local_repo(std::string_view id) {
    const auto repo = cache::build_hf_repo_dir(primary(), id);
    dir_.write(stdfs::relative(repo / "snapshots" / kNfsSeedRev / "model.safetensors", dir_.path()),
               "nfs seeded weights");
    dir_.write(
        stdfs::relative(repo / "snapshots" / kNfsSeedRev / "nested/tokenizer.json", dir_.path()),
        "{}");
    dir_.write(stdfs::relative(repo / "refs/main", dir_.path()), kNfsSeedRev);
    return repo;
  }

  std::expected<bj::value, SeedFailure> run(bj::value payload) {
    test::TestIo io;
    return test::run_nfs(io, seed_model_to_origin(std::move(payload), ctx_));
  }

  // Takes the updates off the context's events, so each call covers only the time since the
  // previous one.
  std::vector<std::string> activity_updates() { return test::take_activity_details(*ctx_); }

  test::TempDir dir_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("node-nfs");
};

TEST_F(NfsOriginSeedCommandTest, PublishesIntoTheSubpathAndAnswersWithTheOriginLabel) {
  test::NfsExportDir origin;
  use_origin("export", origin.name());
  make_local_repo("org/nfs");

  // The blanks around the id are deliberate: the reply and the published folder must carry the
  // trimmed form.
  auto reply = run(bj::parse(R"({"hfRepo":" org/nfs "})"));
  ASSERT_TRUE(reply) << reply.error().text;
  const std::string label =
      "nfs://127.0.0.1/" + test::nfs_export_path().string().substr(1) + "/" + origin.name();
  EXPECT_EQ(json::to_compact(*reply), R"({"seeded":true,"hfRepo":"org/nfs","revision":")" +
                                          kNfsSeedRev + R"(","originPath":")" + label + R"("})");
  const auto published = cache::build_hf_repo_dir(origin.path(), "org/nfs");
  std::ifstream weights(published / "snapshots" / kNfsSeedRev / "model.safetensors");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(weights), {}), "nfs seeded weights");
  EXPECT_TRUE(stdfs::exists(published / "snapshots" / kNfsSeedRev / "nested/tokenizer.json"));
  std::ifstream marker_file(cache::build_lock_marker_path(published));
  const auto marker = bj::parse(std::string(std::istreambuf_iterator<char>(marker_file), {}));
  EXPECT_EQ(marker.at("source"), "seed");
  EXPECT_EQ(marker.at("node_id"), "node-nfs");
  // The probe, under a new name each time, left nothing behind.
  for (const auto& e : stdfs::directory_iterator(origin.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".zorv-write-probe"));
  EXPECT_EQ(activity_updates(), (std::vector<std::string>{"publishing to shared cache", "null"}));

  // The repository is now on the origin, so the same request succeeds with seeded false and
  // reports no publishing activity.
  reply = run(bj::parse(R"({"hfRepo":"org/nfs"})"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->at("seeded"), false);
  EXPECT_TRUE(activity_updates().empty());
}

// The seed's staging folder on the origin is also the folder of another repository id
// (org/nfs.staging-tmp-<rev>): one with its marker or a claim is neither reset nor reused, and the
// seed says why; a stray one is reset and the seed goes on.
TEST_F(NfsOriginSeedCommandTest, AStagingFolderThatIsAnotherOwnedRepositoryIsLeftWhole) {
  const std::string neighbour_id = "org/nfs.staging-tmp-" + kNfsSeedRev;
  // The empty mark is the stray folder, which may be reset; the other two make the folder count as
  // owned or in use.
  for (const std::string_view mark : {"", ".zorv.lock", ".staging-tmp.zorv-claim"}) {
    test::NfsExportDir origin;
    use_origin("export", origin.name());
    make_local_repo("org/nfs");
    const auto neighbour = cache::build_hf_repo_dir(origin.path(), neighbour_id);
    const auto own_file = dir_.write(
        stdfs::relative(neighbour / "snapshots" / kNfsSeedRev / "w.bin", dir_.path()), "own");
    // The mark is appended to the folder's own name, so the file lies beside the neighbour's
    // folder and not inside it.
    if (!mark.empty()) dir_.write(neighbour.string() + std::string(mark), "{}");

    auto reply = run(bj::parse(R"({"hfRepo":"org/nfs"})"));
    if (mark.empty()) {
      ASSERT_TRUE(reply) << reply.error().text;
      // Resetting the stray folder removes its old content, which therefore cannot end up in the
      // published repository.
      EXPECT_FALSE(stdfs::exists(own_file));
      EXPECT_TRUE(cache::is_repo_dir_complete(cache::build_hf_repo_dir(origin.path(), "org/nfs")));
      continue;
    }
    ASSERT_FALSE(reply) << mark;
    EXPECT_THAT(reply.error().text,
                ::testing::HasSubstr("the staging folder of \"org/nfs\" is the folder of the "
                                     "repository \"" +
                                     neighbour_id + "\", which is owned or in use and is kept"))
        << mark;
    EXPECT_EQ(test::read_file(own_file), "own") << mark;
    // The refusal must also leave no partly published repository under the final name.
    EXPECT_FALSE(stdfs::exists(cache::build_hf_repo_dir(origin.path(), "org/nfs"))) << mark;
  }
}

TEST_F(NfsOriginSeedCommandTest, AReadOnlyExportIsNotWritable) {
  use_origin("export-ro", "");
  make_local_repo("org/nfs");
  auto reply = run(bj::parse(R"({"hfRepo":"org/nfs"})"));
  // A seed that wrongly succeeds shows up as a text mismatch, since error() may only be read when
  // there is no value.
  EXPECT_EQ(reply ? "<success>" : reply.error().text,
            "The shared cache origin \"nfs://127.0.0.1/" +
                test::nfs_export_path("export-ro").string().substr(1) +
                "\" is not writable by this node.");
  // The export is refused before publishing is announced, so there is no activity to clear either.
  EXPECT_TRUE(activity_updates().empty());
}

TEST_F(NfsOriginSeedCommandTest, ARepositoryLargerThanTheExportsFreeSpaceIsRefused) {
  test::NfsExportDir origin;
  use_origin("export", origin.name());
  const auto repo = make_local_repo("org/huge");
  const auto big = repo / "snapshots" / kNfsSeedRev / "big.bin";
  std::ofstream(big).close();
  // 1 << 43 is 8 TiB of length with hardly any disk blocks behind it, which exceeds the free space
  // expected on the export.
  stdfs::resize_file(big, std::uint64_t{1} << 43);  // sparse
  // Measured after the resize, because the refusal must quote exactly this total, small files
  // included.
  const auto size = cache::directory_size_bytes(repo);

  auto reply = run(bj::parse(R"({"hfRepo":"org/huge"})"));
  ASSERT_FALSE(reply);
  const std::string label =
      "nfs://127.0.0.1/" + test::nfs_export_path().string().substr(1) + "/" + origin.name();
  // The free space varies between machines, so only that number is matched by pattern.
  EXPECT_THAT(reply.error().text,
              ::testing::MatchesRegex("The shared origin \"" + label +
                                      "\" has [0-9]+ bytes free but \"org/huge\" needs " +
                                      std::to_string(size) + "\\."));
  EXPECT_FALSE(reply.error().tag);
  // Unlike the read-only case, the space check comes after publishing was announced, so the
  // failure path must still send the closing "null".
  EXPECT_EQ(activity_updates(), (std::vector<std::string>{"publishing to shared cache", "null"}));
  EXPECT_FALSE(stdfs::exists(origin.path() / "hub" / "models--org--huge"));
}

}  // namespace
}  // namespace zorv::staging
