/*
 * Runs the stage and cancel commands against scripted model and image steps, so that ordering,
 * locking, cancellation and purging are tested without a transfer. A JSON payload is parsed and
 * started as a coroutine on the fixture's io_; the steps log their calls in a FakeStaging, which
 * can also park them, and the test drives io_ until the command's outcome is done. The list of
 * operations and the target locks are reached through free functions, so tests probe them directly
 * to see what a command holds or has let go. A test that cancels or competes must first wait until
 * the other stage has reached its step.
 */
#include "staging/stage_command.h"

#include <gtest/gtest.h>

#include <future>

#include "cache/hub_layout.h"
#include "cache/target_lock.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::staging {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using async::test_util::Outcome;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

// The same id as in kStagePayload; the lock probes must name the repository that the stage locks,
// or they would succeed for the wrong reason.
constexpr std::string_view kStageRepo = "org/model";

using CommandOutcome = Outcome<std::expected<bj::value, std::string>>;

// A scripted model staging: records its calls and, while `hold` is set, parks until released.
struct FakeStaging {
  // One line for each step started, in order, with the arguments the tests care about.
  std::vector<std::string> calls;
  bool hold = false;
  // Each fake has its own, so releasing one parked stage does not wake another.
  std::shared_ptr<async::Notify> release = std::make_shared<async::Notify>();
  // When set, the matching step fails with this text after logging its call.
  std::optional<std::string> model_error;
  std::optional<std::string> image_error;
  // With a promise, the staging also runs a blocking job for the operation until it is fulfilled.
  std::shared_ptr<std::promise<void>> blocking_job;
  // Set from within the blocking job and polled by the test, hence atomic; it is shared so that
  // the job can still reach it when the coroutine that started it has been dropped.
  std::shared_ptr<std::atomic<bool>> job_running = std::make_shared<std::atomic<bool>>(false);
};

class StageCommandTest : public ::testing::Test {
 protected:
  // The disk and its hub folder exist from the start, so the primary cache is usable unless a test
  // points the manifest elsewhere.
  StageCommandTest() {
    stdfs::create_directories(dir_ / "disk" / "hub");
    ctx_->manifest_path = dir_ / "manifest.json";
    write_manifest("");
  }
  // Operations are registered outside the fixture, so one left over by a test would make the next
  // "op-1" fail as already running.
  ~StageCommandTest() override { clear_stage_operations_for_tests(); }

