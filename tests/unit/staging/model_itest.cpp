// Model staging end to end on real directories: a present copy, a referenced cache, a per-file plan
// from a LAN peer (the Python file server), a host-path origin and an NFS origin (nfs-ganesha of the
// test services), and cancellation inside the verification after staging.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "cache/hub_layout.h"
#include "cache/target_lock.h"
#include "cache/watch.h"
#include "cache/weights_verify.h"
#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "common/fs/fs.h"
#include "staging/model.h"
#include "support/download_server.h"
#include "support/module_context.h"
#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::staging {
namespace {

namespace stdfs = std::filesystem;

// Forty hex digits, written to `refs/main` without a newline.
// SpaceReclaimIsSizedByTheReferencedCopy counts these 40 bytes, so a change of length changes its
// expected sum.
constexpr std::string_view kStagedRev = "89abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kStagedModel = "org/model";

// Gives the digest as hex text, the form in which both the manifest entries and the source plans
// of these tests carry it.
std::string staged_sha256(const stdfs::path& path) {
  return crypto::hex(*crypto::sha256_file(path, 1 << 20));
}

// A complete repository of kStagedModel under <root>/hub with the given files (relPath → bytes, or
// a size for a sparse file of zeros), and the manifest that describes them.
cache::WeightsManifest write_staged_repo(const stdfs::path& root,
                                         const std::map<std::string, std::string>& files,
                                         std::uint64_t sparse_bytes = 0) {
  // Builds the hub layout: `refs/main` names the revision, and the files lie under
  // `snapshots/<revision>`. Without the ref the folder would look like the cut-short publication
  // that a later test sets up by hand.
  const auto repo = cache::build_hf_repo_dir(root, kStagedModel);
  const auto snapshot = repo / "snapshots" / std::string(kStagedRev);
  stdfs::create_directories(snapshot);
  stdfs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << kStagedRev;
  cache::WeightsManifest manifest;
  for (const auto& [rel, bytes] : files) {
    stdfs::create_directories((snapshot / rel).parent_path());
    std::ofstream(snapshot / rel, std::ios::binary) << bytes;
  }
  // One byte creates the file and the resize extends it with zeros, so a large file costs almost
  // no disk space or writing time, yet has to be hashed in full. The inner scope closes the stream
  // before the resize.
  if (sparse_bytes != 0) {
    { std::ofstream(snapshot / "big.bin").put('\0'); }
    stdfs::resize_file(snapshot / "big.bin", sparse_bytes);
  }
  // The manifest is taken from the disk and not from `files`, so that `big.bin` is described too.
  // Entries come in the order of the directory walk, which is unspecified: index `manifest.files`
  // only when the repository has a single file.
  for (const auto& entry : stdfs::recursive_directory_iterator(snapshot)) {
    if (!entry.is_regular_file()) continue;
    const auto rel = stdfs::relative(entry.path(), snapshot).generic_string();
    manifest.files.push_back({rel, staged_sha256(entry.path()), entry.file_size()});
    manifest.total_size += entry.file_size();
  }
  // Comes last because the root hash is computed over the finished list of files.
  manifest.root_sha256 = cache::compute_weights_root_hash(manifest.files);
  return manifest;
}

// Returns nullopt when there is no marker. A marker that is not a JSON object throws and so fails
// the test.
std::optional<boost::json::object> ownership_of(const stdfs::path& repo) {
  const auto marker = cache::build_lock_marker_path(repo);
  if (!stdfs::exists(marker)) return std::nullopt;
  return boost::json::parse(::zorv::test::read_file(marker)).as_object();
}

// Each test gets a temporary tree with `disk` as the writable primary cache and `ref` as a
// read-only one. Tests prepare repositories there, build a request with `request`, drive it with
// `run` and look at the files left behind. The context stands for node-a, which is why markers and
// claims naming node-a count as this node's own.
class ModelStagingTest : public ::testing::Test {
 protected:
  // The context stores only the path of the manifest, so a test may write the file again later and
  // the next stage works with the new content.
  void SetUp() override {
    stdfs::create_directories(dir_ / "disk");
    ctx_->manifest_path = dir_ / "manifest.json";
    write_manifest("");
  }

