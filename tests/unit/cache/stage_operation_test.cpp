/*
 * Exercises the registry of running stage operations: registration under an id, limits changed
 * while an operation runs, and the order in which an abandoned operation gives up its target lock
 * and its entry. A guard from register_stage_operation is either completed, which removes the
 * entry, or dropped, which marks the operation abandoned and leaves the clean-up waiting for work
 * in flight. The tests hold work guards in blocking jobs that end when a promise is set, so the
 * state between two steps can be observed. The registry outlives a single test, which is why the
 * fixture clears it.
 */
#include "cache/stage_operation.h"

#include <gtest/gtest.h>

#include <future>

#include "cache/target_lock.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::staging {
namespace {

namespace bj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

class StageOperationTest : public ::testing::Test {
 protected:
  // Removes entries a test leaves behind on purpose, such as the retained op-r. The body runs
  // before io_ is destroyed, so the executor handed to the registry still exists at this point.
  ~StageOperationTest() override { clear_stage_operations_for_tests(); }

  // Without a cap the listing shows null for maxBytesPerSecond, and without a connection count it
  // shows 8.
  static StageOperationPtr make_op(std::string repo = "org/model",
                                   std::optional<std::uint64_t> cap = {},
                                   std::optional<std::uint64_t> conns = {}) {
    return std::make_shared<StageOperation>(std::move(repo), cache::CacheStorageKind::kPrimary,
                                            cap, conns);
  }

  // Reads the payload, runs the update to its end on io_ and returns the answer. A refusal comes
  // back as a JSON string, so callers can compare both outcomes as compact text.
  bj::value update(std::string_view payload) {
    auto limits = json::read<StageOperationLimits>(bj::parse(payload));
    EXPECT_TRUE(limits.has_value());
    auto [task, out] = start(io_.get_executor(), update_stage_limits(std::move(*limits)));
    EXPECT_TRUE(run_until(io_, [&] { return out->done; }));
    const auto& result = *out->value;
    return result ? *result : bj::value(result.error());
  }

  // A blocking-pool job holding a work guard until `release` is set.
  std::shared_ptr<async::test_util::Outcome<void>> job(StageWorkGuard guard,
                                                       std::shared_future<void> release) {
    // Holding the guard through a shared_ptr keeps the closure copyable whatever the guard itself
    // allows. The reset after the wait gives the guard up as the job's last step, not whenever the
    // closure happens to be destroyed. If a test leaves early, destroying its promise also makes
    // the future ready, so the wait ends and the pool thread is not stuck.
    auto work = async::blocking([guard = std::make_shared<StageWorkGuard>(std::move(guard)),
                                 release]() mutable {
      release.wait();
      guard.reset();
    });
    return start(io_.get_executor(), std::move(work)).second;
  }

  ::zorv::test::TestIo io_;
};

TEST_F(StageOperationTest, ListedAndLimited) {
  // Registered as op-b and then op-a, yet listed the other way round below: the listing is ordered
  // by id.
  auto first = register_stage_operation("op-b", make_op(), io_.get_executor());
  auto second = register_stage_operation("op-a", make_op("org/other", 2048, 3), io_.get_executor());
  ASSERT_TRUE(first && second);
  auto taken = register_stage_operation("op-a", make_op(), io_.get_executor());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "stage operation op-a is already running");

  EXPECT_EQ(json::to_compact(list_stage_operations()),
            R"({"operations":[{"operationId":"op-a","maxBytesPerSecond":2048,"maxConnections":3,"state":"running"},)"
            R"({"operationId":"op-b","maxBytesPerSecond":null,"maxConnections":8,"state":"running"}]})");