  // `origin` is the raw JSON value of "sharedOrigin"; an empty one leaves the key out.
  void write_manifest(const std::string& origin) {
    dir_.write("manifest.json",
               R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                   (dir_ / "disk").string() + R"("}])" +
                   (origin.empty() ? "" : R"(,"sharedOrigin":)" + origin) + "}");
  }

  // Both lambdas hold the fake by shared ownership. Their coroutines read `fake` through the
  // closure and do not copy it, so the StageSteps must stay alive for as long as a step is
  // running.
  StageSteps steps(std::shared_ptr<FakeStaging> fake) {
    StageSteps s;
    s.stage_model = [fake](StageModelRequest r)
        -> boost::asio::awaitable<std::expected<StagedModel, ModelStagingError>> {
      // Logged before anything can wait, so a test that sees one call knows that the stage has
      // passed the target lock and is inside its step.
      fake->calls.push_back("model " + r.model.hf_repo + " op=" + r.operation_id.value_or("") +
                            " conns=" +
                            std::to_string(r.handles->operation->connections->max_connections) +
                            " cap=" + std::to_string(r.handles->limiter->cap()));
      if (fake->blocking_job) {
        // Announces work that cannot be interrupted. If the operation no longer accepts any, the
        // step ends with the guard's error and starts no job.
        auto guard = begin_stage_work(r.handles->operation);
        if (!guard) co_return std::unexpected(ModelStagingError{guard.error(), std::nullopt});
        // get_future may be called only once on a promise, so a fake with a blocking job can serve
        // a single stage.
        auto done = fake->blocking_job->get_future().share();
        // The guard belongs to the job and not to this coroutine. Cancelling drops the coroutine
        // at its co_await, but the operation still counts the work until the job has returned and
        // its closure is gone.
        auto job = async::blocking([g = std::make_shared<StageWorkGuard>(std::move(*guard)), done,
                                    running = fake->job_running] {
          running->store(true);
          done.wait();
        });
        co_await std::move(job);
      }
      // Checked after the blocking job and before the scripted error, so a held stage fails only
      // once it has been released.
      if (fake->hold) {
        auto released = fake->release->notified();
        co_await std::move(released);
      }
      if (fake->model_error) co_return std::unexpected(ModelStagingError{*fake->model_error, {}});
      co_return StagedModel{};
    };
    s.pull_image = [fake](ContextPtr, std::string image, std::optional<LanRegistrySource> lan,
                          std::optional<std::string> op)
        -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      // "-" stands for no LAN source, so the log tells a pull from a peer apart from a direct one.
      fake->calls.push_back("image " + image + " lan=" + (lan ? lan->host : "-") +
                            " op=" + op.value_or(""));
      if (fake->image_error) co_return std::unexpected(*fake->image_error);
      co_return image;
    };
    return s;
  }

  std::shared_ptr<CommandOutcome> stage(std::string_view payload,
                                        std::shared_ptr<FakeStaging> fake) {
    // Parsing is part of the helper, so tests use payloads in their wire form; one that does not
    // parse is reported here as a test error.
    auto p = json::read<StageResourcesPayload>(bj::parse(payload));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    auto [task, out] = start(io_.get_executor(), stage_resources(ctx_, std::move(*p), steps(fake)));
    // The handle is kept in the fixture, because a held stage goes on running after this function
    // has returned.
    tasks_.push_back(task);
    return out;
  }

  // Returns at once, like stage(), so a test can look at the state while the cancellation is still
  // waiting.
  std::shared_ptr<CommandOutcome> cancel(std::string_view payload) {
    auto c = json::read<StageControlCommand>(bj::parse(payload));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return start(io_.get_executor(), cancel_stage_resources(ctx_, std::move(*c))).second;
  }

  // Folds the three possible states into one string: not finished, a JSON reply, or an error with
  // the prefix "error: ". One comparison then checks both the kind of outcome and its content.
  static std::string text(const CommandOutcome& out) {
    if (!out.value) return "<no value>";
    return *out.value ? json::to_compact(**out.value) : "error: " + out.value->error();
  }

  // False if the command has not finished when run_until gives up, so callers assert on it before
  // reading the value.
  bool done(const std::shared_ptr<CommandOutcome>& out) {
    return run_until(io_, [&] { return out->done; });
  }

  // The operation ids whose activity was cleared, in order.
  std::vector<std::string> cleared() {
    // Empties the queue and throws away messages of other kinds, so each call covers only what was
    // sent since the one before.
    std::vector<std::string> out;
    while (auto m = queue_->try_receive()) {
      const auto& o = m->payload.as_object();
      if (m->type == "worker:activity" && o.at("activity").is_null() && o.contains("operationId")) {
        out.emplace_back(o.at("operationId").as_string());
      }
    }
    return out;
  }

  std::string listed() { return json::to_compact(list_stage_operations()); }

  ::zorv::test::TempDir dir_;
  ::zorv::test::TestIo io_;
  // Must be declared before ctx_, whose initializer uses it; members are initialized in the order
  // of declaration.
  EventSender queue_ = std::make_shared<OutboundQueue>(kOutboundQueueCapacity);
  std::shared_ptr<ModuleContext> ctx_ = ::zorv::test::module_context("node-1", queue_);
  // Declared after io_, so the handles are destroyed before the context their coroutines run on.
  std::vector<async::TaskHandle> tasks_;
};

// Tests build variants by replacing the first "op-1" or the first "org/model" in this text, so
// each must keep its present place and length.
constexpr std::string_view kStagePayload =
    R"({"model":{"hfRepo":"org/model","source":"hf","downloadable":true},)"
    R"("engine":{"dockerImage":"vllm/vllm:1","source":{"host":"10.0.0.2","port":8443,"grant":"g","servingNodeId":"n2"}},)"
    R"("targetStorage":"primary","operationId":"op-1","maxBytesPerSecond":0,"maxConnections":0})";

TEST_F(StageCommandTest, StagesModelThenImageAndClearsTheActivity) {
  auto fake = std::make_shared<FakeStaging>();
  auto out = stage(kStagePayload, fake);
  ASSERT_TRUE(done(out));
  EXPECT_EQ(text(*out), R"({"staged":true})");
  // A budget of 0 is the default 8 connections; a cap of 0 is none.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"model org/model op=op-1 conns=8 cap=0",
                                                   "image vllm/vllm:1 lan=10.0.0.2 op=op-1"}));
  EXPECT_EQ(cleared(), std::vector<std::string>{"op-1"});
  EXPECT_EQ(listed(), R"({"operations":[]})");
  auto lock = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, kStageRepo);
  // The guard is a temporary and frees the lock again at once, so this probe does not block the
  // second stage below.
  EXPECT_TRUE(lock->try_lock().has_value());

  // A failing step's text is the command's error; the image is not tried after a model failure.
  auto failing = std::make_shared<FakeStaging>();
  failing->model_error = "no source";
  // Reuses "op-1", which is accepted because the finished stage took its id off the list.
  auto failed = stage(kStagePayload, failing);
  ASSERT_TRUE(done(failed));
  EXPECT_EQ(text(*failed), "error: no source");
  EXPECT_EQ(failing->calls.size(), 1u);
  // The activity is cleared after a failure just as after a success.
  EXPECT_EQ(cleared(), std::vector<std::string>{"op-1"});
}

