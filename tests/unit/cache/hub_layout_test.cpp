#include "cache/hub_layout.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "core/cache_roots.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "unit/cache/cache_child.h"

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
      // The next refs/main on its way in, left by a kill: never a ref, whatever it holds.
      {{{".main." + std::string(24, 'c') + ".tmp", kRev40}}, std::nullopt},
      {{{".main." + std::string(24, 'c') + ".tmp", kRev40}, {"dev", std::string(40, '1')}},
       std::string(40, '1')},
      {{{std::string(kRefPublishName), kRev40}}, std::nullopt},
      // A ref a hub client named like one is still a ref.
      {{{".main.tmp", kRev40}}, kRev40},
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

// A snapshot whose links lead nowhere is no complete copy: what a removal that took blobs/ first
// left. A link out of the repository (an engine's plant) is not followed: listings leave it out,
// and the copy stays complete.
TEST(HubLayoutTest, CompletenessNeedsEveryLinkOfTheSnapshotToResolve) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& repo, const stdfs::path& snapshot)> edit;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"links into blobs", [](const stdfs::path&, const stdfs::path&) {}, true},
      {"a blob gone",
       [](const stdfs::path& repo, const stdfs::path&) { stdfs::remove(repo / "blobs/b2"); },
       false},
      {"every blob gone",
       [](const stdfs::path& repo, const stdfs::path&) { stdfs::remove_all(repo / "blobs"); },
       false},
      {"a link out of the repository",
       [](const stdfs::path& repo, const stdfs::path& snapshot) {
         stdfs::create_symlink(repo.parent_path() / "outside.bin", snapshot / "out.bin");
       },
       true},
      {"a link to a blob folder that is gone",
       [](const stdfs::path&, const stdfs::path& snapshot) {
         stdfs::create_symlink("../../blobs/sub/b3", snapshot / "w3.bin");
       },
       false},
      {"a link to a folder of the repository",
       [](const stdfs::path&, const stdfs::path& snapshot) {
         stdfs::create_directory_symlink("../../blobs", snapshot / "all");
       },
       true},
      {"a FIFO planted in the snapshot",
       [](const stdfs::path&, const stdfs::path& snapshot) {
         ASSERT_EQ(::mkfifo((snapshot / "pipe").c_str(), 0600), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("outside.bin", "x");
    const stdfs::path repo = dir / "hub/models--o--n";
    const stdfs::path snapshot = repo / "snapshots" / kRev40;
    dir.write(repo / "refs/main", kRev40);
    dir.write(snapshot / "config.json", "{}");
    dir.write(repo / "blobs/b1", "one");
    dir.write(repo / "blobs/b2", "two");
    stdfs::create_symlink("../../blobs/b1", snapshot / "w1.bin");
    stdfs::create_directories(snapshot / "part");
    stdfs::create_symlink("../../../blobs/b2", snapshot / "part/w2.bin");
    c.edit(repo, snapshot);
    EXPECT_EQ(is_repo_dir_complete(repo), c.complete);
  }
}

// A node's claim beside a repository it is about to create makes that repository its own until
// the ownership marker is written; another node's claim, or one that is no regular file, does not.
TEST(HubLayoutTest, TheClaimOfThisNodeCountsAsOwnership) {
  struct Case {
    const char* name;
    std::function<void(test::TempDir&, const stdfs::path& claim)> plant;
    std::optional<std::string> source;  // what own_claim_source gives node-a
    bool ours;
  };
  const auto claim_of = [](const char* node) {
    return ownership_marker_json("o/n", std::nullopt, node, "upstream");
  };
  const std::vector<Case> cases = {
      {"none", [](test::TempDir&, const stdfs::path&) {}, std::nullopt, false},
      {"this node's",
       [&](test::TempDir& dir, const stdfs::path& claim) { dir.write(claim, claim_of("node-a")); },
       "upstream", true},
      {"another node's",
       [&](test::TempDir& dir, const stdfs::path& claim) { dir.write(claim, claim_of("node-b")); },
       std::nullopt, false},
      {"not a record",
       [](test::TempDir& dir, const stdfs::path& claim) { dir.write(claim, "node-a"); },
       std::nullopt, false},
      {"this node's behind a link",
       [&](test::TempDir& dir, const stdfs::path& claim) {
         stdfs::create_symlink(dir.write("elsewhere", claim_of("node-a")), claim);
       },
       std::nullopt, false},
      {"the ownership marker, no claim",
       [](test::TempDir& dir, const stdfs::path&) { dir.write("hub/models--o--n.zorv.lock", ""); },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    stdfs::create_directories(dir / "hub/models--o--n/snapshots");
    c.plant(dir, dir / ("hub/models--o--n" + std::string(kOwnershipClaimSuffix)));
    auto root = fs::TreeDir::open_root(dir.path());
    ASSERT_TRUE(root);
    EXPECT_EQ(own_claim_source(*root, "hub/models--o--n", "node-a"), c.source);
    EXPECT_EQ(is_repo_ours(*root, "hub/models--o--n", "node-a"), c.ours);
  }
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

// A cache root that is a link, with snapshots whose links name their blobs relative, absolute
// through the root's link, absolute through its real path, or through another link: each counts as
// its blob, whether the hub is sized by path or from a descriptor. A link that leads elsewhere, or
// walks a maze of folders, counts nothing, and the figure comes at once.
TEST(HubLayoutTest, DirectorySizeCountsEachSnapshotLinkAsItsBlobHoweverItIsWritten) {
  test::TempDir dir;
  const stdfs::path root = dir / "data/cache";
  const stdfs::path via = dir / "cache-link";
  const stdfs::path repo = root / "hub/models--a--b";
  const stdfs::path snap = repo / "snapshots/x";
  dir.write(repo / "blobs/b1", std::string(1000, 'x'));
  dir.write(root / "hub/models--c--d/blobs/b9", std::string(50, 'x'));
  dir.write(dir / "outside", std::string(7000, 'x'));
  stdfs::create_directory_symlink(root, via);
  const stdfs::path real = stdfs::canonical(root);
  stdfs::create_directories(snap);
  stdfs::create_symlink("../../blobs/b1", snap / "relative");
  stdfs::create_symlink(via / "hub/models--a--b/blobs/b1", snap / "through-link");
  stdfs::create_symlink(real / "hub/models--a--b/blobs/b1", snap / "through-real");
  stdfs::create_symlink("relative", snap / "chain");
  stdfs::create_symlink(dir / "outside", snap / "host");
  std::string maze = "../../";
  for (int i = 0; i < 300; ++i) maze += "m/";
  for (int i = 0; i < 300; ++i) maze += "../";
  stdfs::path maze_dir = repo;
  for (int i = 0; i < 300; ++i) maze_dir /= "m";
  stdfs::create_directories(maze_dir);
  stdfs::create_symlink(maze + "blobs/b1", snap / "maze");

  // Each of the four good links and the blob itself; the hub adds the second repository's blob.
  EXPECT_EQ(directory_size_bytes(via / "hub/models--a--b"), 5u * 1000);
  EXPECT_EQ(directory_size_bytes(via / "hub"), 5u * 1000 + 50);
  auto tree = fs::TreeDir::open_root(via);
  ASSERT_TRUE(tree);
  EXPECT_EQ(directory_size_bytes(*tree, "hub/models--a--b"), 5u * 1000);
  // Another repository's blob named through the hub's path is outside this repository.
  stdfs::create_symlink(via / "hub/models--c--d/blobs/b9", snap / "neighbour");
  EXPECT_EQ(directory_size_bytes(*tree, "hub/models--a--b"), 5u * 1000);
  EXPECT_EQ(directory_size_bytes(*tree, "hub"), 5u * 1000 + 50 + 50);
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
  const stdfs::path repo = dir / "hub/models--o--n";
  stdfs::create_directories(repo / "sub");
  dir.write("hub/models--o--n.zorv.lock", "");
  ASSERT_EQ(::mount("tmpfs", (repo / "sub").c_str(), "tmpfs", 0, "size=1m"), 0)
      << "cannot mount a tmpfs for the test: " << std::strerror(errno);
  std::uint64_t freed = 0;
  auto r = purge_repo_dir(repo, freed);
  // The repository left the hub before its removal failed: the mount is under the hidden name.
  for (const auto& e : stdfs::directory_iterator(dir / "hub")) {
    if (e.path().filename().string().starts_with(kRemovingPrefix)) {
      ::umount2((e.path() / "sub").c_str(), MNT_DETACH);
    }
  }
  ::umount2((repo / "sub").c_str(), MNT_DETACH);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("purge_delete_failed: ")) << r.error();
  EXPECT_TRUE(has_cache_lock_marker(repo));
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_EQ(list_hub_repo_dirs(dir / "hub"), std::vector<std::string>{"models--o--n.zorv.lock"});
  // The next sweep takes what is left.
  EXPECT_EQ(sweep_removed_repos(dir.path()), 1u);
  EXPECT_EQ(list_hub_repo_dirs(dir / "hub"), std::vector<std::string>{"models--o--n.zorv.lock"});
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "hub"), stdfs::directory_iterator()), 1);
}

