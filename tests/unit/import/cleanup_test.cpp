/*
 * Checks the two-step removal of model sources: a probe records what a folder holds, and a
 * clean-up gets that record back with the unit ids to delete. The fixture builds a hub cache or a
 * raw folder, probes it, often changes the disk, then calls the clean-up that fits the probed kind
 * and compares the remaining tree. The old probe is reused on purpose, since the clean-up has to
 * tell units that are already gone from content that changed. The later tests call the removal and
 * search helpers directly, with links, a bind mount and deep folders.
 */
#include "import/cleanup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "import/source.h"
#include "support/test_support.h"
#include "unit/import/import_fixtures.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;
using test::kRevision;

class CleanupTest : public ::testing::Test {
 protected:
  CleanupTest() { stdfs::create_directories(base_ / "primary" / "hub"); }

  stdfs::path source() const { return base_ / "hf"; }

  // A GGUF repository with two quantisations (one in two shards) sharing a projector and a
  // config, and a safetensors repository.
  void make_hub_cache() {
    // The five links of org/gguf have a blob each, which the blob count in the first test depends
    // on. Q4_K_M covers both shards, while the projector and the config belong to neither
    // quantisation alone.
    test::RepoBuilder(source() / "hub", "org/gguf")
        .link("m-Q4_K_M-00001-of-00002.gguf", 300)
        .link("m-Q4_K_M-00002-of-00002.gguf", 200)
        .link("m-Q8_0.gguf", 900)
        .link("mmproj-f16.gguf", 70)
        .link("config.json", 5);
    test::RepoBuilder(source() / "hub", "org/st").link("model.safetensors", 400).file("c.json", 3);
  }

  // Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  ProbeModelFolderResponse probe(const stdfs::path& path) {
    auto answer = validate_import_source(std::nullopt, path.string(), never_cancelled());
    if (!answer) throw std::runtime_error(answer.error().to_string());
    return *answer;
  }

  // Sends the request to the raw or the per-unit clean-up by the kind the probe found. `expected`
  // is the state the caller believes in, and it may be older than the disk; the ids go along both
  // as the ordered list and as a set.
  CleanupOutcome<CleanupResult> clean(const ProbeModelFolderResponse& expected,
                                      std::vector<std::string> ids) {
    DeleteModelFolderUnitsPayload request{expected.canonical_path, expected, ids};
    const std::set<std::string> selected(ids.begin(), ids.end());
    if (expected.kind == ImportSourceKind::kRawWeights) {
      return cleanup_raw_model_source(std::nullopt, request, selected);
    }
    return cleanup_model_folder_units(std::nullopt, request, selected);
  }

  // Finds a unit by its label: the quantisation name for the GGUF repository, the repository name
  // for the safetensors one. A missing label throws, so a wrong fixture fails here and not as a
  // puzzling clean-up error.
  static std::string label_id(const ProbeModelFolderResponse& a, const std::string& label) {
    for (const auto& u : a.units) {
      if (u.label == label) return u.id;
    }
    throw std::runtime_error("no unit " + label);
  }

  // Every path below `root`, relative, links not followed.
  static std::set<std::string> tree(const stdfs::path& root) {
    std::set<std::string> out;
    // The iterator's default options list a folder link as an entry without entering it, so a link
    // and its target's contents cannot be confused.
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      out.insert(e.path().lexically_relative(root).string());
    }
    return out;
  }

  zorv::test::TempDir tmp_;
  // Canonical, so that a link in the temporary folder's own path does not get into the paths
  // compared below. The members that follow are built from it, so this order of declaration
  // matters.
  stdfs::path base_ = stdfs::canonical(tmp_.path());
  zorv::test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (base_ / "primary").string()};
  zorv::test::ScopedEnv manifest_env_{"ZORV_MANIFEST_PATH", (base_ / "etc/manifest.json").string()};
};

