#include "cache/maintenance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cache/audit.h"
#include "cache/copy.h"
#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/plan_publish.h"
#include "cache/published_status.h"
#include "cache/status.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "cache/weights_verify.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "staging/describe.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_until;
using async::test_util::start;
using namespace std::chrono_literals;

const std::string kMaintRevA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kMaintRevB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kMaintRevC = "cccccccccccccccccccccccccccccccccccccccc";

WorkloadCensusSource maint_census(std::vector<std::string> texts) {
  return [texts]() -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    co_return texts;
  };
}

WorkloadCensusSource maint_failed_census(std::string text) {
  return [text]() -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    co_return std::unexpected(text);
  };
}

void maint_sized_file(const stdfs::path& path, std::uint64_t size) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path).close();
  stdfs::resize_file(path, size);  // sparse: the size counts, not the blocks
}

class CacheMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_models_inventory_for_tests();
    reset_published_cache_status_for_tests();
    stdfs::create_directories(hub());
    write_manifest(std::nullopt);
  }
  void TearDown() override {
    reset_models_inventory_for_tests();
    reset_published_cache_status_for_tests();
  }

  stdfs::path root() const { return dir_ / "cache"; }
  stdfs::path hub() const { return dir_ / "cache/hub"; }
  stdfs::path repo(std::string_view id) const { return build_hf_repo_dir(root(), id); }

  // origin_json: the manifest's "sharedOrigin" value, none for no origin.
  void write_manifest(const std::optional<std::string>& origin_json) {
    std::string text = R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                       root().string() + R"("}])";
    if (origin_json) text += R"(,"sharedOrigin":)" + *origin_json;
    dir_.write("manifest.json", text + "}");
    ctx_->manifest_path = dir_ / "manifest.json";
  }

  // A complete repository with one file per revision given; `owned` writes its .zorv.lock.
  stdfs::path make_repo(std::string_view id, bool owned, std::uint64_t size = 16,
                        const std::string& revision = kMaintRevA) {
    const auto dir = repo(id);
    maint_sized_file(dir / "snapshots" / revision / "model.safetensors", size);
    dir_.write(stdfs::relative(dir / "refs/main", dir_.path()), revision);
    if (owned) std::ofstream(build_lock_marker_path(dir)) << "{}";
    return dir;
  }

  CommandResult run(boost::asio::awaitable<CommandResult> op) {
    auto [task, out] = start(io_.get_executor(), std::move(op));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
  }

  std::vector<WsMessage> sent_events() {
    std::vector<WsMessage> sent;
    while (auto m = ctx_->events->try_receive()) sent.push_back(std::move(*m));
    return sent;
  }

  // The inventory as the controller last heard it, so that a deletion's event has a difference.
  void prime_inventory() {
    auto [task, out] =
        start(io_.get_executor(),
              refresh_cache_inventory(load_manifest_cache_paths(ctx_->manifest_path).value()));
    ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  }

  test::TempDir dir_;
  test::TestIo io_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("node-m");
};

std::string maint_error(const CommandResult& r) { return r ? "<success>" : r.error().text(); }

TEST_F(CacheMaintenanceTest, DeleteCachedModelRemovesTreeAndOwnershipThenReports) {
  const auto dir = make_repo("org/m", true, (std::uint64_t{3} << 30) / 2);
  std::ofstream(build_weights_marker_path(dir)) << "{}";
  make_repo("org/other", true);
  prime_inventory();

  // A padded id names the same model.
  auto reply = run(delete_cached_model(ctx_, bj::parse(R"({"repoId":"  org/m\t"})"),
                                       maint_census({"image busybox", "MODEL=org/other"})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(json::to_compact(*reply), R"({"path":")" + dir.string() + R"(","freedGb":1.5})");
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(dir)));
  EXPECT_TRUE(stdfs::exists(build_weights_marker_path(dir)));  // left for the next staging
  EXPECT_TRUE(stdfs::exists(repo("org/other")));

  auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "worker:models_event");
  EXPECT_EQ(events[0].payload.at("reason"), "removed");
  EXPECT_EQ(events[0].payload.at("removed").at(0).at("hfRepo"), "org/m");
  EXPECT_TRUE(published_cache_status());
}

TEST_F(CacheMaintenanceTest, DeleteCachedModelOfAMissingDirectoryClearsAStaleMarker) {
  const auto dir = repo("org/gone");
  std::ofstream(build_lock_marker_path(dir)) << "{}";
  auto reply =
      run(delete_cached_model(ctx_, bj::parse(R"({"repoId":"org/gone"})"), maint_census({})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(json::to_compact(*reply), R"({"path":")" + dir.string() + R"(","freedGb":0.0})");
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(dir)));
  EXPECT_TRUE(published_cache_status());  // the closing steps ran
}

// A publication this node started and could not finish (files in the snapshot, no ref, no
// marker, its claim beside the folder) is its own to delete; another node's claim is not.
TEST_F(CacheMaintenanceTest, DeleteCachedModelTakesAnUnfinishedCopyThisNodeClaimed) {
  for (const char* claimer : {"node-m", "node-other"}) {
    SCOPED_TRACE(claimer);
    const auto dir = repo("org/half");
    maint_sized_file(dir / "snapshots" / kMaintRevA / "part/f001.json", 10);
    auto claim = dir;
    claim += kOwnershipClaimSuffix;
    std::ofstream(claim) << ownership_marker_json("org/half", std::nullopt, claimer, "upstream");
    auto reply =
        run(delete_cached_model(ctx_, bj::parse(R"({"repoId":"org/half"})"), maint_census({})));
    if (std::string_view(claimer) == "node-m") {
      ASSERT_TRUE(reply) << maint_error(reply);
      EXPECT_FALSE(stdfs::exists(dir));
      EXPECT_FALSE(stdfs::exists(claim));
      // Nothing of the repository stays in the hub, under any name.
      EXPECT_EQ(std::distance(stdfs::directory_iterator(hub()), stdfs::directory_iterator()), 0);
    } else {
      EXPECT_EQ(maint_error(reply),
                "cached_model_unowned: model has no .zorv.lock marker; use the unowned-model "
                "audit");
      EXPECT_TRUE(stdfs::exists(dir / "snapshots" / kMaintRevA / "part/f001.json"));
      stdfs::remove_all(dir);
      stdfs::remove(claim);
    }
  }
}

