/*
 * Covers what a node reports about its model caches: a status entry for each local disk and one
 * for the shared origin, the readiness of both, and the published copy whose digest the heartbeat
 * carries. Local figures come from real temporary folders, while NFS answers come from
 * FakeOriginProbes, which needs no server and counts the checks. The last test joins the parts: a
 * manifest is read, entries and readiness are worked out and published, once by the periodic pass
 * and then by the refresh command. Remembered checks, published status and inventory outlive a
 * test, so the fixture clears them around each one.
 */
#include "cache/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <iterator>
#include <tuple>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/published_status.h"
#include "common/crypto/fnv1a.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "modules/monitor/heartbeat.h"
#include "modules/staging/staging_module.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/cache/fifo_rescue.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_until;
using async::test_util::start;

// Runs one operation to its end on an io of its own and hands back its value. A void operation has
// no value to move out, so that branch is left uncompiled for it.
template <class T>
T status_run(boost::asio::awaitable<T> op) {
  test::TestIo io;
  auto [task, out] = start(io.get_executor(), std::move(op));
  EXPECT_TRUE(run_until(io, [&] { return out->done; }));
  EXPECT_FALSE(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Probes that never touch a network: the NFS entry answers as given and every readability check
// is counted.
struct FakeOriginProbes {
  // Shared counters, because probes() hands out a new set of functions on each call and all of
  // them must add to the same number. A test can so count checks across several runs.
  std::shared_ptr<int> checks = std::make_shared<int>(0);
  std::shared_ptr<int> nfs_probes = std::make_shared<int>(0);
  OriginProbes probes() const {
    OriginProbes p;
    // Captures of a coroutine lambda live in the closure and not in the coroutine's frame, so the
    // OriginProbes object has to outlive the awaited call.
    p.probe_nfs = [n = nfs_probes](ResolvedNfsOrigin,
                                   CacheDiskStatus e) -> boost::asio::awaitable<CacheDiskStatus> {
      ++*n;
      // Only these fields are set; id, path and label stay as the caller filled them in, and
      // "writable" keeps its default of false.
      e.exists = e.readable = true;
      e.total_gb = 10.0;
      e.free_gb = 4.5;
      co_return e;
    };
    p.check_readable =
        [c = checks](
            ResolvedSharedOrigin) -> boost::asio::awaitable<std::expected<void, std::string>> {
      ++*c;
      // Every check fails with the same text, so a test can see that the reason is passed on
      // unchanged and that failures are remembered too.
      co_return std::unexpected(std::string("nfs origin readdirplus: NFS3ERR_ACCES"));
    };
    return p;
  }
};

ResolvedCacheDisk status_disk(stdfs::path path, std::optional<std::string> label, bool read_only,
                              bool is_default) {
  ResolvedCacheDisk d;
  d.host_path = std::move(path);
  d.label = std::move(label);
  d.read_only = read_only;
  d.is_default_download = is_default;
  return d;
}

class CacheStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_origin_caches();
    reset_published_cache_status_for_tests();
    reset_models_inventory_for_tests();
  }
  // The same reset as before the test, so nothing is left for other suites in the same program.
  void TearDown() override { SetUp(); }
  test::TempDir dir_;
};

