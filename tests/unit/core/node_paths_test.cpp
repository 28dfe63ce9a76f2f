/*
 * Checks how the model cache locations follow from the manifest, the environment variables and a
 * remembered local path. Resolution gives a list of disks with one primary, an optional shared
 * origin and the read-only roots; when no manifest disk is writable, a fallback disk is added and
 * becomes the primary. Working out the paths is separate from creating the fallback directory,
 * which happens on request. Because the outcome depends on the process environment, the fixture
 * clears the variables involved and moves fixed host paths under a temp root before each test.
 */
#include "core/node_paths.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/manifest.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "core/worker_state.h"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kContainerDefault = "/root/.cache/huggingface";

CacheDisk disk(std::string host, bool read_only = false,
               std::optional<std::string> container = std::nullopt) {
  CacheDisk d;
  d.host_path = std::move(host);
  d.read_only = read_only;
  d.container_path = std::move(container);
  return d;
}

// The image and data root only make the manifest complete enough to be written and read back; the
// resolution checks look at the disks.
Manifest manifest_with(std::vector<CacheDisk> disks) {
  Manifest m;
  m.image = "img";
  m.data_root = "/data";
  m.cache_disks = std::move(disks);
  return m;
}

// Throws if the origin is an NFS one, so a test that gets the wrong kind fails here instead of
// comparing nonsense.
std::string host_path_of(const ResolvedSharedOrigin& o) {
  return std::get<stdfs::path>(o.value).string();
}

// Every variable the resolution reads is cleared; fixed host paths live under a temp root.
class NodePaths : public ::testing::Test {
 protected:
  // Restored newest first, so a variable set twice ends up as it was before the test.
  ~NodePaths() override {
    while (!env_.empty()) env_.pop_back();
  }
  // Adds an override on top of earlier ones, and it lasts until the fixture is destroyed. A
  // nullopt value unsets the variable.
  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<test::ScopedEnv>(name, std::move(value)));
  }
  // Skips the leading slash, because joining an absolute path would discard the root: "/etc/a" has
  // to become <root>/etc/a, not /etc/a.
  stdfs::path fixed(const char* absolute) { return root_.path() / (absolute + 1); }

  // Must be declared before env_, whose initializer already reads this path.
  test::TempDir root_;
  test::TempDir dir_;
  // Runs during construction, so the variables are cleared before the test body starts. The test
  // root is set last and stays in force for the whole test.
  std::vector<std::unique_ptr<test::ScopedEnv>> env_ = [this] {
    std::vector<std::unique_ptr<test::ScopedEnv>> v;
    for (const char* name :
         {"ZORV_CACHE_HOST_PATH", "HF_HOME", "ZORV_MODELS_SHARED_PATH", "ZORV_MANIFEST_PATH"}) {
      v.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
    v.push_back(std::make_unique<test::ScopedEnv>("ZORV_TEST_ROOT", root_.path().string()));
    return v;
  }();
};

TEST_F(NodePaths, ManifestPathDefaultAndOverride) {
  EXPECT_EQ(manifest_path(), fixed("/etc/gpu-zorvane/manifest.json"));
  set("ZORV_MANIFEST_PATH", "");
  EXPECT_EQ(manifest_path(), fixed("/etc/gpu-zorvane/manifest.json"));
  set("ZORV_MANIFEST_PATH", "/srv/zorv/m.json");
  // An override is taken as it stands; only the built-in location is moved under the test root.
  EXPECT_EQ(manifest_path(), stdfs::path("/srv/zorv/m.json"));
}

TEST_F(NodePaths, NothingConfiguredGivesTheFallbackDisk) {
  const auto fallback = fixed("/var/lib/gpu-zorvane/hf-cache");
  // The last argument is the create flag. It is off here, so resolving must leave the file system
  // untouched.
  auto p = cache_host_path(std::nullopt, std::nullopt, false);
  EXPECT_FALSE(stdfs::exists(fallback)) << "created without the create flag";
  ASSERT_EQ(p.disks.size(), 1u);
  const ResolvedCacheDisk want{.budget_gb = std::nullopt,
                               .host_path = fallback,
                               .container_path = kContainerDefault,
                               .label = "models-local",
                               .is_default_download = true,
                               .read_only = false};
  // The whole struct is compared, so a change to any default of the fallback disk shows up here.
  EXPECT_EQ(p.disks[0], want);
  EXPECT_EQ(p.primary, want);
  EXPECT_FALSE(p.shared_origin);
  EXPECT_TRUE(p.shared_origin_inventory);
  EXPECT_FALSE(p.allow_unmanaged);
  EXPECT_FALSE(p.free_space_floor_gb);
  EXPECT_TRUE(p.read_only_roots.empty());

  // Same inputs with only the flag changed: the directory now appears.
  cache_host_path(std::nullopt, std::nullopt, true);
  EXPECT_TRUE(stdfs::is_directory(fallback));
}