// A removal takes the repository out of the hub by one rename, on the disk before anything is
// unlinked: a kill at any later point leaves no repository in the hub whose links outlive their
// blobs.
TEST(HubLayoutTest, ARemovalLeavesTheHubInOneRenameBeforeAnythingIsUnlinked) {
  test::TempDir dir;
  const stdfs::path hub = dir / "hub";
  const stdfs::path repo = hub / "models--o--n";
  dir.write(repo / "refs/main", kRev40);
  dir.write(repo / "blobs/b1", "one");
  stdfs::create_directories(repo / "snapshots" / kRev40);
  stdfs::create_symlink("../../blobs/b1", repo / "snapshots" / kRev40 / "w.bin");
  const auto trace = dir / "strace.txt";
  const pid_t pid = test_child::spawn_cache_child(
      {"strace", "-f", "-qq", "-y", "-e",
       "trace=fsync,rename,renameat,renameat2,unlink,unlinkat,rmdir", "-o", trace.string()},
      "remove\n" + dir.path().string() + "\nhub/models--o--n");
  ASSERT_GT(pid, 0);
  const int status = test_child::wait_cache_child(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(hub), stdfs::directory_iterator()), 0);

  // (call, the folder a descriptor names, the name) of every successful call in the cache.
  struct Event {
    std::string call, folder, name;
  };
  std::vector<Event> events;
  std::stringstream lines(test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    if (!line.ends_with("= 0") || line.find(dir.path().string()) == std::string::npos) continue;
    const auto open = line.find('(');
    Event e{line.substr(0, open), "", ""};
    e.call = e.call.substr(e.call.rfind(' ') + 1);
    if (const auto lt = line.find('<', open); lt != std::string::npos)
      e.folder = line.substr(lt + 1, line.find('>', lt) - lt - 1);
    if (const auto q = line.find('"', open); q != std::string::npos)
      e.name = line.substr(q + 1, line.find('"', q + 1) - q - 1);
    events.push_back(std::move(e));
  }
  std::ptrdiff_t renamed = -1, flushed = -1, first_unlink = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.call.starts_with("rename") && e.name == "models--o--n" && renamed < 0) renamed = i;
    if (e.call == "fsync" && e.folder == hub.string() && renamed >= 0 && flushed < 0) flushed = i;
    if ((e.call.starts_with("unlink") || e.call == "rmdir") && first_unlink < 0) first_unlink = i;
    if (e.call.starts_with("unlink")) {
      // Everything removed lies below the hidden name, never below the repository's own.
      const std::string removed = e.folder + "/" + e.name;
      EXPECT_TRUE(removed.starts_with((hub / kRemovingPrefix).string() + "models--o--n."))
          << e.call << " " << removed;
    }
  }
  ASSERT_GE(renamed, 0) << test::read_file(trace);
  ASSERT_GE(flushed, 0) << test::read_file(trace);
  ASSERT_GE(first_unlink, 0) << test::read_file(trace);
  EXPECT_LT(renamed, flushed);
  EXPECT_LT(flushed, first_unlink);
}