TEST_F(CacheMaintenanceTest, TheProcessRuntimesCensusBlocksNothing) {
  test::ScopedEnv runtime("ZORV_ENGINE_RUNTIME", "process");
  const auto dir = make_repo("org/proc", true);
  auto reply = run(delete_cached_model(ctx_, bj::parse(R"({"repoId":"org/proc"})")));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_FALSE(stdfs::exists(dir));
}

TEST_F(CacheMaintenanceTest, DeleteCachedModelWaitsForTheTargetLockOfTheTrimmedId) {
  const auto dir = make_repo("org/locked", true);
  auto lock = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/locked");
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  auto [task, out] =
      start(io_.get_executor(),
            delete_cached_model(ctx_, bj::parse(R"({"repoId":" org/locked "})"), maint_census({})));
  async::test_util::run_briefly(io_);
  EXPECT_FALSE(out->done);
  EXPECT_TRUE(stdfs::exists(dir));  // nothing deleted under a staging of the same model
  held.reset();
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_TRUE(*out->value);
  EXPECT_FALSE(stdfs::exists(dir));
}

TEST_F(CacheMaintenanceTest, DeleteCachedModelRefusalsDeleteNothing) {
  const auto owned = make_repo("org/m", true);
  make_repo("org/plain", false);
  // A repository replaced by a link to a real one.
  const auto target = make_repo("org/target", true);
  stdfs::create_directory_symlink(target, repo("org/link"));
  std::ofstream(build_lock_marker_path(repo("org/link"))) << "{}";

  struct Case {
    std::string payload;
    WorkloadCensusSource census;
    std::string error;
  } cases[] = {
      {R"({})", maint_census({}), "repoId is required"},
      {R"({"repoId":5})", maint_census({}), "repoId is required"},
      {R"(["org/m"])", maint_census({}), "repoId is required"},
      {R"({"repoId":" \t"})", maint_census({}), "cached_repo_required: a repo id is required"},
      {R"({"repoId":"org/link"})", maint_census({}),
       "cached_path_not_directory: model repository folder " + repo("org/link").string() +
           " is a symbolic link and is refused: the cache root may be a link, the folders below "
           "it may not (to keep the cache on another disk, point the cache root there)"},
      {R"({"repoId":"org/plain"})", maint_census({}),
       "cached_model_unowned: model has no .zorv.lock marker; use the unowned-model audit"},
      {R"({"repoId":"org/m"})", maint_census({"-v /models/models--org--m/snapshots:/m"}),
       "cached_model_in_use: model is referenced by a running workload"},
      {R"({"repoId":"org/m"})", maint_census({"idle", "--model org/m"}),
       "cached_model_in_use: model is referenced by a running workload"},
      // org/m is a substring of org/m2: blocked as well.
      {R"({"repoId":"org/m"})", maint_census({"MODEL_ID=org/m2"}),
       "cached_model_in_use: model is referenced by a running workload"},
      {R"({"repoId":"org/m"})",
       maint_failed_census("workload census unavailable, nothing deleted: cannot list running "
                           "containers: boom"),
       "workload census unavailable, nothing deleted: cannot list running containers: boom"},
  };
  for (auto& c : cases) {
    auto reply = run(delete_cached_model(ctx_, bj::parse(c.payload), c.census));
    EXPECT_EQ(maint_error(reply), c.error) << c.payload;
  }
  EXPECT_TRUE(stdfs::exists(owned / "snapshots" / kMaintRevA / "model.safetensors"));
  EXPECT_TRUE(stdfs::exists(build_lock_marker_path(owned)));
  EXPECT_TRUE(stdfs::exists(repo("org/plain")));
  EXPECT_TRUE(stdfs::is_symlink(repo("org/link")));
  EXPECT_TRUE(stdfs::exists(target / "snapshots" / kMaintRevA / "model.safetensors"));
  EXPECT_TRUE(sent_events().empty());
  EXPECT_FALSE(published_cache_status());
}

TEST_F(CacheMaintenanceTest, DeleteUnownedModelAcceptsACanonicalPathOfTheHub) {
  const auto dir = make_repo("org/plain", false, std::uint64_t{1} << 30);
  std::ofstream(build_weights_marker_path(dir)) << "{}";
  // Given through "/../" and with trailing white space.
  const std::string given = (hub() / "models--x" / ".." / "models--org--plain").string() + "  \n";
  ASSERT_TRUE(stdfs::create_directory(hub() / "models--x"));
  auto reply = run(delete_unowned_model(ctx_, bj::object{{"path", given}}, maint_census({})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(json::to_compact(*reply), R"({"path":")" + stdfs::canonical(hub()).string() +
                                          R"(/models--org--plain","freedGb":1.0})");
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_FALSE(stdfs::exists(build_weights_marker_path(dir)));
  EXPECT_TRUE(published_cache_status());
}

TEST_F(CacheMaintenanceTest, DeleteUnownedModelTakesAPrivateModelWithoutATrustworthyIdentity) {
  // Marked as owned, but a "zorv/" model needs its ref and metadata to count as the worker's.
  const auto dir = repo("zorv/private");
  stdfs::create_directories(dir / "snapshots" / kMaintRevA);
  std::ofstream(build_lock_marker_path(dir)) << "{}";
  auto reply =
      run(delete_unowned_model(ctx_, bj::object{{"path", dir.string()}}, maint_census({})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(dir)));
}

