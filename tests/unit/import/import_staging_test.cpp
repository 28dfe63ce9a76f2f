/*
 * Follows an import's staging folder through its life on a real temporary tree: named beside the
 * destination, prepared under an identity, filled, published into the hub, and swept when left
 * over. The cases lay out files with small helpers, call the staging functions and then look at
 * the disk, so a refusal is judged by its error text and often by what it left untouched. Steps
 * inside a case build on each other: the staging folder, destination and marker that one call
 * leaves are the input of the next, so reordering them changes what is tested.
 */
#include "import/import_staging.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cache/hub_layout.h"
#include "support/test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

// Revisions go into paths as they stand, both as the end of a staging folder's name and as the
// folder below `snapshots`.
constexpr const char* kStagedRev = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kOtherRev = "89abcdef0123456789abcdef0123456789abcdef";

// A file stream does not create folders, so the parents come first. The stream is a temporary that
// closes at the end of the statement, so the content can be read back as soon as this returns.
void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A complete repository folder (refs/main and its snapshot) at `dir`.
void repository(const stdfs::path& dir, const std::string& revision, const std::string& weights) {
  // The text in `refs/main` must equal the name of the folder below `snapshots`; both come from
  // the same argument here.
  put(dir / "refs" / "main", revision);
  put(dir / "snapshots" / revision / "model.safetensors", weights);
  put(dir / "snapshots" / revision / "config.json", "{}");
}

TEST(ImportStagingTest, NamesBesideTheDestination) {
  // The name is a dot, the destination's own name, `.zorv-import-` and the revision, in the same
  // parent folder. The `+=` matters in the expected value: it appends to the last name, where `/`
  // would start a new path component.
  EXPECT_EQ(import_staging_dir_name("/c/hub/models--org--name", kStagedRev).value(),
            stdfs::path("/c/hub/.models--org--name.zorv-import-") += kStagedRev);
  // The identity is a sibling file, not a file inside the staging folder, so it never becomes part
  // of the published repository.
  EXPECT_EQ(import_staging_identity_path("/c/hub/.models--org--name.zorv-import-r").value(),
            stdfs::path("/c/hub/.models--org--name.zorv-import-r.identity"));
  // The byte 0xff cannot occur in UTF-8, so one such byte is enough to have the name refused.
  EXPECT_EQ(import_staging_dir_name("/c/hub/models--\xff", kStagedRev).error().display(),
            "model target name is not valid UTF-8");
  EXPECT_EQ(import_staging_identity_path("/c/hub/.\xff").error().display(),
            "import staging name is not valid UTF-8");
}

TEST(ImportStagingTest, AStagingFolderIsReusedOnlyUnderItsOwnIdentity) {
  zorv::test::TempDir dir;
  const auto staging = dir / "hub" / ".models--o--n.zorv-import-r";
  const auto identity = dir / "hub" / ".models--o--n.zorv-import-r.identity";
  // Neither `hub` nor the staging folder exists yet, so this call has to create the parents as
  // well.
  ASSERT_TRUE(prepare_import_staging(staging, kSelectedFilesIdentity).has_value());
  EXPECT_EQ(zorv::test::read_file(identity), "selected-files-v1");
  put(staging / "partial.bin", "half");

  // Same identity: what is staged stays.
  ASSERT_TRUE(prepare_import_staging(staging, kSelectedFilesIdentity).has_value());
  EXPECT_TRUE(stdfs::exists(staging / "partial.bin"));

  // Another identity, or an identity file that is a link: started afresh.
  ASSERT_TRUE(prepare_import_staging(staging, "private-v1").has_value());
  EXPECT_FALSE(stdfs::exists(staging / "partial.bin"));
  EXPECT_EQ(zorv::test::read_file(identity), "private-v1");
  put(staging / "partial.bin", "half");
  // The linked file holds the very identity asked for below, so the fresh start can only come from
  // the identity being a link, not from a different text.
  put(dir / "elsewhere", "private-v1");
  // A symlink cannot be created over an existing name, so the real identity file has to go first.
  stdfs::remove(identity);
  stdfs::create_symlink(dir / "elsewhere", identity);
  ASSERT_TRUE(prepare_import_staging(staging, "private-v1").has_value());
  EXPECT_FALSE(stdfs::exists(staging / "partial.bin"));
  EXPECT_FALSE(stdfs::is_symlink(identity));
  // Only the link is replaced; the file it led to must survive with its text.
  EXPECT_EQ(zorv::test::read_file(dir / "elsewhere"), "private-v1");

  ASSERT_TRUE(reset_import_staging(staging).has_value());
  EXPECT_FALSE(stdfs::exists(staging));
  // `symlink_status` does not follow links, so a dangling link left at this name would still count
  // as existing and fail the check.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(identity)));
}