// What a kill leaves after a removal's rename (a tree under a hidden name, partly removed or
// not) is no model: listings skip it and the sweep removes it, and nothing else.
TEST(HubLayoutTest, SweepRemovesOnlyWhatRemovalsLeftUnderTheirHiddenName) {
  test::TempDir dir;
  const stdfs::path hub = dir / "hub";
  dir.write(hub / "models--a--b/refs/main", kRev40);
  dir.write(hub / "models--a--b/snapshots" / kRev40 / "w.bin", "kept");
  dir.write(hub / "models--a--b.zorv.lock", "");
  dir.write(hub / ".staging-tmp/models--a--b" / kRev40 / "w.bin", "staged");
  dir.write(hub / (std::string(kRemovingPrefix) + "models--c--d.0011/refs/main"), kRev40);
  stdfs::create_directories(hub / (std::string(kRemovingPrefix) + "models--c--d.0011/snapshots") /
                            kRev40);
  dir.write(hub / (std::string(kRemovingPrefix) + "models--e--f.2233"), "");
  auto names = list_hub_repo_dirs(hub);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models--a--b", "models--a--b.zorv.lock"}));

  EXPECT_EQ(sweep_removed_repos(dir.path()), 2u);
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(hub)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".staging-tmp", "models--a--b", "models--a--b.zorv.lock"}));
  EXPECT_TRUE(is_repo_dir_complete(hub / "models--a--b"));
  EXPECT_EQ(sweep_removed_repos(dir.path()), 0u);
  EXPECT_EQ(sweep_removed_repos(dir / "missing"), 0u);
}