TEST_F(CacheStatusTest, EntriesPerDiskThenTheSharedOrigin) {
  stdfs::create_directories(dir_ / "a/hub/models--o--m");
  dir_.write("a/hub/models--o--m/blob", std::string(2048, 'x'));
  NodeCachePaths paths;
  paths.disks = {status_disk(dir_ / "a", "fast", false, true),
                 status_disk(dir_ / "missing", std::nullopt, true, false)};
  paths.disks[0].budget_gb = 12.5;
  paths.primary = paths.disks[0];
  paths.shared_origin = ResolvedSharedOrigin{ResolvedNfsOrigin{"10.0.0.1", "/exp/"}};
  FakeOriginProbes fake;
  const auto entries = status_run(build_cache_status_entries(paths, fake.probes()));
  ASSERT_EQ(entries.size(), 3u);

  const auto a = to_json(entries[0]);
  // The order of the keys is checked, not just their presence, because the published digest is
  // taken over the serialized text and a new order would change it. There is no "reason" key here;
  // it appears when an entry has one to give.
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "label", "shared", "read_only",
                                            "is_default_download", "enabled", "budget_gb", "exists",
                                            "readable", "writable", "total_gb", "free_gb",
                                            "available_gb", "used_by_models_gb", "critical"}));
  EXPECT_EQ(a.at("id"), 0u);
  EXPECT_EQ(a.at("label"), "fast");
  EXPECT_EQ(a.at("budget_gb"), 12.5);
  EXPECT_TRUE(a.at("exists").as_bool() && a.at("readable").as_bool() && a.at("writable").as_bool());
  // Figures must be doubles even when whole, so that 10 is written as 10.0, as in the origin's
  // entry below.
  EXPECT_TRUE(a.at("total_gb").is_double());
  EXPECT_TRUE(a.at("available_gb").is_double());
  EXPECT_EQ(a.at("used_by_models_gb"), 0.0);  // 2 KiB rounds to 0.00
  EXPECT_FALSE(stdfs::exists(dir_ / "a" / kWriteProbeName));

  // For a missing folder the figures are null, not 0, and "critical" stays false: unknown space is
  // not reported as a full disk.
  EXPECT_EQ(
      json::to_compact(to_json(entries[1])),
      R"({"id":1,"path":")" + (dir_ / "missing").string() +
          R"(","label":null,"shared":false,"read_only":true,"is_default_download":false,)"
          R"("enabled":true,"budget_gb":null,"exists":false,"readable":false,"writable":false,)"
          R"("total_gb":null,"free_gb":null,"available_gb":null,"used_by_models_gb":null,)"
          R"("critical":false})");

  // The label is filled in although the origin was given none. The available and model figures
  // stay null even though total and free space are known.
  EXPECT_EQ(json::to_compact(to_json(entries[2])),
            R"({"id":2,"path":"nfs://10.0.0.1/exp","label":"models-shared","shared":true,)"
            R"("read_only":true,"is_default_download":false,"enabled":true,"budget_gb":null,)"
            R"("exists":true,"readable":true,"writable":false,"total_gb":10.0,"free_gb":4.5,)"
            R"("available_gb":null,"used_by_models_gb":null,"critical":false})");

  // A host-path origin is probed on the spot and is not read-only.
  stdfs::create_directories(dir_ / "origin");
  paths.shared_origin = ResolvedSharedOrigin{dir_ / "origin"};
  // The number is the id to put in the entry, not an index into the disks: 7 is echoed although
  // just two disks are configured.
  const auto shared = status_run(probe_cache_disk(paths, 7, fake.probes()));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->id, 7u);
  EXPECT_FALSE(shared->read_only);
  EXPECT_TRUE(shared->exists && shared->readable && shared->writable);
  EXPECT_TRUE(shared->total_gb.has_value());
  EXPECT_FALSE(stdfs::exists(dir_ / "origin" / kWriteProbeName));
  paths.shared_origin.reset();
  // With the origin gone the answer is empty, although disk 0 still exists: this call looks at the
  // shared origin alone.
  EXPECT_FALSE(status_run(probe_cache_disk(paths, 0, fake.probes())));
}

