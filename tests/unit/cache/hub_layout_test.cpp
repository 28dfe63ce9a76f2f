#include "cache/hub_layout.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/cache_roots.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv::cache {
namespace {

namespace stdfs = std::filesystem;

const std::string kRev40(40, 'a');

TEST(HubLayoutTest, FolderNamesBothWays) {
  EXPECT_EQ(hf_repo_folder_name("org/name"), "models--org--name");
  EXPECT_EQ(hf_repo_folder_name("org/name/extra"), "models--org--name--extra");
  EXPECT_EQ(build_hf_repo_dir("/c", "org/name"), stdfs::path("/c/hub/models--org--name"));
  EXPECT_EQ(hub_folder_to_repo_id("models--org--name"), "org/name");
  EXPECT_EQ(hub_folder_to_repo_id("models--gpt2"), "gpt2");
  for (const char* bad :
       {"datasets--org--name", "models--", "models--org--", "models----x", "models--a----b"}) {
    EXPECT_EQ(hub_folder_to_repo_id(bad), std::nullopt) << bad;
  }
}

TEST(HubLayoutTest, RefResolution) {
  test::TempDir dir;
  const std::string rev_upper(40, 'F');
  struct Case {
    std::vector<std::pair<std::string, std::string>> refs;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{{"dev", std::string(40, '1')}, {"main", kRev40}}, kRev40},
      {{{"release", std::string(40, '2')}, {"dev", std::string(40, '1')}}, std::string(40, '1')},
      {{{"main", kRev40 + "\n"}}, kRev40},
      {{{"main", std::string(41, 'a')}}, std::nullopt},
      {{{"main", std::string(39, 'a') + "g"}}, std::nullopt},
      {{{"main", rev_upper}}, rev_upper},
      {{{"main", std::string(64, 'b')}}, std::string(64, 'b')},
      {{}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const stdfs::path repo = dir / ("r" + std::to_string(n++));
    stdfs::create_directories(repo / "refs");
    for (const auto& [name, content] : c.refs) dir.write(repo / "refs" / name, content);
    EXPECT_EQ(read_repo_ref(repo), c.want) << repo;
  }
  EXPECT_EQ(read_repo_ref(dir / "missing"), std::nullopt);
}

TEST(HubLayoutTest, CompletenessNeedsTheSnapshotDirectory) {
  test::TempDir dir;
  const stdfs::path repo = dir / "models--o--n";
  dir.write(repo / "refs/main", kRev40);
  EXPECT_FALSE(is_repo_dir_complete(repo));
  stdfs::create_directories(repo / "snapshots" / kRev40);
  EXPECT_TRUE(is_repo_dir_complete(repo));
  EXPECT_FALSE(is_repo_dir_complete(dir / "models--none"));
}

TEST(HubLayoutTest, OwnershipMarkerIsTheSiblingFile) {
  test::TempDir dir;
  const stdfs::path repo = dir / "models--o--n";
  stdfs::create_directories(repo);
  EXPECT_EQ(build_lock_marker_path(repo), dir / "models--o--n.zorv.lock");
  dir.write(repo / ".zorv.lock", "{}");  // inside the repository: does not count
  EXPECT_FALSE(has_cache_lock_marker(repo));
  dir.write("models--o--n.zorv.lock", "");  // empty content still counts
  EXPECT_TRUE(has_cache_lock_marker(repo));
  remove_cache_lock_marker(repo);
  EXPECT_FALSE(has_cache_lock_marker(repo));
  remove_cache_lock_marker(repo);  // missing: ignored
}

TEST(HubLayoutTest, TreeSizeSkipsLinksAndDeepLevels) {
  test::TempDir dir;
  const stdfs::path top = dir / "t";
  dir.write(top / "a", std::string(10, 'x'));
  dir.write(dir / "big", std::string(1000, 'x'));
  stdfs::create_symlink(dir / "big", top / "link");
  // Files at depth 0..6 count; depth 7 does not.
  stdfs::path deep = top;
  for (int level = 1; level <= 7; ++level) {
    deep /= "d";
    dir.write(deep / "f", std::string(static_cast<std::size_t>(level), 'x'));
  }
  EXPECT_EQ(sum_dir_tree_size(top), 10u + 1 + 2 + 3 + 4 + 5 + 6);
  EXPECT_EQ(sum_dir_tree_size(dir / "missing"), 0u);
}

TEST(HubLayoutTest, DirectorySizeFollowsLinksInsideTheFolderAndEndsOnLoops) {
  test::TempDir dir;
  const stdfs::path hub = dir / "hub";
  dir.write(hub / "models--a--b/snapshots/x/w.bin", std::string(100, 'x'));
  dir.write(hub / "models--a--b/blobs/b1", std::string(3, 'x'));
  stdfs::create_symlink("../../blobs/b1", hub / "models--a--b/snapshots/x/b.bin");
  // Links that leave the folder are not counted: an engine could point them at any host file.
  dir.write(dir / "outside/file", std::string(7, 'x'));
  stdfs::create_directory_symlink(dir / "outside", hub / "models--a--b/out");
  stdfs::create_symlink(dir / "outside/file", hub / "filelink");
  stdfs::create_symlink("../outside/file", hub / "relative-out");
  stdfs::create_symlink(dir / "nowhere", hub / "dangling");
  // Loops: links to the hub itself, absolute and relative, and two directories linking to each
  // other.
  stdfs::create_directory_symlink(hub, hub / "models--a--b/snapshots/x/loop");
  stdfs::create_directory_symlink("../../..", hub / "models--a--b/snapshots/x/up");
  stdfs::create_directories(hub / "p");
  stdfs::create_directories(hub / "q");
  stdfs::create_directory_symlink("../q", hub / "p/toq");
  stdfs::create_directory_symlink("../p", hub / "q/top");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(directory_size_bytes(hub), 100u + 3 + 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(directory_size_bytes(dir / "missing"), 0u);
}

// An engine can make the hub, a repository's refs or a snapshot folder a link to a host folder:
// nothing is read, counted, listed or removed through it.
TEST(HubLayoutTest, LinksPlantedInTheCacheLeadNowhere) {
  test::TempDir dir;
  const stdfs::path host = dir / "host";
  dir.write(host / "models--o--n/refs/main", kRev40);
  dir.write(host / "models--o--n/snapshots" / kRev40 / "w.bin", std::string(50, 'x'));
  dir.write(host / "models--o--n.zorv.lock", "host");
  dir.write(host / "refs/main", kRev40);
  stdfs::create_directories(host / kRev40);
  const auto host_listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(host)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = host_listing();

  // The hub itself a link.
  stdfs::create_directories(dir / "linked");
  stdfs::create_directory_symlink(host, dir / "linked/hub");
  const stdfs::path repo = dir / "linked/hub/models--o--n";
  EXPECT_EQ(read_repo_ref(repo), std::nullopt);
  EXPECT_FALSE(is_repo_dir_complete(repo));
  EXPECT_FALSE(has_cache_lock_marker(repo));
  EXPECT_TRUE(is_linked_repo_dir(repo));
  EXPECT_TRUE(list_hub_repo_dirs(dir / "linked/hub").empty());
  EXPECT_EQ(sum_dir_tree_size(repo), 0u);
  EXPECT_EQ(directory_size_bytes(dir / "linked/hub"), 0u);
  std::uint64_t freed = 0;
  EXPECT_EQ(purge_repo_dir(repo, freed), false);
  remove_cache_lock_marker(repo);
  EXPECT_EQ(freed, 0u);

  // refs, then the snapshot folder, a link in a real repository.
  const stdfs::path own = dir / "cache/hub/models--a--b";
  stdfs::create_directories(own / "snapshots");
  stdfs::create_directory_symlink(host / "refs", own / "refs");
  EXPECT_EQ(read_repo_ref(own), std::nullopt);
  EXPECT_FALSE(is_repo_dir_complete(own));
  stdfs::remove(own / "refs");
  dir.write(own / "refs/main", kRev40);
  stdfs::create_directory_symlink(host / kRev40, own / "snapshots" / kRev40);
  EXPECT_EQ(read_repo_ref(own), kRev40);
  EXPECT_FALSE(is_repo_dir_complete(own));

  EXPECT_EQ(host_listing(), before);
  EXPECT_EQ(test::read_file(host / "models--o--n.zorv.lock"), "host");
}

TEST(HubLayoutTest, TheCacheHubIsTheOneTheWorkerBuiltNotOneInsideAModel) {
  test::TempDir dir;
  // The operator's root may itself be named "hub"; a model may hold folders named "hub" too, and
  // an engine can make them links: neither may become the folder the walk starts from.
  const stdfs::path root = dir / "hub";
  const stdfs::path repo = root / "hub/models--org--a";
  stdfs::create_directories(repo / "snapshots" / kRev40 / "hub/models--org--b");
  dir.write("hub/hub/models--org--a/snapshots/" + kRev40 + "/hub/models--org--b/x.bin", "x");
  stdfs::create_symlink(dir.path(), repo / "snapshots" / kRev40 / "hub/sub");

  const stdfs::path file = repo / "snapshots" / kRev40 / "hub/models--org--b/x.bin";
  auto place = open_repo_place(file);
  ASSERT_TRUE(place) << place.error().message;
  EXPECT_EQ(place->repo.path(), repo);
  EXPECT_EQ(place->rel, "snapshots/" + kRev40 + "/hub/models--org--b/x.bin");
  auto cache = open_cache_place(repo / "snapshots" / kRev40 / "hub/sub/models--org--c");
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_EQ(cache->base.path(), root);
  // Walked from the root, the model's linked "hub/sub" is a link in the way, never followed.
  EXPECT_EQ(cache->base.stat(cache->rel).error().code, fs::TreeErrc::kLinkInPath);
}

// The operator's root may lie below a folder named "hub" and be a link to a data disk: every
// by-path helper walks from that root, not from a "hub" found in the path's text.
TEST(HubLayoutTest, ARootBelowAFolderNamedHubIsWalkedFromItself) {
  test::TempDir dir;
  reset_known_cache_roots_for_tests();
  const stdfs::path data = dir / "data";
  stdfs::create_directories(data);
  stdfs::create_directories(dir / "srv/hub/.cache");
  stdfs::create_directory_symlink(data, dir / "srv/hub/.cache/huggingface");
  const stdfs::path root = dir / "srv/hub/.cache/huggingface";
  note_cache_root(root);
  const stdfs::path repo = root / "hub/models--org--plain";
  dir.write(data / "hub/models--org--plain/refs/main", kRev40);
  dir.write(data / "hub/models--org--plain/snapshots" / kRev40 / "w.bin", std::string(5, 'x'));
  dir.write(data / "hub/models--org--plain.zorv.lock", "{}");

  EXPECT_EQ(read_repo_ref(repo), kRev40);
  EXPECT_TRUE(is_repo_dir_complete(repo));
  EXPECT_TRUE(has_cache_lock_marker(repo));
  EXPECT_FALSE(is_linked_repo_dir(repo));
  auto listed = list_hub_repo_dirs(root / "hub");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"models--org--plain", "models--org--plain.zorv.lock"}));
  EXPECT_EQ(sum_dir_tree_size(repo), 40u + 5u);  // the ref and the file
  auto place = open_repo_place(repo / "snapshots" / kRev40 / "w.bin");
  ASSERT_TRUE(place) << place.error().message;
  EXPECT_EQ(place->rel, "snapshots/" + kRev40 + "/w.bin");
  auto staging = make_cache_place(root / "hub/.staging-tmp/models--org--plain" / kRev40);
  ASSERT_TRUE(staging) << staging.error().message;
  EXPECT_EQ(staging->base.path(), root);
  ASSERT_TRUE(staging->base.make_dirs(staging->rel));
  EXPECT_TRUE(stdfs::is_directory(data / "hub/.staging-tmp/models--org--plain" / kRev40));
  // Reached through its canonical form too (what a caller that resolved the root holds).
  EXPECT_EQ(read_repo_ref(stdfs::canonical(root) / "hub/models--org--plain"), kRev40);
  remove_cache_lock_marker(repo);
  EXPECT_FALSE(stdfs::exists(data / "hub/models--org--plain.zorv.lock"));
  reset_known_cache_roots_for_tests();
}