TEST_F(StageCommandTest, PrimaryStagingRefusesAnUnusableCache) {
  dir_.write("manifest.json", R"({"image":"x","dataRoot":"/nonexistent","cacheDisks":[{"hostPath":")" +
                                  (dir_ / "missing" / "disk").string() + R"("}]})");
  auto fake = std::make_shared<FakeStaging>();
  auto out = stage(kStagePayload, fake);
  ASSERT_TRUE(done(out));
  EXPECT_TRUE(text(*out).starts_with("error: ")) << text(*out);
  // The cache is checked before the first step, and the refused operation does not stay on the
  // list.
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(listed(), R"({"operations":[]})");
}

TEST_F(StageCommandTest, OneTargetIsStagedByOneOperationAtATime) {
  auto first = std::make_shared<FakeStaging>();
  first->hold = true;
  auto a = stage(kStagePayload, first);
  // Waits until the first stage is parked in its model step, and so holds the target, before the
  // others are started.
  ASSERT_TRUE(run_until(io_, [&] { return first->calls.size() == 1; }));

  // The same id is refused and leaves the running one alone.
  auto dup = stage(kStagePayload, std::make_shared<FakeStaging>());
  ASSERT_TRUE(done(dup));
  // Refused when it tries to register, so it does not queue for the lock as another id would.
  EXPECT_EQ(text(*dup), "error: stage operation op-1 is already running");

  // Another id for the same target registers and waits for the lock.
  auto second = std::make_shared<FakeStaging>();
  std::string payload(kStagePayload);
  // "op-0" starts second but sorts first, so the listing below shows that the order follows the id
  // and not the start.
  payload.replace(payload.find("op-1"), 4, "op-0");
  auto b = stage(payload, second);
  // Gives the second stage time to reach the lock; without it, the empty call list would prove
  // nothing.
  run_briefly(io_);
  EXPECT_TRUE(second->calls.empty());
  // The stage waiting for the lock is listed as "running" too. A rate of 0 is shown as null and a
  // budget of 0 as the default of 8.
  EXPECT_EQ(listed(),
            R"({"operations":[{"operationId":"op-0","maxBytesPerSecond":null,"maxConnections":8,"state":"running"},)"
            R"({"operationId":"op-1","maxBytesPerSecond":null,"maxConnections":8,"state":"running"}]})");

  // Only the first stage is parked; the second goes on by itself when the lock is freed.
  first->release->notify_one();
  ASSERT_TRUE(done(a));
  ASSERT_TRUE(done(b));
  EXPECT_EQ(text(*a), R"({"staged":true})");
  EXPECT_EQ(text(*b), R"({"staged":true})");
  EXPECT_EQ(second->calls.size(), 2u);
}

TEST_F(StageCommandTest, CancelStopsAWaitingAndARunningStage) {
  auto first = std::make_shared<FakeStaging>();
  first->hold = true;
  auto a = stage(kStagePayload, first);
  std::string payload(kStagePayload);
  payload.replace(payload.find("op-1"), 4, "op-2");
  auto waiting = std::make_shared<FakeStaging>();
  auto b = stage(payload, waiting);
  ASSERT_TRUE(run_until(io_, [&] { return first->calls.size() == 1; }));
  // Lets the second stage register and queue for the lock, so that the cancellation finds it
  // waiting there.
  run_briefly(io_);
  (void)cleared();

  // The one waiting for the lock never runs.
  auto stop_waiting = cancel(R"({"operationId":"op-2","targetStorage":"primary"})");
  ASSERT_TRUE(done(stop_waiting));
  EXPECT_EQ(text(*stop_waiting),
            R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"not_requested"})");
  ASSERT_TRUE(done(b));
  EXPECT_EQ(text(*b), "error: Model transfer cancelled by the operator");
  EXPECT_TRUE(waiting->calls.empty());

  // The running one is dropped where it is.
  auto stop = cancel(R"(["op-1","primary",false,null])");
  ASSERT_TRUE(done(stop));
  EXPECT_EQ(text(*stop), R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"not_requested"})");
  ASSERT_TRUE(done(a));
  EXPECT_EQ(text(*a), "error: Model transfer cancelled by the operator");
  // Just the model step was logged: the image step does not start after a cancellation.
  EXPECT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(listed(), R"({"operations":[]})");
  // Each operation is cleared once, in the order of cancelling, including the one that never got
  // the lock.
  EXPECT_EQ(cleared(), (std::vector<std::string>{"op-2", "op-1"}));
  auto lock = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, kStageRepo);
  EXPECT_TRUE(lock->try_lock().has_value());

  // Cancelling an id that is not on the list is no error; "found" is what tells it from a real
  // stop. Without a purge, "shared" is accepted even though the manifest has no origin.
  auto unknown = cancel(R"({"operationId":"nope","targetStorage":"shared"})");
  ASSERT_TRUE(done(unknown));
  EXPECT_EQ(text(*unknown),
            R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"not_requested"})");
}