// Engines write the cache folder too, and may leave anything at the probe's old fixed name: the
// probe takes a new name each time, so nothing planted makes the folder read as unwritable, and
// what was planted is neither followed, opened, truncated nor removed.
TEST_F(CacheStatusTest, NothingPlantedAtTheProbeNameMakesAFolderUnwritable) {
  // Two of the plants lead to this file, by symbolic link and by hard link. Its text is compared
  // at the end, so a write or truncation through either would show.
  const auto victim = dir_.write("victim", "keep me");
  struct Plant {
    const char* what;
    std::function<void(const stdfs::path&)> make;
  };
  // Each kind would trip a probe with a fixed name in its own way: a folder cannot be opened for
  // writing, a link leads elsewhere, a dangling link would have its target created, opening a FIFO
  // can block, and a hard link shares its content with the victim.
  const std::vector<Plant> plants = {
      {"folder", [](const stdfs::path& p) { stdfs::create_directory(p); }},
      {"link", [&](const stdfs::path& p) { stdfs::create_symlink(victim, p); }},
      {"dangling link", [&](const stdfs::path& p) { stdfs::create_symlink(dir_ / "none", p); }},
      {"FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"hard link to a model file",
       [&](const stdfs::path& p) { stdfs::create_hard_link(victim, p); }},
  };
  int n = 0;
  for (const auto& plant : plants) {
    // A folder for each plant, so that the entry count below concerns a single one.
    const auto folder = dir_ / ("d" + std::to_string(n++));
    stdfs::create_directories(folder);
    const auto planted = folder / kWriteProbeName;
    plant.make(planted);
    struct ::stat before {};
    // lstat looks at the link itself; stat would follow it and fail on the dangling one. An ASSERT
    // inside a make function ends just that function, so this check is also what stops the test
    // when a plant was not created.
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0) << plant.what;
    {
      // Opening a FIFO for writing waits until a reader appears. The rescue covers the planted
      // path during the probe, and done() tells afterwards whether it had to step in.
      test_fifo::FifoRescue rescue({planted});
      EXPECT_TRUE(probe_dir_writable(folder)) << plant.what;
      EXPECT_FALSE(rescue.done()) << plant.what << ": the probe waited on a FIFO";
    }
    struct ::stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0) << plant.what;
    // The same inode with the same type and permission bits: the plant was neither replaced nor
    // altered.
    EXPECT_EQ(std::tie(after.st_ino, after.st_mode), std::tie(before.st_ino, before.st_mode))
        << plant.what;
    // The probe's own file is gone again: the plant is all the folder holds.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()), 1)
        << plant.what;
  }
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_FALSE(probe_dir_writable(dir_ / "missing"));
}

// The models' size counts what the cache holds: a hub that is a link counts nothing, and a link in
// a repository counts only what it reaches inside that repository (a snapshot's link into its
// blobs), never a host folder it points at.
TEST_F(CacheStatusTest, UsedSpaceCountsNothingALinkLeadsToOutsideTheRepository) {
  // Sparse files: sizes in GiB without the disk space.
  const auto root = dir_ / "cache";
  const std::string rev(40, 'a');
  const auto repo = root / "hub/models--org--name";
  dir_.write("cache/hub/models--org--name/blobs/b", "");
  stdfs::resize_file(repo / "blobs/b", std::uintmax_t{1} << 30);
  stdfs::create_directories(repo / "snapshots" / rev);
  // A relative link is resolved from the folder it stands in: two levels up from snapshots/<rev>
  // is the repository, so this reaches blobs/b inside it.
  stdfs::create_symlink("../../blobs/b", repo / "snapshots" / rev / "model.bin");
  const auto outside = dir_ / "outside";
  dir_.write("outside/huge.bin", "");
  stdfs::resize_file(outside / "huge.bin", std::uintmax_t{4} << 30);
  // Three ways out of the cache: a link to a folder, a link to a file, and a whole repository
  // folder that is a link. Each leads to the 4 GiB file, so following any of them would raise the
  // figure well above the expected 2.0.
  stdfs::create_symlink(outside, repo / "snapshots" / rev / "host");
  stdfs::create_symlink(outside / "huge.bin", repo / "snapshots" / rev / "host.bin");
  stdfs::create_symlink(outside, root / "hub/models--org--linked");
  const auto used = local_disk_status(status_disk(root, std::nullopt, false, true), 0, true);
  // The blob twice (by its own name and by the snapshot's link), nothing from outside.
  EXPECT_EQ(used.used_by_models_gb, 2.0);

  // The content is the same as before, so a hub link that was followed would give 2.0 again. An
  // empty figure therefore shows the refusal, which 0.0 would hide.
  stdfs::rename(root / "hub", dir_ / "hub.real");
  stdfs::create_symlink(dir_ / "hub.real", root / "hub");
  // A linked hub is refused, and the entry says so instead of counting it as empty.
  const auto linked = local_disk_status(status_disk(root, std::nullopt, false, true), 0, true);
  EXPECT_EQ(linked.used_by_models_gb, std::nullopt);
  ASSERT_TRUE(linked.reason);
  // Only the start of the message is fixed here; the text after it may vary.
  EXPECT_TRUE(linked.reason->starts_with("model hub " + (root / "hub").string() +
                                         " is a symbolic link and is refused"))
      << *linked.reason;
  EXPECT_EQ(to_json(linked).at("reason").as_string(), *linked.reason);
}

