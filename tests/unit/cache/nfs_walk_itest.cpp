// Tree walks and the shared origin over nfs-ganesha of the test services: links into blobs, the
// link limits, deep trees, the inventory with its cap, and the NFS snapshot listing beside the
// host-path listing of the same directory.
#include "cache/nfs_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cache/hub_layout.h"
#include "common/crypto/crypto.h"
#include "cache/shared_origin.h"
#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::cache::nfs {
namespace {

namespace stdfs = std::filesystem;
using test::NfsExportDir;
using test::nfs_test_config;
using test::run_nfs;
using test::TestIo;

// Checks the tree walks and the shared-origin listings by building directories on the host and
// reading them back over a live NFS server. Tests lay out hub repositories with make_repo and
// put_file, open a session or pass an origin configuration, and compare paths, sizes and error
// texts with what was written. The inventory and listing tests also run the host-path variant over
// the same directory and expect the same answer. Each tree is complete before the walk that reads
// it starts, so no result depends on the server noticing a later change on the host.
const std::string kWalkRevision(40, 'c');

// Creates the missing parent directories and replaces an existing file. The stream is a temporary,
// so the content is written out before the function returns.
void put_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// hub/models--org--name with refs/main and an empty snapshots/<revision>; returns the repo dir.
stdfs::path make_repo(const stdfs::path& root, const std::string& id,
                   const std::string& revision = kWalkRevision) {
  const auto repo = build_hf_repo_dir(root, id);
  // The ref and the snapshot directory get the same name, which ties the repository to this
  // revision. Private models pass their manifest's root hash in place of the default.
  put_file(repo / "refs" / "main", revision);
  stdfs::create_directories(repo / "snapshots" / revision);
  return repo;
}


class NfsWalkGanesha : public ::testing::Test {
 protected:
  void SetUp() override { test::require_nfs_ganesha(); }

