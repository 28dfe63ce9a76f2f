/*
 * Probes folders as import sources and checks the description that comes back: the kind of source,
 * its repositories and units, sizes, ownership and whether copy, move and link are available. The
 * fixture points the primary cache and the manifest at a temporary folder through environment
 * variables, which are set before a probe runs. Tests build a tree with RepoBuilder or make_file,
 * then read the response or compare the refusal text. Hub repositories can be walked by several
 * threads, and the answer must not depend on how many. OtherFilesystemTest repeats the probe with
 * the primary cache on /dev/shm.
 */
#include "import/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "common/async/runtime.h"
#include "support/test_support.h"
#include "unit/import/import_fixtures.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;

using test::kRevision;
using test::make_file;
using test::RepoBuilder;

// A node whose primary cache is <tmp>/primary (or `primary`), with no manifest and no other roots.
class SourceTest : public ::testing::Test {
 protected:
  // The initialisers use base_ and primary_, which works because those members are declared, and
  // so initialised, ahead of the ones that need them.
  explicit SourceTest(std::optional<stdfs::path> primary = std::nullopt)
      : primary_(primary.value_or(base_ / "primary")),
        cache_env_("ZORV_CACHE_HOST_PATH", primary_.string()),
        manifest_env_("ZORV_MANIFEST_PATH", (base_ / "etc/manifest.json").string()) {
    stdfs::create_directories(primary_ / "hub");
  }

  ProbeResult<ProbeModelFolderResponse> probe(const stdfs::path& path,
                                              const ImportCancelCheck& cancel = never_cancelled()) {
    return validate_import_source(std::nullopt, path.string(), cancel);
  }
  ProbeResult<ProbeModelFolderResponse> probe_with_walkers(const stdfs::path& path,
                                                           unsigned walkers) {
    return validate_import_source(std::nullopt, path.string(), never_cancelled(), walkers);
  }
  // "accepted" stands in for an error text, so a source that wrongly passes shows up as a readable
  // mismatch.
  std::string refusal(const stdfs::path& path) {
    auto r = probe(path);
    return r ? std::string("accepted") : r.error().to_string();
  }

  zorv::test::TempDir tmp_;
  // Resolved once, because the probe answers with canonical paths and the tests compare them with
  // paths built from here. It must stay between tmp_ and primary_.
  stdfs::path base_ = stdfs::canonical(tmp_.path());
  stdfs::path primary_;
  zorv::test::ScopedEnv cache_env_;
  zorv::test::ScopedEnv manifest_env_;
  zorv::test::ScopedEnv hf_home_{"HF_HOME", std::nullopt};
  zorv::test::ScopedEnv shared_{"ZORV_MODELS_SHARED_PATH", std::nullopt};
};