TEST_F(CacheStatusTest, ReadinessOfTheLocalDirectoryAndTheOrigin) {
  NodeCachePaths paths;
  paths.primary.host_path = dir_ / "nope";
  FakeOriginProbes fake;
  // With no origin configured, "shared_required" is false and "shared_ok" is true, so a node
  // without one is not held back by it. The missing local folder is reported separately.
  auto r = status_run(assess_cache_origin_readiness(paths, fake.probes()));
  EXPECT_EQ(json::to_compact(to_json(r)),
            R"({"local_ok":false,"local_reason":"local cache dir missing: )" +
                (dir_ / "nope").string() +
                R"(","shared_required":false,"shared_ok":true,"shared_reason":null})");

  paths.primary.host_path = dir_.path();
  paths.shared_origin = ResolvedSharedOrigin{dir_ / "no-origin"};
  // The default probes are fine here because the origin is a host path, which is looked up on
  // disk. A required origin that is missing leaves the local side untouched.
  r = status_run(assess_cache_origin_readiness(paths, default_origin_probes()));
  EXPECT_TRUE(r.local_ok);
  EXPECT_FALSE(r.local_reason);
  EXPECT_TRUE(r.shared_required);
  EXPECT_FALSE(r.shared_ok);
  EXPECT_EQ(r.shared_reason, "shared origin not mounted at " + (dir_ / "no-origin").string());

  // The hub moved to another disk and linked back: nothing can be staged into it.
  stdfs::create_directories(dir_ / "other-disk/hub");
  stdfs::create_directory_symlink(dir_ / "other-disk/hub", dir_ / "hub");
  r = status_run(assess_cache_origin_readiness(paths, default_origin_probes()));
  EXPECT_FALSE(r.local_ok);
  ASSERT_TRUE(r.local_reason);
  EXPECT_TRUE(r.local_reason->starts_with("model hub " + (dir_ / "hub").string() +
                                          " is a symbolic link and is refused"))
      << *r.local_reason;
  // Removes the link, not the folder it points to. The hub is then absent altogether, which counts
  // as ready, and the earlier refusal is not remembered.
  stdfs::remove(dir_ / "hub");
  r = status_run(assess_cache_origin_readiness(paths, default_origin_probes()));
  EXPECT_TRUE(r.local_ok);
  EXPECT_FALSE(r.local_reason);
}

TEST_F(CacheStatusTest, NfsReadinessIsRememberedForTenSeconds) {
  time::ManualClock clock;
  NodeCachePaths paths;
  paths.primary.host_path = dir_.path();
  paths.shared_origin = ResolvedSharedOrigin{ResolvedNfsOrigin{"h", "e"}};
  FakeOriginProbes fake;
  auto first = status_run(assess_cache_origin_readiness(paths, fake.probes()));
  EXPECT_FALSE(first.shared_ok);
  EXPECT_EQ(first.shared_reason, "nfs origin readdirplus: NFS3ERR_ACCES");
  clock.advance(std::chrono::seconds(5));
  // Equal to the first answer in full, reason included, and the count below confirms it came
  // without a second check.
  EXPECT_EQ(status_run(assess_cache_origin_readiness(paths, fake.probes())), first);
  clock.advance(std::chrono::seconds(5));  // exactly 10 s still counts
  status_run(assess_cache_origin_readiness(paths, fake.probes()));
  EXPECT_EQ(*fake.checks, 1);
  // Now 10.001 s after the check but just 1 ms after the last use. A new check is due, so the age
  // counts from the check itself and reading the answer does not extend it.
  clock.advance(std::chrono::milliseconds(1));
  status_run(assess_cache_origin_readiness(paths, fake.probes()));
  EXPECT_EQ(*fake.checks, 2);
  clear_origin_caches();
  status_run(assess_cache_origin_readiness(paths, fake.probes()));
  EXPECT_EQ(*fake.checks, 3);
  // Another origin is not served from the memo.
  paths.shared_origin = ResolvedSharedOrigin{ResolvedNfsOrigin{"h", "other"}};
  status_run(assess_cache_origin_readiness(paths, fake.probes()));
  EXPECT_EQ(*fake.checks, 4);
}

