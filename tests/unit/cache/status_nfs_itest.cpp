// The cache status and the inventory with the test services' nfs-ganesha as shared origin.
#include <gtest/gtest.h>

#include <fstream>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/nfs_seed.h"
#include "cache/published_status.h"
#include "cache/status.h"
#include "common/time/time.h"
#include "modules/monitor/heartbeat.h"
#include "support/module_context.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

const std::string kNfsStatusRev = "7777777777777777777777777777777777777777";

// Lays out the least a repository needs to be listed: refs/main naming the revision, and a
// snapshot folder of that name with one file. The file is a plain one, with no blobs folder or
// link behind it.
void nfs_status_repo(const stdfs::path& root, const std::string& id) {
  const auto repo = build_hf_repo_dir(root, id);
  stdfs::create_directories(repo / "snapshots" / kNfsStatusRev);
  stdfs::create_directories(repo / "refs");
  std::ofstream(repo / "refs/main") << kNfsStatusRev;
  std::ofstream(repo / "snapshots" / kNfsStatusRev / "w.bin") << "weights";
}

// Describes one local disk plus the origin. The subpath confines a test to its own folder of the
// export, so parallel or leftover content beside it does not show up.
std::string nfs_status_manifest(const stdfs::path& disk, const std::string& export_name,
                                const std::string& subpath) {
  return R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" + disk.string() +
         R"("}],"sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
         test::nfs_export_path(export_name).string() + R"(","subpath":")" + subpath +
         R"(","nfsPort":2049,"mountPort":20048}})";
}

class NfsCacheStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so a missing export gives this one
    // message instead of a series of NFS errors.
    ASSERT_TRUE(stdfs::is_directory(test::nfs_export_path()))
        << "the NFS export of scripts/test-services is missing: start the test services";
    // Remembered origin checks, the published status and the inventory outlive a test. They are
    // cleared here and again in TearDown, so neither earlier nor later tests see them.
    clear_origin_caches();
    reset_published_cache_status_for_tests();
    reset_models_inventory_for_tests();
  }
  void TearDown() override {
    clear_origin_caches();
    reset_published_cache_status_for_tests();
    reset_models_inventory_for_tests();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // Each call has an io of its own that ends with it. Whatever a test expects to persist between
    // two calls, such as the remembered listing, has to live outside it.
    test::TestIo io;
    return test::run_nfs(io, std::move(op));
  }

  test::TempDir dir_;
};

TEST_F(NfsCacheStatusTest, RefreshReportsEveryDiskAndTheOriginThenTheHeartbeatCarriesIt) {
  // The same steps on a writable and a read-only export. Only "writable" may differ: it tells what
  // the probe found, while "read_only" is true for an NFS origin in both rounds.
  struct Case {
    std::string export_name;
    bool writable;
  } cases[] = {{"export", true}, {"export-ro", false}};
  for (const auto& c : cases) {
    test::NfsExportDir origin(c.export_name);
    stdfs::create_directories(dir_ / "disk");
    dir_.write("manifest.json", nfs_status_manifest(dir_ / "disk", c.export_name, origin.name()));
    auto ctx = test::module_context();
    ctx->manifest_path = dir_ / "manifest.json";
    // In the second round this is the digest left by the first, so the final comparison shows that
    // the new export changed what is published.
    const std::string before = monitor::model_inventory_digest();

    auto answer = run(refresh_cache_status(ctx));
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto& entries = answer->as_array();
    ASSERT_EQ(entries.size(), 2u) << c.export_name;
    const auto& shared = entries[1].as_object();
    EXPECT_EQ(shared.at("id"), 1u);
    // The export path starts with a slash that the URL prefix already supplies, hence substr(1).
    EXPECT_EQ(shared.at("path").as_string(),
              "nfs://127.0.0.1/" + test::nfs_export_path(c.export_name).string().substr(1) + "/" +
                  origin.name());
    EXPECT_EQ(shared.at("read_only"), true);
    EXPECT_EQ(shared.at("exists"), true) << c.export_name;
    EXPECT_EQ(shared.at("readable"), true) << c.export_name;
    EXPECT_EQ(shared.at("writable"), c.writable) << c.export_name;
    EXPECT_TRUE(shared.at("total_gb").is_double());
    EXPECT_TRUE(shared.at("free_gb").is_double());
    // The probe, under a new name each time, left nothing behind.
    for (const auto& e : stdfs::directory_iterator(origin.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".zorv-write-probe")) << c.export_name;

    const auto published = published_cache_status();
    ASSERT_TRUE(published);
    // Holds for the read-only export as well: readiness asks that the origin can be read, not
    // written.
    EXPECT_EQ(published->value.at("ready").at("shared_ok"), true);
    EXPECT_EQ(monitor::model_inventory_digest(), published->digest);
    EXPECT_NE(published->digest, before);
  }
}

TEST_F(NfsCacheStatusTest, InventoryListsTheNfsOriginAndReusesTheListingForSixtySeconds) {
  // Time moves only through advance, so the 60 seconds cost no waiting.
  time::ManualClock clock;
  test::NfsExportDir origin;
  nfs_status_repo(origin.path(), "org/one");
  nfs_status_repo(origin.path(), "org/two");
  NodeCachePaths paths;
  // No repository is put on the primary disk, so both entries expected below come from the origin.
  paths.primary.host_path = dir_ / "primary";
  paths.disks = {paths.primary};
  paths.shared_origin = ResolvedSharedOrigin{test::nfs_test_config("export", origin.name())};

  run(build_cache_inventory(paths));
  auto inv = read_models_inventory();
  ASSERT_EQ(inv.entries.size(), 2u);
  EXPECT_EQ(inv.entries[0].at("hfRepo"), "org/one");
  EXPECT_EQ(inv.entries[0].at("disk"), "shared");
  EXPECT_EQ(inv.entries[0].at("revision").as_string(), kNfsStatusRev);
  EXPECT_FALSE(inv.entries[0].contains("quants"));

  // A third repository seeded through the server: the cached listing hides it for 60 s.
  test::TempDir local;
  nfs_status_repo(local.path(), "org/three");
  auto seeded = run(nfs::nfs_seed_repository(test::nfs_test_config("export", origin.name()),
                                             build_hf_repo_dir(local.path(), "org/three"),
                                             "org/three", "{}", nullptr));
  ASSERT_TRUE(seeded) << seeded.error().text;
  // The limit is inclusive: at exactly 60 s the old listing of two repositories is still used. One
  // second more and the origin is listed again, which brings the third.
  clock.advance(std::chrono::seconds(60));
  run(build_cache_inventory(paths));
  EXPECT_EQ(read_models_inventory().entries.size(), 2u);
  clock.advance(std::chrono::seconds(1));
  run(build_cache_inventory(paths));
  EXPECT_EQ(read_models_inventory().entries.size(), 3u);
}

}  // namespace
}  // namespace zorv::cache
