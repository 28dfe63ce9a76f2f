/*
 * Drives whole model folder imports against real temporary folders and checks both the returned
 * outcome and what is left on disk. A test builds a source, probes it into an expected
 * description, turns that into a request and runs the engine on the fixture's runtime. Several
 * tests change the source, the hub or a staging folder between the probe and the run, or send the
 * same request again, because the engine holds the expected description against what it finds. The
 * last tests make single jobs throw and cancel an operation before it starts.
 */
#include "import/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "cache/hub_layout.h"
#include "common/async/runtime.h"
#include "import/import_job.h"
#include "import/import_staging.h"
#include "import/source.h"
#include "support/module_context.h"
#include "support/test_support.h"
#include "unit/import/import_fixtures.h"
#include "unit/import/import_test_support.h"

namespace zorv::model_import {
namespace {

namespace stdfs = std::filesystem;
namespace pj = boost::json;
using test::kRevision;
// Differs from kRevision in its first digit already, so a repository built with it is well formed
// and still cannot pass for the probed one.
inline constexpr const char* kEngineOtherRevision = "89abcdef0123456789abcdef0123456789abcdef";

// A hub cache on real files, the primary cache beside it, and the engine run on a runtime.
class ImportEngineTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so base_ and the two environment overrides
  // already exist. The manifest path given to the context is the same file that manifest_env_
  // names; no file is written there.
  ImportEngineTest() {
    stdfs::create_directories(primary() / "hub");
    ctx_->manifest_path = base_ / "etc" / "manifest.json";
  }

  stdfs::path primary() const { return base_ / "primary"; }
  stdfs::path hub() const { return primary() / "hub"; }
  stdfs::path source() const { return base_ / "hf"; }

  // Two repositories, each a blob-linked weights file and a plain config.
  void make_hub_cache() {
    for (const char* repo : {"org/alpha", "org/beta"}) {
      // Blob names are hashed from the repository folder and the file name, so alpha and beta get
      // different blob names although both weights files hold the same 4096 bytes.
      test::RepoBuilder(source() / "hub", repo)
          .link("model.safetensors", 4096)
          .file("config.json", 10);
    }
  }

  // Throws where a test would assert, because a fatal gtest assertion cannot be used in a function
  // that returns a value. gtest reports the exception as a failure of the running test.
  ProbeModelFolderResponse probe(const stdfs::path& path) {
    auto answer = validate_import_source(std::nullopt, path.string(), never_cancelled());
    if (!answer) throw std::runtime_error(answer.error().to_string());
    return *answer;
  }

  // Selects every probed unit; a test that wants only part of the source overwrites
  // selected_unit_ids afterwards. The slug is set for raw weights alone, which is how a folder
  // called my-model comes to be published as zorv/my-model.
  ImportModelFolderPayload request(const ProbeModelFolderResponse& expected, ImportMode mode) {
    ImportModelFolderPayload r;
    r.operation_id = "op-1";
    r.path = expected.canonical_path;
    r.mode = mode;
    r.expected = expected;
    for (const auto& u : expected.units) r.selected_unit_ids.push_back(u.id);
    if (expected.kind == ImportSourceKind::kRawWeights) r.slug = expected.suggested_slug;
    return r;
  }

  // Calls the engine directly with a new operation each time, without a registry or the
  // surrounding task. The request is taken by value, so a test can send the same one several
  // times, as a retry would.
  ImportResultOf<ImportOutcome> run(ImportModelFolderPayload r) {
    auto op = std::make_shared<ImportOperation>(std::move(r));
    return rt_.block_on(run_import_engine(ctx_, op));
  }

  // Flattens an outcome into one line per repository, published ones first and failures after
  // them, so a single comparison covers names, order and reasons.
  static std::vector<std::string> outcome_words(const ImportOutcome& o) {
    std::vector<std::string> out;
    for (const auto& p : o.published) {
      out.push_back(p.hf_repo + (p.already_present ? " already present" : " published"));
    }
    for (const auto& f : o.failed) out.push_back(f.hf_repo + " failed: " + f.reason);
    return out;
  }