TEST(ImportStagingTest, PlantedLinksAndFilesBecomeRealFolders) {
  zorv::test::TempDir dir;
  const auto staging = dir / "staging";
  stdfs::create_directories(staging);
  stdfs::create_directories(dir / "outside");
  // If this link were followed, `rev/sub` would be created inside `outside`; the emptiness check
  // below would catch that.
  stdfs::create_directory_symlink(dir / "outside", staging / "snapshots");
  ASSERT_TRUE(create_staging_parent_dirs(staging, "snapshots/rev/sub/model.bin").has_value());
  EXPECT_FALSE(stdfs::is_symlink(staging / "snapshots"));
  EXPECT_TRUE(stdfs::is_directory(staging / "snapshots" / "rev" / "sub"));
  EXPECT_TRUE(stdfs::is_empty(dir / "outside"));

  // A plain file in a folder's place is handled like a link: it gives way to a real folder, and
  // its content is lost.
  put(staging / "a", "file where a folder belongs");
  ASSERT_TRUE(create_staging_parent_dirs(staging, "a/b").has_value());
  EXPECT_TRUE(stdfs::is_directory(staging / "a"));

  // One path climbs out with `..`, one has a `.` in the middle, one is absolute. The second would
  // stay inside the staging folder, yet it is refused too, because the path must already be in
  // canonical form.
  for (const char* bad : {"../escape/x", "a/./b/x", "/abs/x"}) {
    auto refused = create_staging_parent_dirs(staging, bad);
    // Stops the test before `error()` is read from a result that holds none.
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().display(), "private import path is no longer canonical");
  }

  put(staging / "a" / "staged.bin", "12345");
  stdfs::create_symlink(dir / "outside", staging / "a" / "link");
  // Five bytes were written, hence size 5. A link and a missing name both give the default value,
  // so a caller cannot tell them apart by this result.
  EXPECT_EQ(staged_file_size(staging, "a/staged.bin"), (StagedFile{true, 5}));
  EXPECT_EQ(staged_file_size(staging, "a/link"), StagedFile{});
  EXPECT_EQ(staged_file_size(staging, "a/missing"), StagedFile{});
}