  // The primary disk, a read-only referenced disk, and `origin` as the sharedOrigin value.
  void write_manifest(const std::string& origin) {
    // Creates `ref` again if a test removed it. `origin` is pasted into the text as raw JSON, so
    // it has to be a complete object; an empty string leaves the `sharedOrigin` key out
    // altogether.
    stdfs::create_directories(dir_ / "ref");
    dir_.write("manifest.json", R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                                    (dir_ / "disk").string() + R"("},{"hostPath":")" +
                                    (dir_ / "ref").string() + R"(","readOnly":true}])" +
                                    (origin.empty() ? "" : R"(,"sharedOrigin":)" + origin) + "}");
  }
  // The folder is created empty. A test that wants the origin to hold the model writes a
  // repository into it.
  void use_host_origin() {
    stdfs::create_directories(dir_ / "origin");
    write_manifest(R"({"kind":"path","hostPath":")" + (dir_ / "origin").string() + R"("})");
  }

  // Asks for kStagedModel at kStagedRev with no source plan; tests that need one set `plan`
  // afterwards. Each call also replaces `op_`, so a test that wants to cancel the run has to read
  // `op_` after this call, not before.
  StageModelRequest request(const cache::WeightsManifest& manifest) {
    StageModelRequest req;
    req.model.hf_repo = std::string(kStagedModel);
    req.model.source = "hf";
    req.model.manifest = manifest;
    req.model.downloadable = true;
    req.model.revision = std::string(kStagedRev);
    req.operation_id = "op-1";
    req.context = ctx_;
    op_ = std::make_shared<StageOperation>(std::string(kStagedModel), cache::CacheStorageKind::kPrimary,
                                           std::nullopt, 8);
    req.handles = StageOperationHandles{op_, op_->limiter};
    return req;
  }

  // Blocks until the stage has ended, so the files can be examined right after it. This entry
  // point is the one without the wait for the model's lock; ALaunchStageWaitsWhileTheModelIsLocked
  // uses the other.
  std::expected<StagedModel, ModelStagingError> run(StageModelRequest req) {
    return rt_.block_on(stage_model_files(std::move(req)));
  }

  stdfs::path primary_repo() const { return cache::build_hf_repo_dir(dir_ / "disk", kStagedModel); }
  stdfs::path primary_file(const std::string& rel) const {
    return primary_repo() / "snapshots" / std::string(kStagedRev) / rel;
  }

  // The staged copy is complete, verified, marked as ours with `source`.
  void expect_staged(const std::string& source, const std::string& rel, const std::string& bytes) {
    // A fatal assertion in a helper leaves only the helper, and the calling test goes on. The
    // later checks here depend on the earlier ones: without a marker there is no `owner` to read.
    ASSERT_TRUE(cache::is_repo_dir_complete(primary_repo()));
    EXPECT_EQ(::zorv::test::read_file(primary_file(rel)), bytes);
    auto owner = ownership_of(primary_repo());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->at("source").as_string(), source);
    EXPECT_EQ(owner->at("node_id").as_string(), "node-a");
    EXPECT_EQ(owner->at("revision").as_string(), kStagedRev);
    // This second marker records the verification and is separate from the ownership marker. The
    // cancellation test expects a complete copy that has neither.
    EXPECT_TRUE(stdfs::exists(cache::build_weights_marker_path(primary_repo())));
  }

  ::zorv::test::TempDir dir_;
  // Runs coroutines on threads of its own, so a test can spawn work here and keep polling or
  // waiting on the test's thread.
  async::Runtime rt_{4};
  std::shared_ptr<ModuleContext> ctx_ = ::zorv::test::module_context("node-a");
  StageOperationPtr op_;
};

TEST_F(ModelStagingTest, PresentVerifiedCopyReturnsAtOnceWithoutFetching) {
  auto manifest = write_staged_repo(dir_ / "disk", {{"config.json", "{}"}, {"w/a.bin", "weights"}});
  const auto repo = primary_repo();
  std::ofstream(cache::build_lock_marker_path(repo))
      << cache::ownership_marker_json(kStagedModel, std::string(kStagedRev), "node-a", "peer");
  // Sets the folder's time to 1000 seconds after the epoch, so that any later touch by the stage
  // shows. It has to follow the writing of the repository, which would update the time again.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.c_str(), old, 0), 0);

  stdfs::create_directories(dir_ / "www");
  ::zorv::test::DownloadServer server(dir_ / "www");
  auto req = request(manifest);
  ModelSourcePlan plan;
  // Every file gets a source that could really be fetched. The empty request list below therefore
  // shows that the stage chose not to download, not that it had nowhere to go.
  for (const auto& f : manifest.files) {
    plan.files.push_back({f.path, f.size, {ModelFileIntegrity::Algorithm::kSha256, f.sha256},
                          {ModelSourceRef{UpstreamSource{server.url("ok", f.path)}}}});
  }
  req.plan = plan;
  auto staged = run(req);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->destination_root, (dir_ / "disk").string());
  EXPECT_TRUE(server.requests().empty());
  struct stat st{};
  ASSERT_EQ(::stat(repo.c_str(), &st), 0);
  // Using a present copy refreshes the time of its folder, although nothing in it is written anew.
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_EQ(ownership_of(repo)->at("source").as_string(), "peer");  // left as it was
}