TEST(SlugTest, FolderNamesToSlugs) {
  // The slug comes from the last path component, with either kind of separator and trailing ones
  // ignored. Runs of dots or dashes shrink to one, dashes at the ends go, and a name with nothing
  // left becomes "model". In the cut example 63 x and ".y" are cut to 64 characters, and the dot
  // now at the end is dropped. The literal "a\xff" "b" is split because the hex escape would
  // otherwise take in the b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/Llama-3.1 8B Instruct", "llama-3.1-8b-instruct"},
      {"/data/My..Model__v2", "my.model__v2"},
      {"/data/___", "model"},
      {"/data/models/", "models"},
      {"C:\\weights\\Mistral 7B\\", "mistral-7b"},
      {"/data/--Phi--3--", "phi-3"},
      {"/data/\u212Aelvin", "kelvin"},             // the Kelvin sign lower-cases to k
      {"/data/\u0130stanbul", "i-stanbul"},        // i and a combining dot
      {"/data/Caf\u00E9 au lait", "caf-au-lait"},  // é is not a to z
      {"/data/a\xff"
       "b",
       "a-b"},  // an invalid byte stands for a dash
      {"/data/" + std::string(70, 'x'), std::string(64, 'x')},
      {"/data/" + std::string(63, 'x') + ".y", std::string(63, 'x')},  // trimmed after the cut
      {"", "model"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(suggest_model_slug(text), slug) << text;
}

TEST_F(SourceTest, HubCacheThroughItsHubFolder) {
  const auto source = base_ / "hf";
  RepoBuilder(source / "hub", "org/gguf").link("m-Q4_0.gguf", 10).link("config.json", 1);
  RepoBuilder(source / "hub", "org/st").link("model.safetensors", 7);
  // Entries of its own beside hub/ are not looked at.
  RepoBuilder(source, "org/ignored").link("model.safetensors", 3);
  auto r = probe(source);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, ImportSourceKind::kHubCache);
  EXPECT_EQ(r->canonical_path, source.string());
  EXPECT_EQ(r->source_ownership, SourceOwnership::kExternal);
  // A slug is suggested for raw weights, where the folder's name has to serve; repositories bring
  // their own names.
  EXPECT_EQ(r->suggested_slug, std::nullopt);
  ASSERT_EQ(r->repositories.size(), 2u);
  EXPECT_EQ(r->repositories[0].hf_repo, "org/gguf");
  EXPECT_EQ(r->repositories[0].source_relative_path, "hub/models--org--gguf");
  EXPECT_EQ(r->repositories[1].hf_repo, "org/st");
  // sizeBytes counts the blobs, not the links.
  EXPECT_EQ(r->repositories[0].size_bytes, 11u + 40u);  // blobs and refs/main
  EXPECT_EQ(r->total_bytes, r->repositories[0].size_bytes + r->repositories[1].size_bytes);
  EXPECT_EQ(r->repo_count, 2u);
  // The GGUF repository yields a unit for its quantisation and none for config.json; the
  // repository without GGUF files is one unit as a whole.
  ASSERT_EQ(r->units.size(), 2u);
  EXPECT_EQ(r->units[0].kind, ImportUnitKind::kGgufQuant);
  EXPECT_EQ(r->units[1].kind, ImportUnitKind::kRepository);
  EXPECT_EQ(r->modes, (ProbeModes{ModeAvailability::yes(), ModeAvailability::yes(),
                                  ModeAvailability::yes()}));
  // Two probes of an unchanged folder are equal.
  EXPECT_EQ(probe(source), r);
}

TEST_F(SourceTest, HubFolderRules) {
  // A hub/ that is a link to a folder is refused, naming it.
  const auto linked = base_ / "linked";
  // The cache behind the link is a valid one, so the link is the only reason for the refusal.
  RepoBuilder(base_ / "real-hub", "org/m").link("config.json", 1);
  stdfs::create_directories(linked);
  stdfs::create_directory_symlink(base_ / "real-hub", linked / "hub");
  EXPECT_EQ(refusal(linked), "symlinked directory " + (linked / "hub").string() +
                                 " is not allowed in an import source");
  // A hub that is a plain file is passed over and the folder itself examined.
  const auto plain = base_ / "plain";
  make_file(plain / "hub", 1);
  RepoBuilder(plain, "org/m").link("config.json", 1);
  auto r = probe(plain);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, ImportSourceKind::kHubCache);
  // The path has no hub/ prefix this time, since it is relative to the folder that was actually
  // examined.
  EXPECT_EQ(r->repositories[0].source_relative_path, "models--org--m");
}

TEST_F(SourceTest, IncompleteRepositoriesAndFilesAreDroppedAfterTheCount) {
  const auto source = base_ / "many";
  RepoBuilder(source, "org/complete").link("config.json", 1);
  make_file(source / "models--a-plain-file", 1);
  // With the complete repository and the plain file this makes 512 entries, exactly the limit.
  // Entries that are dropped later still count, so one more empty folder is enough for a refusal.
  for (int i = 0; i < 510; ++i)
    stdfs::create_directories(source / ("models--x--" + std::to_string(i)));
  auto r = probe(source);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->repositories.size(), 1u);
  EXPECT_EQ(r->repositories[0].hf_repo, "org/complete");
  stdfs::create_directories(source / "models--x--510");  // 513 entries
  EXPECT_EQ(refusal(source), "source contains more than 512 Hugging Face repositories");

  const auto none = base_ / "none";
  stdfs::create_directories(none / "models--org--empty/snapshots");
  EXPECT_EQ(refusal(none), "Hugging Face cache contains no complete repositories");
}

