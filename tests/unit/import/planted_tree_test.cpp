// An import's source and its destination are trees that others write: a source folder may lie in
// another cache or in a folder an engine writes, and engines write the primary cache. What they
// plant between the probe and the import (a link to a host file or folder, a FIFO) is never read,
// written, moved or linked through, and never blocks the import; the host stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "import/engine.h"
#include "import/hub_import.h"
#include "import/import_staging.h"
#include "import/move_revalidation.h"
#include "import/private_import.h"
#include "import/source.h"
#include "support/module_context.h"
#include "support/test_support.h"
#include "unit/import/import_fixtures.h"
#include "unit/import/import_test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;
using test::kRevision;

// Shared by the planted-over config.json and the host's victim file. expect_host_untouched also
// uses it to pick the cached files worth comparing, so the lengths must stay equal.
constexpr std::size_t kPlantedConfigBytes = 100;

// Whatever is at `path`, not followed: "missing", "link", "fifo", "dir" or "file".
std::string planted_kind(const stdfs::path& path) {
  struct ::stat st {};
  // Any lstat failure counts as missing, including a parent folder that does not exist, so callers
  // can ask about paths whose folders were never made.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "dir";
  return "file";
}

// Opens a FIFO's write end as soon as anything opens it for reading, and closes it at once: a
// reader blocked in its open is let go (it then reads an end of file). Whether that ever happened
// is the test's question; the helper only keeps a failing test from hanging.
class FifoReaderWatch {
 public:
  // The thread owns its copy of the path, so the caller's may go away. It polls until stop() is
  // called, so the watch has to be created before the import that it observes.
  explicit FifoReaderWatch(stdfs::path fifo)
      : thread_([this, fifo = std::move(fifo)] {
          while (!done_.load()) {
            // Opening a FIFO for writing with O_NONBLOCK fails at once while nobody has it open
            // for reading. Success therefore proves that a reader was there, and the watcher
            // itself cannot hang.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              opened_ = true;
              ::close(fd);
            }
            std::this_thread::yield();
          }
        }) {}
  ~FifoReaderWatch() { stop(); }
  // Whether a reader ever opened the FIFO.
  bool stop() {
    // The result is read after the join, so no later poll can change it. The joinable check allows
    // a second call, which the destructor makes after a test has already stopped the watch.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return opened_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> opened_{false};
  // Declared last on purpose: members are initialised in this order, and the thread uses both
  // flags as soon as it starts.
  std::thread thread_;
};

// A hub cache source with one repository beside a "host" folder, and the primary hub.
class PlantedTreeTest : public ::testing::Test {
 protected:
  PlantedTreeTest() {
    stdfs::create_directories(hub());
    stdfs::create_directories(host());
    // As long as the planted-over file: a size check alone cannot tell them apart.
    put(host() / "victim", std::string(kPlantedConfigBytes, 'H'));
  }

  stdfs::path source() const { return base_ / "src"; }
  stdfs::path host() const { return base_ / "host"; }
  stdfs::path hub() const { return base_ / "cache" / "hub"; }
  stdfs::path destination() const { return hub() / "models--org--name"; }