TEST_F(CacheStatusTest, PublishedDigestFollowsEveryFigureAndReachesTheHeartbeat) {
  // Before anything is published the heartbeat's digest is an empty string, not the hash of an
  // empty document.
  EXPECT_EQ(monitor::model_inventory_digest(), "");
  CacheDiskStatus disk;
  disk.path = "/c";
  disk.free_gb = 1.5;
  OriginReadiness ready;
  ready.local_ok = true;
  publish_cache_status({disk}, ready);
  const auto published = published_cache_status();
  ASSERT_TRUE(published);
  // The digest is the 64-bit FNV-1a hash of the compact JSON, so anything that alters the text
  // alters the digest. Publishing the same figures again below gives the same digest.
  EXPECT_EQ(published->digest, crypto::fnv1a64_hex(json::to_compact(published->value)));
  EXPECT_EQ(json::to_compact(published->value).substr(0, 22), R"({"status":[{"id":0,"pa)");
  EXPECT_EQ(monitor::model_inventory_digest(), published->digest);
  publish_cache_status({disk}, ready);
  EXPECT_EQ(published_cache_status_digest(), published->digest);
  // From 1.5 to 1.49 is the smallest step a figure of two decimals can take, and it must already
  // show.
  disk.free_gb = 1.49;
  publish_cache_status({disk}, ready);
  EXPECT_NE(published_cache_status_digest(), published->digest);
}

TEST_F(CacheStatusTest, RefreshCommandWalksHubsAndThePeriodicPassDoesNot) {
  const auto cache_root = dir_ / "cache";
  // The hub exists but is empty, so a walk gives 0.0 and can be told from the null of a pass that
  // did not walk.
  stdfs::create_directories(cache_root / "hub");
  dir_.write("manifest.json",
             R"({"image":"x","dataRoot":")" + (dir_ / "data").string() +
                 R"(","cacheDisks":[{"hostPath":")" + cache_root.string() +
                 R"(","label":"one"}],"sharedOrigin":{"kind":"nfs","host":"h","export":"e"}})");
  auto ctx = test::module_context();
  ctx->manifest_path = dir_ / "manifest.json";
  FakeOriginProbes fake;

  status_run(report_storage_status_once(ctx, fake.probes()));
  auto periodic = published_cache_status();
  ASSERT_TRUE(periodic);
  // A reference into the local copy held by "periodic", so it stays valid when the refresh
  // publishes a new status.
  const auto& periodic_status = periodic->value.at("status").as_array();
  ASSERT_EQ(periodic_status.size(), 2u);
  EXPECT_TRUE(periodic_status[0].at("used_by_models_gb").is_null());
  EXPECT_EQ(periodic->value.at("ready").at("shared_reason"),
            "nfs origin readdirplus: NFS3ERR_ACCES");

  // The command forgets the remembered origin check and refreshes the inventory too.
  auto answer = status_run(refresh_cache_status(ctx, fake.probes()));
  ASSERT_TRUE(answer);
  const auto& entries = answer->as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("label"), "one");
  EXPECT_EQ(entries[0].at("used_by_models_gb"), 0.0);
  EXPECT_EQ(entries[1].at("id"), 1u);
  // One check by the periodic pass and one by the command. Had the remembered answer been used,
  // the count would still be 1.
  EXPECT_EQ(*fake.checks, 2);
  // The model figure went from null to 0.0, which is enough to change the digest.
  EXPECT_NE(published_cache_status_digest(), periodic->digest);
  EXPECT_EQ(read_models_inventory().digest, "cbf29ce484222325");

  // Through the module's table, with the origin gone from the manifest.
  dir_.write("manifest.json", R"({"image":"x","dataRoot":")" + (dir_ / "data").string() +
                                  R"(","cacheDisks":[{"hostPath":")" + cache_root.string() +
                                  R"("}]})");
  staging::StagingModule module;
  // handle takes no probes, so the fake ones cannot be passed in. A manifest that still named the
  // NFS origin would leave the check to the default probes.
  auto handled = status_run(module.handle("cmd:refresh_cache_status", bj::value(nullptr), ctx));
  ASSERT_TRUE(handled);
  // The disk alone, since the manifest is read again for each command and no longer names an
  // origin.
  EXPECT_EQ(handled->as_array().size(), 1u);
}

}  // namespace
}  // namespace zorv::cache