// A hub of `count` repositories org/m00, org/m01, ... of two quantisations (one in shards), a
// configuration and, in some, a file of their own.
void make_walked_hub(const stdfs::path& hub, int count) {
  for (int i = 0; i < count; ++i) {
    // The zero keeps name order and number order the same: without it m10 would sort before m2.
    RepoBuilder repo(hub, "org/m" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    // Sizes grow with i, so results attached to the wrong repository would differ. The two shards
    // form one unit and the Q8_0 file another, which makes 48 units for 24 repositories.
    repo.link("m-Q4_0-00001-of-00002.gguf", 10 + i).link("m-Q4_0-00002-of-00002.gguf", 3);
    repo.link("m-Q8_0.gguf", 20 + i).link("config.json", 1);
    if (i % 5 == 0) repo.file("notes.txt", 2);
  }
}

TEST_F(SourceTest, HubRepositoriesWalkedAtOnceGiveTheAnswerOfOneWalkAfterTheOther) {
  const auto source = base_ / "walked";
  make_walked_hub(source, 24);
  // The answer of a single walker is the reference for the others.
  auto one = probe_with_walkers(source, 1);
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  ASSERT_EQ(one->repositories.size(), 24u);
  EXPECT_EQ(one->repositories[23].hf_repo, "org/m23");
  EXPECT_EQ(one->units.size(), 48u);
  // 64 walkers are more than the 24 repositories, so some find nothing to do.
  for (unsigned walkers : {2u, 8u, 64u}) {
    EXPECT_EQ(probe_with_walkers(source, walkers), one) << walkers << " walkers";
  }

  // Two repositories fail: the answer names the first in repository order, also when the later
  // one fails at once and the first only after walking 300 entries.
  RepoBuilder slow(source, "org/m03");
  for (int i = 0; i < 300; ++i) slow.link("extra/f" + std::to_string(i) + ".json", 1);
  // The name sorts behind extra/, which puts the failure at the end of a long walk.
  ASSERT_EQ(::mkfifo((slow.snapshot() / "zz-fifo").c_str(), 0600), 0);
  RepoBuilder fast(source, "org/m20");
  ASSERT_EQ(::mkfifo((fast.dir() / "a-fifo").c_str(), 0600), 0);
  const std::string first = "unsupported source entry " + (slow.snapshot() / "zz-fifo").string();
  // Eight walkers run three times because which failure is met first depends on timing, while the
  // reported one must not.
  for (unsigned walkers : {1u, 8u, 8u, 8u}) {
    auto r = probe_with_walkers(source, walkers);
    ASSERT_FALSE(r.has_value()) << walkers << " walkers";
    EXPECT_EQ(r.error().to_string(), first) << walkers << " walkers";
  }
}

TEST_F(SourceTest, HubProbeEndsWhenNoPoolThreadIsFree) {
  const auto source = base_ / "walked";
  make_walked_hub(source, 6);
  // Every thread of the blocking pool waits, and more jobs are queued behind them: the probe's
  // own thread walks every repository.
  std::promise<void> release;
  // A shared_future lets each queued job wait on its own copy of the same signal.
  std::shared_future<void> released = release.get_future().share();
  // Jobs hold the counter through their own shared_ptr, so it stays valid even if the test returns
  // before the last of them has run.
  auto ended = std::make_shared<std::atomic<int>>(0);
  constexpr int kBusyJobs = 512;
  for (int i = 0; i < kBusyJobs; ++i) {
    boost::asio::post(async::blocking_pool(), [released, ended] {
      released.wait();
      ++*ended;
    });
  }
  // The jobs are released only after this call returns, so a probe that waited for a pool thread
  // would never end.
  auto r = probe_with_walkers(source, 8);
  // Released before the assertion below, because a failed ASSERT returns at once and would leave
  // the pool's threads waiting.
  release.set_value();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->repositories.size(), 6u);
  // The pool is left as it was found for the tests after this one.
  while (ended->load() < kBusyJobs) std::this_thread::yield();
}

