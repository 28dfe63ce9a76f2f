// Seeding a model of the primary cache into a shared origin on a host path.
#include "staging/seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cache/hub_layout.h"
#include "cache/target_lock.h"
#include "cache/weights_manifest.h"
#include "common/async/mutex.h"
#include "common/json/json.h"
#include "cache/inventory.h"
#include "cache/maintenance.h"
#include "cache/status.h"
#include "modules/staging/staging_module.h"
#include "support/module_context.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::staging {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_until;
using async::test_util::start;

// The two revisions differ so that a test can hold one locally and request the other.
const std::string kSeedRevA = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string kSeedRevB = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";
// Also the source of the size written in the mismatched manifest: 12 bytes, matching the file that
// make_local_repo writes.
const std::string kSeedWeights = "seed weights";

using SeedOutcome = std::expected<bj::value, SeedFailure>;

// Yields "<success>" when a value is held, because calling error() on such an expected is
// undefined. A seed that wrongly succeeds then shows up as a plain text mismatch.
std::string seed_error(const SeedOutcome& r) { return r ? "<success>" : r.error().text; }

// A well-formed manifest whose one file's digest the local copy does not have.
std::string seed_mismatched_manifest() {
  // The path and size agree with what make_local_repo writes; only the digest does not, so a
  // failure can be put down to the content hash.
  std::vector<cache::ManifestFile> files = {
      {"model.safetensors", std::string(64, '0'), kSeedWeights.size()}};
  // The root hash is computed from the same list that supplies the file entry, so the manifest
  // agrees with itself and the bad digest is not masked by a root mismatch.
  return R"({"version":1,"files":[{"path":"model.safetensors","sha256":")" + files[0].sha256 +
         R"(","size":)" + std::to_string(kSeedWeights.size()) + R"(}],"total_size":)" +
         std::to_string(kSeedWeights.size()) + R"(,"root_sha256":")" +
         cache::compute_weights_root_hash(files) + R"("})";
}

// Gives each test a temporary directory with the primary cache at "cache" and the shared origin at
// "origin", joined by a manifest that ctx_ points to. Tests change the manifest or the trees first
// and then call run(), which drives one seed to its end on io_.
class SeedToOriginTest : public ::testing::Test {
 protected:
  // The origin caches and the inventory are reached through free functions and outlive a fixture,
  // so they are reset before and after each test. Only the origin directory is created here; the
  // primary one appears when a test writes a repository into it.
  void SetUp() override {
    cache::clear_origin_caches();
    cache::reset_models_inventory_for_tests();
    stdfs::create_directories(origin());
    write_manifest(origin().string());
  }
  void TearDown() override {
    cache::clear_origin_caches();
    cache::reset_models_inventory_for_tests();
  }

  stdfs::path primary() const { return dir_ / "cache"; }
  stdfs::path origin() const { return dir_ / "origin"; }
  stdfs::path local_repo(std::string_view id) const {
    return cache::build_hf_repo_dir(primary(), id);
  }
  stdfs::path origin_repo(std::string_view id) const {
    return cache::build_hf_repo_dir(origin(), id);
  }

  // An empty origin path means none.
  void write_manifest(const std::string& origin_path) {
    // The path is pasted into the JSON as it is, so it must not hold characters that JSON would
    // need escaped.
    write_manifest_with_origin(
        origin_path.empty() ? "" : R"({"kind":"path","hostPath":")" + origin_path + R"("})");
  }
  // `origin_json`: the manifest's "sharedOrigin" value, empty for none.
  void write_manifest_with_origin(const std::string& origin_json) {
    // The object is left open here so that "sharedOrigin" can be appended as a further key; the
    // closing brace is added when the file is written.
    std::string text = R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                       primary().string() + R"("}])";
    if (!origin_json.empty()) text += R"(,"sharedOrigin":)" + origin_json;
    dir_.write("manifest.json", text + "}");
    ctx_->manifest_path = dir_ / "manifest.json";
  }

  // A complete repository of the primary cache, owned by this node.
  stdfs::path make_local_repo(std::string_view id, const std::string& revision = kSeedRevA) {
    // Completeness needs both the snapshot and the ref that names it: a repository with refs/main
    // alone is refused as incomplete. The nested sub/config.json is there so that a copy has to
    // recurse into folders.
    const auto repo = local_repo(id);
    dir_.write(stdfs::relative(repo / "snapshots" / revision / "model.safetensors", dir_.path()),
               kSeedWeights);
    dir_.write(stdfs::relative(repo / "snapshots" / revision / "sub/config.json", dir_.path()),
               "{}");
    dir_.write(stdfs::relative(repo / "refs/main", dir_.path()), revision);
    // The stream is a temporary, so the marker is flushed and closed at the end of this statement,
    // before a seed can look at the repository.
    std::ofstream(cache::build_lock_marker_path(repo)) << "{}";
    return repo;
  }

  // Starts the seed as a coroutine and runs io_ until it finishes. An exception that escaped it is
  // rethrown in the test before the value is read, since there is no result to return in that
  // case.
  SeedOutcome run(bj::value payload) {
    auto [task, out] = start(io_.get_executor(), seed_model_to_origin(std::move(payload), ctx_));
    // This has to be EXPECT: the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
  }

  // Takes the updates out of the context, so a second call reports just what was sent since the
  // first. Tests with several seeds rely on this to check each one separately.
  std::vector<std::string> activity_updates() { return test::take_activity_details(*ctx_); }

  test::TempDir dir_;
  test::TestIo io_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("node-s");
};

