/*
 * Checks how a model import is planned: the helpers for unit ids, size sums, labels and file
 * classes run on literal inputs, and build_import_plan runs on small repositories written to disk.
 * The plan tests lay out a snapshot with RepoBuilder, build the plan, then check its units, the
 * file indexes that belong to them and which import modes are open. Expected errors are compared
 * by their full text, so rewording one in the planner breaks a test here. The tests that fill in
 * PlanInputs themselves need another root or another cancellation callback than the fixture gives.
 */
#include "import/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/test_support.h"
#include "unit/import/import_fixtures.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

using test::kRevision;
using test::RepoBuilder;

// Uses stat, so a symlink gives the device of its target. A failed stat is only a non-fatal
// expectation: the test is marked as failed but goes on with the zeroed struct.
dev_t device_of(const stdfs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

class PlanTest : public ::testing::Test {
 protected:
  // The repository id is not read back from the builder, so a test that builds anything but
  // org/name has to pass the same id again here.
  ProbeResult<RepositoryPlan> plan(const RepoBuilder& repo, const std::string& repo_id = "org/name",
                                   SourceOwnership ownership = SourceOwnership::kExternal) {
    PlanInputs in;
    in.hf_repo = repo_id;
    in.revision = kRevision;
    in.repository_folder = repo.dir();
    in.source_root = root_;
    // Taking the primary cache's device from the source root puts both on one device, so no device
    // boundary can close a mode. Tests that expect all modes to be available depend on this.
    in.primary_device = device_of(root_);
    in.ownership = ownership;
    // Deliberately unrelated to the bytes on disk. The shard test gets 1234 back as the repository
    // size while its only unit holds 150, which shows that the planner passes this number on and
    // does not sum it.
    in.repository_size = 1234;
    return build_import_plan(in, never_cancelled());
  }

  zorv::test::TempDir tmp_;
  // Canonical, because expected paths and error texts are built from it and a symlink in the
  // temporary path would make them differ. It must stay declared after tmp_, which its initialiser
  // reads.
  stdfs::path root_ = stdfs::canonical(tmp_.path());
};

TEST(UnitIdTest, MatchesAnIndependentComputation) {
  // Computed with Python's hashlib over the namespace and the length-prefixed fields.
  EXPECT_EQ(import_unit_id("repository", "org/name", kRevision, ""),
            "140fa9c42049756bcaf91f340551c9811cadbcdf65c52ce337e80945fbe069ba");
  EXPECT_EQ(import_unit_id("gguf_quant", "org/name", kRevision, "model-q4_k_m.gguf"),
            "17181cd01022036f94b0fe34f66d4b7a16b30f7404edc7309ae2fb0f005b777c");
  // Two fields are empty here and still take part. Length prefixes keep the borders between
  // fields: without them ("ab", "c") and ("a", "bc") would hash the same bytes.
  EXPECT_EQ(import_unit_id("raw_weights", "/data/Llama-3.1 8B Instruct", "", ""),
            "6990f28b5206f937b0b40ae195de8997af12c7e63c7edf248a1e567fec582c94");
  // The revision is part of the id, so the same repository at two revisions gives two distinct
  // units.
  EXPECT_NE(
      import_unit_id("repository", "org/name", "1123456789abcdef0123456789abcdef01234567", ""),
      import_unit_id("repository", "org/name", kRevision, ""));
}

TEST(SourceSizeTest, StaysBelowTheSafeIntegerRange) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;
  // The largest sum accepted is 2^53 - 1. Up to there a double, the number type of many JSON
  // readers, holds each integer exactly and apart from its neighbours.
  EXPECT_EQ(add_source_size(kLimit - 2, 1), kLimit - 1);
  EXPECT_EQ(add_source_size(kLimit - 1, 1).error().to_string(),
            "source size exceeds the protocol's safe integer range");
  // In 64 bits this sum wraps to 0, which a range check on the result alone would accept, so the
  // wrap has to be caught separately and has its own message.
  EXPECT_EQ(add_source_size(UINT64_MAX, 1).error().to_string(), "source size overflow");
}

