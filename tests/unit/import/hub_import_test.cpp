/*
 * Imports one hub repository at a time through import_hub_units and checks the published files,
 * the ownership marker and the state of the source. make_source fills a small repository with
 * random content, test::plan_repository turns it into a plan, and run carries out that plan in a
 * given mode with all its units selected. The tests vary what already stands at the destination or
 * in the staging folder, so a run may publish, resume, find the model present or refuse. They
 * create the hub folder before planning, as the fixture does not.
 */
#include "import/hub_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>

#include "cache/hub_layout.h"
#include "cache/target_lock.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "import/import_staging.h"
#include "support/module_context.h"
#include "support/test_support.h"
#include "unit/import/import_fixtures.h"
#include "unit/import/import_test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;
using test::kRevision;

class HubImportTest : public ::testing::Test {
 protected:
  // A source repository org/name: a blob-linked weights file and a plain config.
  // Blobs are named for their path, not their content: `linked_weights` false gives the weights
  // as a plain snapshot file, for a test whose resumed file would be checked against its name.
  test::RepoBuilder make_source(const stdfs::path& root, bool linked_weights = true) {
    test::RepoBuilder repo(root, "org/name");
    if (linked_weights) {
      repo.link("model.safetensors", 3 << 20);
    } else {
      repo.file("model.safetensors", 3 << 20);
    }
    repo.file("config.json", 100);
    // The builder's files are one byte followed by zeros, in which a block copied to the wrong
    // place could go unnoticed. Random content gives the digest checks something to catch.
    for (const auto& e : stdfs::recursive_directory_iterator(repo.dir())) {
      // refs/main is a regular file as well and has to keep its text, the revision. A linked
      // weights file passes this test twice, as the blob and through its snapshot link, because
      // is_regular_file follows links.
      if (e.is_regular_file() && e.path().parent_path().filename() != "refs") {
        test::write_random(e.path(), stdfs::file_size(e.path()), 7);
      }
    }
    return repo;
  }

  // Only the operation id is filled in, since import_hub_units takes the plan, the units, the mode
  // and the hub folder as arguments of its own.
  ImportOperationPtr operation() {
    ImportModelFolderPayload request;
    request.operation_id = "op-1";
    return std::make_shared<ImportOperation>(request);
  }

  // A null op stands for a new operation that nobody cancels; the cancellation test passes one it
  // has cancelled itself.
  ImportResultOf<PublishedModel> run(std::shared_ptr<const RepositoryPlan> plan, ImportMode mode,
                                     ImportOperationPtr op = nullptr) {
    if (!op) op = operation();
    return rt_.block_on(import_hub_units(ctx_, op, plan, test::all_unit_ids(*plan), mode, hub()));
  }

  stdfs::path hub() const { return dir_ / "cache" / "hub"; }
  stdfs::path destination() const { return hub() / "models--org--name"; }

  zorv::test::TempDir dir_;
  async::Runtime rt_{2};
  std::shared_ptr<ModuleContext> ctx_ = zorv::test::module_context("node-7");
};

TEST_F(HubImportTest, CopyLinkAndMovePublishOwnedRepositories) {
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    // Clears the source, the hub and the marker of the previous mode together, as they all lie
    // under this folder. It removes the folder itself too, which the next line makes again.
    stdfs::remove_all(dir_.path());
    stdfs::create_directories(hub());
    auto source = make_source(dir_ / "src");
    const auto plan = test::plan_repository("org/name", kRevision, source.dir(), hub());
    // The digests and the inode are taken before the run, because a move leaves no source to
    // compare with.
    const std::string weights_digest = test::sha256sum(source.snapshot() / "model.safetensors");
    const std::string config_digest = test::sha256sum(source.snapshot() / "config.json");
    const auto weights_inode = test::inode_of(source.snapshot() / "model.safetensors");

    auto published = run(plan, mode);
    ASSERT_TRUE(published.has_value()) << published.error().display();
    EXPECT_FALSE(published->already_present);
    EXPECT_EQ(published->revision, kRevision);

    const auto snapshot = destination() / "snapshots" / kRevision;
    EXPECT_EQ(test::sha256sum(snapshot / "model.safetensors"), weights_digest);
    EXPECT_EQ(test::sha256sum(snapshot / "config.json"), config_digest);
    EXPECT_EQ(zorv::test::read_file(destination() / "refs" / "main"), kRevision);
    const auto marker =
        json::parse(zorv::test::read_file(cache::build_lock_marker_path(destination()))).value();
    EXPECT_EQ(marker.at("repo").as_string(), "org/name");
    EXPECT_EQ(marker.at("revision").as_string(), kRevision);
    EXPECT_EQ(marker.at("node_id").as_string(), "node-7");
    EXPECT_EQ(marker.at("source").as_string(),
              mode == ImportMode::kMove ? "import" : "selected-folder-import");
    const auto staging = import_staging_dir_name(destination(), kRevision).value();
    EXPECT_FALSE(stdfs::exists(import_staging_identity_path(staging).value()));
    if (mode == ImportMode::kMove) {
      EXPECT_FALSE(stdfs::exists(source.dir()));
      EXPECT_FALSE(stdfs::exists(staging));
      // A move reports the size of the whole repository from the plan, while a copy or a link
      // reports the selected files: 3145728 bytes of weights and 100 of config make 3145828.
      EXPECT_EQ(published->size_bytes, plan->repository.size_bytes);
    } else {
      EXPECT_TRUE(stdfs::exists(source.snapshot() / "model.safetensors"));
      EXPECT_EQ(published->size_bytes, (3u << 20) + 100u);
      // A link shares the source's inode; a copy has its own.
      EXPECT_EQ(test::inode_of(snapshot / "model.safetensors") == weights_inode,
                mode == ImportMode::kLink);
    }
  }
}