// A copy whose ownership marker was never written (a crash after publishing) is recognised by the
// claim this node left before creating it; a claim of another node or none leaves it unowned. A
// claim that is a FIFO or a link (an engine's, to a claim it wrote elsewhere) is neither opened
// for blocking I/O nor followed: it leaves the copy unowned.
TEST_F(ModelStagingTest, PresentCopyWithoutMarkerIsMarkedOnlyWhenThisNodeClaimedIt) {
  enum class Claim { kNone, kFile, kFifo, kLink };
  struct Case {
    const char* name;
    Claim claim;
    std::optional<std::string> claim_node;
    bool owned_after;
  };
  for (const auto& c : {Case{"own claim", Claim::kFile, "node-a", true},
                        Case{"other node", Claim::kFile, "node-b", false},
                        Case{"no claim", Claim::kNone, std::nullopt, false},
                        Case{"own claim behind a link", Claim::kLink, "node-a", false},
                        Case{"a FIFO", Claim::kFifo, std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty hub. The markers and claims lie beside the repository folder
    // and not in it, so removing the folder alone would let one case's ownership leak into the
    // next.
    stdfs::remove_all(dir_ / "disk" / "hub");
    auto manifest = write_staged_repo(dir_ / "disk", {{"a.bin", "weights"}});
    auto claim = primary_repo();
    // `+=` on a path appends to the last name without a separator, which makes the claim a sibling
    // of the repository folder; `/=` would put it inside.
    claim += kOwnershipClaimSuffix;
    // The claim carries no revision. When the stage turns it into a marker it keeps the claim's
    // source and fills in the revision, as the checks below expect.
    const std::string text =
        cache::ownership_marker_json(kStagedModel, std::nullopt, c.claim_node.value_or(""), "copy");
    switch (c.claim) {
      case Claim::kNone:
        break;
      case Claim::kFile:
        std::ofstream(claim) << text;
        break;
      case Claim::kLink:
        // The text behind the link is a valid claim of node-a, so the link is the only thing that
        // can make the stage turn it down.
        std::ofstream(dir_ / "claim-elsewhere") << text;
        stdfs::create_symlink(dir_ / "claim-elsewhere", claim);
        break;
      case Claim::kFifo:
        // Nothing ever writes to this FIFO, so a stage that opened it for blocking reads would
        // hang here instead of failing.
        ASSERT_EQ(::mkfifo(claim.c_str(), 0644), 0);
        break;
    }
    // The stage succeeds in every case, since the copy itself is complete and matches the
    // manifest. Only the ownership afterwards differs.
    auto staged = run(request(manifest));
    ASSERT_TRUE(staged) << staged.error().message;
    auto owner = ownership_of(primary_repo());
    EXPECT_EQ(owner.has_value(), c.owned_after);
    if (owner) {
      EXPECT_EQ(owner->at("source").as_string(), "copy");
      EXPECT_EQ(owner->at("revision").as_string(), kStagedRev);
      // The claim has done its work once the marker exists and is removed.
      EXPECT_FALSE(stdfs::exists(claim));
    }
    stdfs::remove(claim);
  }
}

TEST_F(ModelStagingTest, ReferencedCacheIsHardLinked) {
  auto manifest = write_staged_repo(dir_ / "ref", {{"config.json", "{}"}, {"w/a.bin", "weights"}});
  auto staged = run(request(manifest));
  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged("extra", "w/a.bin", "weights");
  // `equivalent` compares device and inode, so it is true for a hard link and false for a copy
  // with the same bytes. Both folders lie in one temporary tree, which a hard link needs.
  EXPECT_TRUE(stdfs::equivalent(
      primary_file("w/a.bin"),
      cache::build_hf_repo_dir(dir_ / "ref", kStagedModel) / "snapshots" / std::string(kStagedRev) / "w/a.bin"));
  // Neither the staging folder nor the claim may outlive a successful stage. A leftover staging
  // folder would also stand in the place of another repository id, as the next test shows.
  auto sibling = primary_repo();
  sibling += cache::kStagingTmpSuffix;
  EXPECT_FALSE(stdfs::exists(sibling));
  auto claim = primary_repo();
  claim += kOwnershipClaimSuffix;
  EXPECT_FALSE(stdfs::exists(claim));
}

// The folder a stage resets for its staging is also the folder of another repository id
// (org/model.staging-tmp beside org/model, org/model.staging-tmp-<rev> for a copy). One that is
// owned, claimed, held or locked by a run of its own is left whole and the stage says why; a stray
// one is the worker's to reset, and the stage goes on.
TEST_F(ModelStagingTest, AStagingFolderThatIsAnotherKeptRepositoryIsLeftWhole) {
  enum class Source { kLink, kCopy };
  enum class Keep { kNone, kMarker, kClaim, kHeld, kLocked };
  struct Case {
    Source source;
    Keep keep;
  } cases[] = {
      {Source::kLink, Keep::kNone},  {Source::kLink, Keep::kMarker}, {Source::kLink, Keep::kClaim},
      {Source::kLink, Keep::kHeld},  {Source::kLink, Keep::kLocked}, {Source::kCopy, Keep::kNone},
      {Source::kCopy, Keep::kMarker}, {Source::kCopy, Keep::kClaim}, {Source::kCopy, Keep::kHeld},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("source {} keep {}", static_cast<int>(c.source),
                                          static_cast<int>(c.keep));
    // All three roots are cleared so that no case finds a repository, marker or claim of the one
    // before. `write_manifest` and `use_host_origin` create `ref` and `origin` again.
    for (const char* d : {"disk", "ref", "origin"}) stdfs::remove_all(dir_ / d);
    stdfs::create_directories(dir_ / "disk");
    const bool link = c.source == Source::kLink;
    if (link) {
      write_manifest("");
    } else {
      use_host_origin();
    }
    const auto manifest = write_staged_repo(dir_ / (link ? "ref" : "origin"),
                                            {{"config.json", "{}"}, {"w/a.bin", "weights"}});
    const std::string suffix =
        std::string(cache::kStagingTmpSuffix) + (link ? "" : "-" + std::string(kStagedRev));
    // The same suffix is added to the id and to the folder path, so both name one repository: the
    // locks and holds below go by the id, the files by the path.
    const std::string neighbour_id = std::string(kStagedModel) + suffix;
    auto neighbour = primary_repo();
    neighbour += suffix;
    stdfs::create_directories(neighbour / "refs");
    std::ofstream(neighbour / "refs" / "main") << kStagedRev;
    const auto own_file = dir_.write(
        stdfs::relative(neighbour, dir_.path()) / "snapshots" / std::string(kStagedRev) / "w.bin",
        "the neighbour's own weights");
    // An empty object is enough. The folder is kept because a marker or claim is there, whatever
    // it says about its owner.
    if (c.keep == Keep::kMarker) dir_.write(neighbour.string() + ".zorv.lock", "{}");
    if (c.keep == Keep::kClaim) {
      dir_.write(neighbour.string() + std::string(kOwnershipClaimSuffix), "{}");
    }
    // Both guards are declared outside their `if`, so the hold or the lock lasts through the run
    // and ends with this round of the loop.
    std::optional<cache::CacheWatchGuard> held;
    if (c.keep == Keep::kHeld) held = cache::model_dir_use_acquire(neighbour_id);
    std::optional<async::AsyncMutex::Guard> locked;
    if (c.keep == Keep::kLocked) {
      locked =
          cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, neighbour_id)
              ->try_lock();
      ASSERT_TRUE(locked) << label;
    }

    auto staged = run(request(manifest));
    if (c.keep == Keep::kNone) {
      ASSERT_TRUE(staged) << label << ": " << staged.error().message;
      expect_staged(link ? "extra" : "copy", "w/a.bin", "weights");
      // Nothing protected the stray folder, so the stage reset it and the file in it is gone.
      EXPECT_FALSE(stdfs::exists(own_file)) << label;
      continue;
    }
    ASSERT_FALSE(staged) << label;
    EXPECT_EQ(staged.error().message,
              fmt::format("the staging folder of \"{}\" is the folder of the repository \"{}\", "
                          "which is owned or in use and is kept",
                          kStagedModel, neighbour_id))
        << label;
    // The refusal has to come before anything is removed: the neighbour's weights and ref are
    // untouched, and the model's own folder was not begun either.
    EXPECT_EQ(::zorv::test::read_file(own_file), "the neighbour's own weights") << label;
    EXPECT_EQ(::zorv::test::read_file(neighbour / "refs" / "main"), kStagedRev) << label;
    EXPECT_FALSE(stdfs::exists(primary_repo())) << label;
  }
}

// An engine's launch stages its model only once no stage, import or deletion of the model holds
// it: a stage that began between an eviction's last look and its removal would write into a
// folder on its way out of the hub.
TEST_F(ModelStagingTest, ALaunchStageWaitsWhileTheModelIsLocked) {
  auto manifest = write_staged_repo(dir_ / "ref", {{"config.json", "{}"}, {"w/a.bin", "weights"}});
  // The test plays the part of the deletion by holding the lock of the same storage kind and model
  // id that the stage will ask for.
  auto deletion =
      cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, kStagedModel)->try_lock();
  ASSERT_TRUE(deletion);
  // Spawned and not run with `run`, which would block this thread for good: the lock is only
  // released further down.
  auto staging = boost::asio::co_spawn(rt_.executor(), stage_model_files_locked(request(manifest)),
                                       boost::asio::use_future);
  // A stage that starts marks its model in use at once, and ends soon after.
  const std::string folder = cache::hf_repo_folder_name(kStagedModel);
  // Watches for something that must not happen, so the loop normally runs its full 200 rounds of
  // 10 ms, about two seconds. It ends early only when the stage has started in spite of the lock.
  for (int i = 0; i < 200 && !cache::is_hub_folder_held(folder); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(cache::is_hub_folder_held(folder));
  // A wait of zero only asks for the state: `timeout` means that the stage is still pending and
  // has not failed early.
  EXPECT_EQ(staging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(stdfs::exists(primary_repo()));
  deletion->release();
  // Blocks until the stage, now able to take the lock, has finished.
  auto staged = staging.get();
  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged("extra", "w/a.bin", "weights");
}

TEST_F(ModelStagingTest, SourcePlanFromALanPeer) {
  stdfs::create_directories(dir_ / "www");
  ::zorv::test::DownloadServer server(dir_ / "www");
  // The peer serves each file under its relPath.
  auto manifest = write_staged_repo(dir_ / "peer", {{"config.json", "{\"a\":1}"}, {"w/b.bin", "peer weights"}});
  const auto peer_snapshot = cache::build_hf_repo_dir(dir_ / "peer", kStagedModel) / "snapshots" / std::string(kStagedRev);
  ModelSourcePlan plan;
  for (const auto& f : manifest.files) {
    stdfs::create_directories((dir_ / "www" / f.path).parent_path());
    stdfs::copy_file(peer_snapshot / f.path, dir_ / "www" / f.path);
    plan.files.push_back({f.path, f.size, {ModelFileIntegrity::Algorithm::kSha256, f.sha256},
                          {ModelSourceRef{PeerSource{server.base() + "/auth=g1", "g1", "node-b"}}}});
  }
  auto req = request(manifest);
  req.plan = plan;
  auto staged = run(req);
  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged("peer", "w/b.bin", "peer weights");
  // The counterpart of the check in the first test: here the server must have been asked.
  EXPECT_FALSE(server.requests().empty());
}

// A publication that a kill or a full disk cut short left its folder with part of the snapshot,
// no ref and no marker, only this node's claim beside it: the next stage finishes it.
TEST_F(ModelStagingTest, AnUnfinishedPublicationOfThisNodeIsStagedAgain) {
  stdfs::create_directories(dir_ / "www");
  ::zorv::test::DownloadServer server(dir_ / "www");
  auto manifest =
      write_staged_repo(dir_ / "peer", {{"config.json", "{\"a\":1}"}, {"w/b.bin", "peer weights"}});
  const auto peer_snapshot =
      cache::build_hf_repo_dir(dir_ / "peer", kStagedModel) / "snapshots" / std::string(kStagedRev);
  ModelSourcePlan plan;
  for (const auto& f : manifest.files) {
    stdfs::create_directories((dir_ / "www" / f.path).parent_path());
    stdfs::copy_file(peer_snapshot / f.path, dir_ / "www" / f.path);
    plan.files.push_back(
        {f.path,
         f.size,
         {ModelFileIntegrity::Algorithm::kSha256, f.sha256},
         {ModelSourceRef{PeerSource{server.base() + "/auth=g1", "g1", "node-b"}}}});
  }
  // Sets up the interrupted state: one of the two files is in place, while `refs/main` and
  // `w/b.bin` are missing, so the folder does not count as complete.
  stdfs::create_directories(primary_file("config.json").parent_path());
  stdfs::copy_file(peer_snapshot / "config.json", primary_file("config.json"));
  auto claim = primary_repo();
  claim += kOwnershipClaimSuffix;
  // The claim names "upstream" as its source, but the finished copy is marked "peer": the marker
  // tells where the run that completed the copy got it, not what the interrupted one had planned.
  std::ofstream(claim) << cache::ownership_marker_json(kStagedModel, std::nullopt, "node-a",
                                                       "upstream");

  auto req = request(manifest);
  req.plan = plan;
  auto staged = run(req);
  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged("peer", "w/b.bin", "peer weights");
  EXPECT_FALSE(stdfs::exists(claim));
}

// Nothing is created in the hub for a model this node could not claim first: a folder without
// marker or claim could be neither staged again nor deleted.
TEST_F(ModelStagingTest, AClaimThatCannotBeWrittenStopsTheStagingBeforeTheFolderExists) {
  auto manifest = write_staged_repo(dir_ / "ref", {{"a.bin", "weights"}});
  auto claim = primary_repo();
  claim += kOwnershipClaimSuffix;
  // A file cannot be renamed over a folder, so writing the claim fails whatever rights the test
  // runs with.
  stdfs::create_directories(claim / "in-the-way");  // a folder: the claim cannot be renamed in
  auto failed = run(request(manifest));
  ASSERT_FALSE(failed);
  // Only the start is compared, because the reason that follows comes from the failed file
  // operation.
  EXPECT_TRUE(failed.error().message.starts_with("cannot claim " + primary_repo().string() +
                                                 " before staging into it: "))
      << failed.error().message;
  EXPECT_EQ(failed.error().tag, ErrorReportTag::kStorageDisk);
  EXPECT_FALSE(stdfs::exists(primary_repo()));
  // With the obstacle gone an identical request succeeds, so the failed run left nothing behind
  // that blocks a later one.
  stdfs::remove_all(claim);
  auto staged = run(request(manifest));
  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged("extra", "a.bin", "weights");
}

// A present, verified copy needs no room: it is used on a disk with less free space than the
// worker keeps for the OS. A copy that is to be written is refused there.
TEST_F(ModelStagingTest, APresentCopyIsUsedOnANearlyFullDisk) {
  const auto disk = dir_ / "disk";
  // Gives the disk a small size of its own, independent of the machine. Mounting needs the
  // privilege to do so, and the repository has to be written after it, or the mount would hide it.
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=150m"), 0)
      << "cannot mount a tmpfs for the test: " << std::strerror(errno);
  // Unmounts in a destructor so that it also happens when an assertion leaves the test early. It
  // runs before `dir_` is destroyed, and MNT_DETACH lets it succeed even if a file there is still
  // open.
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto manifest = write_staged_repo(disk, {{"config.json", "{}"}, {"a.bin", "weights"}});
  std::ofstream(cache::build_lock_marker_path(primary_repo()))
      << cache::ownership_marker_json(kStagedModel, std::string(kStagedRev), "node-a", "peer");
  {
    // 50 MiB left free.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    fs::Fd filler(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    // Reserves real blocks, which a sparse file would not. With 149 MiB free, for example, it
    // takes 99 and leaves 50, half of the 100 MiB the worker keeps. The file stays after its
    // descriptor is closed.
    ASSERT_EQ(::posix_fallocate(filler.get(), 0, static_cast<off_t>(free - (50u << 20))), 0);
  }
  auto staged = run(request(manifest));
  ASSERT_TRUE(staged) << staged.error().message;

  // The repository is only a few bytes, so removing it does not bring the free space near the
  // limit. The stage now has to write a copy, and it reports the lack of room although no source
  // is set up either.
  stdfs::remove_all(primary_repo());
  auto refused = run(request(manifest));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Models cache \"" + disk.string() +
                "\" has no usable space. GPU Zorvane keeps 100 MiB free for the OS.");
  EXPECT_FALSE(stdfs::exists(primary_repo()));
}

TEST_F(ModelStagingTest, HostPathOriginIsCopied) {
  use_host_origin();
  auto manifest = write_staged_repo(dir_ / "origin", {{"config.json", "{}"}, {"w/c.bin", "origin weights"}});
  auto staged = run(request(manifest));
  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged("copy", "w/c.bin", "origin weights");
  // The opposite of the referenced cache: the files of an origin are copied, so the staged file
  // must have an inode of its own.
  EXPECT_FALSE(stdfs::equivalent(
      primary_file("w/c.bin"),
      cache::build_hf_repo_dir(dir_ / "origin", kStagedModel) / "snapshots" / std::string(kStagedRev) / "w/c.bin"));
}

TEST_F(ModelStagingTest, NfsOriginIsFetched) {
  ::zorv::test::require_nfs_ganesha();
  ::zorv::test::NfsExportDir exported;
  // `subpath` leads to the folder this test created inside the shared export, so the stage sees
  // this test's hub and not the whole export.
  write_manifest(R"({"kind":"nfs","host":"127.0.0.1","export":")" + ::zorv::test::nfs_export_path().string() +
                 R"(","subpath":")" + exported.name() + R"(","nfsPort":2049,"mountPort":20048})");
  auto manifest = write_staged_repo(exported.path(), {{"config.json", "{}"}, {"w/d.bin", "nfs weights"}});
  auto staged = run(request(manifest));
  ASSERT_TRUE(staged) << staged.error().message;
  // An NFS origin is recorded with the same source word as a host-path origin.
  expect_staged("copy", "w/d.bin", "nfs weights");
}