TEST_F(StageCommandTest, CancelledStageEndsOnlyOnceItsBlockingWorkHasReturned) {
  auto fake = std::make_shared<FakeStaging>();
  fake->blocking_job = std::make_shared<std::promise<void>>();
  auto a = stage(kStagePayload, fake);
  // Waits for the job itself to start, not just for the logged call, so that the cancellation
  // meets work that is really in progress.
  ASSERT_TRUE(run_until(io_, [&] { return fake->job_running->load(); }));
  auto stop = cancel(R"({"operationId":"op-1","targetStorage":"primary"})");
  run_briefly(io_);
  run_briefly(io_);
  // The abandoned job still runs: the target stays held and neither command has answered.
  EXPECT_FALSE(a->done);
  EXPECT_FALSE(stop->done);
  auto lock = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, kStageRepo);
  // The lock must stay taken while the job runs, as another stage could otherwise write to the
  // same target at the same time.
  EXPECT_FALSE(lock->try_lock().has_value());

  // Lets the job return, which drops its guard; the stage and the cancellation can then both
  // finish.
  fake->blocking_job->set_value();
  ASSERT_TRUE(done(a));
  ASSERT_TRUE(done(stop));
  EXPECT_EQ(text(*a), "error: Model transfer cancelled by the operator");
  EXPECT_EQ(text(*stop), R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"not_requested"})");
  EXPECT_TRUE(lock->try_lock().has_value());
}

TEST_F(StageCommandTest, PurgeAfterCancel) {
  const auto hub = dir_ / "disk" / "hub";
  const auto repo = hub / "models--org--model";
  // A temporary folder of the same model, named after the repository folder with a suffix. It
  // stands beside the repository, so a purge has to look for siblings by name.
  const auto leftover = hub / ("models--org--model.staging-tmp-" + std::string(40, 'c'));
  stdfs::create_directories(leftover);
  dir_.write(leftover / "part", "partial");

  auto missing = cancel(R"({"operationId":"x","targetStorage":"primary","purge":true})");
  ASSERT_TRUE(done(missing));
  // The missing id is reported even though no operation "x" exists, so the request is checked
  // whether or not there is anything to stop.
  EXPECT_EQ(text(*missing), "error: repoId is required when purge is true");

  // Another operation staging the same target blocks the purge.
  auto fake = std::make_shared<FakeStaging>();
  fake->hold = true;
  auto running = stage(kStagePayload, fake);
  ASSERT_TRUE(run_until(io_, [&] { return fake->calls.size() == 1; }));
  auto blocked =
      cancel(R"({"operationId":"other","targetStorage":"primary","purge":true,"repoId":"org/model"})");
  ASSERT_TRUE(done(blocked));
  // "other" is not running, so nothing is stopped, and "op-1" still holds the target. The purge
  // reports "blocked" and does not wait for the lock.
  EXPECT_EQ(text(*blocked), R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"blocked"})");
  EXPECT_TRUE(stdfs::exists(leftover));

  // Stopping it and purging removes the leftovers.
  auto purged =
      cancel(R"({"operationId":"op-1","targetStorage":"primary","purge":true,"repoId":"org/model"})");
  ASSERT_TRUE(done(purged));
  // Here the cancelled operation is the one holding the target, so once it has stopped the purge
  // can take the lock and delete the folder.
  EXPECT_EQ(text(*purged), R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"purged"})");
  ASSERT_TRUE(done(running));
  EXPECT_FALSE(stdfs::exists(leftover));

  // A complete repository stays; with nothing else left the purge finds nothing.
  const std::string rev(40, 'a');
  stdfs::create_directories(repo / "refs");
  stdfs::create_directories(repo / "snapshots" / rev);
  dir_.write(repo / "refs" / "main", rev);
  dir_.write(repo / "snapshots" / rev / "config.json", "{}");
  // Checks the setup itself: were the repository incomplete, the purge below would be testing
  // something else.
  ASSERT_TRUE(cache::is_repo_dir_complete(repo));
  auto absent =
      cancel(R"({"operationId":"op-1","targetStorage":"primary","purge":true,"repoId":"org/model"})");
  ASSERT_TRUE(done(absent));
  // "absent" means that there were no leftovers to remove; a complete repository does not count as
  // one.
  EXPECT_EQ(text(*absent), R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"absent"})");
  EXPECT_TRUE(cache::is_repo_dir_complete(repo));

  // A shared purge needs a mounted-path origin.
  auto shared =
      cancel(R"({"operationId":"op-1","targetStorage":"shared","purge":true,"repoId":"org/model"})");
  ASSERT_TRUE(done(shared));
  // The fixture's manifest has no shared origin at all.
  EXPECT_EQ(text(*shared), "error: shared purge requires a writable mounted-path origin on this node");
  // An origin of kind "nfs" is reached over the network and not through a mounted path, so it is
  // refused with the same text as having none.
  write_manifest(R"({"kind":"nfs","host":"127.0.0.1","export":"/export"})");
  auto nfs =
      cancel(R"({"operationId":"op-1","targetStorage":"shared","purge":true,"repoId":"org/model"})");
  ASSERT_TRUE(done(nfs));
  EXPECT_EQ(text(*nfs), "error: shared purge requires a writable mounted-path origin on this node");
}

