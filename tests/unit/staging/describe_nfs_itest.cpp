// The origin probe against the test services' nfs-ganesha as the node's shared origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cache/hub_layout.h"
#include "common/json/json.h"
#include "staging/describe.h"
#include "cache/status.h"
#include "support/module_context.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

// Forty digits make an exact revision id, and since digits have no letter case the same text
// serves as ref content, folder name and request.
const std::string kNfsProbeRev = "7777777777777777777777777777777777777777";

class NfsOriginProbeTest : public ::testing::Test {
 protected:
  // Origin caches are cleared before as well as after each test, so a test doesn't depend on the
  // previous one having cleaned up.
  void SetUp() override {
    test::require_nfs_ganesha();
    clear_origin_caches();
  }
  void TearDown() override { clear_origin_caches(); }

  // Points the manifest's shared origin at this test's own subdirectory of the export, then drives
  // the probe to its reply. A failed probe is recorded and gives an empty object, on which the
  // caller's at() throws instead of comparing stale data.
  bj::object probe(const test::NfsExportDir& origin, std::string_view payload) {
    dir_.write("manifest.json",
               R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                   (dir_ / "disk").string() +
                   R"("}],"sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                   test::nfs_export_path().string() + R"(","subpath":")" + origin.name() +
                   R"(","nfsPort":2049,"mountPort":20048}})");
    auto ctx = test::module_context();
    ctx->manifest_path = dir_ / "manifest.json";
    test::TestIo io;
    auto reply = test::run_nfs(io, probe_origin(ctx, bj::parse(payload)));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // reply that holds a value.
    EXPECT_TRUE(reply) << reply.error().to_string();
    return reply ? reply->as_object() : bj::object{};
  }

  test::TempDir dir_;
};

void put_probe_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is flushed before a
  // probe reads it.
  std::ofstream(path, std::ios::binary) << content;
}

TEST_F(NfsOriginProbeTest, MeasuresTheLargestBlobAndReportsTheRepository) {
  test::NfsExportDir origin;
  const auto repo = build_hf_repo_dir(origin.path(), "org/nfs");
  put_probe_file(repo / "blobs/big", std::string(3 << 20, 'n'));
  put_probe_file(repo / "blobs/small", "s");
  put_probe_file(repo / "snapshots" / kNfsProbeRev / "w.bin", "w");
  put_probe_file(repo / "refs/main", kNfsProbeRev);

  const auto reply = probe(origin, R"({"measure":true,"hfRepo":"org/nfs"})");
  EXPECT_EQ(reply.at("configured"), true);
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("detail"), nullptr);
  // relative_path() drops the leading slash of the export, which keeps a single slash after the
  // host.
  EXPECT_EQ(reply.at("origin").as_string(),
            "nfs://127.0.0.1/" + test::nfs_export_path().relative_path().string() + "/" + origin.name());
  ASSERT_TRUE(reply.at("readMbps").is_double()) << bj::serialize(reply);
  EXPECT_GT(reply.at("readMbps").as_double(), 0);
  EXPECT_EQ(reply.at("repo"), bj::parse(R"({"present":true,"revision":")" + kNfsProbeRev + R"("})"));

  const auto upper = probe(origin, R"({"hfRepo":"org/nfs","revision":")" +
                                       std::string(40, '7') + R"("})");
  EXPECT_EQ(upper.at("repo").at("present"), true);
}

TEST_F(NfsOriginProbeTest, EmptyBlobsAndLinksGiveNoRate) {
  test::NfsExportDir origin;
  const auto repo = build_hf_repo_dir(origin.path(), "org/empty");
  put_probe_file(repo / "blobs/empty", "");
  put_probe_file(origin.path() / "target", std::string(4096, 't'));
  // The target resolves from the blobs folder, so three steps up lead outside the repository. A
  // null rate shows that neither the link nor the empty blob was measured.
  stdfs::create_symlink("../../../target", repo / "blobs/link");
  const auto reply = probe(origin, R"({"measure":true,"hfRepo":"org/empty"})");
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("readMbps"), nullptr);
  EXPECT_EQ(reply.at("repo"), bj::parse(R"({"present":false,"revision":null})"));
}

TEST_F(NfsOriginProbeTest, AnUnreadableExportIsReportedNotFailed) {
  test::NfsExportDir origin;
  // The manifest is written here because probe() names the real export.
  dir_.write("manifest.json",
             R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                 (dir_ / "disk").string() +
                 R"("}],"sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":"/no-such-export",)"
                 R"("nfsPort":2049,"mountPort":20048}})");
  auto ctx = test::module_context();
  ctx->manifest_path = dir_ / "manifest.json";
  test::TestIo io;
  auto reply = test::run_nfs(io, probe_origin(ctx, bj::parse(R"({"measure":true,"hfRepo":"org/x"})")));
  ASSERT_TRUE(reply);
  const auto& o = reply->as_object();
  EXPECT_EQ(o.at("ok"), false);
  // Only the type is checked, so the wording of the detail may change freely.
  EXPECT_TRUE(o.at("detail").is_string());
  EXPECT_EQ(o.at("readMbps"), nullptr);
  EXPECT_EQ(o.at("repo"), nullptr);
}

}  // namespace
}  // namespace zorv::cache