  static void put(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  test::RepoBuilder make_repository() {
    test::RepoBuilder repo(source() / "hub", "org/name");
    // The weights are a link to a blob while config.json is a plain file in the snapshot, so both
    // kinds of entry are imported. At 3000 bytes the weights also fall outside the size filter of
    // expect_host_untouched.
    repo.link("model.safetensors", 3000).file("config.json", kPlantedConfigBytes);
    return repo;
  }

  std::shared_ptr<const RepositoryPlan> plan_of(const test::RepoBuilder& repo) {
    PlanInputs in;
    in.hf_repo = "org/name";
    in.revision = kRevision;
    in.repository_folder = repo.dir();
    in.source_root = source();
    in.primary_device = test::device_of(hub());
    // Measured from the folder as it stands, so plan_of has to run before a test plants anything.
    in.repository_size = verify_destination_tree(repo.dir()).value();
    auto plan = build_import_plan(in, never_cancelled());
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value;
    // gtest reports the exception as a failure of the test.
    if (!plan) throw std::runtime_error(plan.error().to_string());
    return std::make_shared<const RepositoryPlan>(std::move(*plan));
  }

  ImportResultOf<PublishedModel> import(std::shared_ptr<const RepositoryPlan> plan,
                                        ImportMode mode) {
    ImportModelFolderPayload request;
    request.operation_id = "op-1";
    auto op = std::make_shared<ImportOperation>(request);
    // Selects each unit of the plan and waits for the result. The plan is handed over as it was
    // built, so the import works from a listing that may no longer match the disk, which is the
    // situation under test.
    return rt_.block_on(import_hub_units(ctx_, op, plan, test::all_unit_ids(*plan), mode, hub()));
  }

  // Nothing in the host folder changed, and nothing of it reached the cache.
  void expect_host_untouched(const std::vector<std::string>& names = {"victim"}) {
    std::vector<std::string> found;
    // Only the top level is listed, in no fixed order, hence the sort. Callers have to pass their
    // expected names sorted too.
    for (const auto& e : stdfs::directory_iterator(host())) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
    EXPECT_EQ(zorv::test::read_file(host() / "victim"), std::string(kPlantedConfigBytes, 'H'));
    // Starts at the cache folder and not at the hub, so staging leftovers are searched as well.
    // The iterator does not descend into linked folders by default.
    for (const auto& e : stdfs::recursive_directory_iterator(base_ / "cache")) {
      EXPECT_FALSE(e.is_symlink() && stdfs::read_symlink(e.path()).string().find(host().string()) !=
                                         std::string::npos)
          << e.path() << " links to the host";
      // The size is compared first so that only files as long as the victim are read. The real
      // config.json passes this filter too and is told apart by its bytes.
      if (e.is_regular_file() && e.file_size() == kPlantedConfigBytes) {
        EXPECT_NE(zorv::test::read_file(e.path()), std::string(kPlantedConfigBytes, 'H'))
            << e.path() << " holds the host file";
      }
    }
  }

  zorv::test::TempDir tmp_;
  stdfs::path base_ = stdfs::canonical(tmp_.path());
  // Depends on base_ above it and comes before ctx_, so the paths already point into the temporary
  // tree when the module context is created.
  zorv::test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (base_ / "cache").string()};
  zorv::test::ScopedEnv manifest_env_{"ZORV_MANIFEST_PATH", (base_ / "etc/manifest.json").string()};
  async::Runtime rt_{2};
  std::shared_ptr<ModuleContext> ctx_ = zorv::test::module_context("node-7");
};

TEST_F(PlantedTreeTest, SourceEntriesSwappedForHostLinksAfterTheProbeAreNeverReadOrLinked) {
  struct Case {
    const char* name;
    std::function<void(const test::RepoBuilder&)> plant;
  } cases[] = {
      {"file swapped for a link to a host file",
       [&](const test::RepoBuilder& r) {
         stdfs::remove(r.snapshot() / "config.json");
         stdfs::create_symlink(host() / "victim", r.snapshot() / "config.json");
       }},
      {"file swapped for a relative link out of the source",
       [&](const test::RepoBuilder& r) {
         stdfs::remove(r.snapshot() / "config.json");
         // Five steps up from the snapshot folder pass snapshots, models--org--name, hub and src
         // and end in base_, so this reaches the same victim without naming an absolute path.
         stdfs::create_symlink("../../../../../host/victim", r.snapshot() / "config.json");
       }},
  };
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(to_string(mode)) + ": " + c.name);
      // Source and hub are rebuilt for each round, since the last one left a planted link and
      // perhaps a staging folder behind.
      stdfs::remove_all(source());
      stdfs::remove_all(hub());
      stdfs::create_directories(hub());
      const auto repo = make_repository();
      const auto plan = plan_of(repo);
      // Planting has to follow planning: the planner refuses a link that leaves the source root,
      // and the import would not be reached.
      c.plant(repo);
      auto published = import(plan, mode);
      ASSERT_FALSE(published.has_value()) << "imported through a planted link";
      // The error must name the swapped file. Otherwise a failure for some unrelated reason would
      // let the test pass.
      EXPECT_NE(published.error().display().find("config.json"), std::string::npos)
          << published.error().display();
      EXPECT_EQ(planted_kind(destination() / "snapshots" / kRevision / "config.json"), "missing");
      expect_host_untouched();
    }
  }
}