  zorv::test::TempDir tmp_;
  // Declaration order matters here: base_ is computed from tmp_, and the overrides below are built
  // from base_. The path is resolved so that messages quoting a path can be compared with paths
  // built in the tests. Destruction runs in reverse, so the context and the runtime go before the
  // folder does.
  stdfs::path base_ = stdfs::canonical(tmp_.path());
  // Both overrides are constructed ahead of rt_ and ctx_, so the runtime and the module context
  // are created with them in place.
  zorv::test::ScopedEnv cache_env_{"ZORV_CACHE_HOST_PATH", (base_ / "primary").string()};
  zorv::test::ScopedEnv manifest_env_{"ZORV_MANIFEST_PATH", (base_ / "etc/manifest.json").string()};
  async::Runtime rt_{2};
  std::shared_ptr<ModuleContext> ctx_ = zorv::test::module_context("node-7");
};

// Takes one operation per mode through the whole task: it is entered in the registry, run to its
// end, and only then asked for its reply. A waiter that arrives after the end must still get the
// answer.
TEST_F(ImportEngineTest, EveryModePublishesAndTheTaskAnswersOnce) {
  for (const auto mode : {ImportMode::kCopy, ImportMode::kLink, ImportMode::kMove}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    make_hub_cache();
    const auto expected = probe(source());
    auto op = std::make_shared<ImportOperation>(request(expected, mode));
    auto registry = std::make_shared<ImportOperationRegistry>();
    registry->update([&](auto& ops) { ops.emplace("op-1", op); });
    (void)zorv::test::take_activity_details(*ctx_);
    // The activity details were drained just above, so what is read back after the run belongs to
    // this mode and not to the one before.
    rt_.block_on(run_model_import_task("op-1", ctx_, op, registry));

    const auto reply = rt_.block_on(wait_import_operation_finished(op));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->at("status"), "completed");
    EXPECT_EQ(reply->at("published").as_array().size(), 2u);
    // A published repository is shown with its revision after the @ sign. A failed one has no
    // revision there, as the partial outcome test shows.
    EXPECT_EQ(reply->at("summary").as_string(), "org/alpha@" + std::string(kRevision) +
                                                    " — published; org/beta@" + kRevision +
                                                    " — published");
    for (const char* folder : {"models--org--alpha", "models--org--beta"}) {
      EXPECT_TRUE(cache::is_repo_dir_complete(hub() / folder));
      // The marker is a file outside the repository folder, so a complete folder does not imply
      // that it exists and both need checking.
      EXPECT_TRUE(cache::has_cache_lock_marker(hub() / folder));
    }
    // Only a move consumes its source; a copy and a link must leave it where it was.
    EXPECT_EQ(stdfs::exists(source() / "hub" / "models--org--alpha"), mode != ImportMode::kMove);
    // The entry left the registry; the last activity message clears the operation's activity.
    EXPECT_TRUE(registry->update([](auto& ops) { return ops.empty(); }));
    const auto details = zorv::test::take_activity_details(*ctx_);
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(details.back(), "null");

    // Both sides are reset for the next mode. With the hub left as it is, the next import would
    // find the models present and report no new publication.
    stdfs::remove_all(hub());
    stdfs::create_directories(hub());
    stdfs::remove_all(source());
  }
}

