#include "cache/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/published_status.h"
#include "cache/watch.h"
#include "common/json/json.h"
#include "engine/engine_runtime.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

extern char** environ;

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using async::test_util::run_until;
using async::test_util::start;

const std::string kAuditRev = "0123456789abcdef0123456789abcdef01234567";

void audit_sized_file(const stdfs::path& path, std::uint64_t size) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path).close();
  stdfs::resize_file(path, size);  // sparse: the size counts, not the blocks
}

// A repository folder under `hub`; complete when it has its ref and snapshot.
stdfs::path audit_repo(const stdfs::path& hub, std::string_view id, bool complete = true,
                       std::uint64_t size = 16) {
  const auto dir = hub / hf_repo_folder_name(id);
  audit_sized_file(dir / "snapshots" / kAuditRev / "model.safetensors", size);
  if (complete) {
    stdfs::create_directories(dir / "refs");
    std::ofstream(dir / "refs/main") << kAuditRev;
  }
  return dir;
}

void audit_manifest(const test::TempDir& dir, const stdfs::path& primary) {
  dir.write("manifest.json",
            R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                primary.string() + R"("}]})");
}

HandlerResult audit_run(test::TestIo& io, boost::asio::awaitable<HandlerResult> op) {
  auto [task, out] = start(io.get_executor(), std::move(op));
  EXPECT_TRUE(run_until(io, [&] { return out->done; }));
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

std::vector<std::string> reported_paths(const bj::object& reply) {
  std::vector<std::string> out;
  for (const auto& c : reply.at("caches").as_array()) {
    out.emplace_back(c.at("path").as_string());
  }
  return out;
}

TEST(CacheScan, CandidatesInOrderWithHomesSortedAndVariablesLast) {
  test::TempDir dir;
  for (const char* user : {"zed", "amy", "bob"}) stdfs::create_directories(dir / "home" / user);
  test::ScopedEnv hf_home("HF_HOME", "/hf-home");
  test::ScopedEnv hub_cache("HF_HUB_CACHE", "");  // empty counts as unset
  CacheScanLocations where;
  where.fixed = {"/a", "/b"};
  where.home = dir / "home";
  EXPECT_EQ(cache_scan_candidates(where),
            (std::vector<stdfs::path>{"/a", "/b", dir / "home/amy/.cache/huggingface",
                                      dir / "home/bob/.cache/huggingface",
                                      dir / "home/zed/.cache/huggingface", "/hf-home"}));
  // An unreadable home gives no entries; at most 64 home entries are looked at.
  where.home = dir / "missing";
  EXPECT_EQ(cache_scan_candidates(where).size(), 3u);
  for (int i = 0; i < 70; ++i) stdfs::create_directories(dir / "many" / std::to_string(i));
  where.home = dir / "many";
  EXPECT_EQ(cache_scan_candidates(where).size(), 3u + kScanMaxHomeEntries);
}

TEST(CacheScan, ReportsForeignCachesOnceAndNeverTheConfiguredOnes) {
  test::TempDir dir;
  const auto base = stdfs::canonical(dir.path());
  // Reported: a fixed location, named again by HF_HOME with a trailing slash.
  const auto fixed_root = base / "fixed";
  audit_repo(fixed_root / "hub", "org/a", true, std::uint64_t{3} << 29);  // 1.5 GiB
  audit_repo(fixed_root / "hub", "org/partial", false);
  // A hub directory given as a candidate reports its parent.
  audit_repo(base / "other/cache/hub", "org/b");
  // A home cache whose hub holds only incomplete repositories is not reported.
  audit_repo(base / "home/bob/.cache/huggingface/hub", "org/c", false);
  // A home that is a link is followed to its canonical form.
  audit_repo(base / "elsewhere/carol/.cache/huggingface/hub", "org/d");
  stdfs::create_directories(base / "home");
  stdfs::create_directory_symlink(base / "elsewhere/carol", base / "home/carol");
  // The primary cache, and a read-only disk, reached through links and as hubs: never reported.
  const auto primary = base / "primary";
  audit_repo(primary / "hub", "org/e");
  stdfs::create_directory_symlink(primary / "hub", base / "primary-hub-link");
  audit_repo(base / "readonly/hub", "org/f");
  dir.write("manifest.json",
            R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                primary.string() + R"("},{"hostPath":")" + (base / "readonly").string() +
                R"(","readOnly":true}]})");
  stdfs::create_directories(base / "home/dave/.cache");
  stdfs::create_directory_symlink(primary, base / "home/dave/.cache/huggingface");

  test::ScopedEnv hf_home("HF_HOME", (fixed_root / "").string());
  test::ScopedEnv hub_cache("HF_HUB_CACHE", (base / "readonly/hub").string());
  CacheScanLocations where;
  where.fixed = {fixed_root, base / "missing", base / "other/cache/hub", base / "primary-hub-link"};
  where.home = base / "home";
  const auto paths = load_manifest_cache_paths(dir / "manifest.json").value();
  const auto reply = scan_model_caches_blocking(paths, where);
  EXPECT_EQ(reported_paths(reply),
            (std::vector<std::string>{fixed_root.string(), (base / "other/cache").string(),
                                      (base / "elsewhere/carol/.cache/huggingface").string()}));
  const auto& first = reply.at("caches").as_array().at(0).as_object();
  EXPECT_EQ(json::to_compact(first),
            R"({"path":")" + fixed_root.string() +
                R"(","repoCount":1,"totalGb":1.5,"writable":true,"ownerUid":)" +
                std::to_string(::getuid()) + "}");

  // The command runs the same scan from the manifest of the session.
  test::TestIo io;
  auto ctx = test::module_context();
  ctx->manifest_path = dir / "manifest.json";
  auto answered = audit_run(io, scan_model_caches(ctx, where));
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(*answered, bj::value(reply));
}