TEST_F(StageCommandTest, RepositoryIdsAreCheckedBeforeAnythingRuns) {
  // A NUL would cut the path at the system call and land on the folder of "a".
  for (const std::string_view id : {R"(a\u0000/../../x)", "..", "models--x", "/abs", "", "a\\nb"}) {
    std::string payload(kStagePayload);
    payload.replace(payload.find("org/model"), 9, id);
    auto fake = std::make_shared<FakeStaging>();
    auto refused = stage(payload, fake);
    ASSERT_TRUE(done(refused));
    EXPECT_TRUE(text(*refused).starts_with("error: invalid repository id \"")) << text(*refused);
    EXPECT_TRUE(fake->calls.empty()) << id;
    EXPECT_EQ(listed(), R"({"operations":[]})");
    // The purge builds paths from the id as well, so it must refuse the same ones, although no
    // operation "x" exists.
    auto purge = cancel(R"({"operationId":"x","targetStorage":"primary","purge":true,"repoId":")" +
                        std::string(id) + "\"}");
    ASSERT_TRUE(done(purge));
    EXPECT_TRUE(text(*purge).starts_with("error: invalid repository id \"")) << text(*purge);
  }
}

TEST_F(StageCommandTest, PayloadsAreReadStrictly) {
  // `error` is searched for anywhere in the message, so text around it does not matter.
  struct Case {
    std::string_view payload;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"model":{"hfRepo":"a/b","source":"hf","downloadable":true},"targetStorage":"elsewhere","operationId":"o"})",
       "unknown variant `elsewhere`, expected `primary` or `shared`"},
      {R"({"model":{"hfRepo":"a/b","source":"hf","downloadable":true},"targetStorage":"primary"})",
       "missing field `operationId`"},
      {R"({"model":{"hfRepo":"a/b","source":"hf","downloadable":true},"targetStorage":"primary","operationId":"o","maxConnections":-1})",
       "invalid value"},
  };
  for (const auto& c : cases) {
    auto r = json::read<StageResourcesPayload>(bj::parse(c.payload));
    ASSERT_FALSE(r.has_value()) << c.payload;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  // An array is read by position, with null for an optional field that is not given. The fifth
  // element sets direct_download, the sixth the target storage and the eighth the rate of 5.
  auto array = json::read<StageResourcesPayload>(bj::parse(
      R"([{"hfRepo":"a/b","source":"hf","downloadable":false,"revision":"r"},null,"t",null,true,"shared","o",5,null])"));
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array->model.revision, "r");
  EXPECT_EQ(array->target_storage, cache::CacheStorageKind::kShared);
  EXPECT_EQ(array->max_bytes_per_second, 5u);
  EXPECT_TRUE(array->direct_download);
}

}  // namespace
}  // namespace zorv::staging