TEST_F(PlantedTreeTest, AFifoSwappedIntoTheSourceIsRefusedBeforeItIsOpened) {
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    stdfs::remove_all(source());
    stdfs::remove_all(hub());
    stdfs::create_directories(hub());
    const auto repo = make_repository();
    const auto plan = plan_of(repo);
    const auto fifo = repo.snapshot() / "config.json";
    stdfs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Started before the import because a blocking open of a FIFO for reading waits until a writer
    // comes. If the import did open it, the watcher would release it and the test would fail
    // instead of hanging.
    FifoReaderWatch watch(fifo);
    auto published = import(plan, mode);
    // Stopping comes before the fatal assertions, so the verdict covers the whole import and the
    // thread has already ended if one of them returns.
    EXPECT_FALSE(watch.stop()) << "the import opened the FIFO and waited for a writer";
    ASSERT_FALSE(published.has_value());
    EXPECT_NE(published.error().display().find("config.json"), std::string::npos)
        << published.error().display();
    // Neither copied nor hard-linked into the cache.
    EXPECT_EQ(planted_kind(destination() / "snapshots" / kRevision / "config.json"), "missing");
    const auto staging = import_staging_dir_name(destination(), kRevision).value();
    // Staging may be gone or may hold something else, and both are accepted. What must not appear
    // is a FIFO, which a hard link made without a look at the file type would leave here.
    EXPECT_NE(planted_kind(staging / "config.json"), "fifo");
  }
}

TEST_F(PlantedTreeTest, ASourceFolderSwappedForALinkToAHostFolderIsNeitherMovedNorRead) {
  for (const auto mode : {ImportMode::kMove, ImportMode::kCopy, ImportMode::kLink}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    stdfs::remove_all(source());
    stdfs::remove_all(hub());
    stdfs::remove_all(host() / "hub");
    stdfs::create_directories(hub());
    make_repository();
    std::vector<RepositoryPlan> plans;
    // Goes through the real source validation instead of plan_of, because the move request below
    // needs the expected source that it returns. The plan comes from the same call, so both
    // describe the folder before the swap.
    auto expected =
        validate_import_source(std::nullopt, source().string(), never_cancelled(), 1, &plans);
    ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
    ASSERT_EQ(plans.size(), 1u);
    const auto plan = std::make_shared<const RepositoryPlan>(plans.front());
    // The source's hub folder becomes a link to a host folder laid out the same way.
    stdfs::copy(source() / "hub", host() / "hub",
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    stdfs::rename(source() / "hub", source() / "hub-before");
    stdfs::create_symlink(host() / "hub", source() / "hub");

    // The revalidation of a move refuses the swapped folder.
    ImportModelFolderPayload request;
    request.operation_id = "op-1";
    request.path = source().string();
    request.mode = ImportMode::kMove;
    request.expected = *expected;
    request.selected_unit_ids = test::all_unit_ids(*plan);
    EXPECT_FALSE(revalidate_move_source(std::nullopt, request, never_cancelled()).has_value());
    // So does the import itself, however late the swap.
    auto published = import(plan, mode);
    ASSERT_FALSE(published.has_value()) << "imported from a host folder";
    EXPECT_EQ(planted_kind(destination()), "missing");
    // A move that followed the link would have carried this file off, so its presence shows that
    // the host's copy stayed where it was.
    EXPECT_EQ(planted_kind(host() / "hub" / "models--org--name" / "refs" / "main"), "file");
    expect_host_untouched({"hub", "victim"});
  }
}

TEST_F(PlantedTreeTest,
       LinksAndFifosPlantedInTheDestinationAreReplacedOrRefusedNeverWrittenThrough) {
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    stdfs::remove_all(source());
    stdfs::remove_all(hub());
    stdfs::create_directories(hub());
    const auto repo = make_repository();
    const auto plan = plan_of(repo);
    // A staging folder an earlier copy left, holding a link to a host file and a FIFO where files
    // go, and a link where the ownership marker is written.
    const auto staging = import_staging_dir_name(destination(), kRevision).value();
    stdfs::create_directories(staging);
    // The identity presents the folder as one that an earlier copy may resume. That brings the
    // import face to face with the planted entries at the very paths it is about to fill.
    put(import_staging_identity_path(staging).value(), std::string(kSelectedFilesIdentity));
    stdfs::create_symlink(host() / "victim", staging / "config.json");
    ASSERT_EQ(::mkfifo((staging / "model.safetensors").c_str(), 0644), 0);
    stdfs::create_symlink(host() / "victim", cache::build_lock_marker_path(destination()));
    auto published = import(plan, mode);
    ASSERT_TRUE(published.has_value()) << published.error().display();
    const auto snapshot = destination() / "snapshots" / kRevision;
    EXPECT_EQ(planted_kind(snapshot / "config.json"), "file");
    // The weights may arrive as a link to a blob or as a plain file depending on the layout, so
    // the check only rules out the FIFO.
    EXPECT_NE(planted_kind(snapshot / "model.safetensors"), "fifo");
    // A plain file here, together with the unchanged victim, shows that the link was replaced and
    // the marker was not written through it.
    EXPECT_EQ(planted_kind(cache::build_lock_marker_path(destination())), "file");
    expect_host_untouched();
  }
  // The destination folder itself a link to a host folder: not ours, nothing written there.
  stdfs::remove_all(source());
  stdfs::remove_all(hub());
  stdfs::create_directories(hub());
  stdfs::create_directories(host() / "model");
  const auto repo = make_repository();
  const auto plan = plan_of(repo);
  stdfs::create_symlink(host() / "model", destination());
  // The ownership marker is put in place so that its absence cannot be the reason for the refusal;
  // the message checked below must name the symbolic link.
  put(cache::build_lock_marker_path(destination()), "{}");
  // One repository and one plan serve all three modes, as each attempt has to leave the source in
  // place. The check of config.json at the end of the round confirms this, for the move too.
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
    SCOPED_TRACE(std::string(to_string(mode)) + " into a linked destination");
    auto published = import(plan, mode);
    ASSERT_FALSE(published.has_value());
    EXPECT_NE(published.error().display().find(destination().string() + " is a symbolic link"),
              std::string::npos)
        << published.error().display();
    EXPECT_TRUE(stdfs::is_empty(host() / "model"));
    EXPECT_EQ(planted_kind(repo.snapshot() / "config.json"), "file");
  }
}