TEST_F(CacheMaintenanceTest, DeleteUnownedModelRefusals) {
  const auto plain = make_repo("org/plain", false);
  const auto owned = make_repo("org/owned", true);
  stdfs::create_directory(hub() / "models--");
  stdfs::create_directory(hub() / "other");
  stdfs::create_directory(hub() / "models----x");
  stdfs::create_directory_symlink(plain, dir_ / "cache/hub-link");
  stdfs::create_directories(dir_ / "elsewhere/hub/models--org--far");
  std::ofstream(hub() / "models--org--file") << "x";

  struct Case {
    std::string path;
    WorkloadCensusSource census;
    std::string error;
  } cases[] = {
      {"", maint_census({}), "unowned_path_required: path is required"},
      {(hub() / "models--org--none").string(), maint_census({}),
       "unowned_path_unavailable: No such file or directory"},
      {(dir_ / "cache/hub-link").string(), maint_census({}),
       "unowned_path_not_directory: selected path is not a model directory"},
      {(hub() / "models--org--file").string(), maint_census({}),
       "unowned_path_not_directory: selected path is not a model directory"},
      {(dir_ / "elsewhere/hub/models--org--far").string(), maint_census({}),
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {hub().string(), maint_census({}),
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {(plain / "snapshots").string(), maint_census({}),
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {(hub() / "models--").string(), maint_census({}),
       "unowned_path_not_model: selected directory is not a models--* entry"},
      {(hub() / "other").string(), maint_census({}),
       "unowned_path_not_model: selected directory is not a models--* entry"},
      {(hub() / "models----x").string(), maint_census({}),
       "unowned_path_not_model: invalid model directory name"},
      {owned.string(), maint_census({}), "unowned_model_owned: model has a .zorv.lock marker"},
      {plain.string(), maint_census({"/root/.cache/hub/models--org--plain"}),
       "unowned_model_in_use: model is referenced by a running workload"},
      {plain.string(), maint_failed_census("docker socket unavailable: refused"),
       "docker socket unavailable: refused"},
  };
  for (auto& c : cases) {
    auto reply = run(delete_unowned_model(ctx_, bj::object{{"path", c.path}}, c.census));
    EXPECT_EQ(maint_error(reply), c.error) << c.path;
  }
  EXPECT_EQ(maint_error(run(delete_unowned_model(ctx_, bj::object{{"path", 1}}, maint_census({})))),
            "path is required");
  EXPECT_TRUE(stdfs::exists(plain / "refs/main"));
  EXPECT_TRUE(stdfs::exists(owned / "refs/main"));
  EXPECT_TRUE(stdfs::exists(dir_ / "elsewhere/hub/models--org--far"));
  EXPECT_TRUE(sent_events().empty());
}

// What this worker holds or owns is never deleted as unowned: a repository it claimed before
// creating it (a stage in flight, or one a kill cut short before its marker), one a stage, import
// or copy holds (its staging folder beside it too), and one whose target lock is held. Another
// node's claim makes nothing ours.
TEST_F(CacheMaintenanceTest, DeleteUnownedModelRefusesWhatIsOursOrHeld) {
  const auto claim = [&](std::string_view id, std::string_view node) {
    std::ofstream(hub() / (hf_repo_folder_name(id) + std::string(kOwnershipClaimSuffix)))
        << ownership_marker_json(id, std::nullopt, node, "upstream");
  };
  const auto claimed = make_repo("org/claimed", false);
  claim("org/claimed", "node-m");
  const auto held = make_repo("org/held", false);
  const auto sibling = make_repo("org/held.staging-tmp", false);
  const auto locked = make_repo("org/locked", false);
  const auto foreign = make_repo("org/foreign", false);
  claim("org/foreign", "node-x");
  const auto stage = model_dir_use_acquire("org/held");
  auto lock = acquire_model_target_lock(CacheStorageKind::kPrimary, "org/locked")->try_lock();
  ASSERT_TRUE(lock);

  const std::string busy =
      "unowned_model_in_use: model is being staged, imported or copied by this worker";
  struct Case {
    stdfs::path dir;
    std::string error;
  } cases[] = {
      {claimed, "unowned_model_owned: model has a .zorv.lock marker"},
      {held, busy},
      {sibling, busy},
      {locked, busy},
      {foreign, "<success>"},
  };
  for (const auto& c : cases) {
    auto reply =
        run(delete_unowned_model(ctx_, bj::object{{"path", c.dir.string()}}, maint_census({})));
    EXPECT_EQ(maint_error(reply), c.error) << c.dir;
    EXPECT_EQ(stdfs::exists(c.dir / "refs/main"), !reply) << c.dir;
  }
  // The deletion held the lock of the model it deleted, and let it go.
  EXPECT_FALSE(acquire_model_target_lock(CacheStorageKind::kPrimary, "org/foreign")->locked());
}

TEST_F(CacheMaintenanceTest, DeleteUnownedModelWithoutAPrimaryHub) {
  stdfs::remove_all(hub());
  auto reply = run(
      delete_unowned_model(ctx_, bj::object{{"path", (dir_ / "x").string()}}, maint_census({})));
  EXPECT_EQ(maint_error(reply), "unowned_primary_unavailable: No such file or directory");
}

class CacheGroupDeletionTest : public CacheMaintenanceTest {
 protected:
  // Two snapshots of one owned GGUF model; the ref names `ref`.
  stdfs::path make_gguf_repo(const std::string& ref) {
    const auto dir = repo("org/gguf");
    const auto a = dir / "snapshots" / kMaintRevA;
    maint_sized_file(a / "q4/model-q4-00001-of-00002.gguf", std::uint64_t{1} << 29);
    maint_sized_file(a / "q4/model-q4-00002-of-00002.gguf", std::uint64_t{1} << 29);
    maint_sized_file(a / "model-q8.gguf", 100);
    const auto b = dir / "snapshots" / kMaintRevB;
    maint_sized_file(b / "q4/model-q4.gguf", std::uint64_t{1} << 29);
    dir_.write(stdfs::relative(dir / "refs/main", dir_.path()), ref);
    std::ofstream(build_lock_marker_path(dir)) << "{}";
    return dir;
  }
  std::string ref_of(const stdfs::path& dir) {
    std::ifstream in(dir / "refs/main");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void set_mtime(const stdfs::path& p, std::int64_t seconds) {
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now() + std::chrono::seconds(seconds));
  }
};

TEST_F(CacheGroupDeletionTest, RemovesTheGroupInEverySnapshotAndRepairsTheRef) {
  const auto dir = make_gguf_repo(kMaintRevB);
  const auto a = dir / "snapshots" / kMaintRevA;
  auto reply = run(delete_cached_model_files(
      ctx_, bj::parse(R"({"repoId":" org/gguf","groupKey":" q4/model-q4.gguf "})"),
      maint_census({})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(json::to_compact(*reply), R"({"path":")" + dir.string() + R"(","freedGb":1.5})");
  EXPECT_FALSE(stdfs::exists(a / "q4"));  // emptied sub-directory removed
  EXPECT_TRUE(stdfs::exists(a / "model-q8.gguf"));
  EXPECT_FALSE(stdfs::exists(dir / "snapshots" / kMaintRevB));  // emptied snapshot removed
  // The ref named the removed snapshot: it now names the one left, written whole.
  EXPECT_EQ(ref_of(dir), kMaintRevA);
  std::vector<std::string> refs_entries;
  for (const auto& e : stdfs::directory_iterator(dir / "refs"))
    refs_entries.push_back(e.path().filename().string());
  EXPECT_EQ(refs_entries, std::vector<std::string>{"main"});  // no temporary left behind
  EXPECT_TRUE(stdfs::exists(build_lock_marker_path(dir)));
  EXPECT_TRUE(published_cache_status());
}

TEST_F(CacheGroupDeletionTest, RefRepairPicksTheNewestSnapshotOrRemovesTheRef) {
  {
    const auto dir = make_gguf_repo(kMaintRevB);
    stdfs::create_directories(dir / "snapshots" / kMaintRevC);
    std::ofstream(dir / "snapshots" / kMaintRevC / "config.json") << "{}";
    // The deletion itself touches the first snapshot's time: the third is set later than that.
    set_mtime(dir / "snapshots" / kMaintRevC, 100);
    auto reply = run(delete_cached_model_files(
        ctx_, bj::parse(R"({"repoId":"org/gguf","groupKey":"q4/model-q4.gguf"})"),
        maint_census({})));
    ASSERT_TRUE(reply) << maint_error(reply);
    EXPECT_EQ(ref_of(dir), kMaintRevC);
    stdfs::remove_all(dir);
  }
  {
    // The ref still names a snapshot that exists: untouched.
    const auto dir = make_gguf_repo(kMaintRevA);
    auto reply = run(delete_cached_model_files(
        ctx_, bj::parse(R"({"repoId":"org/gguf","groupKey":"q4/model-q4.gguf"})"),
        maint_census({})));
    ASSERT_TRUE(reply) << maint_error(reply);
    EXPECT_EQ(ref_of(dir), kMaintRevA);
    // Deleting the last group empties every snapshot: the ref goes too.
    reply = run(delete_cached_model_files(
        ctx_, bj::parse(R"({"repoId":"org/gguf","groupKey":"model-q8.gguf"})"), maint_census({})));
    ASSERT_TRUE(reply) << maint_error(reply);
    EXPECT_FALSE(stdfs::exists(dir / "snapshots" / kMaintRevA));
    EXPECT_FALSE(stdfs::exists(dir / "refs/main"));
    EXPECT_TRUE(stdfs::is_directory(dir));
  }
}

TEST_F(CacheGroupDeletionTest, FilesReachedThroughALinkedDirectoryAreNotTheRepositorys) {
  const auto dir = make_gguf_repo(kMaintRevA);
  // The second snapshot's group directory is a link to another model's files.
  const auto outside = dir_ / "other-model";
  maint_sized_file(outside / "model-q4.gguf", 10);
  stdfs::remove_all(dir / "snapshots" / kMaintRevB / "q4");
  stdfs::create_directory_symlink(outside, dir / "snapshots" / kMaintRevB / "q4");
  auto reply = run(delete_cached_model_files(
      ctx_, bj::parse(R"({"repoId":"org/gguf","groupKey":"q4/model-q4.gguf"})"), maint_census({})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_TRUE(stdfs::exists(outside / "model-q4.gguf"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "snapshots" / kMaintRevB / "q4"));
  EXPECT_FALSE(stdfs::exists(dir / "snapshots" / kMaintRevA / "q4"));
  EXPECT_EQ(reply->at("freedGb"), 1.0);
}

TEST_F(CacheGroupDeletionTest, Refusals) {
  const auto dir = make_gguf_repo(kMaintRevA);
  make_repo("org/plain", false);
  struct Case {
    std::string payload;
    WorkloadCensusSource census;
    std::string error;
  } cases[] = {
      {R"({"groupKey":"model-q4.gguf"})", maint_census({}), "repoId is required"},
      {R"({"repoId":"org/gguf"})", maint_census({}), "groupKey is required"},
      {R"({"repoId":"","groupKey":"model-q4.gguf"})", maint_census({}),
       "cached_repo_required: a repo id is required"},
      {R"({"repoId":"org/gguf","groupKey":"  "})", maint_census({}),
       "group_key_required: a GGUF quant group key is required"},
      {R"({"repoId":"org/plain","groupKey":"model-q4.gguf"})", maint_census({}),
       "cached_model_unowned: model has no .zorv.lock marker; use the unowned-model audit"},
      {R"({"repoId":"org/gguf","groupKey":"model-q4.gguf"})", maint_census({"org/gguf"}),
       "cached_model_in_use: model is referenced by a running workload"},
  };
  for (auto& c : cases) {
    auto reply = run(delete_cached_model_files(ctx_, bj::parse(c.payload), c.census));
    EXPECT_EQ(maint_error(reply), c.error) << c.payload;
  }
  EXPECT_TRUE(stdfs::exists(dir / "snapshots" / kMaintRevB / "q4/model-q4.gguf"));

  // A missing repository succeeds with nothing freed and keeps its marker.
  std::ofstream(build_lock_marker_path(repo("org/none"))) << "{}";
  auto reply = run(delete_cached_model_files(
      ctx_, bj::parse(R"({"repoId":"org/none","groupKey":"m.gguf"})"), maint_census({})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(reply->at("freedGb"), 0.0);
  EXPECT_TRUE(stdfs::exists(build_lock_marker_path(repo("org/none"))));
}

TEST_F(CacheGroupDeletionTest, ARefThatCannotBeWrittenFailsTheCommand) {
  const auto dir = make_gguf_repo(kMaintRevB);
  stdfs::remove_all(dir / "refs");
  std::ofstream(dir / "refs") << "not a directory";
  auto reply = run(delete_cached_model_files(
      ctx_, bj::parse(R"({"repoId":"org/gguf","groupKey":"q4/model-q4.gguf"})"), maint_census({})));
  EXPECT_TRUE(maint_error(reply).starts_with("cached_files_refs_repair_failed: "))
      << maint_error(reply);
  EXPECT_FALSE(stdfs::exists(dir / "snapshots" / kMaintRevB));  // the files stay deleted
  EXPECT_FALSE(published_cache_status());
}

// A name that is not UTF-8 is in no group (no key could name it again): a key with U+FFFD in its
// place names no file, and nothing is deleted for it.
TEST_F(CacheGroupDeletionTest, AKeyWithAReplacementCharacterNamesNoFile) {
  const auto dir = make_gguf_repo(kMaintRevB);
  const auto odd = dir / "snapshots" / kMaintRevB / "q4" / "model-\xff.gguf";
  maint_sized_file(odd, 10);
  auto reply = run(delete_cached_model_files(
      ctx_, bj::object{{"repoId", "org/gguf"}, {"groupKey", "q4/model-\xef\xbf\xbd.gguf"}},
      maint_census({})));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(reply->at("freedGb"), 0.0);
  EXPECT_TRUE(stdfs::exists(odd));
  EXPECT_TRUE(stdfs::exists(dir / "snapshots" / kMaintRevB / "q4/model-q4.gguf"));
}

// Sets or clears the immutable flag (root can remove nothing so marked); false when the file
// system has no such flag.
bool maint_set_immutable(const stdfs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The first file that cannot be removed ends the command: the ref is not repaired and the files
// after it stay.
TEST_F(CacheGroupDeletionTest, AFileThatCannotBeRemovedStopsTheCommand) {
  const auto dir = make_gguf_repo(kMaintRevC);
  const auto stuck = dir / "snapshots" / kMaintRevB / "q4/model-q4.gguf";
  if (!maint_set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag on this file system";
  struct Unstick {
    stdfs::path path;
    ~Unstick() { maint_set_immutable(path, false); }
  } unstick{stuck};
  auto reply = run(delete_cached_model_files(
      ctx_, bj::object{{"repoId", "org/gguf"}, {"groupKey", "q4/model-q4.gguf"}},
      maint_census({})));
  EXPECT_EQ(maint_error(reply), "cached_files_delete_failed: Operation not permitted");
  EXPECT_EQ(ref_of(dir), kMaintRevC);  // not repaired
  EXPECT_TRUE(stdfs::exists(stuck));
  EXPECT_FALSE(published_cache_status());
}

// What an engine with the cache mounted read-write plants: the hub, a snapshot folder or refs as
// links to a host folder. No deletion, ref repair or purge reaches the host folder; the command
// answers, with an error where the plant leaves nothing it may do.
class CachePlantedLinksTest : public CacheGroupDeletionTest {
 protected:
  stdfs::path host() const { return dir_ / "host"; }
  void make_host() {
    maint_sized_file(host() / "models--org--victim/snapshots" / kMaintRevA / "victim-Q4_K_M.gguf",
                     10);
    dir_.write("host/models--org--victim/refs/main", kMaintRevA);
    dir_.write("host/models--org--victim.zorv.lock", "{}");
    dir_.write("host/.staging-tmp/models--org--victim/part", "p");
    dir_.write("host/models--org--victim.staging-tmp/part", "p");
    dir_.write("host/refs/main", "host ref");
    maint_sized_file(host() / "victim-Q4_K_M.gguf", 10);
  }
  // Every entry of the host folder with its kind and content.
  std::vector<std::string> host_state() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(host())) {
      std::string line = e.path().string();
      if (e.is_symlink()) {
        line += " -> " + stdfs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        line += " = " + test::read_file(e.path());
      }
      out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CachePlantedLinksTest, NoCommandReachesTheHostFolder) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<CommandResult()> command;
    std::string error_prefix;  // empty: the command succeeds
  };
  const auto link_hub = [&] {
    stdfs::remove_all(hub());
    stdfs::create_directory_symlink(host(), hub());
  };
  const auto victim_files = [&] {
    return delete_cached_model_files(
        ctx_, bj::parse(R"({"repoId":"org/victim","groupKey":"victim-Q4_K_M.gguf"})"),
        maint_census({}));
  };
  const auto gguf_files = [&](const char* key) {
    return delete_cached_model_files(ctx_, bj::object{{"repoId", "org/gguf"}, {"groupKey", key}},
                                     maint_census({}));
  };
  const std::vector<Case> cases = {
      {"linked hub, whole model", link_hub,
       [&] {
         return run(
             delete_cached_model(ctx_, bj::parse(R"({"repoId":"org/victim"})"), maint_census({})));
       },
       "cached_path_unavailable: "},
      {"linked hub, one group", link_hub, [&] { return run(victim_files()); },
       "cached_path_unavailable: "},
      {"linked hub, unowned model", link_hub,
       [&] {
         return run(delete_unowned_model(
             ctx_, bj::object{{"path", (hub() / "models--org--victim").string()}},
             maint_census({})));
       },
       "unowned_primary_unavailable: "},
      {"linked snapshot folder",
       [&] {
         make_gguf_repo(kMaintRevA);
         stdfs::create_directory_symlink(host(), repo("org/gguf") / "snapshots/zz");
       },
       [&] { return run(gguf_files("victim-Q4_K_M.gguf")); }, ""},
      {"linked refs, a snapshot left",
       [&] {
         make_gguf_repo(kMaintRevB);
         stdfs::remove_all(repo("org/gguf") / "refs");
         stdfs::create_directory_symlink(host() / "refs", repo("org/gguf") / "refs");
       },
       [&] { return run(gguf_files("q4/model-q4.gguf")); }, "cached_files_refs_repair_failed: "},
      {"linked refs, no snapshot left",
       [&] {
         const auto dir = repo("org/gguf");
         maint_sized_file(dir / "snapshots" / kMaintRevA / "only.gguf", 5);
         std::ofstream(build_lock_marker_path(dir)) << "{}";
         stdfs::create_directory_symlink(host() / "refs", dir / "refs");
       },
       [&] { return run(gguf_files("only.gguf")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(hub());
    stdfs::remove_all(host());
    stdfs::create_directories(hub());
    make_host();
    const auto before = host_state();
    c.plant();
    const auto reply = c.command();
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(reply) << maint_error(reply);
    } else {
      EXPECT_TRUE(maint_error(reply).starts_with(c.error_prefix)) << maint_error(reply);
    }
    EXPECT_EQ(host_state(), before);
  }

  // The purge through a linked hub removes nothing and finds nothing to remove.
  stdfs::remove_all(hub());
  stdfs::remove_all(host());
  make_host();
  const auto before = host_state();
  stdfs::create_directory_symlink(host(), hub());
  auto outcome = purge_cached_model_task(root(), "org/victim");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->staging_removed);
  EXPECT_FALSE(outcome->repository_removed);
  EXPECT_EQ(host_state(), before);
}

TEST_F(CachePlantedLinksTest, ALinkedHubOfAHostPathOriginIsNotDeletedThrough) {
  make_host();
  const auto before = host_state();
  const auto origin = dir_ / "origin";
  stdfs::create_directories(origin);
  stdfs::create_directory_symlink(host(), origin / "hub");
  write_manifest(R"({"kind":"path","hostPath":")" + origin.string() + R"("})");
  const auto reply = run(delete_origin_model(ctx_, bj::parse(R"({"repoId":"org/victim"})")));
  EXPECT_TRUE(maint_error(reply).starts_with("delete shared repo: ")) << maint_error(reply);
  EXPECT_EQ(host_state(), before);
}

TEST_F(CacheMaintenanceTest, DeleteOriginModelOnAHostPath) {
  const auto origin = dir_ / "origin";
  stdfs::create_directories(origin / "hub");
  write_manifest(R"({"kind":"path","hostPath":")" + origin.string() + R"("})");
  const auto present = build_hf_repo_dir(origin, "org/shared");
  maint_sized_file(present / "snapshots" / kMaintRevA / "w.bin", 10);
  std::ofstream(build_lock_marker_path(present)) << "{}";
  const auto absent = build_hf_repo_dir(origin, "org/absent");
  std::ofstream(build_lock_marker_path(absent)) << "{}";

  auto reply = run(delete_origin_model(ctx_, bj::parse(R"({"repoId":" org/shared "})")));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(json::to_compact(*reply), R"({"deleted":true,"origin":")" + origin.string() + R"("})");
  EXPECT_FALSE(stdfs::exists(present));
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(present)));

  reply = run(delete_origin_model(ctx_, bj::parse(R"({"repoId":"org/absent"})")));
  ASSERT_TRUE(reply) << maint_error(reply);
  EXPECT_EQ(reply->at("deleted"), false);
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(absent)));
  EXPECT_TRUE(stdfs::is_directory(origin / "hub"));

  EXPECT_EQ(maint_error(run(delete_origin_model(ctx_, bj::parse(R"({"repoId":"  "})")))),
            "repoId is required");
  write_manifest(std::nullopt);
  EXPECT_EQ(maint_error(run(delete_origin_model(ctx_, bj::parse(R"({"repoId":"org/x"})")))),
            "No shared origin is configured on this node.");
}

TEST(CacheMaintenanceReferenceTest, InUseMatchesFolderOrRepositoryId) {
  struct Case {
    std::string folder;
    std::vector<std::string> census;
    bool in_use;
  } cases[] = {
      {"models--org--m", {}, false},
      {"models--org--m", {"/models/models--org--m/snapshots"}, true},
      {"models--org--m", {"a", "serve org/m"}, true},
      {"models--org--m", {"serve org/m2"}, true},
      {"models--org--m", {"serve ORG/M"}, false},  // case-sensitive
      {"models--org--m", {"models--org--n org--m"}, false},
      {"models--", {"serve models--x"}, true},  // no repository id: the folder name alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_model_path_referenced(c.folder, c.census), c.in_use) << c.folder;
  }
}

class CachePurgeTest : public CacheMaintenanceTest {};

TEST_F(CachePurgeTest, KeepsACompleteRepositoryAndRemovesStagingLeftovers) {
  const auto complete = make_repo("a/b", true, 1000);
  maint_sized_file(hub() / "models--a--b.staging-tmp/x", 100);
  maint_sized_file(hub() / ("models--a--b.staging-tmp-" + kMaintRevA) / "y", 100);
  maint_sized_file(hub() / ".staging-tmp/models--a--b/z", std::uint64_t{1} << 30);
  maint_sized_file(hub() / ".staging-tmp/models--a--bc/keep", 1);
  maint_sized_file(hub() / "models--a--bc.staging-tmp/keep", 1);

  auto outcome = purge_cached_model_task(root(), " a/b ");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_DOUBLE_EQ(outcome->freed_gb, 1.0);
  EXPECT_TRUE(outcome->staging_removed);
  EXPECT_FALSE(outcome->repository_removed);
  EXPECT_TRUE(stdfs::exists(complete / "refs/main"));
  EXPECT_TRUE(stdfs::exists(build_lock_marker_path(complete)));
  EXPECT_FALSE(stdfs::exists(hub() / "models--a--b.staging-tmp"));
  EXPECT_FALSE(stdfs::exists(hub() / ("models--a--b.staging-tmp-" + kMaintRevA)));
  EXPECT_FALSE(stdfs::exists(hub() / ".staging-tmp/models--a--b"));
  EXPECT_TRUE(stdfs::exists(hub() / ".staging-tmp/models--a--bc/keep"));
  EXPECT_TRUE(stdfs::exists(hub() / "models--a--bc.staging-tmp/keep"));
}

// The purge removes the names the model's own stagings make and nothing else: a folder whose
// name only begins with them belongs to another repository id, and one named exactly like a
// staging folder is that other repository when it has its own marker or claim or is being staged.
TEST_F(CachePurgeTest, RemovesOnlyTheNamesItsStagingsMake) {
  const std::string revision64(64, 'e');
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"models--a--b.staging-tmp", true},
      {"models--a--b.staging-tmp-" + kMaintRevA, true},
      {"models--a--b.staging-tmp-" + revision64, true},
      {"models--a--b.staging-tmpx", false},
      {"models--a--b.staging-tmp--c", false},
      {"models--a--b.staging-tmp-2", false},
      {"models--a--b.staging-tmp-" + kMaintRevB + "x", false},
  };
  for (const auto& c : cases) maint_sized_file(hub() / c.name / "snapshots/w.bin", 100);
  auto outcome = purge_cached_model_task(root(), "a/b");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->staging_removed);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(hub() / c.name), !c.removed) << c.name;

  // The staging folder's name as the folder of the repository a/b.staging-tmp: kept while it is
  // marked, claimed or held as one, removed as a leftover otherwise.
  const auto neighbour = repo("a/b.staging-tmp");
  const auto marker = build_lock_marker_path(neighbour);
  const auto claim = hub() / ("models--a--b.staging-tmp" + std::string(kOwnershipClaimSuffix));
  struct Holder {
    std::string what;
    std::function<std::function<void()>()> hold;  // returns the release
  } holders[] = {
      {"marker",
       [&] {
         std::ofstream(marker) << "{}";
         return [&] { stdfs::remove(marker); };
       }},
      {"claim",
       [&] {
         std::ofstream(claim) << ownership_marker_json("a/b.staging-tmp", std::nullopt, "node-x",
                                                       "upstream");
         return [&] { stdfs::remove(claim); };
       }},
      {"stage",
       [&] {
         auto guard = std::make_shared<CacheWatchGuard>(model_dir_use_acquire("a/b.staging-tmp"));
         return [guard]() mutable { guard.reset(); };
       }},
  };
  for (auto& h : holders) {
    make_repo("a/b.staging-tmp", false);
    auto release = h.hold();
    ASSERT_TRUE(purge_cached_model_task(root(), "a/b"));
    EXPECT_TRUE(stdfs::exists(neighbour / "refs/main")) << h.what;
    release();
    ASSERT_TRUE(purge_cached_model_task(root(), "a/b"));
    EXPECT_FALSE(stdfs::exists(neighbour)) << h.what;
  }
}

TEST_F(CachePurgeTest, RemovesAnIncompleteRepositoryWithItsMarker) {
  const auto dir = repo("a/b");
  maint_sized_file(dir / "snapshots" / kMaintRevA / "w.bin", std::uint64_t{1} << 31);
  std::ofstream(build_lock_marker_path(dir)) << "{}";
  auto outcome = purge_cached_model_task(root(), "a/b");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_DOUBLE_EQ(outcome->freed_gb, 2.0);
  EXPECT_FALSE(outcome->staging_removed);
  EXPECT_TRUE(outcome->repository_removed);
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(dir)));

  outcome = purge_cached_model_task(root(), "a/b");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->repository_removed);
  EXPECT_EQ(purge_cached_model_task(root(), " \t").error(),
            "purge_repo_required: a repo id is required");
}