TEST(QuantLabelTest, RightmostTokenEndingAtABoundary) {
  // Tokens match in either case and keep the spelling of the file name; folders, the shard suffix
  // and the extension are left out of the label. Without a valid token the whole stem is the
  // label: in modelQ4.gguf the Q4 does not start at a boundary, so the result is modelQ4.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Model-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"},
      {"model-q4_k_m-instruct.gguf", "q4_k_m"},
      {"modelQ4.gguf", "modelQ4"},
      {"model.gguf", "model"},
      {"dir/x-IQ2_XXS.GGUF", "IQ2_XXS"},
      {"x.TQ1_0.gguf", "TQ1_0"},
      {"llama-BF16.gguf", "BF16"},
      {"llama_fp32.gguf", "fp32"},
      {"gpt-oss-MXFP4.gguf", "MXFP4"},
      {"Q8_0-model-Q4_0.gguf", "Q4_0"},  // the rightmost one counts
      {"model-Q4x.gguf", "model-Q4x"},   // a token must end at a boundary
      {"model-f16x-Q5_1.gguf", "Q5_1"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(gguf_quant_label(path), label) << path;
}

TEST(FileClassTest, ByLowerCasedName) {
  EXPECT_EQ(classify_snapshot_file("a/Model.GGUF"), SnapshotFileClass::kQuantisation);
  EXPECT_EQ(classify_snapshot_file("MMPROJ-x.gguf"), SnapshotFileClass::kProjector);
  // The projector marker counts in the file's own name. A folder called mmproj does not turn the
  // weights inside it into a projector.
  EXPECT_EQ(classify_snapshot_file("mmproj/model.gguf"), SnapshotFileClass::kQuantisation);
  EXPECT_EQ(classify_snapshot_file("w.SafeTensors"), SnapshotFileClass::kOtherWeights);
  EXPECT_EQ(classify_snapshot_file("pytorch_model.bin"), SnapshotFileClass::kOtherWeights);
  EXPECT_EQ(classify_snapshot_file("x.pth"), SnapshotFileClass::kOtherWeights);
  EXPECT_EQ(classify_snapshot_file("config.json"), SnapshotFileClass::kShared);
}

TEST_F(PlanTest, ShardsFormOneQuantisationUnit) {
  RepoBuilder repo(root_, "org/name");
  repo.link("Model-Q4_K_M-00001-of-00002.gguf", 100).link("Model-Q4_K_M-00002-of-00002.gguf", 50);
  auto p = plan(repo);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->units.size(), 1u);
  const auto& u = p->units[0];
  EXPECT_EQ(u.kind, ImportUnitKind::kGgufQuant);
  // The group key is the lower-cased name without the shard suffix, which is what brings both
  // shards into one unit. It is also the last field hashed into the id, hence the same literal as
  // in UnitIdTest.
  EXPECT_EQ(u.group_key, "model-q4_k_m.gguf");
  EXPECT_EQ(u.label, "Q4_K_M");
  EXPECT_EQ(u.shard_count, 2u);
  EXPECT_EQ(u.weight_bytes, 150u);
  EXPECT_EQ(u.shared_bytes, 0u);
  EXPECT_EQ(u.size_bytes, 150u);
  EXPECT_EQ(u.id, "17181cd01022036f94b0fe34f66d4b7a16b30f7404edc7309ae2fb0f005b777c");
  EXPECT_TRUE(p->repository.root_fully_listed);
  EXPECT_EQ(p->repository.source_relative_path, "models--org--name");
  EXPECT_EQ(p->repository.size_bytes, 1234u);
  EXPECT_EQ(p->repository.unit_ids, std::vector<std::string>{u.id});
  EXPECT_EQ(p->repository.modes, (ProbeModes{ModeAvailability::yes(), ModeAvailability::yes(),
                                             ModeAvailability::yes()}));
  EXPECT_EQ(u.modes, p->repository.modes);
  // Both shards, by their resolved blobs.
  ASSERT_EQ(p->unit_files[0].files.size(), 2u);
  // The plan keeps the link's target as the path to read, not the link in the snapshot, so what is
  // checked here is the parent folder of the blob.
  EXPECT_EQ(stdfs::path(p->files[0].path).parent_path(), repo.dir() / "blobs");
}