// A model in place is recognised by what stands at the destination and not by how it got there: a
// link after a copy finds it present and leaves no staging folder.
TEST_F(HubImportTest, ASecondImportFindsTheModelPresent) {
  stdfs::create_directories(hub());
  auto source = make_source(dir_ / "src");
  const auto plan = test::plan_repository("org/name", kRevision, source.dir(), hub());
  ASSERT_TRUE(run(plan, ImportMode::kCopy).has_value());
  // Kept for the comparison at the end, as neither later run may rewrite the marker of a model it
  // finds present.
  const auto marker_before = zorv::test::read_file(cache::build_lock_marker_path(destination()));

  auto again = run(plan, ImportMode::kLink);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(again->already_present);
  EXPECT_FALSE(stdfs::exists(import_staging_dir_name(destination(), kRevision).value()));

  // A move whose model is already in place (same revision, same volume) drops its source.
  auto moved_plan = std::make_shared<RepositoryPlan>(*plan);
  // The change is made on a copy, so the first plan stays as it was. The planned size is set to
  // what the destination tree measures, so that it agrees with the model in place.
  moved_plan->repository.size_bytes = verify_destination_tree(destination()).value();
  auto moved = run(moved_plan, ImportMode::kMove);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_TRUE(moved->already_present);
  EXPECT_FALSE(stdfs::exists(source.dir()));
  EXPECT_EQ(zorv::test::read_file(cache::build_lock_marker_path(destination())), marker_before);
}

// Ownership is judged by the marker beside the folder. Without it a copy and a move are both
// refused, each in its own words, and both sides keep their files; once it exists, the same folder
// fails on the size of a file instead.
TEST_F(HubImportTest, DestinationsThatAreNotOursAreLeftAlone) {
  stdfs::create_directories(hub());
  auto source = make_source(dir_ / "src");
  const auto plan = test::plan_repository("org/name", kRevision, source.dir(), hub());
  // Has the name and the revision of the plan, so neither can be the ground for the refusal.
  test::RepoBuilder theirs(hub(), "org/name");
  theirs.file("model.safetensors", 5);

  auto copied = run(plan, ImportMode::kCopy);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().display(),
            "refusing to write into a model cache not owned by GPU Zorvane");
  auto moved = run(plan, ImportMode::kMove);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), "org/name is not owned by GPU Zorvane");
  EXPECT_TRUE(stdfs::exists(source.dir()));
  EXPECT_EQ(stdfs::file_size(theirs.snapshot() / "model.safetensors"), 5u);

  // Ours, but a selected file has another size there.
  std::ofstream(cache::build_lock_marker_path(destination())) << "{}";
  // The marker holds an empty object, so its presence is enough to get past the ownership check
  // here. The refusal now weighs the 5 bytes in place against the planned 3145728.
  auto conflict = run(plan, ImportMode::kLink);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(),
            "org/name has 5 bytes at model.safetensors, expected " + std::to_string(3 << 20));
}

// A destination folder that is a link is not ours, wherever it leads and whatever marker stands
// beside it: nothing is written through it.
TEST_F(HubImportTest, ALinkedDestinationIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    stdfs::path target;
  };
  // One target lies outside the hub and the other inside it. A check that only asked whether the
  // link stays within the cache would let the second through.
  const std::vector<Case> cases = {
      {"a folder outside the cache", dir_ / "elsewhere"},
      {"another repository's folder", hub() / "models--org--other"},
  };
  for (const auto& c : cases) {
    for (const auto mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(to_string(mode)));
      stdfs::remove_all(dir_.path());
      stdfs::create_directories(hub());
      stdfs::create_directories(c.target);
      auto source = make_source(dir_ / "src");
      const auto plan = test::plan_repository("org/name", kRevision, source.dir(), hub());
      stdfs::create_symlink(c.target, destination());
      // With the marker in place, a missing one cannot be the reason for the refusal.
      std::ofstream(cache::build_lock_marker_path(destination())) << "{}";

      auto result = run(plan, mode);
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error().display(),
                  ::testing::HasSubstr("model repository folder " + destination().string() +
                                       " is a symbolic link and is refused"));
      EXPECT_TRUE(stdfs::is_empty(c.target));
      // The link itself must survive too; putting a real folder in its place would also change a
      // destination that is not ours.
      EXPECT_TRUE(stdfs::is_symlink(destination()));
      EXPECT_TRUE(stdfs::exists(source.snapshot() / "config.json"));
    }
  }
}