  // Opens a session on the directory and walks the snapshot of `id`.
  NfsResult<std::vector<NfsSnapshotFile>> walk_snapshot(const NfsExportDir& dir,
                                                        const std::string& id) {
    // Declared before the session, so it is destroyed after it, and used for both opening and
    // walking.
    TestIo io;
    auto session = run_nfs(io, nfs_open_origin(nfs_test_config("export", dir.name())));
    if (!session) return std::unexpected(session.error());
    // The lambda captures nothing, because captures would live in the lambda object and not in the
    // coroutine frame. The folder name is copied into the frame, and the session is a local that
    // outlives the run_nfs call below.
    auto op = [](NfsOriginSession& s, std::string folder) -> boost::asio::awaitable<
                                                              NfsResult<std::vector<NfsSnapshotFile>>> {
      // Goes down one handle at a time: hub, repository, snapshots, revision. The lookups count on
      // make_repo having created each of these directories.
      auto hub_step = nfs_lookup_dir(s, s.working_dir, "hub");
      auto hub = co_await std::move(hub_step);
      auto repo_step = nfs_lookup_dir(s, **hub, folder);
      auto repo = co_await std::move(repo_step);
      auto snaps_step = nfs_lookup_dir(s, **repo, "snapshots");
      auto snaps = co_await std::move(snaps_step);
      auto rev_step = nfs_lookup_dir(s, **snaps, kWalkRevision);
      auto rev = co_await std::move(rev_step);
      std::vector<NfsSnapshotFile> files;
      // The handles run from the repository root to the directory being walked. The first one
      // marks the border that links may not climb over, the empty prefix makes the reported paths
      // relative to the snapshot, and the depth starts at 0.
      auto walk = nfs_walk_snapshot_tree(s, {**repo, **snaps, **rev}, "", files, 0);
      auto walked = co_await std::move(walk);
      if (!walked) co_return std::unexpected(walked.error());
      co_return files;
    };
    return run_nfs(io, op(*session, hf_repo_folder_name(id)));
  }
};

// Each case gets a fresh repository, lets build add links to it, and expects either one exact
// error or a list of files. One forbidden link fails the whole walk.
TEST_F(NfsWalkGanesha, SnapshotLinksFollowTheRules) {
  struct Case {
    std::string name;
    // Runs after make_repo, so the snapshot directory exists when the links are created in it.
    std::function<void(const stdfs::path& repo, const stdfs::path& snap)> build;
    std::optional<std::string> error;
    std::vector<NfsSnapshotFile> files;
  };
  const std::vector<Case> cases = {
      {"blob links, nested directories, a FIFO, dangling links and links to directories",
       [](const stdfs::path& repo, const stdfs::path& snap) {
         // The content is 8 bytes long; both links to this blob must report that size and not the
         // length of the link text.
         put_file(repo / "blobs" / "b1", "blob-one");
         stdfs::create_symlink("../../blobs/b1", snap / "model.bin");
         put_file(snap / "sub" / "plain.txt", "plain");
         // This link sits one directory deeper than model.bin and so needs one more step up to
         // reach the repository.
         stdfs::create_symlink("../../../blobs/b1", snap / "sub" / "deep.bin");
         // A dangling link is left out of the result without failing the walk, and so are the FIFO
         // and the links to directories, whether direct or through another link.
         stdfs::create_symlink("missing", snap / "dangling");
         stdfs::create_directories(repo / "blobs" / "dir");
         stdfs::create_symlink("../../blobs/dir", snap / "to-dir");
         stdfs::create_symlink("to-dir", snap / "to-link-to-dir");
         ::mkfifo((snap / "fifo").c_str(), 0644);
       },
       std::nullopt,
       {}},  // filled below
      {"a link climbing above the repository",
       [](const stdfs::path&, const stdfs::path& snap) {
         // Two steps up from snapshots/<revision> reach the repository; the third leaves it.
         stdfs::create_symlink("../../../outside", snap / "escape");
       },
       "nfs origin: symlink escapes the repository (symbolic link escape)",
       {}},
      {"an absolute link",
       [](const stdfs::path&, const stdfs::path& snap) {
         // Refused for being absolute, whether or not the file exists on the server or on the
         // client.
         stdfs::create_symlink("/etc/hostname", snap / "abs");
       },
       "nfs origin: absolute symlink target refused (symbolic link abs)",
       {}},
      {"a chain of 8 links",
       [](const stdfs::path&, const stdfs::path& snap) {
         put_file(snap / "target", "t");
         stdfs::create_symlink("target", snap / "l8");
         // Links l7 to l1 each point at the next number, so resolving l1 takes 8 links: l1, l2 and
         // so on to l8, which names the target. That is the longest chain allowed.
         for (int i = 7; i >= 1; --i) {
           stdfs::create_symlink("l" + std::to_string(i + 1), snap / ("l" + std::to_string(i)));
         }
       },
       std::nullopt,
       {}},
      {"a chain of 9 links",
       [](const stdfs::path&, const stdfs::path& snap) {
         put_file(snap / "target", "t");
         stdfs::create_symlink("target", snap / "m9");
         // Resolving m1 takes 9 links, one too many, while m2 with its 8 would still pass. The
         // error therefore names m1.
         for (int i = 8; i >= 1; --i) {
           stdfs::create_symlink("m" + std::to_string(i + 1), snap / ("m" + std::to_string(i)));
         }
       },
       "nfs origin: symlink chain too deep (symbolic link m1)",
       {}},
  };
  for (const auto& c : cases) {
    // All cases use the same repository name, so each needs an export directory of its own.
    NfsExportDir dir;
    const auto repo = make_repo(dir.path(), "org/model");
    const auto snap = repo / "snapshots" / kWalkRevision;
    c.build(repo, snap);
    auto files = walk_snapshot(dir, "org/model");
    if (c.error) {
      ASSERT_FALSE(files) << c.name;
      EXPECT_EQ(files.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(files) << c.name << ": " << files.error();
    std::map<std::string, std::uint64_t> got;
    // Collected into a map because the order in which a server lists a directory is not fixed.
    for (const auto& f : *files) got[f.path] = f.size;
    if (c.name.starts_with("blob")) {
      // Only three entries are expected: the two blob links with the size of the blob, and the
      // plain file with its 5 bytes.
      EXPECT_EQ(got, (std::map<std::string, std::uint64_t>{
                         {"model.bin", 8}, {"sub/plain.txt", 5}, {"sub/deep.bin", 8}}))
          << c.name;
    } else {
      // Every link of the chain ends at the one-byte target.
      EXPECT_EQ(got.size(), 9u) << c.name;
      for (const auto& [path, size] : got) EXPECT_EQ(size, 1u) << path;
    }
  }
}

// Runs three walks over one tree that is deeper than their limits. The snapshot walk and the
// repository walk fail, while the size count stops going down and still succeeds.
TEST_F(NfsWalkGanesha, DepthLimitsOfTheWalks) {
  NfsExportDir dir;
  const auto repo = make_repo(dir.path(), "org/deep");
  const auto snap = repo / "snapshots" / kWalkRevision;
  // 20 levels below the snapshot, one 10-byte file on each level (depth 0 .. 20).
  stdfs::path level = snap;
  for (int depth = 0; depth <= 20; ++depth) {
    put_file(level / "f", std::string(10, 'x'));
    if (depth < 20) level /= "d";
  }
  auto files = walk_snapshot(dir, "org/deep");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "nfs origin: snapshot tree too deep");

  TestIo io;
  auto session = run_nfs(io, nfs_open_origin(nfs_test_config("export", dir.name())));
  ASSERT_TRUE(session) << session.error();
  // Looks up the four names in turn, each from the handle the last lookup returned, so that the
  // two walks below start at the snapshot with depth 0.
  auto snapshot_handle = [&]() -> NfsFileHandle {
    auto op = [](NfsOriginSession& s) -> boost::asio::awaitable<NfsFileHandle> {
      NfsFileHandle h = s.working_dir;
      for (std::string name : {std::string("hub"), std::string("models--org--deep"),
                               std::string("snapshots"), kWalkRevision}) {
        auto step = nfs_lookup_dir(s, h, name);
        auto next = co_await std::move(step);
        h = **next;
      }
      co_return h;
    };
    return run_nfs(io, op(*session));
  }();
  // Sizes count depths 0 to 16: 17 files.
  auto size = run_nfs(io, nfs_tree_size(*session, snapshot_handle, 0));
  ASSERT_TRUE(size) << size.error();
  // The tree holds 21 files with 210 bytes in all. The result of 170 shows that the four deepest
  // files are left out silently and not reported as an error.
  EXPECT_EQ(*size, 17u * 10u);
  NfsRepoTree tree;
  auto walked = run_nfs(io, nfs_walk_repo_tree(*session, snapshot_handle, "", tree, 0));
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), "nfs origin: repo tree too deep");
}