TEST_F(SeedToOriginTest, PublishesTheLocalCopyWithItsMarkerThenFindsItPresent) {
  make_local_repo("org/m");
  // The id carries spaces and a JSON-escaped tab; the reply, the origin folder and the marker must
  // all use the trimmed "org/m".
  auto reply = run(bj::parse(R"({"hfRepo":"  org/m\t","revision":")" + kSeedRevA + R"("})"));
  ASSERT_TRUE(reply) << seed_error(reply);
  // Comparing the compact text fixes the order of the keys as well as their values.
  EXPECT_EQ(json::to_compact(*reply), R"({"seeded":true,"hfRepo":"org/m","revision":")" +
                                          kSeedRevA + R"(","originPath":")" + origin().string() +
                                          R"("})");
  const auto published = origin_repo("org/m");
  std::ifstream weights(published / "snapshots" / kSeedRevA / "model.safetensors");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(weights), {}), kSeedWeights);
  EXPECT_TRUE(stdfs::exists(published / "snapshots" / kSeedRevA / "sub/config.json"));
  // The ref has to be published along with the snapshot, or the origin copy would not resolve to a
  // revision.
  EXPECT_EQ(cache::read_repo_ref(published), kSeedRevA);

  std::ifstream marker_file(cache::build_lock_marker_path(published));
  const auto marker = bj::parse(std::string(std::istreambuf_iterator<char>(marker_file), {}));
  EXPECT_EQ(marker.at("repo"), "org/m");
  EXPECT_EQ(marker.at("revision"), kSeedRevA.c_str());
  EXPECT_EQ(marker.at("node_id"), "node-s");
  EXPECT_EQ(marker.at("source"), "seed");
  // "null" is the update that clears the activity, so a finished seed leaves no phase showing.
  EXPECT_EQ(activity_updates(), (std::vector<std::string>{"publishing to shared cache", "null"}));
  // The inventory was rebuilt after the seed.
  EXPECT_FALSE(cache::read_models_inventory().entries.empty());

  // Any revision in the origin counts as present, whatever was requested: nothing copied, no
  // activity.
  reply = run(bj::parse(R"({"hfRepo":"org/m ","revision":")" + kSeedRevB + R"("})"));
  ASSERT_TRUE(reply) << seed_error(reply);
  EXPECT_EQ(json::to_compact(*reply),
            R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/m"})");
  EXPECT_TRUE(activity_updates().empty());
}

// In the array form the first element is the repository id, and the nulls count as fields not
// given. With no revision requested, the reply reports the one that the local refs/main names.
TEST_F(SeedToOriginTest, AnArrayPayloadAndARepositoryWithoutRevisionRequest) {
  make_local_repo("org/arr", kSeedRevB);
  auto reply = run(bj::parse(R"(["org/arr", null, null])"));
  ASSERT_TRUE(reply) << seed_error(reply);
  EXPECT_EQ(reply->at("revision"), kSeedRevB.c_str());
  EXPECT_TRUE(cache::is_repo_dir_complete(origin_repo("org/arr")));
}