TEST_F(NodePaths, FallbackHostPathOrderOfChoice) {
  const auto remembered = dir_ / "remembered";
  // The remembered local models path counts only without both variables.
  EXPECT_EQ(cache_host_path(std::nullopt, remembered, false).primary.host_path, remembered);

  set("HF_HOME", (dir_ / "hf").string());
  auto hf = cache_host_path(std::nullopt, remembered, true);
  EXPECT_EQ(hf.primary.host_path, dir_ / "hf");
  // Alone, HF_HOME decides both sides: the host directory and the path seen in the container.
  EXPECT_EQ(hf.primary.container_path, (dir_ / "hf").string());
  EXPECT_TRUE(stdfs::is_directory(dir_ / "hf"));

  set("ZORV_CACHE_HOST_PATH", (dir_ / "cache" / "deep").string());
  // ZORV_CACHE_HOST_PATH outranks HF_HOME for the host side only, so the two paths now differ.
  // Missing parents are created as well.
  auto both = cache_host_path(std::nullopt, remembered, true);
  EXPECT_EQ(both.primary.host_path, dir_ / "cache" / "deep");
  EXPECT_EQ(both.primary.container_path, (dir_ / "hf").string());  // still HF_HOME
  EXPECT_TRUE(stdfs::is_directory(dir_ / "cache" / "deep"));

  // Empty values count as unset.
  set("ZORV_CACHE_HOST_PATH", "");
  set("HF_HOME", "");
  auto empty = cache_host_path(std::nullopt, std::nullopt, false);
  EXPECT_EQ(empty.primary.host_path, fixed("/var/lib/gpu-zorvane/hf-cache"));
  EXPECT_EQ(empty.primary.container_path, kContainerDefault);

  // A fallback that cannot be created is still the answer.
  dir_.write("file", "x");
  set("ZORV_CACHE_HOST_PATH", (dir_ / "file" / "sub").string());
  // "file" is a regular file, so nothing can be created below it. The failure must not move the
  // cache silently to some other place.
  EXPECT_EQ(cache_host_path(std::nullopt, std::nullopt, true).primary.host_path,
            dir_ / "file" / "sub");
}

TEST_F(NodePaths, ResolutionReadsOnlyItsInputsAndCreationFailureNamesThePath) {
  // The environment says otherwise: the explicit inputs alone decide.
  set("ZORV_CACHE_HOST_PATH", (dir_ / "env-cache").string());
  set("ZORV_MODELS_SHARED_PATH", (dir_ / "env-shared").string());
  // No cache_host_path is given, so hf_home is next in line and wins over the fallback.
  const CachePathInputs inputs{.hf_home = (dir_ / "hf").string(),
                               .models_shared = (dir_ / "shared").string(),
                               .fallback = dir_ / "fallback"};
  auto p = resolve_cache_paths(std::nullopt, inputs);
  EXPECT_EQ(p.primary.host_path, dir_ / "hf");
  EXPECT_TRUE(p.primary_is_fallback);
  ASSERT_TRUE(p.shared_origin);
  EXPECT_EQ(host_path_of(*p.shared_origin), (dir_ / "shared").string());
  EXPECT_FALSE(stdfs::exists(dir_ / "hf")) << "resolution must not create directories";

  // A single writable manifest disk is enough for the primary to be no fallback, even with the
  // same inputs.
  auto from_manifest = resolve_cache_paths(manifest_with({disk("/mnt/a")}), inputs);
  EXPECT_FALSE(from_manifest.primary_is_fallback);

  dir_.write("file", "x");
  // Resolving succeeds although this path can never be created, because it does not touch the
  // disk; the trouble shows only in the creation step.
  auto blocked = resolve_cache_paths(
      std::nullopt, CachePathInputs{.cache_host_path = (dir_ / "file" / "sub").string()});
  // The capture must exist before the call that logs. It picks out the log field named path, which
  // is compared below.
  test::LogCapture logs("path");
  create_fallback_primary(blocked);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "cannot create the model cache directory");
  EXPECT_EQ(logs.lines()[0].field, (dir_ / "file" / "sub").string());
}