// Cancelled while the staged copy is hashed: nothing was found wrong, so the copy stays and the
// next run verifies it and takes ownership of it.
TEST_F(ModelStagingTest, CancellationDuringFinalVerificationKeepsTheRepository) {
  // 256 MiB of zeros keep the hashing busy long enough for the watcher to see the event and cancel
  // in the middle of it.
  auto manifest = write_staged_repo(dir_ / "ref", {{"config.json", "{}"}}, std::uint64_t{256} << 20);
  auto req = request(manifest);
  // Taken after `request`, which has just made the operation that this run will use.
  auto op = op_;
  auto events = ctx_->events;
  // The lambda captures nothing and takes its values as parameters. A coroutine keeps its
  // parameters in its own frame, whereas captures would live in the temporary lambda object and be
  // gone when the coroutine resumes.
  auto watcher = async::spawn(rt_.executor(), [](EventSender events, StageOperationPtr op)
                                                  -> boost::asio::awaitable<void> {
    for (;;) {
      auto receiving = events->receive();
      auto message = co_await std::move(receiving);
      if (!message) co_return;
      const auto* activity = message->payload.as_object().if_contains("activity");
      const auto* detail = activity && activity->is_object() ? activity->as_object().if_contains("detail")
                                                             : nullptr;
      // This text in the activity is the signal that hashing has begun, and the test depends on
      // its exact wording. If it changes, the run is not cancelled and the test fails at the check
      // after `run`.
      if (detail && detail->is_string() && detail->as_string() == "verifying weights") {
        mark_stage_operation_abandoned(*op);
        co_return;
      }
    }
  }(events, op));
  auto cancelled = run(req);
  // Ends the watcher if it is still waiting for the event.
  watcher.abort();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message.find("cancelled"), std::string::npos) << cancelled.error().message;
  // A cancelled check must not read like a mismatch, because a mismatch after staging removes the
  // repository.
  EXPECT_EQ(cancelled.error().message.find("failed manifest verification after staging"), std::string::npos);
  EXPECT_FALSE(cancelled.error().tag.has_value());
  EXPECT_TRUE(cache::is_repo_dir_complete(primary_repo()));
  EXPECT_TRUE(stdfs::exists(primary_file("big.bin")));
  // The copy is whole but not yet vouched for, so it has neither the mark of a passed verification
  // nor an owner.
  EXPECT_FALSE(stdfs::exists(cache::build_weights_marker_path(primary_repo())));
  EXPECT_FALSE(ownership_of(primary_repo()));

  // With the referenced copy gone and no plan given, the second run can succeed only with the copy
  // that the cancelled run left in place.
  stdfs::remove_all(cache::build_hf_repo_dir(dir_ / "ref", kStagedModel));
  auto again = run(request(manifest));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(ownership_of(primary_repo())->at("source").as_string(), "extra");
  EXPECT_TRUE(stdfs::exists(cache::build_weights_marker_path(primary_repo())));
}