  EXPECT_EQ(json::to_compact(update(R"({"operationId":"op-b","maxBytesPerSecond":1048576,"maxConnections":2})")),
            R"({"operationId":"op-b","maxBytesPerSecond":1048576,"maxConnections":2,"updated":true})");
  EXPECT_EQ(first->operation()->limiter->cap(), 1048576u);
  // The positional form works here too. Its null lifts the cap of 2048, which the limiter then
  // reports as 0.
  EXPECT_EQ(json::to_compact(update(R"(["op-a",null,5])")),
            R"({"operationId":"op-a","maxBytesPerSecond":null,"maxConnections":5,"updated":true})");
  EXPECT_EQ(second->operation()->limiter->cap(), 0u);
  // An unknown id is no error: the request is echoed with "updated" false, and the cap left out
  // reads as null.
  EXPECT_EQ(json::to_compact(update(R"({"operationId":"nope","maxConnections":1})")),
            R"({"operationId":"nope","maxBytesPerSecond":null,"maxConnections":1,"updated":false})");
  // The inner quotes belong to the expected text, because update wraps the refusal in a JSON
  // string.
  const std::string refusal =
      R"("maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive")";
  EXPECT_EQ(json::to_compact(update(R"({"operationId":"op-a","maxConnections":0})")), refusal);
  // Although the limiter uses 0 for "no cap", a request has to say null for that; a cap of 0 is
  // refused.
  EXPECT_EQ(json::to_compact(update(R"({"operationId":"op-a","maxBytesPerSecond":0,"maxConnections":1})")),
            refusal);

  first->complete();
  second->complete();
  EXPECT_EQ(json::to_compact(list_stage_operations()), R"({"operations":[]})");
}

TEST_F(StageOperationTest, AbandonedOperationDrainsItsRunningJobs) {
  auto op = make_op();
  std::promise<void> release_first, release_second;
  // Each guard counts as one piece of work in flight, so draining has to wait for both jobs.
  auto g1 = begin_stage_work(op);
  auto g2 = begin_stage_work(op);
  ASSERT_TRUE(g1 && g2);
  auto j1 = job(std::move(*g1), release_first.get_future().share());
  auto j2 = job(std::move(*g2), release_second.get_future().share());

  // The waiter starts before the mark is set, so the test covers waking a pending wait.
  auto [wa, abandoned] = start(io_.get_executor(), wait_stage_operation_abandoned(op));
  mark_stage_operation_abandoned(*op);
  ASSERT_TRUE(run_until(io_, [&] { return abandoned->done; }));
  // Once abandoned, an operation accepts no new work, so its count in flight can only fall.
  auto third = begin_stage_work(op);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), "Model transfer cancelled by the operator");

  auto [wd, drained] = start(io_.get_executor(), wait_stage_work_drained(op));
  // Gives the drain waiter a chance to finish too early; with two jobs still blocked it must not.
  run_briefly(io_);
  EXPECT_FALSE(drained->done);
  release_first.set_value();
  ASSERT_TRUE(run_until(io_, [&] { return j1->done; }));
  // One of two guards is gone, leaving one in flight, and that must still hold the waiter back.
  run_briefly(io_);
  EXPECT_FALSE(drained->done);
  release_second.set_value();
  ASSERT_TRUE(run_until(io_, [&] { return drained->done; }));
  EXPECT_EQ(op->in_flight, 0u);
}