TEST_F(NodePaths, ManifestDisksChooseThePrimary) {
  set("ZORV_CACHE_HOST_PATH", (dir_ / "env-cache").string());
  // The read-only disk comes first on purpose: the primary has to be the first writable disk, not
  // the first in the list.
  auto m = manifest_with(
      {disk("/mnt/ro", true), disk("/mnt/a", false, "   "), disk("/mnt/b", false, " /models ")});
  m.cache_disks[1].label = "fast";
  m.cache_disks[1].budget_gb = 50;
  m.eviction.allow_unmanaged = true;
  m.eviction.free_space_floor_gb = 12.5;
  m.shared_origin_inventory = false;

  // The variable, the remembered path and the create flag are all given, yet none of them may
  // matter once a manifest disk is writable.
  auto p = cache_host_path(m, dir_ / "remembered", true);
  ASSERT_EQ(p.disks.size(), 3u);  // no fallback: the manifest has a writable disk
  EXPECT_FALSE(stdfs::exists(dir_ / "env-cache"));
  EXPECT_EQ(p.disks[0].host_path, "/mnt/ro");
  EXPECT_FALSE(p.disks[0].is_default_download);
  EXPECT_TRUE(p.disks[0].read_only);
  const ResolvedCacheDisk a{.budget_gb = 50.0,
                            .host_path = "/mnt/a",
                            .container_path = kContainerDefault,  // blank: the default
                            .label = "fast",
                            .is_default_download = true,
                            .read_only = false};
  EXPECT_EQ(p.disks[1], a);
  // The primary repeats the chosen list entry in full, including its label and budget.
  EXPECT_EQ(p.primary, a);
  EXPECT_FALSE(p.disks[2].is_default_download);
  // Blank text is dropped in favour of the default, but any other value passes through with its
  // spaces.
  EXPECT_EQ(p.disks[2].container_path, " /models ");  // kept untrimmed
  EXPECT_EQ(p.read_only_roots, std::vector<stdfs::path>{"/mnt/ro"});
  EXPECT_TRUE(p.allow_unmanaged);
  EXPECT_EQ(p.free_space_floor_gb, 12.5);
  EXPECT_FALSE(p.shared_origin_inventory);
}

TEST_F(NodePaths, OnlyReadOnlyDisksGetTheFallbackAppended) {
  // Read-only disks cannot take downloads, so neither of them can be the primary.
  auto m = manifest_with({disk("/mnt/x", true), disk("/mnt/y", true)});
  auto p = cache_host_path(m, dir_ / "remembered", false);
  // Two manifest disks plus the fallback make three, and the manifest disks keep their places at 0
  // and 1.
  ASSERT_EQ(p.disks.size(), 3u);
  EXPECT_EQ(p.disks[2].host_path, dir_ / "remembered");
  EXPECT_EQ(p.disks[2].label, "models-local");
  EXPECT_TRUE(p.disks[2].is_default_download);
  EXPECT_EQ(p.primary, p.disks[2]);
  // The appended fallback is writable and must not turn up among the read-only roots.
  EXPECT_EQ(p.read_only_roots, (std::vector<stdfs::path>{"/mnt/x", "/mnt/y"}));

  // An empty manifest disk list is the same as no manifest for the disks.
  auto none = cache_host_path(manifest_with({}), std::nullopt, false);
  ASSERT_EQ(none.disks.size(), 1u);
  EXPECT_EQ(none.primary.label, "models-local");
}