TEST_F(CleanupTest, SelectedUnitsGoWithTheirUnreferencedBlobsAndARepeatFindsThemAbsent) {
  make_hub_cache();
  const auto expected = probe(source());
  const std::string q4 = label_id(expected, "Q4_K_M");
  const std::string q8 = label_id(expected, "Q8_0");
  const std::string st = label_id(expected, "org/st");
  const auto gguf = source() / "hub" / "models--org--gguf";
  const auto snapshot = gguf / "snapshots" / kRevision;

  // Mixes a part of one repository with the whole of another: q4 is one of two quantisations, st
  // is the only unit of its repository.
  const auto first = clean(expected, {q4, st});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->deleted_unit_ids, (std::vector<std::string>{q4, st}));
  EXPECT_TRUE(first->already_absent_unit_ids.empty());
  // The shards and their blobs went; what Q8_0 still uses stays; the whole st repository went.
  EXPECT_EQ(tree(snapshot),
            (std::set<std::string>{"config.json", "m-Q8_0.gguf", "mmproj-f16.gguf"}));
  // Five blobs less the two shards leaves three: Q8_0, the projector and the config.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(gguf / "blobs"), {}), 3);
  EXPECT_FALSE(stdfs::exists(source() / "hub" / "models--org--st"));

  // The same probe is sent again although the disk no longer matches it. Missing content is
  // accepted when it belongs to selected units, which makes a retry harmless.
  const auto again = clean(expected, {q4, st});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(again->deleted_unit_ids.empty());
  // Compared as sets, so the order of the absent ids is left open.
  EXPECT_EQ(std::set<std::string>(again->already_absent_unit_ids.begin(),
                                  again->already_absent_unit_ids.end()),
            (std::set<std::string>{q4, st}));

  // With the last quantisation selected too, the whole repository goes.
  const auto rest = clean(expected, {q4, q8, st});
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  // q4 and st were removed by the first call, so q8 is the only id reported as deleted now.
  EXPECT_EQ(rest->deleted_unit_ids, (std::vector<std::string>{q8}));
}