// A cache folder that is a link is refused wherever it leads; the refusal names the first link on
// the way and what it is, and the log says so once per path.
TEST(HubLayoutTest, ALinkedCacheFolderIsNamedInItsRefusal) {
  test::TempDir dir;
  const stdfs::path root = dir / "cache";
  stdfs::create_directories(root / "hub/models--o--own/snapshots");
  stdfs::create_directories(dir / "disk/models--o--moved");
  stdfs::create_directories(dir / "disk/snap");
  stdfs::create_directory_symlink(dir / "disk/models--o--moved", root / "hub/models--o--moved");
  stdfs::create_directory_symlink(dir / "disk/snap",
                                  root / "hub/models--o--own/snapshots" / kRev40);
  auto tree = fs::TreeDir::open_root(root);
  ASSERT_TRUE(tree);
  struct Case {
    std::string rel;
    std::optional<std::string> linked;
    const char* what;
  };
  const Case cases[] = {
      {"hub/models--o--moved/snapshots/" + kRev40, "hub/models--o--moved",
       "model repository folder"},
      {"hub/models--o--own/snapshots/" + kRev40 + "/x", "hub/models--o--own/snapshots/" + kRev40,
       "snapshot folder"},
      {"hub/models--o--own", std::nullopt, ""},
      {"hub/models--o--missing/snapshots", std::nullopt, ""},
  };
  test::LogCapture logs("path");
  for (const auto& c : cases) {
    EXPECT_EQ(linked_cache_folder(*tree, c.rel), c.linked) << c.rel;
    if (!c.linked) continue;
    const auto text = linked_cache_folder_refusal(root, *c.linked);
    EXPECT_TRUE(text.starts_with(std::string(c.what) + " " + (root / *c.linked).string() +
                                 " is a symbolic link and is refused"))
        << text;
    (void)linked_cache_folder_refusal(root, *c.linked);
  }
  std::vector<std::string> logged;
  for (const auto& line : logs.lines()) {
    if (line.message == "refusing a cache folder that is a symbolic link")
      logged.push_back(line.field);
  }
  EXPECT_EQ(logged,
            (std::vector<std::string>{(root / "hub/models--o--moved").string(),
                                      (root / "hub/models--o--own/snapshots" / kRev40).string()}));
  stdfs::rename(root / "hub", root / "hub.real");
  stdfs::create_directory_symlink(dir / "disk", root / "hub");
  EXPECT_EQ(linked_cache_folder(*tree, "hub/models--o--moved"), "hub");
  EXPECT_TRUE(linked_cache_folder_refusal(root, "hub").starts_with("model hub "));
}