TEST_F(SeedToOriginTest, RefusalsBeforePublishingCopyNothingAndSendNoActivity) {
  make_local_repo("org/m");
  // Only a ref, no snapshot: not complete.
  dir_.write(stdfs::relative(local_repo("org/half") / "refs/main", dir_.path()), kSeedRevA);
  // `error` is a prefix of the expected message, matched with StartsWith.
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({})", "missing field `hfRepo`"},
      {R"({"hfRepo":5})", "invalid type: integer `5`, expected a string"},
      {R"({"hfRepo":"   "})", "hfRepo is required"},
      {R"({"hfRepo":"org/none"})", "This node does not hold a complete copy of \"org/none\"."},
      {R"({"hfRepo":"org/half"})", "This node does not hold a complete copy of \"org/half\"."},
      {R"({"hfRepo":" org/m ","revision":")" + kSeedRevB + R"("})",
       "Refusing to publish \"org/m\": this node holds revision " + kSeedRevA + " but " +
           kSeedRevB + " was requested."},
  };
  for (const auto& c : cases) {
    auto reply = run(bj::parse(c.payload));
    // "<success>" is the start of none of the expected texts, so a payload that is wrongly
    // accepted fails here, and the guard below keeps error() from being called on it.
    EXPECT_THAT(seed_error(reply), ::testing::StartsWith(c.error)) << c.payload;
    if (!reply) {
      // These refusals carry no tag, unlike a failed verification or a failed publication.
      EXPECT_FALSE(reply.error().tag) << c.payload;
    }
  }
  EXPECT_TRUE(activity_updates().empty());
  // Publishing creates the hub folder in the origin, so its absence shows that no case got that
  // far.
  EXPECT_FALSE(stdfs::exists(origin() / "hub"));
}

TEST_F(SeedToOriginTest, WithoutASharedOriginNothingIsTouched) {
  // No local repository is made either, yet the error is about the origin: the origin is looked up
  // before the local copy is judged.
  write_manifest("");
  auto reply = run(bj::parse(R"({"hfRepo":" org/m "})"));
  EXPECT_EQ(seed_error(reply),
            "This node has no shared cache origin distinct from its own cache, so \"org/m\" has "
            "nowhere to be published. Configure a shared model cache (Settings → Cache folders) "
            "first.");
  // SetUp does not create the primary cache, so finding it here would mean that the seed had made
  // it.
  EXPECT_FALSE(stdfs::exists(primary()));
  EXPECT_TRUE(activity_updates().empty());
}

TEST_F(SeedToOriginTest, AnOriginThatCannotBeWrittenIsRefused) {
  make_local_repo("org/m");
  // The folder is deliberately not created. The seed must refuse it and not make it, as a path
  // that is missing may be a mount that is not there.
  const auto missing = dir_ / "no-such-origin";
  write_manifest(missing.string());
  auto reply = run(bj::parse(R"({"hfRepo":"org/m"})"));
  EXPECT_EQ(seed_error(reply),
            "The shared cache origin \"" + missing.string() + "\" is not writable by this node.");
  EXPECT_FALSE(stdfs::exists(missing));
  EXPECT_TRUE(activity_updates().empty());
}

TEST_F(SeedToOriginTest, AManifestDecidesInsteadOfTheRevision) {
  make_local_repo("org/m");
  // The revision requested differs from the local one; only the verification speaks.
  auto reply = run(bj::parse(R"({"hfRepo":" org/m ","revision":")" + kSeedRevB +
                             R"(","manifest":)" + seed_mismatched_manifest() + "}"));
  // Stops the test here on success, because the lines below read error().
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text,
            "Refusing to publish \"org/m\": the local copy failed manifest verification (file "
            "\"model.safetensors\" content does not match its sha256).");
  EXPECT_EQ(reply.error().tag, ErrorReportTag::kModelTransfer) << reply.error().text;
  // Verification's own phase stays the last update: the publication never began.
  EXPECT_EQ(activity_updates(), (std::vector<std::string>{"verifying weights"}));
  EXPECT_FALSE(stdfs::exists(origin_repo("org/m")));
}