TEST_F(NodePaths, SharedOriginSources) {
  set("ZORV_MODELS_SHARED_PATH", (dir_ / "shared-env").string());
  auto from_env = cache_host_path(std::nullopt, std::nullopt, false);
  ASSERT_TRUE(from_env.shared_origin);
  EXPECT_EQ(host_path_of(*from_env.shared_origin), (dir_ / "shared-env").string());

  // A manifest origin wins; the variable is not consulted.
  auto m = manifest_with({disk((dir_ / "primary").string())});
  m.shared_origin = SharedOrigin{SharedOriginPath{(dir_ / "shared-manifest").string()}};
  EXPECT_EQ(host_path_of(*cache_host_path(m, std::nullopt, false).shared_origin),
            (dir_ / "shared-manifest").string());

  // Ports and ids all differ, so two swapped fields cannot compare equal by chance.
  SharedOriginNfs nfs{.host = "10.0.0.5",
                      .export_path = "/exports/models",
                      .subpath = "  ",
                      .nfs_port = 2049,
                      .mount_port = 20048,
                      .uid = 1000,
                      .gid = 1001};
  m.shared_origin = SharedOrigin{nfs};
  auto p = cache_host_path(m, std::nullopt, false);
  ASSERT_TRUE(p.shared_origin);
  const ResolvedNfsOrigin want{.host = "10.0.0.5",
                               .export_path = "/exports/models",
                               .subpath = std::nullopt,  // blank: dropped
                               .uid = 1000,
                               .gid = 1001,
                               .nfs_port = 2049,
                               .mount_port = 20048};
  // The resolved form carries every field over and turns the blank subpath into none.
  EXPECT_EQ(std::get<ResolvedNfsOrigin>(p.shared_origin->value), want);
  // Like a container path, a subpath that is not blank keeps its spaces.
  nfs.subpath = " hf ";
  m.shared_origin = SharedOrigin{nfs};
  EXPECT_EQ(
      std::get<ResolvedNfsOrigin>(cache_host_path(m, std::nullopt, false).shared_origin->value)
          .subpath,
      " hf ");

  // A manifest without an origin falls back to the variable.
  m.shared_origin.reset();
  // The disks are unchanged; removing the origin alone brings the variable back into use.
  EXPECT_EQ(host_path_of(*cache_host_path(m, std::nullopt, false).shared_origin),
            (dir_ / "shared-env").string());
}

// The primary directory named again, directly, lexically differently or through a symbolic link,
// is no shared origin and no extra read-only root.
TEST_F(NodePaths, SameLocationAsThePrimaryIsDropped) {
  // The directory really exists here, so the alias and the ".." forms can be resolved to the same
  // place.
  const auto primary = dir_ / "primary";
  stdfs::create_directories(primary);
  stdfs::create_symlink(primary, dir_ / "alias");
  stdfs::create_directories(dir_ / "elsewhere");

  struct Case {
    std::string origin;
    // Whether the location counts as the primary, in which case it must vanish from both the
    // origin and the read-only roots.
    bool dropped;
  };
  const Case cases[] = {
      {primary.string(), true},
      {(dir_ / "alias").string(), true},
      {dir_.path().string() + "//./primary/", true},
      {(dir_ / "elsewhere" / ".." / "primary").string(), true},  // resolves: the same directory
      {(dir_ / "elsewhere").string(), false},
      {(dir_ / "missing").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // The same location serves as a read-only disk and as the shared origin, so each round tests
    // both comparisons at once.
    auto m = manifest_with({disk(primary.string()), disk(c.origin, true)});
    m.shared_origin = SharedOrigin{SharedOriginPath{c.origin}};
    auto p = cache_host_path(m, std::nullopt, false);
    EXPECT_EQ(!p.shared_origin, c.dropped);
    // The primary is writable, so the second disk is the only one that could give a root; the list
    // is empty exactly when that disk was dropped.
    EXPECT_EQ(p.read_only_roots.empty(), c.dropped);

    // Scoped to one round, so the next one starts without it. The manifest below names no origin,
    // which makes the variable count.
    test::ScopedEnv shared("ZORV_MODELS_SHARED_PATH", c.origin);
    EXPECT_EQ(!cache_host_path(manifest_with({disk(primary.string())}), std::nullopt, false)
                   .shared_origin,
              c.dropped);
  }

  // Neither side exists: compared component by component, where ".." still counts.
  const std::string ghost = (dir_ / "ghost").string();
  auto m = manifest_with({disk(ghost)});
  // A "." component and a trailing slash add nothing, so this still names the primary and is
  // dropped.
  m.shared_origin = SharedOrigin{SharedOriginPath{ghost + "/./"}};
  EXPECT_FALSE(cache_host_path(m, std::nullopt, false).shared_origin);
  // For a path that does not exist, "x/.." cannot be cancelled out, since x might turn out to be a
  // symbolic link. The origin is therefore kept as a different place.
  m.shared_origin = SharedOrigin{SharedOriginPath{ghost + "/x/.."}};
  EXPECT_TRUE(cache_host_path(m, std::nullopt, false).shared_origin);

  // The fallback primary takes part in the same comparison.
  set("ZORV_CACHE_HOST_PATH", primary.string());
  set("ZORV_MODELS_SHARED_PATH", (dir_ / "alias").string());
  // The primary comes from one variable and the origin from the other, through the link, so the
  // comparison must also cover a primary that no manifest named.
  EXPECT_FALSE(cache_host_path(std::nullopt, std::nullopt, false).shared_origin);
}

TEST_F(NodePaths, RememberedPathComesFromTheStateBesideTheManifestLocation) {
  const auto manifest = dir_ / "etc" / "manifest.json";
  set("ZORV_MANIFEST_PATH", manifest.string());
  // The state is stored next to the given manifest path. The manifest file itself does not exist,
  // and the directory is not there beforehand either.
  ASSERT_TRUE(set_local_models_path(manifest, (dir_ / "remembered").string()));
  EXPECT_EQ(load_default_worker_local_state().value(), (dir_ / "remembered").string());

  // Without a manifest the fallback is needed, which is what lets the remembered path show.
  auto p = resolve_manifest_cache_paths(std::nullopt);
  EXPECT_EQ(p.primary.host_path, dir_ / "remembered");
  EXPECT_TRUE(stdfs::is_directory(dir_ / "remembered"));  // created: the flag is set

  // A manifest read from another place still uses the state beside manifest_path().
  auto other = dir_ / "other" / "manifest.json";
  // Its only disk is read-only, so the result needs a fallback disk as well and reveals which
  // state file was consulted.
  auto m = manifest_with({disk("/mnt/ro", true)});
  stdfs::create_directories(other.parent_path());
  ASSERT_TRUE(write_manifest_json(other, m));
  auto loaded = load_manifest_cache_paths(other);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->disks.size(), 2u);
  EXPECT_EQ(loaded->primary.host_path, dir_ / "remembered");

  // A missing manifest is no manifest; a broken state file is no remembered path.
  EXPECT_EQ(load_manifest_cache_paths(dir_ / "absent.json").value().disks.size(), 1u);
  // This version is not accepted, so the whole state is ignored. The primary must then be the
  // built-in location, not the /x named in the file.
  dir_.write("etc/worker-state.json", R"({"version": 9, "localModelsPath": "/x"})");
  EXPECT_FALSE(load_default_worker_local_state());
  EXPECT_EQ(resolve_manifest_cache_paths(std::nullopt).primary.host_path,
            fixed("/var/lib/gpu-zorvane/hf-cache"));
}