TEST_F(SourceTest, SingleRepositoryFolder) {
  RepoBuilder repo(base_, "org/single");
  repo.link("model-Q8_0.gguf", 5);
  auto r = probe(repo.dir());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, ImportSourceKind::kHubRepository);
  ASSERT_EQ(r->repositories.size(), 1u);
  // The selected folder is itself the repository, so its path relative to the source is just a
  // dot.
  EXPECT_EQ(r->repositories[0].source_relative_path, ".");
  // The blobs and the snapshot are still there; losing refs/main alone makes the repository
  // incomplete.
  stdfs::remove(repo.dir() / "refs/main");
  EXPECT_EQ(refusal(repo.dir()), "selected Hugging Face repository is incomplete");
}

TEST_F(SourceTest, RawWeightsCountLinkTargetsAndAbsoluteLinksBlockMove) {
  const auto source = base_ / "Raw Model";
  make_file(source / "weights/model.safetensors", 100);
  // The link is relative, so it stays valid when the whole folder is renamed and does not block a
  // move.
  stdfs::create_symlink("weights/model.safetensors", source / "relative.safetensors");
  auto r = probe(source);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, ImportSourceKind::kRawWeights);
  EXPECT_EQ(r->suggested_slug, "raw-model");
  EXPECT_EQ(r->total_bytes, 200u);  // the file, and its target once more for the link
  EXPECT_EQ(r->repo_count, 1u);
  EXPECT_TRUE(r->repositories.empty());
  ASSERT_EQ(r->units.size(), 1u);
  EXPECT_EQ(r->units[0].id, import_unit_id("raw_weights", source.string(), "", ""));
  EXPECT_EQ(r->units[0].label, "raw-model");
  EXPECT_EQ(r->units[0].modes, r->modes);
  EXPECT_TRUE(r->modes.move.available);

  // An absolute link would still point to the old place after a rename, so move is ruled out. It
  // also adds its target's 100 bytes for a third time, hence 300.
  stdfs::create_symlink(source / "weights/model.safetensors", source / "absolute.safetensors");
  auto with_absolute = probe(source);
  ASSERT_TRUE(with_absolute.has_value()) << with_absolute.error().to_string();
  EXPECT_EQ(with_absolute->total_bytes, 300u);
  EXPECT_EQ(with_absolute->modes.move,
            ModeAvailability::no(
                "source cannot be renamed safely (different filesystem or absolute symlink)"));
  // Linking leaves the source where it is, so the absolute link does not matter there.
  EXPECT_TRUE(with_absolute->modes.link.available);
}

TEST_F(SourceTest, RawRefusals) {
  const auto empty = base_ / "empty";
  stdfs::create_directories(empty / "sub");
  EXPECT_EQ(refusal(empty), "raw model folder contains no regular files");
  const auto escaping = base_ / "escaping";
  // The target exists, so the refusal is about leaving the folder and not about a missing file,
  // which the dangling link covers.
  make_file(base_ / "outside.bin", 1);
  stdfs::create_directories(escaping);
  stdfs::create_symlink("../outside.bin", escaping / "w.bin");
  EXPECT_EQ(refusal(escaping),
            "symlink " + (escaping / "w.bin").string() + " escapes the selected source folder");
  const auto dangling = base_ / "dangling";
  stdfs::create_directories(dangling);
  stdfs::create_symlink("gone.bin", dangling / "w.bin");
  EXPECT_EQ(refusal(dangling), "cannot resolve symlink " + (dangling / "w.bin").string() +
                                   ": No such file or directory (os error 2)");
}