// This walk records links and does not resolve them. An absolute target is therefore returned as
// text here, although the snapshot walk refuses one.
TEST_F(NfsWalkGanesha, RepositoryTreeKeepsLinkTargetsAsStored) {
  NfsExportDir dir;
  const auto repo = make_repo(dir.path(), "org/tree");
  put_file(repo / "blobs" / "b", "bb");
  stdfs::create_symlink("../../blobs/b", repo / "snapshots" / kWalkRevision / "w.bin");
  stdfs::create_symlink("/absolute/target", repo / "snapshots" / kWalkRevision / "abs");
  TestIo io;
  // The export path already ends in hub, so the working directory is the hub itself and the
  // repository is looked up directly in it.
  auto session = run_nfs(io, nfs_open_origin(nfs_test_config("export", dir.name() + "/hub")));
  ASSERT_TRUE(session) << session.error();
  auto found = run_nfs(io, nfs_lookup_dir(*session, session->working_dir, "models--org--tree"));
  ASSERT_TRUE(found && *found);
  NfsRepoTree tree;
  auto walked = run_nfs(io, nfs_walk_repo_tree(*session, **found, "", tree, 0));
  ASSERT_TRUE(walked) << walked.error();
  const std::string snap = "snapshots/" + kWalkRevision;
  // Compared as a set, since the order among siblings is up to the server; only the order of
  // parent and child is checked, further down.
  std::set<std::string> dirs(tree.directories.begin(), tree.directories.end());
  EXPECT_EQ(dirs, (std::set<std::string>{"refs", "blobs", "snapshots", snap}));
  // A directory comes before what it holds.
  const auto pos = [&](const std::string& d) {
    // Gives the index in the list, or the length of the list for a name that is not in it.
    return std::find(tree.directories.begin(), tree.directories.end(), d) - tree.directories.begin();
  };
  EXPECT_LT(pos("snapshots"), pos(snap));
  std::map<std::string, std::string> links(tree.links.begin(), tree.links.end());
  EXPECT_EQ(links, (std::map<std::string, std::string>{{snap + "/w.bin", "../../blobs/b"},
                                                       {snap + "/abs", "/absolute/target"}}));
  std::set<std::string> files;
  for (const auto& f : tree.files) files.insert(f.path);
  // The two links are missing here on purpose: an entry is reported either as a link or as a file,
  // not as both.
  EXPECT_EQ(files, (std::set<std::string>{"refs/main", "blobs/b"}));
}