// The same attacks on a raw model folder, which is identified by the hash of its content and not
// by a hub revision. Tests call hash() to write and hash the folder, change it, then pass the
// earlier hash to import_private().
class PlantedPrivateTest : public PlantedTreeTest {
 protected:
  stdfs::path raw() const { return base_ / "raw"; }
  stdfs::path private_destination() const { return hub() / "models--zorv--my-model"; }

  PrivateModelHash hash() {
    // Exactly as long as the host's victim file but with other bytes, so a check by size would not
    // notice the swap.
    put(raw() / "config.json", std::string(kPlantedConfigBytes, '{'));
    test::write_random(raw() / "model.safetensors", 4096, 3);
    auto h = hash_private_model(nullptr, nullptr, raw(), std::string("my-model"));
    EXPECT_TRUE(h.has_value()) << h.error().display();
    return std::move(*h);
  }

  ImportResultOf<void> import_private(const PrivateModelHash& h, ImportMode mode) {
    // Derived from the destination and the content hash alone, so a test that makes the same call
    // gets the very folder this import uses and can prepare or inspect it.
    const auto staging = import_staging_dir_name(private_destination(), h.root_sha256).value();
    return import_private_model(nullptr, nullptr, h, raw(), staging, private_destination(), mode,
                                "node-3");
  }
};