// What a kill inside a durable write leaves beside a repository and in its refs/ goes at start;
// a name of any other shape, a folder, a link, and a leftover of the shape in a place the worker
// does not write it stay.
TEST(HubLayoutTest, TheStartSweepRemovesTheTemporariesOfInterruptedWrites) {
  test::TempDir dir;
  const stdfs::path hub = dir / "hub";
  const std::string hex(24, 'e');
  struct Case {
    stdfs::path rel;  // below the hub
    bool removed;
  };
  const std::vector<Case> cases = {
      {".models--a--b.zorv.lock." + hex + ".tmp", true},
      {".models--a--b.staging-tmp.zorv-claim." + hex + ".tmp", true},
      {".models--a--b.zorv.manifest.ok." + hex + ".tmp", true},
      {"models--a--b/refs/.main." + hex + ".tmp", true},
      {"models--a--b/refs/" + std::string(kRefPublishName), true},
      {"models--c--d/refs/.main." + hex + ".tmp", true},
      // Other shapes, other targets, other places.
      {".models--a--b.zorv.lock." + hex.substr(1) + ".tmp", false},
      {".models--a--b.zorv.lock." + std::string(24, 'E') + ".tmp", false},
      {".models--a--b.zorv.lock.123.4.tmp", false},
      {".notes." + hex + ".tmp", false},
      {"models--a--b/refs/.dev." + hex + ".tmp", false},
      {"models--a--b/refs/main", false},
      {"models--a--b/snapshots/.main." + hex + ".tmp", false},
      {"models--a--b/.models--a--b.zorv.lock." + hex + ".tmp", false},
  };
  for (const auto& c : cases) dir.write(hub / c.rel, kRev40);
  // Of the shape, but a folder and a link: not the worker's files.
  stdfs::create_directories(hub / (".models--e--f.zorv.lock." + hex + ".tmp"));
  dir.write("host/victim", "host");
  stdfs::create_symlink(dir / "host/victim", hub / (".models--g--h.zorv.lock." + hex + ".tmp"));
  // A linked repository folder's refs are not walked.
  dir.write("elsewhere/refs/.main." + hex + ".tmp", kRev40);
  stdfs::create_symlink(dir / "elsewhere", hub / "models--linked--repo");
  // And what an interrupted removal left.
  dir.write(hub / (std::string(kRemovingPrefix) + "models--x--y.0011/refs/main"), kRev40);

  EXPECT_EQ(sweep_hub_leftovers_at_start(dir.path()), 7u);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(hub / c.rel), !c.removed) << c.rel;
  EXPECT_TRUE(stdfs::is_directory(hub / (".models--e--f.zorv.lock." + hex + ".tmp")));
  EXPECT_TRUE(stdfs::is_symlink(hub / (".models--g--h.zorv.lock." + hex + ".tmp")));
  EXPECT_EQ(test::read_file(dir / "host/victim"), "host");
  EXPECT_TRUE(stdfs::exists(dir / ("elsewhere/refs/.main." + hex + ".tmp")));
  EXPECT_EQ(sweep_hub_leftovers_at_start(dir.path()), 0u);
  EXPECT_EQ(sweep_hub_leftovers_at_start(dir / "missing"), 0u);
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