// ---- disk work off the runtime thread ----

// The cache and staging operations look at the disk on the blocking pool, never on the runtime
// thread that runs them: on a slow or busy disk every other task of that thread would wait. What
// an operation reads first (the manifest, a ref, an ownership marker) is wrong when it starts and
// is mended by the blocking pool itself, on its thread just before the body of the first job: an
// operation that read it on the runtime thread fails on what it found, one that reads it in a job
// goes on.

class DiskWorkOffRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_models_inventory_for_tests();
    reset_published_cache_status_for_tests();
    clear_origin_caches();
    stdfs::create_directories(dir_ / "cache/hub");
    stdfs::create_directories(dir_ / "origin/hub");
    ctx_->manifest_path = dir_ / "manifest.json";
  }
  void TearDown() override {
    async::detail::set_blocking_job_hook(nullptr);
    EXPECT_TRUE(async::wait_for_blocking_jobs(30s));
    reset_models_inventory_for_tests();
    reset_published_cache_status_for_tests();
    clear_origin_caches();
  }

  // Runs `mend` on the pool thread of the next blocking job, before the job's body.
  void mend_at_next_job(std::function<void()> mend) {
    mended_ = false;
    async::detail::set_blocking_job_hook([this, mend = std::move(mend)] {
      if (!mended_.exchange(true)) mend();
    });
  }

  // Leaves the manifest broken until the next blocking job.
  void break_manifest_until_next_job() {
    dir_.write("manifest.json", "{ not json");
    const stdfs::path good = dir_.write(
        "manifest.good.json",
        R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
            (dir_ / "cache").string() + R"("}],"sharedOrigin":{"kind":"path","hostPath":")" +
            (dir_ / "origin").string() + R"("}})");
    mend_at_next_job([good, manifest = ctx_->manifest_path] {
      stdfs::copy_file(good, manifest.string() + ".tmp", stdfs::copy_options::overwrite_existing);
      stdfs::rename(manifest.string() + ".tmp", manifest);
    });
  }

  template <class T>
  std::optional<T> outcome(boost::asio::awaitable<T> op) {
    auto [task, out] = start(io_.get_executor(), std::move(op));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    if (out->error || !out->value) return std::nullopt;
    return std::move(*out->value);
  }

  std::string answer(boost::asio::awaitable<HandlerResult> op) {
    auto result = outcome(std::move(op));
    if (!result) return "no answer";
    if (!*result) return "error: " + result->error().text();
    return json::to_compact(**result);
  }

  test::TempDir dir_;
  test::TestIo io_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("node-r");
  std::atomic<bool> mended_{false};
};