TEST_F(PlantedPrivateTest, RawFilesAndFoldersSwappedForHostLinksAfterHashingAreRefused) {
  struct Case {
    const char* name;
    ImportMode mode;
    std::function<void()> plant;
  } cases[] = {
      {"a file swapped for a link to a host file, linked", ImportMode::kLink,
       [&] {
         stdfs::remove(raw() / "config.json");
         stdfs::create_symlink(host() / "victim", raw() / "config.json");
       }},
      {"a file swapped for a link to a host file, copied", ImportMode::kCopy,
       [&] {
         stdfs::remove(raw() / "config.json");
         stdfs::create_symlink(host() / "victim", raw() / "config.json");
       }},
      {"the folder swapped for a link to a host folder, moved", ImportMode::kMove,
       [&] {
         // The host folder gets a full copy before the original is renamed away, so the link leads
         // to the same files and differs only in being a link.
         stdfs::copy(raw(), host() / "raw", stdfs::copy_options::recursive);
         stdfs::rename(raw(), base_ / "raw-before");
         stdfs::create_symlink(host() / "raw", raw());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a case may leave is cleared, including the set-aside raw folder and the host's
    // copy, because the rename and the expected host listing both rely on their absence.
    stdfs::remove_all(raw());
    stdfs::remove_all(base_ / "raw-before");
    stdfs::remove_all(host() / "raw");
    stdfs::remove_all(hub());
    stdfs::create_directories(hub());
    const auto h = hash();
    c.plant();
    auto imported = import_private(h, c.mode);
    EXPECT_FALSE(imported.has_value()) << "imported through a planted link";
    // The destination may be missing after a refusal; what counts is that no model folder was
    // published there.
    EXPECT_NE(planted_kind(private_destination()), "dir");
    const auto staging = import_staging_dir_name(private_destination(), h.root_sha256).value();
    // Renaming a linked folder moves the link itself. A move without a check would therefore leave
    // a link at this place in staging.
    EXPECT_NE(planted_kind(staging / "snapshots" / h.root_sha256), "link");
    const bool moved = c.mode == ImportMode::kMove;
    // The move case puts its own raw folder into the host, so that name is expected there next to
    // the victim and in no other case.
    expect_host_untouched(moved ? std::vector<std::string>{"raw", "victim"}
                                : std::vector<std::string>{"victim"});
    if (moved) {
      EXPECT_EQ(planted_kind(host() / "raw" / "model.safetensors"), "file");
    }
  }
}

TEST_F(PlantedPrivateTest, FifosPlantedInAResumedStagingAreReplacedWithoutBlocking) {
  // One FIFO sits where a finished file belongs, the other at the temporary name used while the
  // private metadata file is written. Each is tried alone, so a failure points to one write.
  for (const char* planted : {"refs/main", ".zorv-private.json.tmp"}) {
    SCOPED_TRACE(planted);
    stdfs::remove_all(raw());
    stdfs::remove_all(hub());
    stdfs::create_directories(hub());
    const auto h = hash();
    // A staging folder an earlier copy left, with the identity that resumes it.
    const auto staging = import_staging_dir_name(private_destination(), h.root_sha256).value();
    stdfs::create_directories(staging / "refs");
    // The identity is the model's content hash, the same value the staging name is built from, so
    // the folder counts as an unfinished copy of this very model.
    put(import_staging_identity_path(staging).value(), h.root_sha256);
    const auto fifo = staging / planted;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A reader holds the FIFO open, so that a writer opening it goes on instead of waiting.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK lets the reader open at once although no writer exists yet.
    ASSERT_GE(reader, 0);
    auto imported = import_private(h, ImportMode::kCopy);
    ::close(reader);
    ASSERT_TRUE(imported.has_value()) << imported.error().display();
    // With the reader attached, a write into the FIFO would have seemed to succeed. Reading the
    // hash back from the published path shows that a real file took its place.
    EXPECT_EQ(zorv::test::read_file(private_destination() / "refs" / "main"), h.root_sha256);
    EXPECT_EQ(planted_kind(private_destination() / ".zorv-private.json"), "file");
    EXPECT_EQ(planted_kind(private_destination() / ".zorv-private.json.tmp"), "missing");
  }
}

TEST_F(PlantedTreeTest, ALinkedPrimaryHubIsRefusedAndNothingIsWrittenThroughIt) {
  ctx_->manifest_path = base_ / "etc" / "manifest.json";
  make_repository();
  // Validated while the hub is still a real folder, so the later refusal is due to the swapped hub
  // and not to the source.
  auto expected = validate_import_source(std::nullopt, source().string(), never_cancelled());
  ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
  // The fixture's constructor already made this folder, and it has to go before a link can take
  // its name.
  stdfs::remove_all(hub());
  stdfs::create_directories(host() / "hub");
  stdfs::create_symlink(host() / "hub", hub());
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    // Built anew for each mode because the request is moved into the operation at the end of its
    // setup.
    ImportModelFolderPayload request;
    request.operation_id = "op-1";
    request.path = expected->canonical_path;
    request.mode = mode;
    request.expected = *expected;
    for (const auto& u : expected->units) request.selected_unit_ids.push_back(u.id);
    auto op = std::make_shared<ImportOperation>(std::move(request));
    auto outcome = rt_.block_on(run_import_engine(ctx_, op));
    ASSERT_FALSE(outcome.has_value()) << "imported into a linked hub";
    EXPECT_NE(outcome.error().display().find("hub"), std::string::npos)
        << outcome.error().display();
    EXPECT_TRUE(stdfs::is_empty(host() / "hub"));
    // Even the move, which runs last, must leave the source repository in place when the hub is
    // refused.
    EXPECT_EQ(planted_kind(source() / "hub" / "models--org--name"), "dir");
  }
}

}  // namespace
}  // namespace zorv::model_import