TEST(ImportStagingTest, PublicationIntoTheHub) {
  zorv::test::TempDir dir;
  const auto hub = dir / "hub";
  const auto destination = hub / "models--org--name";
  const auto staging = hub / ".models--org--name.zorv-import-r";
  // The marker stands next to the destination rather than in it, so it can outlive the folder or
  // be removed separately, as the later steps do.
  const auto marker = hub / "models--org--name.zorv.lock";

  // Absent: renamed into place with its marker.
  repository(staging, kStagedRev, "weights");
  ASSERT_TRUE(publish_staged_repository(staging, destination, "org/name", kStagedRev, "node-1",
                                        nullptr, false)
                  .has_value());
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_TRUE(cache::is_repo_dir_complete(destination));
  // `staged_at` changes with the clock, so the record is compared as a fixed beginning and a fixed
  // end around it.
  const std::string record = zorv::test::read_file(marker);
  EXPECT_TRUE(record.starts_with(std::string(R"({"repo":"org/name","revision":")") + kStagedRev +
                                 R"(","node_id":"node-1","staged_at":)"))
      << record;
  EXPECT_TRUE(record.ends_with(R"(,"source":"import","by":"gpu-zorvane-worker"})")) << record;

  // The same revision with the same files: the staging folder goes, the destination stays.
  repository(staging, kStagedRev, "weights");
  ASSERT_TRUE(publish_staged_repository(staging, destination, "org/name", kStagedRev, "node-1",
                                        nullptr, false)
                  .has_value());
  EXPECT_FALSE(stdfs::exists(staging));

  // The same revision with other files: the staging folder (maybe a moved model) is kept.
  repository(staging, kStagedRev, "other weights");
  auto differs = publish_staged_repository(staging, destination, "org/name", kStagedRev, "node-1",
                                           nullptr, false);
  ASSERT_FALSE(differs.has_value());
  // The message includes the staging path, so the operator can find the files that were kept.
  EXPECT_EQ(differs.error().display(),
            std::string("publish conflict: destination already holds revision ") + kStagedRev +
                " with other files; the staged files are kept at " + staging.string());
  EXPECT_TRUE(stdfs::exists(staging / "snapshots" / kStagedRev / "model.safetensors"));

  // Another revision: both stay.
  auto conflict = publish_staged_repository(staging, destination, "org/name", kOtherRev, "node-1",
                                            nullptr, false);
  // Only the requested revision changed; the staged files are still those of the refused call
  // above. The message names the revision the destination holds, not the one requested.
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(),
            std::string("publish conflict: destination already holds revision ") + kStagedRev);
  EXPECT_TRUE(stdfs::exists(staging));

  // Incomplete and not ours: kept. Incomplete and ours: replaced.
  stdfs::remove_all(destination);
  // The marker has to go too: with it in place the incomplete folder would count as ours and be
  // replaced, as happens below.
  stdfs::remove(marker);
  put(destination / "user-notes.txt", "mine");
  auto foreign = publish_staged_repository(staging, destination, "org/name", kStagedRev, "node-1",
                                           nullptr, false);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().display(), "publish conflict: incomplete destination " +
                                           destination.string() + " is not owned by GPU Zorvane");
  EXPECT_EQ(zorv::test::read_file(destination / "user-notes.txt"), "mine");
  // An empty JSON object is enough: ownership here follows from the marker being present, not from
  // the repository or revision recorded in it.
  put(marker, "{}");
  ASSERT_TRUE(publish_staged_repository(staging, destination, "org/name", kStagedRev, "node-1",
                                        nullptr, false)
                  .has_value());
  EXPECT_FALSE(stdfs::exists(destination / "user-notes.txt"));
  // These weights were staged before the three refused calls, so their arrival also shows that no
  // refusal damaged the staging folder.
  EXPECT_EQ(zorv::test::read_file(destination / "snapshots" / kStagedRev / "model.safetensors"),
            "other weights");

  // A cancelled operation publishes nothing when the caller asks.
  ImportOperation op{ImportModelFolderPayload{}};
  cancel_import_operation(op);
  // The destination now holds "other weights" for this revision, so this staging would otherwise
  // end in a publish conflict. Getting the cancelled kind shows that cancellation is reported
  // ahead of that conflict.
  repository(staging, kStagedRev, "weights");
  auto cancelled =
      publish_staged_repository(staging, destination, "org/name", kStagedRev, "node-1", &op, true);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ImportError::Kind::kCancelled);
}

// A link in the destination's place is not ours, even when it leads to the very model staged: the
// staging folder (maybe the only copy of a moved model) stays, and so does what the link leads to.
TEST(ImportStagingTest, ALinkedDestinationIsRefused) {
  zorv::test::TempDir dir;
  const auto hub = dir / "hub";
  const auto destination = hub / "models--org--name";
  const auto staging = hub / ".models--org--name.zorv-import-r";
  // One target lies outside the hub and one inside it, since a link is refused wherever it leads.
  for (const auto& target : {dir / "elsewhere", hub / "models--org--other"}) {
    SCOPED_TRACE(target.string());
    repository(target, kStagedRev, "weights");
    repository(staging, kStagedRev, "weights");
    // With the marker present and the same files on both sides, neither ownership nor content can
    // explain the refusal; only the link can.
    put(cache::build_lock_marker_path(destination), "{}");
    stdfs::create_symlink(target, destination);

    auto refused = publish_staged_repository(staging, destination, "org/name", kStagedRev, "node-1",
                                             nullptr, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "publish conflict: model repository folder " + destination.string() +
                  " is a symbolic link and is refused: the cache root may be a link, the folders "
                  "below it may not (to keep the cache on another disk, point the cache root "
                  "there)");
    EXPECT_TRUE(stdfs::exists(staging / "snapshots" / kStagedRev / "model.safetensors"));
    EXPECT_TRUE(stdfs::is_symlink(destination));
    EXPECT_TRUE(cache::is_repo_dir_complete(target));
    // This removes the link and not its target. The next round needs the name free to create its
    // own link.
    stdfs::remove(destination);
    stdfs::remove_all(staging);
  }
}