// Each case alters the source between the probe and the clean-up, then asks for org/st alone. The
// refusal must come before the first removal, even when the change is in a repository that was not
// selected.
TEST_F(CleanupTest, ASourceThatChangedIsRefusedBeforeAnythingGoes) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
    std::string error;
  } cases[] = {
      {"grown repository",
       [](const stdfs::path& s) {
         test::make_file(s / "hub/models--org--st/snapshots" / kRevision / "extra.json", 1);
       },
       "repository org/st contains new content since the cleanup probe"},
      {"new repository",
       [](const stdfs::path& s) { stdfs::create_directories(s / "hub/models--org--new"); },
       "cleanup source contains a new repository since the probe"},
      {"unselected repository gone",
       [](const stdfs::path& s) { stdfs::remove_all(s / "hub/models--org--gguf"); },
       "repository org/gguf disappeared while unselected units were expected to remain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a fresh cache, since the previous one left its change behind.
    stdfs::remove_all(source());
    make_hub_cache();
    const auto expected = probe(source());
    c.change(source());
    // Taken after the change, so a difference later on could come only from the clean-up.
    const auto before = tree(source());
    const auto result = clean(expected, {label_id(expected, "org/st")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(tree(source()), before);
  }
}

TEST_F(CleanupTest, AGoneSourceReportsEverySelectedUnitAbsent) {
  make_hub_cache();
  const auto expected = probe(source());
  std::vector<std::string> all;
  for (const auto& u : expected.units) all.push_back(u.id);
  stdfs::remove_all(source());
  const auto result = clean(expected, all);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The absent ids come back in the order of the request.
  EXPECT_EQ(result->already_absent_unit_ids, all);
  // With one id selected, the other units should still be there, so a vanished source is an error
  // here and not a finished clean-up.
  EXPECT_EQ(clean(expected, {all[0]}).error().to_string(),
            "cleanup source disappeared while unselected units were expected to remain");
}

// A raw folder is removed as a whole or not at all, so one changed file blocks the removal of the
// rest.
TEST_F(CleanupTest, RawSourcesGoWholeOnlyWhenUnchanged) {
  const auto raw = base_ / "raw";
  test::make_file(raw / "model.safetensors", 100);
  test::make_file(raw / "sub" / "config.json", 10);
  const auto expected = probe(raw);
  const std::string id = expected.units.at(0).id;

  // One byte more than the probe saw, 101 against 100, is enough for a refusal.
  test::make_file(raw / "model.safetensors", 101);
  EXPECT_EQ(clean(expected, {id}).error().to_string(),
            "model-folder cleanup source changed since the probe");
  EXPECT_TRUE(stdfs::exists(raw / "model.safetensors"));

  // Back at 100 bytes, the source matches the same probe again and can go.
  test::make_file(raw / "model.safetensors", 100);
  const auto removed = clean(expected, {id});
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(removed->deleted_unit_ids, (std::vector<std::string>{id}));
  EXPECT_FALSE(stdfs::exists(raw));
  // A repeat on the missing folder succeeds and reports the unit as absent.
  const auto again = clean(expected, {id});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->already_absent_unit_ids, (std::vector<std::string>{id}));
}

TEST_F(CleanupTest, TreeRemovalTakesLinksThemselves) {
  const auto outside = base_ / "kept";
  test::make_file(outside / "weights.bin", 10);
  const auto doomed = base_ / "doomed";
  test::make_file(doomed / "a" / "b" / "f", 3);
  // One link to a folder and one to a file, at different depths. Following either would reach
  // `outside`, whose single file must survive.
  stdfs::create_directory_symlink(outside, doomed / "a" / "dir-link");
  stdfs::create_symlink(outside / "weights.bin", doomed / "file-link");
  ASSERT_TRUE(remove_cleanup_tree(doomed).has_value());
  EXPECT_FALSE(stdfs::exists(doomed));
  EXPECT_EQ(tree(outside), (std::set<std::string>{"weights.bin"}));
  // A link given as the tree is removed itself.
  stdfs::create_directory_symlink(outside, base_ / "top-link");
  ASSERT_TRUE(remove_cleanup_tree(base_ / "top-link").has_value());
  EXPECT_FALSE(stdfs::is_symlink(base_ / "top-link"));
  EXPECT_TRUE(stdfs::exists(outside / "weights.bin"));
}

// A source folder others write: a folder on the way to what a clean-up removes, swapped for a link
// to a host folder laid out the same way, is refused, and nothing of the host goes.
TEST_F(CleanupTest, RemovalsNeverFollowALinkOnTheWay) {
  const auto host = base_ / "host";
  test::make_file(host / "sub" / "victim", 10);
  stdfs::create_directories(host / "sub" / "empty" / "deeper");
  stdfs::create_directories(base_ / "src");
  stdfs::create_directory_symlink(host, base_ / "src" / "swapped");
  // The link sits in the middle of this path and the parts after it are real entries of the host,
  // so checking the last component alone would not reveal it.
  const auto through = base_ / "src" / "swapped" / "sub";

  EXPECT_FALSE(remove_cleanup_tree(through / "victim").has_value());
  EXPECT_FALSE(remove_cleanup_tree(through / "empty").has_value());
  // The stop folder lies above the link, so by its text the start is inside the permitted range
  // and only the link gives a reason to refuse.
  EXPECT_FALSE(remove_empty_cleanup_dirs(through / "empty" / "deeper", base_ / "src").has_value());
  // This search and the mount check below delete nothing, but an answer about the host's tree
  // could let a later removal go ahead, so they refuse too.
  EXPECT_FALSE(snapshot_tree_is_empty(through / "empty").has_value());
  EXPECT_FALSE(check_cleanup_tree_mounts(through / "empty").has_value());
  EXPECT_EQ(tree(host),
            (std::set<std::string>{"sub", "sub/empty", "sub/empty/deeper", "sub/victim"}));
}

// A bind mount inside a raw source (of a folder elsewhere, as it could be of a system tree) is
// not the operator's model: the clean-up names it and removes nothing.
TEST_F(CleanupTest, AMountInsideARawSourceRefusesTheWholeCleanup) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount needs root";
  const auto raw = base_ / "raw";
  const auto bound = base_ / "system" / "precious";
  test::make_file(bound / "keep.conf", 10);
  test::make_file(raw / "model.safetensors", 100);
  // Gives the mount a folder to sit on.
  test::make_file(raw / "mnt" / ".placeholder", 0);
  // Shows that the folder is a valid source before the mount; the helper throws if it is not.
  const auto expected_before = probe(raw);
  (void)expected_before;
  ASSERT_EQ(::mount((base_ / "system").c_str(), (raw / "mnt").c_str(), nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  // Probed again with the mount in place, so the refusal is about the mount and not about a change
  // since the probe.
  const auto expected = probe(raw);
  // The unmount comes before the assertions, because a failed ASSERT returns at once and would
  // leave the bound folder inside the temporary tree.
  const auto result = clean(expected, {expected.units.at(0).id});
  ::umount2((raw / "mnt").c_str(), MNT_DETACH);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "model-folder cleanup refused before removing anything: " + (raw / "mnt").string() +
                " is another mount inside the source");
  EXPECT_TRUE(stdfs::exists(bound / "keep.conf"));
  EXPECT_TRUE(stdfs::exists(raw / "model.safetensors"));
}

TEST_F(CleanupTest, EmptyFolderRemovalAndTheSnapshotSearches) {
  const auto stop = base_ / "repo" / "snapshots";
  stdfs::create_directories(stop / "a" / "b" / "c");
  test::make_file(stop / "a" / "kept", 1);
  // Climbs from `c`: `c` and `b` are empty and go, then `a` stays because it holds `kept`.
  ASSERT_TRUE(remove_empty_cleanup_dirs(stop / "a" / "b" / "c", stop).has_value());
  EXPECT_EQ(tree(stop), (std::set<std::string>{"a", "a/kept"}));
  // Nothing outside `stop` is ever touched; a missing start is fine.
  ASSERT_TRUE(remove_empty_cleanup_dirs(base_ / "elsewhere", stop).has_value());
  ASSERT_TRUE(remove_empty_cleanup_dirs(stop / "gone" / "x", stop).has_value());

  stdfs::path deep = base_ / "deep";
  // Seventeen levels below `deep`, one more than the reference search allows when it starts at
  // depth 0.
  for (int i = 0; i < 17; ++i) deep /= "d";
  stdfs::create_directories(deep);
  EXPECT_EQ(snapshot_tree_references(base_ / "deep", base_ / "t", 0).error().to_string(),
            "snapshot tree exceeds the maximum depth of 16");
  // The emptiness check has no trouble with the depth that the reference search refuses; folders
  // alone count as empty.
  EXPECT_EQ(snapshot_tree_is_empty(base_ / "deep"), true);
  test::make_file(base_ / "t", 1);
  stdfs::create_symlink(base_ / "t", deep / "link");
  // A link counts as content, even at the bottom of otherwise empty folders.
  EXPECT_EQ(snapshot_tree_is_empty(base_ / "deep"), false);
  // Starting one level lower leaves sixteen levels, which is just within the limit, so the search
  // reaches the link and matches it by its target.
  EXPECT_EQ(snapshot_tree_references(base_ / "deep" / "d", base_ / "t", 0), true);
  EXPECT_EQ(snapshot_tree_references(base_ / "deep" / "d", base_ / "other", 0), false);
  // A missing tree holds no references, so the answer is false and not an error.
  EXPECT_EQ(snapshot_tree_references(base_ / "missing", base_ / "t", 0), false);
}

}  // namespace
}  // namespace zorv::model_import