// The probe result is taken first and the source altered afterwards, so the request describes
// files that are no longer there in that form. A copy reports the source as a whole, while a move
// names the repository that changed.
TEST_F(ImportEngineTest, ASourceChangedSinceTheProbeWritesNothing) {
  make_hub_cache();
  const auto expected = probe(source());
  const auto blobs = source() / "hub" / "models--org--beta" / "blobs";
  // beta has a single blob, since only its weights are linked, so the first directory entry is the
  // weights file. The byte appended next takes it from 4096 to 4097.
  const auto blob = stdfs::directory_iterator(blobs)->path();
  { std::ofstream(blob, std::ios::app) << "y"; }
  for (const auto mode : {ImportMode::kCopy, ImportMode::kMove}) {
    const auto outcome = run(request(expected, mode));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(),
              mode == ImportMode::kCopy
                  ? "model import source changed since the preflight; probe the folder again"
                  : "repository org/beta changed since the move preflight");
    // An empty hub means that alpha was not imported either, although its own files still match
    // the probe.
    EXPECT_TRUE(stdfs::is_empty(hub()));
  }
  // A source that is gone is refused for a copy.
  stdfs::remove_all(source());
  EXPECT_EQ(run(request(expected, ImportMode::kCopy)).error().display(),
            "model import source no longer exists");
}

// A failure in one repository neither stops nor undoes the other. The run still returns an outcome
// and not an error, with the failure listed beside the published repository.
TEST_F(ImportEngineTest, OneConflictingDestinationMakesAPartialOutcome) {
  make_hub_cache();
  const auto expected = probe(source());
  // Ours, complete, but at another revision.
  test::RepoBuilder(hub(), "org/beta", kEngineOtherRevision).file("config.json", 10);
  { std::ofstream(cache::build_lock_marker_path(hub() / "models--org--beta")) << "{}"; }
  // The marker written above makes the destination count as owned, so the refusal is about the
  // revision and not about ownership.
  const auto outcome = run(request(expected, ImportMode::kCopy));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->status, ImportStatus::kPartial);
  EXPECT_EQ(
      outcome_words(*outcome),
      (std::vector<std::string>{"org/alpha published", "org/beta failed: org/beta holds revision " +
                                                           std::string(kEngineOtherRevision) +
                                                           ", expected " + kRevision}));
  EXPECT_EQ(outcome->summary, "org/alpha@" + std::string(kRevision) +
                                  " — published; org/beta — failed: org/beta holds revision " +
                                  kEngineOtherRevision + ", expected " + kRevision);
}

// A move may be sent again after it has done part or all of its work. A repository that the source
// no longer has is looked for at its destination and reported as already present.
TEST_F(ImportEngineTest, ARetriedMoveVerifiesWhatTheFirstAttemptMoved) {
  make_hub_cache();
  const auto expected = probe(source());
  const auto r = request(expected, ImportMode::kMove);
  // The first attempt moved alpha, then stopped.
  {
    auto alpha = r;
    // Only the selection is narrowed. The expected description still covers both repositories, so
    // the full request sent later belongs to the same import.
    alpha.selected_unit_ids = expected.repositories[0].unit_ids;
    ASSERT_TRUE(run(alpha).has_value());
  }
  ASSERT_FALSE(stdfs::exists(source() / "hub" / "models--org--alpha"));
  // alpha is missing from the source by now. A move accepts that once the destination has been
  // verified, whereas a repository that is present but altered is refused.
  const auto second = run(r);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(outcome_words(*second),
            (std::vector<std::string>{"org/alpha already present", "org/beta published"}));
  // The whole source is gone now: every repository is verified at its destination.
  stdfs::remove_all(source());
  // The path named in the request no longer exists. A copy is refused in that state, but a move
  // goes on, since its repositories may already have left the source.
  const auto third = run(r);
  ASSERT_TRUE(third.has_value()) << third.error().display();
  EXPECT_EQ(third->status, ImportStatus::kCompleted);
  EXPECT_EQ(outcome_words(*third),
            (std::vector<std::string>{"org/alpha already present", "org/beta already present"}));
}

// gamma appears after the probe, so it belongs to no expected repository and no selected unit. The
// move is refused as a whole, and the hub stays empty even though alpha and beta are unchanged.
TEST_F(ImportEngineTest, AMoveRefusesASourceThatGrewAnotherRepository) {
  make_hub_cache();
  const auto expected = probe(source());
  test::RepoBuilder(source() / "hub", "org/gamma").file("config.json", 1);
  const auto outcome = run(request(expected, ImportMode::kMove));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(),
            "move source contains unexpected repository models--org--gamma");
  EXPECT_TRUE(stdfs::is_empty(hub()));
}