TEST_F(DiskWorkOffRuntimeTest, ReadTheManifestOnTheBlockingPool) {
  const std::string revision(40, 'a');
  const std::string unowned = (dir_ / "cache/hub/models--org--stray").string();
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<HandlerResult>(ContextPtr)> run;
  };
  const Case cases[] = {
      {"probe_origin",
       [](ContextPtr ctx) { return probe_origin(ctx, bj::parse(R"({"hfRepo":"org/m"})")); }},
      {"describe_model_files",
       [&](ContextPtr ctx) {
         return describe_model_files(
             ctx, bj::parse(R"({"hfRepo":"org/m","revision":")" + revision + R"("})"));
       }},
      {"scan_model_caches",
       [this](ContextPtr ctx) {
         return scan_model_caches(ctx, CacheScanLocations{{}, dir_ / "home", {}});
       }},
      {"list_unowned_models", [](ContextPtr ctx) { return list_unowned_models(ctx); }},
      {"delete_cached_model",
       [](ContextPtr ctx) {
         return delete_cached_model(ctx, bj::parse(R"({"repoId":"org/m"})"), maint_census({}));
       }},
      {"delete_unowned_model",
       [&](ContextPtr ctx) {
         return delete_unowned_model(ctx, bj::object{{"path", unowned}}, maint_census({}));
       }},
      {"delete_cached_model_files",
       [](ContextPtr ctx) {
         return delete_cached_model_files(ctx, bj::parse(R"({"repoId":"org/m","groupKey":"q4"})"),
                                          maint_census({}));
       }},
      {"delete_origin_model",
       [](ContextPtr ctx) { return delete_origin_model(ctx, bj::parse(R"({"repoId":"org/m"})")); }},
  };
  // The broken manifest's error names the file.
  const std::string manifest_error = ctx_->manifest_path.string() + ":";
  for (const auto& c : cases) {
    ASSERT_TRUE(async::wait_for_blocking_jobs(30s));
    break_manifest_until_next_job();
    const auto text = answer(c.run(ctx_));
    EXPECT_TRUE(mended_) << c.name << " started no blocking job: " << text;
    EXPECT_EQ(text.find(manifest_error), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(DiskWorkOffRuntimeTest, CopyAndPublicationInspectTheCacheOnThePool) {
  const std::string revision(40, 'c');
  const auto source = dir_ / "source/models--org--c";
  dir_.write(stdfs::relative(source / "snapshots" / revision / "w.bin", dir_.path()), "weights");
  mend_at_next_job([this, source, revision] {
    dir_.write(stdfs::relative(source / "refs/main", dir_.path()), revision);
  });
  const auto copied =
      outcome(copy_repo_into_cache(source, dir_ / "cache/hub/models--org--c", {}, {}));
  ASSERT_TRUE(copied);
  EXPECT_TRUE(mended_);
  EXPECT_TRUE(*copied) << copied->error().text;

  ASSERT_TRUE(async::wait_for_blocking_jobs(30s));
  const auto repo = dir_ / "cache/hub/models--org--p";
  dir_.write("staging/p.bin", "publish");
  stdfs::create_directories(repo);
  mend_at_next_job([repo] { std::ofstream(build_lock_marker_path(repo)) << "{}"; });
  const auto published = outcome(publish_plan_into_cache(
      dir_ / "staging", repo, revision, std::vector<PlannedPublishFile>{{"p.bin", 7}}));
  ASSERT_TRUE(published);
  EXPECT_TRUE(mended_);
  EXPECT_TRUE(*published) << published->error();
}

}  // namespace
}  // namespace zorv::cache