TEST_F(ModelStagingTest, MismatchAfterStagingRemovesTheRepositoryButNotItsMarker) {
  auto manifest = write_staged_repo(dir_ / "ref", {{"a.bin", "weights"}});
  // Written after the manifest was made, and with the same seven bytes of length, so the size
  // still agrees and only the hash can reveal the change.
  std::ofstream(cache::build_hf_repo_dir(dir_ / "ref", kStagedModel) / "snapshots" / std::string(kStagedRev) / "a.bin")
      << "WEIGHTS";
  stdfs::create_directories(dir_ / "disk" / "hub");
  // The marker exists before the stage starts, and lies beside the folder, so it can be told apart
  // from the repository that the failed stage removes.
  std::ofstream(cache::build_lock_marker_path(primary_repo()))
      << cache::ownership_marker_json(kStagedModel, std::nullopt, "node-a", "extra");
  auto failed = run(request(manifest));
  ASSERT_FALSE(failed);
  // `rfind` with position 0 matches only at the very start, so this tests for a prefix. The words
  // "after staging" separate this failure from that of a copy already present, which
  // UnownedCopyFailingVerificationIsKept looks at.
  EXPECT_EQ(failed.error().message.rfind("Model \"org/model\" failed manifest verification after staging: ", 0), 0u)
      << failed.error().message;
  EXPECT_EQ(failed.error().tag, ErrorReportTag::kModelTransfer);
  EXPECT_FALSE(stdfs::exists(primary_repo()));
  EXPECT_TRUE(cache::has_cache_lock_marker(primary_repo()));
}