// A crash between the rename into the staging folder and the publication: the retry finds the
// source gone and the move record beside the staging folder.
TEST_F(ImportEngineTest, ACrashedMoveIsPublishedByTheRetry) {
  make_hub_cache();
  const auto expected = probe(source());
  const auto r = request(expected, ImportMode::kMove);
  // Replays by hand the first two steps of a move for both repositories and stops there, so
  // neither has reached its final folder when the engine runs.
  for (const auto& repo : expected.repositories) {
    const auto from = source() / repo.source_relative_path;
    // The staging path follows from the destination folder and the revision alone, so the test and
    // the engine arrive at the same folder without passing it between them.
    const auto staging =
        import_staging_dir_name(hub() / cache::hf_repo_folder_name(repo.hf_repo), kRevision)
            .value();
    // The record is written while the source is still in place. After the rename there would be a
    // moment in which the files had left the source with nothing on disk to say where they came
    // from.
    ASSERT_TRUE(write_move_identity(staging, MoveIdentity{from.string(), repo.hf_repo, kRevision}));
    stdfs::rename(from, staging);
  }
  // beta's staging folder lost a byte: it is not the probed repository and stays where it is.
  const auto beta_staging = import_staging_dir_name(hub() / "models--org--beta", kRevision).value();
  const auto blob = stdfs::directory_iterator(beta_staging / "blobs")->path();
  // The blob is beta's weights file of 4096 bytes, so this leaves it one byte short of the probed
  // size.
  stdfs::resize_file(blob, 4095);

  const auto outcome = run(r);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // alpha counts as published and not as already present, because it is this run that brings it to
  // its final folder.
  EXPECT_EQ(outcome_words(*outcome),
            (std::vector<std::string>{
                "org/alpha published",
                "org/beta failed: an interrupted move left files at " + beta_staging.string() +
                    " that do not match the probed model; they are kept there"}));
  EXPECT_TRUE(cache::is_repo_dir_complete(hub() / "models--org--alpha"));
  // alpha's move record must go once the repository is published, while beta's must stay beside
  // the files it accounts for.
  EXPECT_FALSE(
      stdfs::exists(import_move_identity_path(
                        import_staging_dir_name(hub() / "models--org--alpha", kRevision).value())
                        .value()));
  EXPECT_EQ(stdfs::file_size(blob), 4095u);
  EXPECT_TRUE(stdfs::exists(import_move_identity_path(beta_staging).value()));
}

// The source is still present here, and the staging folder holds files whose record names another
// source path, /elsewhere. Emptying the folder to start afresh could destroy the last copy of
// those files, so the repository fails instead.
TEST_F(ImportEngineTest, AFreshMoveNeverResetsAStagingFolderHoldingAnInterruptedMove) {
  make_hub_cache();
  const auto expected = probe(source());
  auto r = request(expected, ImportMode::kMove);
  // With alpha alone selected the outcome can hold just one failure, and beta plays no part.
  r.selected_unit_ids = expected.repositories[0].unit_ids;
  const auto staging = import_staging_dir_name(hub() / "models--org--alpha", kRevision).value();
  test::make_file(staging / "blobs" / "only-copy", 10);
  ASSERT_TRUE(write_move_identity(staging, MoveIdentity{"/elsewhere", "org/alpha", kRevision}));
  const auto outcome = run(r);
  // The refusal concerns one repository, so it is listed inside an outcome and run still returns a
  // value.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->failed.size(), 1u);
  EXPECT_EQ(outcome->failed[0].reason, "an interrupted move left its files in " + staging.string() +
                                           "; they are kept there until the same import is sent "
                                           "again");
  EXPECT_TRUE(stdfs::exists(staging / "blobs" / "only-copy"));
  // Both sides are checked, since neither the files of the interrupted move nor the source of this
  // one may be lost.
  EXPECT_TRUE(stdfs::exists(source() / "hub" / "models--org--alpha"));
}