TEST_F(NfsWalkGanesha, InventoryListsRepositoriesInNameOrderUpToTheMaximum) {
  NfsExportDir dir;
  // Three digits with leading zeros make name order equal to number order: m099 comes before m100.
  for (int i = 0; i < 600; ++i) {
    const auto repo = make_repo(dir.path(), fmt::format("org/m{:03}", i));
    put_file(repo / "snapshots" / kWalkRevision / "w", "1234");
  }
  // Left out: no ref, an empty snapshots directory, a folder that maps to no id, a file.
  stdfs::create_directories(dir.path() / "hub" / "models--org--aaa-noref" / "snapshots" / "x");
  // The names aaa, aab and aac sort before m000. If one of these entries were listed by mistake,
  // it would take a place at the front and shift all the expected names.
  put_file(dir.path() / "hub" / "models--org--aab-empty" / "refs" / "main", kWalkRevision);
  stdfs::create_directories(dir.path() / "hub" / "models--org--aab-empty" / "snapshots");
  stdfs::create_directories(dir.path() / "hub" / "models--");
  put_file(dir.path() / "hub" / "models--org--aac-file", "x");

  auto config = nfs_test_config("export", dir.name());
  TestIo io;
  auto listed = run_nfs(io, nfs_walk_origin_inventory(config, 512));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 512u);
  // With 600 repositories and a maximum of 512, the result must be m000 to m511: the cap cuts the
  // end of the sorted list and not whatever the server happens to list last.
  for (int i = 0; i < 512; ++i) {
    EXPECT_EQ((*listed)[i].repo_id, fmt::format("org/m{:03}", i));
    EXPECT_EQ((*listed)[i].revision, kWalkRevision);
    // The size covers the whole repository and not only the snapshot: 40 bytes of refs/main and 4
    // bytes of w make 44.
    EXPECT_EQ((*listed)[i].size_bytes, kWalkRevision.size() + 4);
    EXPECT_FALSE((*listed)[i].private_metadata);
  }

  // The register message's listing is the same walk; the host path gives the same repositories.
  auto via_register =
      run_nfs(io, nfs_collect_inventory_for_register(ResolvedSharedOrigin{config}, 3));
  ASSERT_TRUE(via_register) << via_register.error();
  ASSERT_EQ(via_register->size(), 3u);
  // With a limit of 3 out of 600, both listings can agree only if they choose by the same order.
  auto host = list_path_origin_repos(dir.path(), 3);
  ASSERT_EQ(host.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*via_register)[i].repo_id, host[i].repo_id);
    EXPECT_EQ((*via_register)[i].revision, host[i].revision);
  }

  // An origin without repositories is a success with an empty list, not an error.
  NfsExportDir empty;
  auto none = run_nfs(io, nfs_walk_origin_inventory(nfs_test_config("export", empty.name()), 512));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(NfsWalkGanesha, InventoryChecksPrivateModelsAgainstTheirSnapshot) {
  NfsExportDir dir;
  // Private repositories: a valid one, one whose manifest names a missing file, one whose file has
  // another size; a public neighbour.
  auto private_repo = [&](const std::string& id, const std::string& on_disk) {
    // The manifest describes the same 8 bytes each time, while on_disk decides what really lies in
    // the snapshot: the same content, a longer one, or, when empty, no such file at all.
    PrivateModelMetadata m;
    m.handle = id;
    const std::string content = "weights!";
    m.manifest.files = {{"w/model.bin", crypto::hex(crypto::sha256(content)), content.size()}};
    m.manifest.total_size = content.size();
    // The root hash is computed from the file list, so the list must be filled first. It then
    // serves as the revision of the repository.
    m.manifest.root_sha256 = compute_weights_root_hash(m.manifest.files);
    const auto repo = make_repo(dir.path(), id, m.manifest.root_sha256);
    if (!on_disk.empty()) {
      put_file(repo / "blobs" / "b", on_disk);
      stdfs::create_directories(repo / "snapshots" / m.manifest.root_sha256 / "w");
      // The link lies in the subdirectory w, three levels below the repository, hence three steps
      // up.
      stdfs::create_symlink("../../../blobs/b", repo / "snapshots" / m.manifest.root_sha256 / "w" / "model.bin");
    } else {
      // Another file keeps the snapshot from being empty, so the repository can only be rejected
      // because the file in the manifest is missing.
      put_file(repo / "snapshots" / m.manifest.root_sha256 / "other.bin", "x");
    }
    put_file(repo / kPrivateMetadataName, write_private_model_metadata(m));
  };
  private_repo("zorv/good", "weights!");
  private_repo("zorv/missing-file", "");
  // One byte longer than the manifest says, 9 against 8.
  private_repo("zorv/other-size", "weights!!");
  const auto public_repo = make_repo(dir.path(), "org/public");
  put_file(public_repo / "snapshots" / kWalkRevision / "w", "1");

  TestIo io;
  auto listed = run_nfs(io, nfs_walk_origin_inventory(nfs_test_config("export", dir.name()), 10));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.repo_id);
  // Repositories that do not match their manifest are dropped without failing the listing, and the
  // rest come in name order.
  EXPECT_EQ(ids, (std::vector<std::string>{"org/public", "zorv/good"}));
  ASSERT_EQ(listed->size(), 2u);
  // Index 1 is zorv/good, as the comparison above has shown; its metadata comes back as parsed
  // JSON.
  ASSERT_TRUE((*listed)[1].private_metadata);
  EXPECT_EQ((*listed)[1].private_metadata->as_object().at("handle").as_string(), "zorv/good");
  // The host-path listing of the same origin agrees.
  auto host = list_path_origin_repos(dir.path(), 10);
  std::vector<std::string> host_ids;
  for (const auto& r : host) host_ids.push_back(r.repo_id);
  EXPECT_EQ(host_ids, ids);
}