// With the real Docker daemon's census at hand the space reclaim runs before the staging, sized by
// the referenced copy when the primary disk has a budget, and by nothing without one.
TEST_F(ModelStagingTest, SpaceReclaimIsSizedByTheReferencedCopy) {
  auto manifest = write_staged_repo(dir_ / "ref", {{"a.bin", std::string(3000, 'x')}});
  struct Case {
    const char* budget;
    std::uint64_t incoming;
  };
  // The referenced folder holds the file and its 40-byte ref.
  for (const auto& c : {Case{R"(,"budgetGb":0.5)", 3040}, Case{"", 0}}) {
    SCOPED_TRACE(c.budget);
    // Without this the second case would find the copy of the first and would have nothing to
    // stage.
    stdfs::remove_all(dir_ / "disk" / "hub");
    dir_.write("manifest.json", R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                                    (dir_ / "disk").string() + "\"" + c.budget + R"(},{"hostPath":")" +
                                    (dir_ / "ref").string() + R"(","readOnly":true}]})");
    auto req = request(manifest);
    std::vector<SpaceReclaimRequest> seen;
    // `seen` is filled while `run` blocks and read only after it has returned, so the reference
    // stays valid and needs no lock.
    req.reclaim = [&seen](SpaceReclaimRequest r) -> boost::asio::awaitable<void> {
      seen.push_back(std::move(r));
      co_return;
    };
    auto staged = run(req);
    ASSERT_TRUE(staged) << staged.error().message;
    // Fatal, because the checks below read the first entry. Exactly one reclaim is expected for a
    // stage, even when it is sized by nothing.
    ASSERT_EQ(seen.size(), 1u) << "no workload census: is the test services' Docker running?";
    EXPECT_EQ(seen[0].incoming_bytes, c.incoming);
    EXPECT_EQ(seen[0].root, dir_ / "disk");
  }
}

