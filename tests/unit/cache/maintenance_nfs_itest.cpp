// Deleting a model from the test services' nfs-ganesha as the node's shared origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cache/hub_layout.h"
#include "common/json/json.h"
#include "cache/inventory.h"
#include "cache/maintenance.h"
#include "cache/status.h"
#include "support/module_context.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

const std::string kNfsMaintRev = "5555555555555555555555555555555555555555";

class NfsOriginDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::require_nfs_ganesha();
    clear_origin_caches();
    reset_models_inventory_for_tests();
  }
  void TearDown() override {
    clear_origin_caches();
    reset_models_inventory_for_tests();
  }

  std::shared_ptr<ModuleContext> context_for(const test::NfsExportDir& origin) {
    dir_.write("manifest.json",
               R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                   (dir_ / "disk").string() +
                   R"("}],"sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                   test::nfs_export_path().string() + R"(","subpath":")" + origin.name() +
                   R"(","nfsPort":2049,"mountPort":20048}})");
    auto ctx = test::module_context();
    ctx->manifest_path = dir_ / "manifest.json";
    return ctx;
  }

  CommandResult run(boost::asio::awaitable<CommandResult> op) {
    test::TestIo io;
    return test::run_nfs(io, std::move(op));
  }

  test::TempDir dir_;
};

TEST_F(NfsOriginDeletionTest, RemovesTheTreeAndItsMarkerThenReportsAbsence) {
  test::NfsExportDir origin;
  const auto repo = build_hf_repo_dir(origin.path(), "org/nfs");
  stdfs::create_directories(repo / "snapshots" / kNfsMaintRev / "sub");
  stdfs::create_directories(repo / "refs");
  std::ofstream(repo / "refs/main") << kNfsMaintRev;
  std::ofstream(repo / "snapshots" / kNfsMaintRev / "sub/w.bin") << "weights";
  std::ofstream(build_lock_marker_path(repo)) << "{}";
  const auto other = build_hf_repo_dir(origin.path(), "org/other");
  stdfs::create_directories(other / "snapshots");
  const auto ctx = context_for(origin);
  const std::string label =
      "nfs://127.0.0.1/" + test::nfs_export_path().string().substr(1) + "/" + origin.name();

  auto reply = run(delete_origin_model(ctx, bj::parse(R"({"repoId":"org/nfs "})")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(json::to_compact(*reply), R"({"deleted":true,"origin":")" + label + R"("})");
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(repo)));
  EXPECT_TRUE(stdfs::exists(other / "snapshots"));

  // Gone now; a stale marker left beside it is still removed.
  std::ofstream(build_lock_marker_path(repo)) << "{}";
  reply = run(delete_origin_model(ctx, bj::parse(R"({"repoId":"org/nfs"})")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->at("deleted"), false);
  EXPECT_FALSE(stdfs::exists(build_lock_marker_path(repo)));
}

TEST_F(NfsOriginDeletionTest, AnOriginWithoutAHubHasNothingToDelete) {
  test::NfsExportDir origin;
  auto reply = run(delete_origin_model(context_for(origin), bj::parse(R"({"repoId":"org/x"})")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->at("deleted"), false);
}

TEST_F(NfsOriginDeletionTest, AnUnreachableOriginIsTheCommandsError) {
  test::NfsExportDir origin;
  auto ctx = context_for(origin);
  dir_.write("manifest.json",
             R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                 (dir_ / "disk").string() +
                 R"("}],"sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":"/no-such-export",)"
                 R"("nfsPort":2049,"mountPort":20048}})");
  auto reply = run(delete_origin_model(ctx, bj::parse(R"({"repoId":"org/x"})")));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("nfs origin")) << reply.error().text();
}

}  // namespace
}  // namespace zorv::cache