TEST_F(PlanTest, ProjectorAndConfigurationAreSharedByEveryQuantisation) {
  RepoBuilder repo(root_, "org/name");
  repo.link("model-Q8_0.gguf", 300)
      .link("model-F16.gguf", 200)
      .link("mmproj-model-f16.gguf", 40)
      .link("config.json", 2);
  auto p = plan(repo);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->units.size(), 2u);  // the projector forms no unit of its own
  // Smallest weights first.
  EXPECT_EQ(p->units[0].label, "F16");
  EXPECT_EQ(p->units[1].label, "Q8_0");
  for (const auto& u : p->units) {
    // 40 bytes of projector and 2 of configuration. Each unit counts them in full, so the unit
    // sizes, 242 and 342, add up to more than the 542 bytes on disk.
    EXPECT_EQ(u.shared_bytes, 42u);
    EXPECT_EQ(u.size_bytes, u.weight_bytes + 42u);
  }
  // F16's files: config.json, mmproj and its own weights, in path order.
  std::vector<std::string> names;
  // unit_files runs parallel to units, and its entries are indexes into the plan's one file list.
  // That is how two units can share config.json without listing it twice.
  for (auto i : p->unit_files[0].files) names.push_back(p->files[i].relative_path);
  EXPECT_EQ(names,
            (std::vector<std::string>{"config.json", "mmproj-model-f16.gguf", "model-F16.gguf"}));
}

TEST_F(PlanTest, SharedLabelsBecomeTheirPaths) {
  RepoBuilder repo(root_, "org/name");
  repo.link("a/x-Q4_0.gguf", 10).link("b/x-Q4_0.gguf", 20);
  auto p = plan(repo);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->units.size(), 2u);
  // Both files would be labelled Q4_0, which could not tell them apart, so each label falls back
  // to the relative path without its extension.
  EXPECT_EQ(p->units[0].label, "a/x-Q4_0");
  EXPECT_EQ(p->units[1].label, "b/x-Q4_0");
}

TEST_F(PlanTest, WithoutGgufTheWholeRepositoryIsOneUnit) {
  RepoBuilder repo(root_, "org/name");
  repo.link("model.safetensors", 500).link("config.json", 3).file("README.md", 7);
  auto p = plan(repo);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->units.size(), 1u);
  EXPECT_EQ(p->units[0].kind, ImportUnitKind::kRepository);
  EXPECT_EQ(p->units[0].label, "org/name");
  // 500 + 3 + 7: with no GGUF file to split by, README.md and the configuration count towards the
  // single unit as well.
  EXPECT_EQ(p->units[0].size_bytes, 510u);
  EXPECT_EQ(p->units[0].id, "140fa9c42049756bcaf91f340551c9811cadbcdf65c52ce337e80945fbe069ba");
  EXPECT_EQ(p->unit_files[0].files.size(), 3u);
  EXPECT_TRUE(p->repository.root_fully_listed);
}