TEST(HubLayoutTest, PurgeCountsThenDeletes) {
  test::TempDir dir;
  const stdfs::path repo = dir / "models--o--n";
  dir.write(repo / "snapshots/x/a", std::string(30, 'x'));
  dir.write("models--o--n.zorv.lock", "");
  dir.write("plain", "x");
  std::uint64_t freed = 5;
  EXPECT_EQ(purge_repo_dir(dir / "plain", freed), false);
  EXPECT_EQ(purge_repo_dir(dir / "missing", freed), false);
  EXPECT_EQ(freed, 5u);
  EXPECT_EQ(purge_repo_dir(repo, freed), true);
  EXPECT_EQ(freed, 35u);
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_FALSE(has_cache_lock_marker(repo));
}

TEST(HubLayoutTest, PurgeFailureKeepsTheMarker) {
  // A mount point inside the tree cannot be removed (EBUSY), even by root.
  test::TempDir dir;
  const stdfs::path repo = dir / "models--o--n";
  stdfs::create_directories(repo / "sub");
  dir.write("models--o--n.zorv.lock", "");
  ASSERT_EQ(::mount("tmpfs", (repo / "sub").c_str(), "tmpfs", 0, "size=1m"), 0)
      << "cannot mount a tmpfs for the test: " << std::strerror(errno);
  std::uint64_t freed = 0;
  auto r = purge_repo_dir(repo, freed);
  ::umount2((repo / "sub").c_str(), MNT_DETACH);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("purge_delete_failed: ")) << r.error();
  EXPECT_TRUE(has_cache_lock_marker(repo));
}