TEST_F(ModelStagingTest, WithoutAUsableSourceTheRunFailsWithoutATag) {
  struct Case {
    const char* name;
    std::string origin;  // sharedOrigin of the manifest; empty for none
    bool downloadable;
    bool direct_download;
    cache::CacheStorageKind target;
    std::string message;
  };
  const std::string host_origin = R"({"kind":"path","hostPath":")" + (dir_ / "origin").string() + R"("})";
  const std::string nfs_origin = R"({"kind":"nfs","host":"127.0.0.1","export":"/x"})";
  // The origin exists but is empty, so the cases that use it test a model that is absent from it,
  // not an origin that cannot be reached.
  stdfs::create_directories(dir_ / "origin");
  const Case cases[] = {
      {"direct download", host_origin, true, true, cache::CacheStorageKind::kPrimary,
       "Model \"org/model\" requires an immutable controller source plan"},
      {"absent from the origin", host_origin, true, false, cache::CacheStorageKind::kPrimary,
       "Model \"org/model\" is absent from the shared origin and no immutable source plan was supplied"},
      {"no origin", "", true, false, cache::CacheStorageKind::kPrimary,
       "Model \"org/model\" requires an immutable controller source plan"},
      {"not downloadable", "", false, false, cache::CacheStorageKind::kPrimary,
       "Model \"org/model\" (source hf) cannot be downloaded by this worker and is absent from the shared "
       "origin cache. Stage it on the controller (Models → Import / Download) so the shared cache holds it, "
       "then relaunch."},
      {"shared target on NFS", nfs_origin, true, false, cache::CacheStorageKind::kShared,
       "Shared downloads require a writable mounted-path origin on this node"},
      {"shared target without plan", host_origin, true, false, cache::CacheStorageKind::kShared,
       "Model \"org/model\" requires an immutable controller source plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_manifest(c.origin);
    auto req = request({});
    // `request({})` stores an empty manifest, which is not the same as none, so it is taken out
    // again here.
    req.model.manifest.reset();
    req.model.downloadable = c.downloadable;
    req.direct_download = c.direct_download;
    req.target = c.target;
    auto failed = run(req);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    // These are problems of the request or the setup, so no tag is reported, unlike the disk and
    // transfer failures in the other tests.
    EXPECT_FALSE(failed.error().tag.has_value());
    // The refusal comes before the hub gets a folder for the model.
    EXPECT_FALSE(stdfs::exists(primary_repo()));
  }
}

// An unowned copy that fails verification is not ours to replace: it stays, even with a plan.
TEST_F(ModelStagingTest, UnownedCopyFailingVerificationIsKept) {
  auto manifest = write_staged_repo(dir_ / "disk", {{"a.bin", "weights"}});
  // Seven bytes again, as in the manifest, so only the hash differs.
  std::ofstream(primary_file("a.bin")) << "WEIGHTS";
  auto req = request(manifest);
  // The plan carries the right size and hash, so the stage has a source on offer and must still
  // leave the copy alone. Its URL does not need to answer, since the copy is not to be replaced.
  req.plan = ModelSourcePlan{{{"a.bin", 7, {ModelFileIntegrity::Algorithm::kSha256, manifest.files[0].sha256},
                               {ModelSourceRef{UpstreamSource{"http://127.0.0.1:9/a.bin"}}}}}};
  auto failed = run(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("Model \"org/model\" failed manifest verification: ", 0), 0u)
      << failed.error().message;
  EXPECT_EQ(failed.error().tag, ErrorReportTag::kModelTransfer);
  EXPECT_EQ(::zorv::test::read_file(primary_file("a.bin")), "WEIGHTS");

  // Owned, the same copy is removed and staged again from the referenced cache.
  write_staged_repo(dir_ / "ref", {{"a.bin", "weights"}});
  // The marker is what changes the outcome: the damaged copy now belongs to node-a and may be
  // removed.
  std::ofstream(cache::build_lock_marker_path(primary_repo()))
      << cache::ownership_marker_json(kStagedModel, std::nullopt, "node-a", "peer");
  // Built anew, which drops the plan and leaves the referenced cache as the source. The marker
  // therefore ends up as "extra" and no longer as "peer".
  req = request(manifest);
  auto staged = run(req);
  ASSERT_TRUE(staged) << staged.error().message;
  expect_staged("extra", "a.bin", "weights");
}

TEST_F(ModelStagingTest, PrivateModelWithoutManifestIsRefused) {
  write_staged_repo(dir_ / "disk", {{"a.bin", "weights"}});
  auto req = request({});
  req.model.manifest.reset();
  req.model.hf_repo = "zorv/secret";
  // Calls the verification directly, without a stage around it. It is refused over the missing
  // manifest, although the disk has no folder for this id at all.
  auto refused = rt_.block_on(
      verify_staged_weights(dir_ / "disk", req.model, false, req.handles, req.operation_id, ctx_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Private model \"zorv/secret\" is missing its controller manifest; refusing to use unverified "
            "private weights");
  // Only the id changes between the two calls, so the id decides whether a missing manifest is an
  // error. For this one the weights are accepted without it.
  req.model.hf_repo = std::string(kStagedModel);
  EXPECT_TRUE(rt_.block_on(
      verify_staged_weights(dir_ / "disk", req.model, false, req.handles, req.operation_id, ctx_)));
}

}  // namespace
}  // namespace zorv::staging