// Raw weights bring no revision of their own; the published revision is a root digest, which a
// later request can hand back as expected_root_sha256. The first move does without it. A retry
// after the source is gone cannot, having nothing left to compute it from.
TEST_F(ImportEngineTest, RawWeightsAreProvenAndARetriedMoveNeedsTheProof) {
  const auto raw = base_ / "my-model";
  test::write_random(raw / "model.safetensors", 5000);
  test::write_random(raw / "config.json", 20);
  const auto expected = probe(raw);
  (void)zorv::test::take_activity_details(*ctx_);
  auto r = request(expected, ImportMode::kMove);
  const auto outcome = run(r);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_EQ(outcome->published.size(), 1u);
  const std::string root = outcome->published[0].revision;
  EXPECT_EQ(outcome->published[0].hf_repo, "zorv/my-model");
  EXPECT_FALSE(stdfs::exists(raw));
  const auto details = zorv::test::take_activity_details(*ctx_);
  // Searched for anywhere in the list, because other progress messages may come before or after
  // it.
  EXPECT_NE(std::find(details.begin(), details.end(), "private model content proof ready"),
            details.end());

  // The source is consumed: without the proof nothing can be verified.
  const auto unproven = run(r);
  ASSERT_TRUE(unproven.has_value());
  // The only repository failed, so the status is failed and not partial, yet the caller still
  // receives an outcome.
  EXPECT_EQ(unproven->status, ImportStatus::kFailed);
  EXPECT_EQ(outcome_words(*unproven),
            (std::vector<std::string>{
                "zorv/my-model failed: source was consumed but the expected rootSha256 proof was "
                "not persisted; verify the destination manually before retrying"}));
  // The same request with the digest added is enough: the destination can be checked against a
  // known value, and the finished move is reported as already present.
  r.expected_root_sha256 = root;
  const auto proven = run(r);
  ASSERT_TRUE(proven.has_value());
  EXPECT_EQ(outcome_words(*proven), (std::vector<std::string>{"zorv/my-model already present"}));
}

TEST_F(ImportEngineTest, ACrashedRawMoveIsPublishedByTheRetry) {
  const auto raw = base_ / "my-model";
  test::write_random(raw / "model.safetensors", 5000);
  const auto expected = probe(raw);
  // A copy first gives the root digest; the model is then removed again.
  auto r = request(expected, ImportMode::kCopy);
  // A copy leaves the raw folder in place, so it can still be renamed into the staging folder
  // further down.
  const auto copied = run(r);
  ASSERT_TRUE(copied.has_value());
  const std::string root = copied->published.at(0).revision;
  const auto destination = hub() / "models--zorv--my-model";
  // The staging folder as a move leaves it right after its rename.
  const auto staging = import_staging_dir_name(destination, root).value();
  stdfs::rename(destination, staging);
  // Renaming the destination folder does not take its marker along, so the marker is removed
  // separately to undo the publication in full.
  stdfs::remove(cache::build_lock_marker_path(destination));
  // The copied snapshot has to go first, because a directory cannot be renamed onto one that is
  // not empty. The raw folder then takes its place.
  stdfs::remove_all(staging / "snapshots" / root);
  ASSERT_TRUE(write_move_identity(staging, MoveIdentity{raw.string(), "zorv/my-model", root}));
  stdfs::rename(raw, staging / "snapshots" / root);

  // Only the mode and the digest change, so the retry still carries the probe taken while the raw
  // folder existed.
  r.mode = ImportMode::kMove;
  r.expected_root_sha256 = root;
  const auto outcome = run(r);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome_words(*outcome), (std::vector<std::string>{"zorv/my-model published"}));
  EXPECT_EQ(stdfs::file_size(destination / "snapshots" / root / "model.safetensors"), 5000u);
  EXPECT_FALSE(stdfs::exists(staging));
}