TEST(CacheScan, StopsAtThirtyTwoCaches) {
  test::TempDir dir;
  const auto base = stdfs::canonical(dir.path());
  for (int i = 0; i < 40; ++i) {
    audit_repo(base / "home" / ("u" + std::to_string(100 + i)) / ".cache/huggingface/hub", "o/m");
  }
  CacheScanLocations where;
  where.fixed = {};
  where.home = base / "home";
  where.env_vars = {};
  audit_manifest(dir, base / "primary");
  const auto reply =
      scan_model_caches_blocking(load_manifest_cache_paths(dir / "manifest.json").value(), where);
  const auto paths = reported_paths(reply);
  ASSERT_EQ(paths.size(), kScanMaxCaches);
  EXPECT_EQ(paths.front(), (base / "home/u100/.cache/huggingface").string());
}

// The scan over the host's own locations, in a mount namespace of its own: empty file systems
// cover /root, /var/lib and /usr/local, and temporary trees are bound over /home, /root/.cache
// and a directory of a system tree, so that the real default candidates are exercised whatever
// the host holds there, and without touching it.
constexpr const char* kAuditMountChildEnv = "ZORV_AUDIT_MOUNT_CHILD";

TEST(CacheAuditMountChild, Run) {
  const char* base_text = std::getenv(kAuditMountChildEnv);
  if (base_text == nullptr) GTEST_SKIP() << "runs only as the child of DefaultLocations";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Private first: the mounts below must not propagate to the host.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  // The test's tree through a descriptor opened in this namespace: it stays reachable (and a bind
  // source) when a mount below covers its path.
  const int base_fd = ::open(base_text, O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base_fd, 0) << base_text << ": " << std::strerror(errno);
  const stdfs::path base = "/proc/self/fd/" + std::to_string(base_fd);
  // The mount points under these are made here, in memory: a fresh host has no /root/.cache.
  for (const char* dir : {"/root", "/var/lib", "/usr/local"}) {
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0)
        << dir << ": " << std::strerror(errno);
  }
  stdfs::create_directory("/root/.cache");
  stdfs::create_directory("/usr/local/src");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"home", "/home"},
                                 {"rootcache", "/root/.cache"},
                                 {"system", "/usr/local/src"}}) {
    ASSERT_EQ(::mount((base / from).c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
        << to << ": " << std::strerror(errno);
  }
  ::unsetenv("HF_HOME");
  ::unsetenv("HF_HUB_CACHE");
  const auto reply = scan_model_caches_blocking(
      load_manifest_cache_paths(base / "manifest.json").value(), CacheScanLocations{});
  std::ofstream(base / "result.json") << json::to_compact(reply);
}

TEST(CacheScan, DefaultLocations) {
  test::TempDir dir;
  const auto base = stdfs::canonical(dir.path());
  audit_repo(base / "rootcache/huggingface/hub", "root/model");
  audit_repo(base / "home/alice/.cache/huggingface/hub", "alice/model");
  audit_repo(base / "home/frank/.cache/huggingface/hub", "frank/model");  // the primary
  // A home cache that leads into a refused system tree is skipped.
  audit_repo(base / "system/huggingface/hub", "sys/model");
  stdfs::create_directories(base / "home/eve");
  stdfs::create_directory_symlink("/usr/local/src", base / "home/eve/.cache");
  // A home cache that is a hub directly in /home: its root would be /home itself, which is only
  // browsed through, never chosen.
  audit_repo(base / "home/hub", "home/model");
  stdfs::create_directories(base / "home/gina/.cache");
  stdfs::create_directory_symlink("/home/hub", base / "home/gina/.cache/huggingface");
  audit_manifest(dir, "/home/frank/.cache/huggingface");

  std::string self = stdfs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CacheAuditMountChild.Run";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.push_back(std::string(kAuditMountChildEnv) + "=" + base.string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(base / "result.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  const auto reply = bj::parse(text).as_object();
  EXPECT_EQ(reported_paths(reply), (std::vector<std::string>{"/root/.cache/huggingface",
                                                             "/home/alice/.cache/huggingface"}));
}

class UnownedAuditTest : public ::testing::Test {
 protected:
  void SetUp() override { audit_manifest(dir_, root()); }
  stdfs::path root() const { return dir_ / "cache"; }
  stdfs::path hub() const { return dir_ / "cache/hub"; }

  test::TempDir dir_;
  test::TestIo io_;
};

TEST_F(UnownedAuditTest, ListsUnownedAndBrokenIdentitiesInNameOrder) {
  // Owned and valid: left out.
  const auto owned = audit_repo(hub(), "org/owned");
  std::ofstream(build_lock_marker_path(owned)) << "{}";
  // Without an ownership marker: unowned, whatever else it holds.
  const auto plain = audit_repo(hub(), "org/plain", true, std::uint64_t{3} << 29);
  const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
  // A private model whose ref is missing: its identity cannot be trusted.
  const auto broken = audit_repo(hub(), "zorv/private", false, 1 << 20);
  std::ofstream(build_lock_marker_path(broken)) << "{}";
  // An incomplete folder without a marker is still reported, with a null revision.
  audit_repo(hub(), "Org/Upper", false, 0);
  // Links and files named like models are not model directories of the hub.
  audit_repo(dir_ / "outside", "org/linked");
  stdfs::create_directory_symlink(dir_ / "outside" / hf_repo_folder_name("org/linked"),
                                  hub() / "models--org--linked");
  dir_.write("cache/hub/models--org--file", "x");
  stdfs::create_directories(hub() / "models--");  // no repository id

  auto ctx = test::module_context();
  ctx->manifest_path = dir_ / "manifest.json";
  auto reply = audit_run(io_, list_unowned_models(ctx));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto mtime_of = [](const stdfs::path& p) {
    struct ::stat st {};
    ::stat(p.c_str(), &st);
    return std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  };
  EXPECT_EQ(json::to_compact(*reply),
            R"({"models":[{"hfRepo":"Org/Upper","revision":null,"path":")" +
                (hub() / "models--Org--Upper").string() + R"(","sizeGb":0.0,"lastModifiedAt":)" +
                mtime_of(hub() / "models--Org--Upper") +
                R"(,"reason":"unowned"},{"hfRepo":"org/plain","revision":")" + kAuditRev +
                R"(","path":")" + plain.string() +
                R"(","sizeGb":1.5,"lastModifiedAt":1700000000123,"reason":"unowned"},)" +
                R"({"hfRepo":"zorv/private","revision":null,"path":")" + broken.string() +
                R"(","sizeGb":0.0,"lastModifiedAt":)" + mtime_of(broken) +
                R"(,"reason":"private_identity_invalid"}],"totalGb":1.5})");
}