TEST_F(SeedToOriginTest, FailuresOfThePublicationEndTheActivityWithTheOriginTag) {
  make_local_repo("org/m");
  // A huge (sparse) repository no file system here can take.
  const auto huge = make_local_repo("org/huge");
  // resize_file needs an existing file, so an empty one is created and closed first.
  std::ofstream(huge / "snapshots" / kSeedRevA / "big.bin").close();
  // 1 << 43 is 8 TiB. The file is extended without writing data, so the reported size is huge
  // while hardly any disk is used.
  stdfs::resize_file(huge / "snapshots" / kSeedRevA / "big.bin", std::uint64_t{1} << 43);

  // The cases depend on their order: the first puts a regular file where the hub folder belongs,
  // and the second removes it so that the seed gets as far as the space check.
  struct Case {
    std::string repo;
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"org/m",
       [&] {
         stdfs::create_directories(origin());
         std::ofstream(origin() / "hub") << "not a directory";
       },
       "create shared origin hub: "},
      {"org/huge", [&] { stdfs::remove(origin() / "hub"); }, "not enough usable disk space on "},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto reply = run(bj::object{{"hfRepo", c.repo}});
    ASSERT_FALSE(reply) << c.repo;
    EXPECT_THAT(reply.error().text, ::testing::StartsWith(c.error)) << c.repo;
    EXPECT_EQ(reply.error().tag, ErrorReportTag::kStorageOrigin) << c.repo;
    // The closing "null" must be sent on failure too, or the node would go on showing a
    // publication that has ended.
    EXPECT_EQ(activity_updates(), (std::vector<std::string>{"publishing to shared cache", "null"}))
        << c.repo;
    // A marker left behind would make the failed copy look like one that had been published.
    EXPECT_FALSE(cache::has_cache_lock_marker(origin_repo(c.repo))) << c.repo;
  }
}

// The space check against an NFS server whose FSSTAT answer the test chooses. Past the check the
// fake cannot hold a tree, so a seed that goes on fails in the copy instead.
TEST_F(SeedToOriginTest, TheSpaceOfAnNfsOriginIsCheckedWithFsstat) {
  const auto repo = make_local_repo("org/m");
  // Measured with the cache's own function instead of being written out, so the limits below stay
  // exact if make_local_repo changes.
  const std::uint64_t size = cache::directory_size_bytes(repo);
  // Expected text for the first case, where the server reports one byte less than the repository
  // needs.
  const std::string space_text = "The shared origin \"nfs://127.0.0.1/fake\" has " +
                                 std::to_string(size - 1) + " bytes free but \"org/m\" needs " +
                                 std::to_string(size) + ".";
  // The cases sit on the boundary: size - 1 bytes free is refused, and exactly size is enough. In
  // the last one FSSTAT itself fails, and the 0 bytes beside it must not count as a full origin;
  // the seed goes on without the check.
  struct Case {
    std::string fsstat;  // the fake's FSSTAT knobs
    bool refused;
  } cases[] = {
      {R"("fsstat_abytes":)" + std::to_string(size - 1), true},
      {R"("fsstat_abytes":)" + std::to_string(size), false},
      {R"("fsstat_abytes":0,"fsstat_status":13)", false},
  };
  for (const auto& c : cases) {
    // A new server for each case, since the FSSTAT answer is fixed when it starts; it goes away at
    // the end of the iteration.
    test::FakeRpcServer server("{" + c.fsstat + "}", "fake_nfs_write_server.py");
    ASSERT_NE(server.port(), 0);
    // Both ports are the fake's single one, so it answers the mount calls as well as the NFS
    // calls.
    write_manifest_with_origin(R"({"kind":"nfs","host":"127.0.0.1","export":"/fake","nfsPort":)" +
                               std::to_string(server.port()) + R"(,"mountPort":)" +
                               std::to_string(server.port()) + "}");
    auto reply = run(bj::parse(R"({"hfRepo":"org/m"})"));
    ASSERT_FALSE(reply) << c.fsstat;
    if (c.refused) {
      EXPECT_EQ(reply.error().text, space_text);
      // Being short of space on an NFS origin is a refusal without a tag, while a copy that fails
      // midway is tagged as a storage error. The tag thus tells the two kinds of failure apart.
      EXPECT_FALSE(reply.error().tag);
    } else {
      EXPECT_NE(reply.error().text, space_text) << c.fsstat;
      EXPECT_EQ(reply.error().tag, ErrorReportTag::kStorageOrigin) << reply.error().text;
    }
    // The publishing phase is announced before the space is checked, so even the refused case
    // shows both updates.
    EXPECT_EQ(activity_updates(), (std::vector<std::string>{"publishing to shared cache", "null"}))
        << c.fsstat;
  }
}

