// The shared origin on a host path: labels, the readability check, snapshot listings with links
// (cycles included) and the repository listing with its cap and private models.
#include "cache/shared_origin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "cache/hub_layout.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

const std::string kOriginRevision(40, 'e');

template <class T>
T run_origin(test::TestIo& io, boost::asio::awaitable<T> op) {
  auto [task, out] = async::test_util::start(io.get_executor(), std::move(op));
  EXPECT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  return std::move(*out->value);
}

stdfs::path origin_repo(const test::TempDir& dir, const std::string& id,
                        const std::string& revision = kOriginRevision) {
  const auto repo = build_hf_repo_dir(dir.path(), id);
  dir.write(repo.lexically_relative(dir.path()) / "refs" / "main", revision);
  stdfs::create_directories(repo / "snapshots" / revision);
  return repo;
}

TEST(SharedOriginTest, LabelsDropTheOuterSlashes) {
  ResolvedNfsOrigin nfs;
  nfs.host = "filer";
  nfs.export_path = "/srv/models/";
  EXPECT_EQ(format_shared_origin_url(ResolvedSharedOrigin{nfs}), "nfs://filer/srv/models");
  nfs.subpath = "/team/a/";
  EXPECT_EQ(format_shared_origin_url(ResolvedSharedOrigin{nfs}), "nfs://filer/srv/models/team/a");
  EXPECT_EQ(format_shared_origin_url(ResolvedSharedOrigin{stdfs::path("/mnt/models")}),
            "/mnt/models");
}

TEST(SharedOriginTest, HostPathReadability) {
  test::TempDir dir;
  const auto file = dir.write("plain", "x");
  struct Case {
    stdfs::path path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {dir.path(), std::nullopt},
      {dir / "missing", "shared origin not mounted at " + (dir / "missing").string()},
      {file, "shared origin not readable: " + file.string() + " (Not a directory)"},
  };
  for (const auto& c : cases) {
    test::TestIo io;
    auto readable = run_origin(io, check_origin_readable(ResolvedSharedOrigin{c.path}));
    if (c.error) {
      ASSERT_FALSE(readable) << c.path;
      EXPECT_EQ(readable.error(), *c.error);
    } else {
      EXPECT_TRUE(readable) << readable.error();
    }
  }
}