// A hub that is a link lists nothing, wherever it leads (here to a folder laid out as a hub).
TEST_F(UnownedAuditTest, AHubThatIsALinkListsNothing) {
  audit_repo(dir_ / "outside", "org/host", true, 1 << 20);
  stdfs::create_directories(root());
  stdfs::create_directory_symlink(dir_ / "outside", hub());
  auto ctx = test::module_context();
  ctx->manifest_path = dir_ / "manifest.json";
  auto reply = audit_run(io_, list_unowned_models(ctx));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_compact(*reply), R"({"models":[],"totalGb":0.0})");
}

// Engines can make any number of folders: the answer holds the bytewise first ones up to its bound
// and says how many there were, whatever order the hub lists them in.
TEST_F(UnownedAuditTest, TheAnswerIsCutAtItsBoundAndCounted) {
  for (const char* id : {"org/e", "org/b", "org/d", "org/a", "org/c"})
    audit_repo(hub(), id, true, std::uint64_t{1} << 30);
  std::ofstream(build_lock_marker_path(audit_repo(hub(), "org/0owned"))) << "{}";
  const auto paths = load_manifest_cache_paths(dir_ / "manifest.json");
  ASSERT_TRUE(paths) << paths.error();
  const auto names = [](const bj::object& reply) {
    std::vector<std::string> out;
    for (const auto& m : reply.at("models").as_array())
      out.emplace_back(m.at("hfRepo").as_string());
    return out;
  };
  const auto cut = list_unowned_models_blocking(*paths, "worker-test", 3);
  EXPECT_EQ(names(cut), (std::vector<std::string>{"org/a", "org/b", "org/c"}));
  EXPECT_EQ(cut.at("totalGb"), 3.0);  // the entries listed
  EXPECT_EQ(cut.at("truncated"), true);
  EXPECT_EQ(cut.at("totalModels"), 5u);
  const auto whole = list_unowned_models_blocking(*paths, "worker-test", 5);
  EXPECT_EQ(names(whole).size(), 5u);
  EXPECT_FALSE(whole.contains("truncated") || whole.contains("totalModels"));
}