TEST_F(StageOperationTest, DroppedCommandReleasesTheTargetOnlyAfterItsJob) {
  auto lock = cache::acquire_model_target_lock(cache::CacheStorageKind::kPrimary, "org/drop");
  auto op = make_op("org/drop");
  std::promise<void> release;
  std::shared_ptr<async::test_util::Outcome<void>> running;
  {
    auto guard = register_stage_operation("op-drop", op, io_.get_executor());
    ASSERT_TRUE(guard.has_value());
    // The lock is stored in the operation, not in this scope. Leaving the scope therefore does not
    // free the target, and it stays taken for as long as the abandoned operation keeps it.
    op->target_lock = *lock->try_lock();
    auto work = begin_stage_work(op);
    ASSERT_TRUE(work.has_value());
    // The work guard moves into the job, so at the end of the scope only the registration guard is
    // dropped and the job keeps the operation busy.
    running = job(std::move(*work), release.get_future().share());
  }  // the command's future is dropped here
  // Checked before io_ runs again: dropping the guard sets the mark at once, and only the clean-up
  // is left to the executor.
  EXPECT_TRUE(op->abandoned.load());
  run_briefly(io_);
  EXPECT_TRUE(lock->locked());  // the job still runs
  EXPECT_EQ(op->finished.load(), StageFinishState::kLive);
  EXPECT_NE(find_stage_operation("op-drop"), nullptr);

  release.set_value();
  // Unregistering comes after the job has given up its guard, and by then the target lock must be
  // free as well, as the next check shows.
  ASSERT_TRUE(run_until(io_, [&] { return op->finished.load() == StageFinishState::kUnregistered; }));
  EXPECT_FALSE(lock->locked());
  // The job's outcome reaches io_ on its own path and may arrive after the unregistration, so it
  // needs a wait of its own.
  EXPECT_TRUE(run_until(io_, [&] { return running->done; }));
  EXPECT_EQ(find_stage_operation("op-drop"), nullptr);
}

// With an empty executor there is nothing to run the clean-up on. The entry then stays in the
// registry and is listed as "abandoned" instead of vanishing without its work having been waited
// for.
TEST_F(StageOperationTest, DroppedWithoutRuntimeIsRetained) {
  auto op = make_op();
  { auto guard = register_stage_operation("op-r", op, {}); }
  EXPECT_EQ(op->finished.load(), StageFinishState::kRetained);
  EXPECT_EQ(json::to_compact(list_stage_operations()),
            R"({"operations":[{"operationId":"op-r","maxBytesPerSecond":null,"maxConnections":8,"state":"abandoned"}]})");
}

TEST_F(StageOperationTest, UnregisteringAnotherOperationsIdLeavesItsEntry) {
  auto mine = make_op();
  auto theirs = make_op();
  auto guard = register_stage_operation("op-x", theirs, io_.get_executor());
  ASSERT_TRUE(guard.has_value());
  // The id matches but the operation does not: mine was never registered under op-x. The call
  // settles mine as unregistered and must leave the entry of theirs in place, so a late clean-up
  // cannot remove a newer operation that uses the same id.
  unregister_stage_operation("op-x", mine);
  EXPECT_EQ(mine->finished.load(), StageFinishState::kUnregistered);
  EXPECT_EQ(find_stage_operation("op-x"), theirs);
  // Without this the guard would be dropped at the end of the test and the operation treated as
  // abandoned.
  guard->complete();
}

TEST_F(StageOperationTest, ExtraSourcesAreAddedOncePerPlace) {
  auto guard = register_stage_operation("op-e", make_op(), io_.get_executor());
  ASSERT_TRUE(guard.has_value());
  auto extend = [](std::string_view payload) {
    auto p = json::read<ExtendStageSourcesPayload>(bj::parse(payload));
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return json::to_compact(extend_stage_sources(*p));
  };
  // Six sources go in and four are added. The second origin repeats the first, its unknown key "x"
  // making no difference, and the two peers share a base URL, so the differing grants g1 and g2 do
  // not make them two places. The upstreams differ by URL and both count.
  EXPECT_EQ(extend(R"({"operationId":"op-e","sources":[
      {"kind":"origin"},{"kind":"origin","x":1},
      {"kind":"peer","baseUrl":"http://a","grant":"g1"},{"grant":"g2","baseUrl":"http://a","kind":"peer"},
      {"kind":"upstream","url":"https://u/1"},{"kind":"upstream","url":"https://u/2"}]})"),
            R"({"operationId":"op-e","added":4})");
  // Repeats are also recognised against sources added by an earlier call.
  EXPECT_EQ(extend(R"({"operationId":"op-e","sources":[{"kind":"upstream","url":"https://u/1"}]})"),
            R"({"operationId":"op-e","added":0})");
  EXPECT_EQ(guard->operation()->extra_sources.size(), 4u);
  guard->complete();
}

}  // namespace
}  // namespace zorv::staging