TEST(SharedOriginTest, HostPathSnapshotFollowsLinksAndStopsAtCycles) {
  test::TempDir dir;
  const auto repo = origin_repo(dir, "org/model");
  const auto snap = repo / "snapshots" / kOriginRevision;
  dir.write(repo.lexically_relative(dir.path()) / "blobs" / "b", std::string(300, 'b'));
  stdfs::create_symlink("../../blobs/b", snap / "model.bin");
  dir.write(snap.lexically_relative(dir.path()) / "sub" / "c.json", "{}");
  // A link back up to the snapshot itself and one to the repository: cycles.
  stdfs::create_symlink("..", snap / "sub" / "up");
  stdfs::create_symlink("../../..", snap / "loop");

  test::TestIo io;
  auto listed = run_origin(io, list_origin_snapshot(ResolvedSharedOrigin{dir.path()}, "org/model"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(*listed);
  EXPECT_EQ((*listed)->revision, kOriginRevision);
  std::map<std::string, std::uint64_t> files;
  for (const auto& [path, size] : (*listed)->files) files[path] = size;
  // The walk through "loop" lists the repository's own files under that prefix once; the
  // snapshot directory itself is never walked twice.
  EXPECT_EQ(files.at("model.bin"), 300u);
  EXPECT_EQ(files.at("sub/c.json"), 2u);
  for (const auto& [path, size] : files) {
    EXPECT_EQ(path.find("sub/up/"), std::string::npos) << path;
    EXPECT_LT(std::count(path.begin(), path.end(), '/'), 8) << path;
  }

  // An empty revision directory lists as present and empty; an absent repository as none.
  origin_repo(dir, "org/empty");
  auto empty = run_origin(io, list_origin_snapshot(ResolvedSharedOrigin{dir.path()}, "org/empty"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->files.empty());
  auto absent = run_origin(io, list_origin_snapshot(ResolvedSharedOrigin{dir.path()}, "org/none"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // A link that leads nowhere is what a removal cut short leaves: the copy is not offered.
  stdfs::create_symlink("missing", snap / "dangling");
  auto broken = run_origin(io, list_origin_snapshot(ResolvedSharedOrigin{dir.path()}, "org/model"));
  ASSERT_TRUE(broken);
  EXPECT_FALSE(*broken);
}

// The origin's folder is the operator's; what is below it is written by others. A snapshot link
// that leaves its repository, a FIFO in a snapshot, a repository folder or a hub that is a link:
// nothing outside the origin is listed, and no listing waits on a FIFO.
TEST(SharedOriginTest, HostPathListingsFollowNoLinkOutOfTheRepository) {
  test::TempDir dir;
  const auto repo = origin_repo(dir, "org/model");
  const auto snap = repo / "snapshots" / kOriginRevision;
  dir.write(repo.lexically_relative(dir.path()) / "blobs" / "b", "blob");
  stdfs::create_symlink("../../blobs/b", snap / "model.bin");
  const auto outside = dir / "outside";
  dir.write("outside/secret.bin", std::string(5000, 's'));
  dir.write("outside/hub/models--org--host/refs/main", kOriginRevision);
  dir.write("outside/hub/models--org--host/snapshots/" + kOriginRevision + "/host.bin", "host");
  stdfs::create_symlink(outside / "secret.bin", snap / "abs.bin");
  stdfs::create_symlink("../../../../outside/secret.bin", snap / "climb.bin");
  stdfs::create_symlink(outside, snap / "dir");
  ASSERT_EQ(::mkfifo((snap / "pipe").c_str(), 0600), 0);
  // A repository folder that is a link to one outside.
  stdfs::create_symlink(outside / "hub/models--org--host",
                        build_hf_repo_dir(dir.path(), "org/linked"));

  test::TestIo io;
  auto listed = run_origin(io, list_origin_snapshot(ResolvedSharedOrigin{dir.path()}, "org/model"));
  ASSERT_TRUE(listed && *listed);
  std::map<std::string, std::uint64_t> files;
  for (const auto& [path, size] : (*listed)->files) files[path] = size;
  EXPECT_EQ(files, (std::map<std::string, std::uint64_t>{{"model.bin", 4}}));
  EXPECT_EQ((*listed)->total_bytes, 4u);
  auto linked =
      run_origin(io, list_origin_snapshot(ResolvedSharedOrigin{dir.path()}, "org/linked"));
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
  std::vector<std::string> ids;
  for (const auto& r : list_path_origin_repos(dir.path(), 10)) ids.push_back(r.repo_id);
  EXPECT_EQ(ids, std::vector<std::string>{"org/model"});

  // A hub that is a link: the origin holds nothing.
  stdfs::rename(dir / "hub", dir / "hub.real");
  stdfs::create_symlink(outside / "hub", dir / "hub");
  EXPECT_TRUE(list_path_origin_repos(dir.path(), 10).empty());
  auto through = run_origin(io, list_origin_snapshot(ResolvedSharedOrigin{dir.path()}, "org/host"));
  ASSERT_TRUE(through);
  EXPECT_FALSE(*through);
}

TEST(SharedOriginTest, HostPathRepositoriesInNameOrderWithTheCapAndPrivateChecks) {
  test::TempDir dir;
  for (int i = 0; i < 600; ++i) origin_repo(dir, fmt::format("org/r{:03}", i));
  // A private model with valid metadata, one whose manifest names a missing file.
  auto private_repo = [&](const std::string& id, bool complete) {
    PrivateModelMetadata m;
    m.handle = id;
    const std::string content = "weights";
    m.manifest.files = {{"w.bin", crypto::hex(crypto::sha256(content)), content.size()}};
    m.manifest.total_size = content.size();
    m.manifest.root_sha256 = compute_weights_root_hash(m.manifest.files);
    const auto repo = origin_repo(dir, id, m.manifest.root_sha256);
    const auto rel = repo.lexically_relative(dir.path());
    if (complete) dir.write(rel / "snapshots" / m.manifest.root_sha256 / "w.bin", content);
    dir.write(rel / kPrivateMetadataName, write_private_model_metadata(m));
  };
  private_repo("zorv/aaa-good", true);
  private_repo("zorv/aab-missing-file", false);

  auto listed = list_path_origin_repos(dir.path(), 512);
  ASSERT_EQ(listed.size(), 512u);
  EXPECT_EQ(listed[0].repo_id, "org/r000");
  EXPECT_EQ(listed[511].repo_id, "org/r511");
  // "models--org--..." sorts before "models--zorv--...": the private ones are past the cap here.
  auto all = list_path_origin_repos(dir.path(), 1000);
  ASSERT_EQ(all.size(), 601u);
  EXPECT_EQ(all.back().repo_id, "zorv/aaa-good");
  ASSERT_TRUE(all.back().private_metadata);
  const auto& summary = all.back().private_metadata->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : summary) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "handle", "manifest", "architecture"}));
  EXPECT_TRUE(summary.at("architecture").as_object().at("hiddenSize").is_null());
  EXPECT_FALSE(all.front().private_metadata);
}

}  // namespace
}  // namespace zorv::cache