// Ours is the marker or this node's claim (what a kill between the ref and the marker leaves), and
// a folder a stage, import or copy of this worker holds is ours in the making, its staging folder
// beside it too; once released, a folder without either is unowned again.
TEST_F(UnownedAuditTest, OursOrHeldIsNeverListed) {
  const auto claim = [&](std::string_view id, std::string_view node) {
    std::ofstream(hub() / (hf_repo_folder_name(id) + std::string(kOwnershipClaimSuffix)))
        << ownership_marker_json(id, std::nullopt, node, "upstream");
  };
  audit_repo(hub(), "org/claimed");
  claim("org/claimed", "node-a");
  audit_repo(hub(), "org/other-node");
  claim("org/other-node", "node-b");
  audit_repo(hub(), "org/held", false, 0);
  audit_repo(hub(), "org/held.staging-tmp");
  audit_repo(hub(), "org/held.staging-tmpx");
  const auto paths = load_manifest_cache_paths(dir_ / "manifest.json");
  ASSERT_TRUE(paths) << paths.error();
  const auto names = [&] {
    std::vector<std::string> out;
    const auto reply = list_unowned_models_blocking(*paths, "node-a");
    for (const auto& m : reply.at("models").as_array())
      out.emplace_back(m.at("hfRepo").as_string());
    return out;
  };
  {
    const auto stage = model_dir_use_acquire("org/held");
    EXPECT_EQ(names(), (std::vector<std::string>{"org/held.staging-tmpx", "org/other-node"}));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"org/held", "org/held.staging-tmp",
                                               "org/held.staging-tmpx", "org/other-node"}));
}