TEST_F(SourceTest, OwnershipAndThePrimaryCache) {
  // Inside the primary cache but not its hub: managed.
  make_file(primary_ / "incoming/m/model.bin", 4);
  auto managed = probe(primary_ / "incoming/m");
  ASSERT_TRUE(managed.has_value()) << managed.error().to_string();
  EXPECT_EQ(managed->source_ownership, SourceOwnership::kManaged);
  // Reached through a link: answered for the folder it names.
  stdfs::create_directory_symlink(primary_ / "incoming/m", base_ / "via-link");
  auto via = probe(base_ / "via-link");
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ(via->canonical_path, (primary_ / "incoming/m").string());
  // The shared origin's folder is referenced: never moved.
  make_file(base_ / "origin/m/model.bin", 4);
  // Set before the probe; without it, this folder outside the primary cache would have no link to
  // the shared origin.
  zorv::test::ScopedEnv origin("ZORV_MODELS_SHARED_PATH", (base_ / "origin").string());
  auto referenced = probe(base_ / "origin/m");
  ASSERT_TRUE(referenced.has_value()) << referenced.error().to_string();
  EXPECT_EQ(referenced->source_ownership, SourceOwnership::kReferenced);
  EXPECT_EQ(referenced->modes.move, ModeAvailability::no("referenced cache sources are read-only"));
}

TEST_F(SourceTest, CancellationEndsTheProbe) {
  make_file(base_ / "raw/a.bin", 1);
  int calls = 0;
  auto r = probe(base_ / "raw", [&calls]() -> std::expected<void, ModuleError> {
    // The first check passes and the second fails, so the probe has to ask again while it works
    // and return the callback's own error unchanged.
    if (++calls > 1) return std::unexpected(ModuleError::failed("stopped"));
    return {};
  });
  EXPECT_EQ(r.error().to_string(), "stopped");
}

// The primary cache on tmpfs, the source on the temporary folder's file system.
class OtherFilesystemTest : public SourceTest {
 protected:
  // Static because it runs as an argument to the base constructor, before there is an object.
  // mkdtemp writes the final name into the pattern, which is why the array is returned afterwards.
  static stdfs::path shm_dir() {
    char pattern[] = "/dev/shm/zorv-primary.XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    return pattern;
  }
  OtherFilesystemTest() : SourceTest(shm_dir()) {}
  // This folder is not under tmp_, so nothing else here removes it. The derived destructor runs
  // while primary_ still exists.
  ~OtherFilesystemTest() override { stdfs::remove_all(primary_); }
};

// Needs a temporary folder on another device than /dev/shm. Neither a hard link nor a rename can
// cross file systems, while a copy can, so only copy stays available.
TEST_F(OtherFilesystemTest, LinkAndMoveNeedThePrimaryDevice) {
  const auto raw = base_ / "raw";
  make_file(raw / "model.bin", 8);
  auto r = probe(raw);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->modes.link,
            ModeAvailability::no("source files and primary cache are on different filesystems"));
  EXPECT_EQ(r->modes.move,
            ModeAvailability::no(
                "source cannot be renamed safely (different filesystem or absolute symlink)"));
  EXPECT_EQ(r->modes.copy, ModeAvailability::yes());

  RepoBuilder(base_ / "hf", "org/m").link("m-Q4_0.gguf", 3);
  auto hub = probe(base_ / "hf");
  ASSERT_TRUE(hub.has_value()) << hub.error().to_string();
  // The reason is worded per level: the unit speaks of its files, the repository of itself, and
  // the response as a whole says that at least one of them is in the way.
  EXPECT_EQ(hub->units[0].modes.link,
            ModeAvailability::no("source files and primary cache are on different filesystems"));
  EXPECT_EQ(
      hub->repositories[0].modes.move,
      ModeAvailability::no("source repository and primary cache are on different filesystems"));
  EXPECT_EQ(hub->modes.link,
            ModeAvailability::no("at least one selected source file is on another filesystem"));
  EXPECT_EQ(hub->modes.move,
            ModeAvailability::no("at least one repository cannot be moved safely"));
}

}  // namespace
}  // namespace zorv::model_import