// Makes the import job numbered `at` (counted from 1, from now on) throw; counts them all.
class ThrowingJob {
 public:
  explicit ThrowingJob(int at) : at_(at) {
    // The hook captures this object, so it must not outlive it: the destructor clears it, and
    // copying is deleted because the hook refers to one counter.
    set_import_job_hook([this] {
      // Tests for equality, so a single job throws and later ones run normally. With at_ at 2, the
      // first call counts 1 and passes, the second counts 2 and throws, and the third counts 3 and
      // passes.
      if (++seen_ == at_) throw std::runtime_error("injected fault " + std::to_string(at_));
    });
  }
  ~ThrowingJob() { set_import_job_hook(nullptr); }
  ThrowingJob(const ThrowingJob&) = delete;
  ThrowingJob& operator=(const ThrowingJob&) = delete;
  // False when the import had fewer jobs than at_. With at_ at 5 and four jobs, the count stops at
  // 4, which tells the loop in the test below that no job is left to break.
  bool fired() const { return seen_.load() >= at_; }

 private:
  int at_;
  // Atomic because blocking jobs may run on other threads than the one that reads the count.
  std::atomic<int> seen_{0};
};

// Whichever of an import's blocking jobs throws, the operation still ends (its waiters are answered
// and it leaves the registry) and what it answers names the failed task and the exception's text.
TEST_F(ImportEngineTest, AJobThatThrowsEndsTheOperationWithItsFailure) {
  struct Case {
    const char* name;
    ImportMode mode;
    bool raw;
  };
  const auto raw = base_ / "my-model";
  for (const auto& c :
       {Case{"hub copy", ImportMode::kCopy, false}, Case{"hub move", ImportMode::kMove, false},
        Case{"raw weights", ImportMode::kCopy, true}}) {
    // Repeats the import from scratch with the fault one job later each time, so the test needs no
    // fixed number of jobs. It ends with the first run in which the fault does not fire, and that
    // run must complete.
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(c.name) + ", job " + std::to_string(at));
      // Everything is rebuilt, since the run before may have got part of the way, or moved some of
      // the source, before its job threw.
      stdfs::remove_all(hub());
      stdfs::create_directories(hub());
      stdfs::remove_all(source());
      stdfs::remove_all(raw);
      if (c.raw) {
        test::write_random(raw / "model.safetensors", 5000);
      } else {
        make_hub_cache();
      }
      auto op = std::make_shared<ImportOperation>(request(probe(c.raw ? raw : source()), c.mode));
      auto registry = std::make_shared<ImportOperationRegistry>();
      registry->update([&](auto& ops) { ops.emplace("op-1", op); });
      bool fired = false;
      {
        // Installed after the probe, so the count covers the task alone, and scoped so that the
        // hook is cleared before the reply is read.
        ThrowingJob fault(at);
        rt_.block_on(run_model_import_task("op-1", ctx_, op, registry));
        fired = fault.fired();
      }
      const auto reply = rt_.block_on(wait_import_operation_finished(op));
      EXPECT_TRUE(registry->update([](auto& ops) { return ops.empty(); }));
      if (!fired) {
        // Every job has had its turn.
        ASSERT_TRUE(reply.has_value()) << reply.error().display();
        EXPECT_EQ(reply->at("status"), "completed");
        break;
      }
      // A fault may end the whole import with an error or show up as a failed repository inside a
      // reply, so either form is turned into text and searched.
      const std::string said = reply ? pj::serialize(*reply) : reply.error().display();
      EXPECT_NE(said.find("task failed: injected fault " + std::to_string(at)), std::string::npos)
          << said;
    }
  }
}

// The operation is cancelled before the engine receives it, so the run must end with an error and
// leave the hub empty.
TEST_F(ImportEngineTest, CancelledBeforeTheStart) {
  make_hub_cache();
  auto op = std::make_shared<ImportOperation>(request(probe(source()), ImportMode::kCopy));
  cancel_import_operation(*op);
  const auto outcome = rt_.block_on(run_import_engine(ctx_, op));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "Model folder import cancelled by the operator");
  EXPECT_TRUE(stdfs::is_empty(hub()));
}

}  // namespace
}  // namespace zorv::model_import