TEST_F(PlanTest, ListingProblemsBlockMoveButNotTheUnits) {
  const std::string kOtherFormat =
      "repository contains weights in another format that are not listed";
  struct Case {
    const char* name;
    std::function<void(RepoBuilder&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"second snapshot",
       [](RepoBuilder& r) { stdfs::create_directories(r.dir() / "snapshots/x"); },
       "repository contains another snapshot revision that is not listed"},
      {"other format", [](RepoBuilder& r) { r.link("model.safetensors", 1); }, kOtherFormat},
      {"unreferenced blob", [](RepoBuilder& r) { test::make_file(r.dir() / "blobs/stray", 1); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"extra ref", [](RepoBuilder& r) { std::ofstream(r.dir() / "refs/pr-1") << kRevision; },
       "repository contains cache content that is not represented by the listed revision"},
      {"extra root file", [](RepoBuilder& r) { test::make_file(r.dir() / ".lock", 0); },
       "repository contains cache content that is not represented by the listed revision"},
      {"link outside the repository",
       [this](RepoBuilder& r) {
         test::make_file(root_ / "shared/tokenizer.json", 5);
         stdfs::create_symlink("../../../shared/tokenizer.json", r.snapshot() / "tokenizer.json");
       },
       "repository links to model content outside its own root"},
  };
  // The control: the same two files without any change are fully listed, so in each case below the
  // added entry alone causes the blocked move.
  RepoBuilder clean(root_, "org/clean");
  clean.link("model-Q4_0.gguf", 10).link("config.json", 1);
  auto reference = plan(clean, "org/clean");
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
  EXPECT_TRUE(reference->repository.root_fully_listed);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // All cases share root_, so each gets its own repository and cannot see what an earlier one
    // planted.
    const std::string id = "org/case" + std::to_string(i);
    RepoBuilder repo(root_, id);
    repo.link("model-Q4_0.gguf", 10).link("config.json", 1);
    c.change(repo);
    auto p = plan(repo, id);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().to_string();
    EXPECT_FALSE(p->repository.root_fully_listed) << c.name;
    EXPECT_EQ(p->repository.modes.move, ModeAvailability::no(c.reason)) << c.name;
    EXPECT_TRUE(p->repository.modes.copy.available);
    ASSERT_EQ(p->units.size(), 1u) << c.name;
    EXPECT_EQ(p->units[0].label, "Q4_0") << c.name;
    EXPECT_EQ(p->units[0].modes.move, p->repository.modes.move) << c.name;
  }
}

TEST_F(PlanTest, MoveReasonsInOrder) {
  RepoBuilder repo(root_, "org/name");
  repo.link("model-Q4_0.gguf", 10);
  // Referenced sources are never moved, whatever else holds.
  auto referenced = plan(repo, "org/name", SourceOwnership::kReferenced);
  ASSERT_TRUE(referenced.has_value());
  EXPECT_EQ(referenced->repository.modes.move,
            ModeAvailability::no("referenced cache sources are read-only"));
  // An absolute link in the snapshot.
  test::make_file(repo.dir() / "blobs/abs", 3);
  // This blob lies inside the repository and is referenced, so the listing stays complete. The
  // link's absolute text is the obstacle: once the folder is renamed it would still name the old
  // place.
  stdfs::create_symlink(repo.dir() / "blobs/abs", repo.snapshot() / "tokenizer.json");
  auto absolute = plan(repo);
  ASSERT_TRUE(absolute.has_value()) << absolute.error().to_string();
  EXPECT_TRUE(absolute->repository.root_fully_listed);
  EXPECT_EQ(absolute->repository.modes.move,
            ModeAvailability::no(
                "source cannot be renamed safely because it contains an absolute symlink"));
}

TEST_F(PlanTest, MissingBlobsFolderIsFine) {
  RepoBuilder repo(root_, "org/name");
  repo.file("model-Q4_0.gguf", 10).file("config.json", 2);
  auto p = plan(repo);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_TRUE(p->repository.root_fully_listed);
  EXPECT_EQ(p->units[0].shared_bytes, 2u);
}