TEST_F(NfsWalkGanesha, NfsSnapshotListingEqualsTheHostPathListing) {
  NfsExportDir dir;
  const auto repo = make_repo(dir.path(), "org/same");
  const auto snap = repo / "snapshots" / kWalkRevision;
  put_file(repo / "blobs" / "b1", std::string(1000, 'a'));
  stdfs::create_symlink("../../blobs/b1", snap / "model.safetensors");
  put_file(snap / "config.json", "{}");
  put_file(snap / "tok" / "vocab.txt", "abc");
  // Only a dangling link: the NFS origin reports the revision as absent, the host path as empty.
  const auto lonely = make_repo(dir.path(), "org/lonely");
  stdfs::create_symlink("nowhere", lonely / "snapshots" / kWalkRevision / "gone");

  // The origin holds either an NFS configuration or a host path, and the same calls below work on
  // both.
  const ResolvedSharedOrigin nfs_origin{nfs_test_config("export", dir.name())};
  const ResolvedSharedOrigin path_origin{dir.path()};
  TestIo io;
  auto over_nfs = run_nfs(io, list_origin_snapshot(nfs_origin, "org/same"));
  auto over_path = run_nfs(io, list_origin_snapshot(path_origin, "org/same"));
  ASSERT_TRUE(over_nfs) << over_nfs.error();
  ASSERT_TRUE(over_path) << over_path.error();
  ASSERT_TRUE(*over_nfs && *over_path);
  // Takes its argument by value and sorts the copy, since the two sources may list the same files
  // in a different order.
  auto sorted = [](std::vector<std::pair<std::string, std::uint64_t>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted((*over_nfs)->files), sorted((*over_path)->files));
  // 1000 bytes through the link, 2 of config.json and 3 of vocab.txt. The 40 bytes of refs/main
  // are not part of the snapshot and do not count.
  EXPECT_EQ((*over_nfs)->total_bytes, 1005u);
  EXPECT_EQ((*over_path)->total_bytes, 1005u);
  EXPECT_EQ((*over_nfs)->revision, kWalkRevision);

  auto lonely_nfs = run_nfs(io, list_origin_snapshot(nfs_origin, "org/lonely"));
  ASSERT_TRUE(lonely_nfs);
  // Two levels again: the call succeeded, but it holds no listing. A snapshot with nothing but a
  // dangling link has no file to offer.
  EXPECT_FALSE(*lonely_nfs);
  auto lonely_path = run_nfs(io, list_origin_snapshot(path_origin, "org/lonely"));
  ASSERT_TRUE(lonely_path);
  EXPECT_FALSE(*lonely_path);
  auto absent = run_nfs(io, list_origin_snapshot(nfs_origin, "org/absent"));
  ASSERT_TRUE(absent);
  // A repository that does not exist gives the same answer as one without usable files: no error
  // and no listing.
  EXPECT_FALSE(*absent);

  EXPECT_TRUE(run_nfs(io, check_origin_readable(nfs_origin)));
}

}  // namespace
}  // namespace zorv::cache::nfs