TEST(ImportStagingTest, SelectedImportMarker) {
  zorv::test::TempDir dir;
  const auto destination = dir / "hub" / "models--org--name";
  stdfs::create_directories(destination);
  ASSERT_TRUE(write_selected_import_marker(destination, "org/name", kStagedRev, "n").has_value());
  const std::string record = zorv::test::read_file(dir / "hub" / "models--org--name.zorv.lock");
  // The source text differs from the plain `import` that a published repository's marker carries.
  EXPECT_NE(record.find(R"("source":"selected-folder-import")"), std::string::npos) << record;
  EXPECT_GT(unix_now_secs(), 1'700'000'000u);
}

// The records an import keeps beside its staging folder go once that folder is gone (a kill after
// the publication, before the clean-up); while it is there they stay, and nothing else is touched.
TEST(ImportStagingTest, RecordsOfGoneStagingFoldersAreSwept) {
  zorv::test::TempDir dir;
  const auto hub = dir / "hub";
  const std::string gone = std::string(".models--org--gone.zorv-import-") + kStagedRev;
  const std::string kept = std::string(".models--org--kept.zorv-import-") + kStagedRev;
  // `folder` decides what is created under the name, `stays` whether it must still exist after the
  // sweep.
  struct Entry {
    std::string name;
    bool folder;
    bool stays;
  } entries[] = {
      {gone + ".identity", false, false},
      {gone + ".move", false, false},
      {kept, true, true},
      {kept + ".identity", false, true},
      {kept + ".move", false, true},
      {".models--org--other.zorv-import-" + std::string(kOtherRev), true, true},
      {".unrelated.identity", false, true},
      {"models--org--gone.identity", false, true},
  };
  for (const auto& e : entries) {
    if (e.folder) {
      stdfs::create_directories(hub / e.name);
    } else {
      put(hub / e.name, "selected-files-v1");
    }
  }
  // The argument is the folder above `hub`. The two removals are the `.identity` and `.move` files
  // of the gone staging folder; the last two entries lack either the import infix or the leading
  // dot and are left alone.
  EXPECT_EQ(sweep_import_leftovers(dir.path()), 2u);
  for (const auto& e : entries) EXPECT_EQ(stdfs::exists(hub / e.name), e.stays) << e.name;
  EXPECT_EQ(sweep_import_leftovers(dir.path()), 0u);

  // Before a source is hashed, its destination's staging folders that no record keeps go.
  const std::string linked = std::string(".models--org--kept.zorv-import-") + kOtherRev;
  put(hub / linked / "snapshots" / kOtherRev / "model.safetensors", "x");
  stdfs::create_directories(hub / (gone + ".d"));
  // The argument is a destination, not a staging folder. Of its two staging folders, `linked` has
  // no record beside it and goes, while `kept` has records and stays; the `.d` folder belongs to
  // another destination.
  clear_unrecorded_stagings(hub / "models--org--kept");
  EXPECT_FALSE(stdfs::exists(hub / linked));
  EXPECT_TRUE(stdfs::is_directory(hub / kept));
  EXPECT_TRUE(stdfs::is_directory(hub / (gone + ".d")));

  // One staging folder's records, as a re-sent import finds them.
  put(hub / (gone + ".identity"), "selected-files-v1");
  drop_orphan_staging_records(hub / kept);
  EXPECT_TRUE(stdfs::exists(hub / (kept + ".identity")));
  // The `.d` folder still exists, but it has a different name, so it does not keep this record
  // alive.
  drop_orphan_staging_records(hub / gone);
  EXPECT_FALSE(stdfs::exists(hub / (gone + ".identity")));
}

}  // namespace
}  // namespace zorv::model_import