TEST_F(UnownedAuditTest, AMissingHubListsNothing) {
  auto ctx = test::module_context();
  ctx->manifest_path = dir_ / "manifest.json";
  auto reply = audit_run(io_, list_unowned_models(ctx));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_compact(*reply), R"({"models":[],"totalGb":0.0})");
}

class PullInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_models_inventory_for_tests();
    reset_published_cache_status_for_tests();
  }
  void TearDown() override {
    reset_models_inventory_for_tests();
    reset_published_cache_status_for_tests();
    publish_container_snapshot({});
  }
  static std::string pulled(std::string_view payload) {
    auto r = pull_inventory(bj::parse(payload));
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }
};

TEST_F(PullInventoryTest, RefusesMissingEmptyAndUnknownKinds) {
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "kinds must be a non-empty array"},
      {R"({"kinds":"models"})", "kinds must be a non-empty array"},
      {R"({"kinds":[]})", "kinds must be a non-empty array"},
      {R"({"kinds":[1,2]})", "kinds must be a non-empty array"},
      {R"(["models"])", "kinds must be a non-empty array"},
      {R"({"kinds":["images"]})", "unknown inventory kind: images"},
      // A later unknown kind fails the whole request.
      {R"({"kinds":["models","Cache"]})", "unknown inventory kind: Cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pulled(c.payload), std::string("error: ") + c.error) << c.payload;
  }
}

TEST_F(PullInventoryTest, AnswersBeforeAnyPublicationInRequestedOrder) {
  const auto empty_containers = snapshot_managed_containers();
  EXPECT_EQ(pulled(R"({"kinds":["cache",7,"models","cache"]})"),
            R"({"cache":{"cacheStatus":[],"cacheReady":null,"cacheCritical":false,"digest":""},)"
            R"("models":{"models":[],"digest":"","truncated":false}})");
  EXPECT_EQ(pulled(R"({"kinds":["containers"]})"),
            R"({"containers":{"containers":[],"digest":")" + empty_containers.digest + R"("}})");
}

TEST_F(PullInventoryTest, CopiesThePublishedRecords) {
  bj::object status;
  status["status"] = bj::parse(R"([{"id":0,"critical":false},{"id":1,"critical":true}])");
  status["ready"] = bj::parse(R"({"localOk":true})");
  store_published_cache_status({status, "00112233aabbccdd"});
  publish_container_snapshot({{"bbb", "zorv-engine-2"}, {"aaa", "zorv-engine-1"}});
  const auto containers = snapshot_managed_containers();

  EXPECT_EQ(
      pulled(R"({"kinds":["containers","cache"]})"),
      R"({"containers":{"containers":[{"dockerContainerId":"aaa","name":"zorv-engine-1"},)"
      R"({"dockerContainerId":"bbb","name":"zorv-engine-2"}],"digest":")" +
          containers.digest +
          R"("},"cache":{"cacheStatus":[{"id":0,"critical":false},{"id":1,"critical":true}],)"
          R"("cacheReady":{"localOk":true},"cacheCritical":true,"digest":"00112233aabbccdd"}})");

  // The models record as last built, read without a rebuild.
  test::TempDir dir;
  audit_repo(dir / "cache/hub", "org/m");
  audit_manifest(dir, dir / "cache");
  test::TestIo io;
  auto [task, out] =
      start(io.get_executor(),
            refresh_cache_inventory(load_manifest_cache_paths(dir / "manifest.json").value()));
  ASSERT_TRUE(run_until(io, [&] { return out->done; }));
  const auto inventory = read_models_inventory();
  ASSERT_EQ(inventory.entries.size(), 1u);
  audit_repo(dir / "cache/hub", "org/later");  // not seen until the next build
  const auto reply = bj::parse(pulled(R"({"kinds":["models"]})"));
  const auto& models = reply.at("models").as_object();
  EXPECT_EQ(models.at("models").as_array().size(), 1u);
  EXPECT_EQ(models.at("models").as_array().at(0).as_object(), inventory.entries.front());
  EXPECT_EQ(models.at("digest").as_string(), inventory.digest);
  EXPECT_EQ(models.at("truncated").as_bool(), false);
}

}  // namespace
}  // namespace zorv::cache