// A manifest that is there but unusable says nothing about the cache disks: resolving anyway would
// put models into the default folder on the root file system.
TEST_F(NodePaths, BrokenManifestIsAnErrorAndMakesNoFallbackFolder) {
  const auto fallback = fixed("/var/lib/gpu-zorvane/hf-cache");
  const auto manifest = dir_ / "manifest.json";
  set("ZORV_MANIFEST_PATH", manifest.string());
  struct Case {
    const char* what;
    std::string text;
    // Left empty where only the prefix is checked and the detail does not matter.
    std::string error;  // after "cannot read manifest: <path>: "
  };
  const Case cases[] = {
      {"trailing comma", "{\n  \"image\": \"i\",\n  \"dataRoot\": \"/d\",\n}",
       "trailing comma at line 4 column 1"},
      {"wrong type", "{\"image\": 1, \"dataRoot\": \"/d\"}",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"unknown key", "{\"image\": \"i\", \"dataRoot\": \"/d\", \"cacheDisk\": []}", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    // Every round overwrites the same file, so the path in the expected prefix stays the same.
    dir_.write("manifest.json", c.text);
    auto paths = load_manifest_cache_paths(manifest);
    ASSERT_FALSE(paths) << c.what;
    const std::string prefix = "cannot read manifest: " + manifest.string() + ": ";
    EXPECT_TRUE(paths.error().starts_with(prefix)) << c.what << ": " << paths.error();
    if (!c.error.empty()) {
      EXPECT_EQ(paths.error(), prefix + c.error) << c.what;
    }
    // Checked in each round, since a folder made by one bad manifest would otherwise be blamed on
    // a later one.
    EXPECT_FALSE(stdfs::exists(fallback)) << c.what;
  }
  // Mended, it resolves again; only then may the default folder be made.
  ASSERT_TRUE(write_manifest_json(manifest, manifest_with({})));
  auto mended = load_manifest_cache_paths(manifest);
  ASSERT_TRUE(mended) << mended.error();
  EXPECT_EQ(mended->primary.host_path, fallback);
  EXPECT_TRUE(stdfs::is_directory(fallback));
}

}  // namespace
}  // namespace zorv