TEST_F(HubImportTest, ACopyResumesWhatAnEarlierAttemptStaged) {
  stdfs::create_directories(hub());
  auto source = make_source(dir_ / "src", /*linked_weights=*/false);
  const auto plan = test::plan_repository("org/name", kRevision, source.dir(), hub());
  const auto staging = import_staging_dir_name(destination(), kRevision).value();
  // Called before the two files are laid in, so that the staging folder and its identity exist
  // first, as they would after an attempt that stopped part way.
  ASSERT_TRUE(prepare_import_staging(staging, kSelectedFilesIdentity).has_value());
  // Half of the weights as an interrupted attempt left them, and a file no longer selected.
  const auto weights = stdfs::canonical(source.snapshot() / "model.safetensors");
  {
    std::ifstream in(weights, std::ios::binary);
    // 3 << 19 is 1572864 bytes, half of the source's 3 << 20. It is the true first half, so adding
    // the second half gives the right file.
    std::string half(3 << 19, '\0');
    in.read(half.data(), static_cast<std::streamsize>(half.size()));
    std::ofstream(staging / "model.safetensors", std::ios::binary) << half;
  }
  test::write_random(staging / "old.bin", 10);

  auto published = run(plan, ImportMode::kCopy);
  ASSERT_TRUE(published.has_value()) << published.error().display();
  const auto snapshot = destination() / "snapshots" / kRevision;
  // The digest covers the seam: a part added twice or at the wrong offset would change it.
  EXPECT_EQ(test::sha256sum(snapshot / "model.safetensors"), test::sha256sum(weights));
  EXPECT_FALSE(stdfs::exists(snapshot / "old.bin"));
}

// A hard link cannot span file systems, so the source is built on a tmpfs mounted inside the test
// folder while the hub stays on the outer one.
TEST_F(HubImportTest, LinkAcrossDevicesFailsAndLeavesNothing) {
  const auto mnt = dir_ / "other-fs";
  stdfs::create_directories(mnt);
  // Mounting takes a privileged process; without that right the test fails here and is not
  // skipped. The 16 MiB leave ample room for 3 MiB of weights.
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  // The mount has to be gone before the temporary folder is deleted. A local object is destroyed
  // ahead of the fixture's members, even when an ASSERT returns early, and MNT_DETACH takes the
  // mount out of the tree while files in it are still open.
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  stdfs::create_directories(hub());
  auto source = make_source(mnt);
  const auto plan = test::plan_repository("org/name", kRevision, source.dir(), hub());

  auto linked = run(plan, ImportMode::kLink);
  ASSERT_FALSE(linked.has_value());
  // Files are staged in path order: config.json comes first.
  std::string first;
  // The message quotes the path stored in the plan, so the expected text takes it from there and
  // does not rebuild it.
  for (const auto& f : plan->files) {
    if (f.relative_path == "config.json") first = f.path;
  }
  // Error 18 is EXDEV on Linux. The link mode passes it on and does not fall back to a copy.
  EXPECT_EQ(linked.error().display(),
            "hardlink " + stdfs::path(first).string() +
                " without fallback: Invalid cross-device link (os error 18)");
  EXPECT_FALSE(stdfs::exists(destination()));
  EXPECT_FALSE(stdfs::exists(cache::build_lock_marker_path(destination())));
}

TEST_F(HubImportTest, CancelledWhileWaitingForTheModel) {
  stdfs::create_directories(hub());
  auto source = make_source(dir_ / "src");
  const auto plan = test::plan_repository("org/name", kRevision, source.dir(), hub());
  // The lock is found by storage kind and repository name, so both must match what the import asks
  // for; otherwise the run would not have to wait at all.
  auto lock = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, "org/name");
  const auto held = lock->try_lock();
  ASSERT_TRUE(held.has_value());
  auto op = operation();
  // Cancelled before the run starts and while the lock is held to the end of the test. An import
  // that waited without heeding the cancellation would never let block_on return.
  cancel_import_operation(*op);
  auto result = run(plan, ImportMode::kCopy, op);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ImportError::Kind::kCancelled);
  EXPECT_FALSE(stdfs::exists(destination()));
}

}  // namespace
}  // namespace zorv::model_import