TEST(HubLayoutTest, HubListingKeepsRepositoryEntries) {
  test::TempDir dir;
  stdfs::create_directories(dir / "hub/models--a--b");
  dir.write("hub/models--c--d.zorv.lock", "");
  stdfs::create_directories(dir / "hub/datasets--x");
  stdfs::create_directories(dir / "hub/.staging-tmp");
  auto names = list_hub_repo_dirs(dir / "hub");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models--a--b", "models--c--d.zorv.lock"}));
  EXPECT_TRUE(list_hub_repo_dirs(dir / "missing").empty());
}

TEST(HubLayoutTest, CanonicalRelativePaths) {
  for (const char* ok : {"a/b.gguf", "dir/sub/x", "with space/ü.bin", "a.b"}) {
    EXPECT_TRUE(validate_canonical_relative_path(ok, "x").has_value()) << ok;
  }
  const std::vector<std::string_view> bad_paths = {
      "a//b", "./a", "a/..", "/a", "a\\b", "", "a/", "..", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_paths) {
    auto r = validate_canonical_relative_path(bad, "source plan file path");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "invalid source plan file path: expected a canonical relative path");
  }
}

TEST(HubLayoutTest, OwnershipMarkerRecord) {
  const std::string text = ownership_marker_json("org/name", std::nullopt, "node-1", "import");
  EXPECT_TRUE(
      text.starts_with(R"({"repo":"org/name","revision":null,"node_id":"node-1","staged_at":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"source":"import","by":"gpu-zorvane-worker"})")) << text;
}

}  // namespace
}  // namespace zorv::cache