TEST_F(PlanTest, Refusals) {
  {
    RepoBuilder repo(root_, "org/empty");
    // An empty subfolder is there to show that folders do not count as content.
    stdfs::create_directories(repo.snapshot() / "sub");
    EXPECT_EQ(plan(repo, "org/empty").error().to_string(),
              "repository org/empty active snapshot contains no regular files");
  }
  {
    RepoBuilder repo(root_, "org/escape");
    // The file has to lie outside root_, so the temporary folder does not contain it and it is
    // removed by hand below. Using the root's name in it keeps parallel runs apart.
    const stdfs::path outside = root_.parent_path() / ("outside-" + root_.filename().string());
    test::make_file(outside, 1);
    stdfs::create_symlink(outside, repo.snapshot() / "x.gguf");
    EXPECT_EQ(
        plan(repo, "org/escape").error().to_string(),
        "symlink " + (repo.snapshot() / "x.gguf").string() + " escapes the selected source folder");
    stdfs::remove(outside);
  }
  {
    RepoBuilder repo(root_, "org/dirlink");
    stdfs::create_directories(root_ / "d");
    // The target is inside the source root, so this is refused for being a folder and not for
    // escaping.
    stdfs::create_directory_symlink(root_ / "d", repo.snapshot() / "d");
    EXPECT_EQ(plan(repo, "org/dirlink").error().to_string(),
              "symlink " + (repo.snapshot() / "d").string() + " does not target a regular file");
  }
  {
    RepoBuilder repo(root_, "org/fifo");
    ASSERT_EQ(::mkfifo((repo.snapshot() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(plan(repo, "org/fifo").error().to_string(),
              "unsupported snapshot entry " + (repo.snapshot() / "pipe").string());
  }
  {
    RepoBuilder repo(root_, "org/snaplink");
    // The real snapshot folder has to go first, as a symlink cannot be created over an existing
    // path.
    stdfs::remove_all(repo.snapshot());
    stdfs::create_directories(root_ / "elsewhere");
    stdfs::create_directory_symlink(root_ / "elsewhere", repo.snapshot());
    EXPECT_EQ(plan(repo, "org/snaplink").error().to_string(),
              "active snapshot " + repo.snapshot().string() + " is not a real directory");
  }
}

TEST(PlanSizeTest, UnitSizesStayBelowTheSafeIntegerRange) {
  // Sparse files of 2^52 bytes need a file system that allows them: tmpfs does.
  char pattern[] = "/dev/shm/zorv-plan-size.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // mkdtemp writes the final name into the array, so the path can only be taken after that call.
  const stdfs::path root = pattern;
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 52;
  auto plan_of = [&](const std::string& id, std::uint64_t config_size) {
    RepoBuilder repo(root, id);
    repo.file("model-Q4_0.gguf", kHalf).file("config.json", config_size);
    // Filled by position, so reordering the fields of PlanInputs affects this call and the one in
    // the cancellation test.
    PlanInputs in{id, kRevision, repo.dir(), root, device_of(root), SourceOwnership::kExternal,
                  0,  false};
    return build_import_plan(in, never_cancelled());
  };
  // 2^52 + 2^52 is exactly 2^53, the first size refused. One byte less gives 2^53 - 1, the largest
  // allowed.
  auto at_limit = plan_of("org/at", kHalf);
  auto below = plan_of("org/below", kHalf - 1);
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the files
  // would stay behind in /dev/shm.
  stdfs::remove_all(root);
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().to_string(), "import unit size overflow");
  ASSERT_TRUE(below.has_value()) << below.error().to_string();
  EXPECT_EQ(below->units[0].size_bytes, (std::uint64_t{1} << 53) - 1);
}

TEST_F(PlanTest, CancellationEndsTheWalk) {
  RepoBuilder repo(root_, "org/name");
  repo.link("model-Q4_0.gguf", 10);
  PlanInputs in{
      "org/name", kRevision, repo.dir(), root_, device_of(root_), SourceOwnership::kExternal,
      0,          false};
  // This callback reports cancellation from its first call, and its error has to come out of the
  // planner unchanged.
  auto p = build_import_plan(in, []() -> std::expected<void, ModuleError> {
    return std::unexpected(ModuleError::failed("Model folder import cancelled by the operator"));
  });
  EXPECT_EQ(p.error().to_string(), "Model folder import cancelled by the operator");
}

TEST_F(PlanTest, DepthLimitOfTheSnapshotWalk) {
  RepoBuilder repo(root_, "org/deep");
  std::string rel;
  for (int i = 0; i < 16; ++i) rel += "d/";
  repo.file(rel + "model.gguf", 1);  // 16 levels: read
  auto ok = plan(repo, "org/deep");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->units[0].label, "model");
  // The extra folder is empty, yet it is refused: the limit applies to the folders the walk meets,
  // not just to those that hold files.
  stdfs::create_directories(repo.snapshot() / (rel + "d"));  // the 17th
  EXPECT_EQ(plan(repo, "org/deep").error().to_string(),
            "source tree exceeds the maximum depth of 16");
}

}  // namespace
}  // namespace zorv::model_import