// A missing file, unreadable JSON, an absent peerServe and a rate of 0 all give the floor of
// 1,048,576 bytes per second. Above it the rate is multiplied out: 200 MiB is 200 * 1,048,576 =
// 209,715,200.
TEST(SeedingBandwidthCap, IsTheManifestsAggregateRateOfAtLeastOneMiB) {
  test::TempDir dir;
  struct Case {
    std::string manifest;  // empty: no file
    std::uint64_t cap;
  } cases[] = {
      {"", 1'048'576},
      {"{not json", 1'048'576},
      {R"({"image":"x","dataRoot":"/d"})", 1'048'576},
      {R"({"image":"x","dataRoot":"/d","peerServe":{"aggregateMiBps":0}})", 1'048'576},
      {R"({"image":"x","dataRoot":"/d","peerServe":{"aggregateMiBps":1}})", 1'048'576},
      {R"({"image":"x","dataRoot":"/d","peerServe":{"aggregateMiBps":200}})", 209'715'200},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removed before each case, so that the one with no manifest does not read a file left by
    // another.
    stdfs::remove(dir / "manifest.json", ec);
    if (!c.manifest.empty()) dir.write("manifest.json", c.manifest);
    EXPECT_EQ(seeding_bandwidth_cap(dir / "manifest.json"), c.cap) << c.manifest;
  }
}

TEST_F(SeedToOriginTest, AConcurrentDeletionOfTheModelWaitsForTheSeed) {
  const auto local = make_local_repo("org/m");
  // The seed stops at its closing inventory refresh while this test holds the build lock.
  auto inventory = cache::inventory_lock();
  // Must be taken before the seed starts, or the seed could run through its refresh and finish,
  // leaving nothing for the deletion to wait on.
  auto held = inventory->try_lock();
  ASSERT_TRUE(held);
  auto [seed_task, seeded] =
      start(io_.get_executor(), seed_model_to_origin(bj::parse(R"({"hfRepo":"org/m"})"), ctx_));
  // The marker in the origin shows that the seed has published and is close to its last step.
  ASSERT_TRUE(run_until(io_, [&] { return cache::has_cache_lock_marker(origin_repo("org/m")); }));
  async::test_util::run_briefly(io_);
  ASSERT_FALSE(seeded->done);

  // The lambda captures nothing, so its coroutine does not depend on the closure object staying
  // alive.
  auto census =
      []() -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    co_return std::vector<std::string>{};
  };
  auto [delete_task, deleted] =
      start(io_.get_executor(),
            cache::delete_cached_model(ctx_, bj::parse(R"({"repoId":"org/m"})"), census));
  async::test_util::run_briefly(io_);
  EXPECT_FALSE(deleted->done);
  EXPECT_TRUE(cache::is_repo_dir_complete(local));  // untouched while the seed runs

  // Lets the seed finish its refresh; the deletion can go ahead only after that.
  held.reset();
  ASSERT_TRUE(run_until(io_, [&] { return seeded->done && deleted->done; }));
  ASSERT_TRUE(seeded->value && *seeded->value) << seed_error(*seeded->value);
  ASSERT_TRUE(deleted->value && *deleted->value);
  // The deletion did take effect once it was allowed to, and it removed the local copy alone; the
  // published one stays complete.
  EXPECT_FALSE(stdfs::exists(local));
  EXPECT_TRUE(cache::is_repo_dir_complete(origin_repo("org/m")));
}

// Sends the command through the module's handler to check that text and tag both survive the
// conversion to the module's own error type.
TEST_F(SeedToOriginTest, TheStagingModuleAnswersWithTheFailureAndItsTag) {
  make_local_repo("org/m");
  const std::string manifest = seed_mismatched_manifest();
  StagingModule module;
  auto [task, out] =
      start(io_.get_executor(),
            module.handle("cmd:seed_model_to_origin",
                          bj::parse(R"({"hfRepo":"org/m","manifest":)" + manifest + "}"), ctx_));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  ASSERT_TRUE(out->value);
  ASSERT_FALSE(*out->value);
  const auto& error = out->value->error();
  EXPECT_THAT(error.to_string(), ::testing::StartsWith("Refusing to publish \"org/m\""));
  EXPECT_EQ(error.tag(), ErrorReportTag::kModelTransfer);

  // The same local copy seeds without a manifest, so the failed verification neither damaged it
  // nor left anything in the origin that would count as present.
  auto [task2, out2] =
      start(io_.get_executor(),
            module.handle("cmd:seed_model_to_origin", bj::parse(R"({"hfRepo":"org/m"})"), ctx_));
  ASSERT_TRUE(run_until(io_, [&] { return out2->done; }));
  ASSERT_TRUE(out2->value && *out2->value) << out2->value->error().to_string();
  EXPECT_EQ((**out2->value).at("seeded"), true);
}

}  // namespace
}  // namespace zorv::staging
