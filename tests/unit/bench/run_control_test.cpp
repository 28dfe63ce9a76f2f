/*
 * Exercises the bookkeeping around bench requests: GPU claims, the registry of running requests
 * and the signal that a request has ended. Claims are state shared by the whole process, so the
 * claim test needs an empty list at its start and leaves one behind. The registry and the signal
 * are created per test.
 */
#include "bench/run_control.h"

#include <gtest/gtest.h>

#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

using async::test_util::run_briefly;
using async::test_util::run_until;

// Gives each entry its own control and done signal, so cancelling one request cannot wake another.
BenchRunEntry registry_entry(std::vector<BenchRunPair> runs) {
  return {
      std::move(runs), std::make_shared<BenchRunControl>(), std::make_shared<BenchRunDone>(), {}};
}

TEST(BenchGpuClaims, ClaimsAllOrNothingAndGivesBackExactlyItsOwn) {
  ASSERT_TRUE(bench_gpu_claims().empty());
  {
    auto first = claim_bench_gpus({0});
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_bench_gpus({0})) << "GPU 0 is busy";
    EXPECT_FALSE(claim_bench_gpus({2, 0})) << "one busy index refuses the whole list";
    EXPECT_EQ(bench_gpu_claims(), std::vector<std::int64_t>{0}) << "nothing of a refusal stays";
    auto none = claim_bench_gpus({});
    EXPECT_TRUE(none) << "an empty list is never busy";
    // A repeated index counts once, and the claims are listed in ascending order: {3, 2, 3} next
    // to GPU 0 gives 0, 2, 3.
    auto second = claim_bench_gpus({3, 2, 3});
    ASSERT_TRUE(second);
    EXPECT_EQ(bench_gpu_claims(), (std::vector<std::int64_t>{0, 2, 3}));
    // Moving passes on the duty to release. Destroying the emptied source must free nothing; GPUs
    // 2 and 3 are released when moved leaves the scope.
    BenchGpuClaim moved = std::move(*second);
    second.reset();
    EXPECT_EQ(bench_gpu_claims(), (std::vector<std::int64_t>{0, 2, 3})) << "a moved-from claim";
  }
  EXPECT_TRUE(bench_gpu_claims().empty());
}

TEST(BenchRunRegistry, SharedResultIdsCancellationAndTakeAll) {
  BenchRunRegistry registry;
  auto a = registry_entry({{5, 10}, {5, 11}});
  // A second reference to the control, taken before the entry is moved into the registry.
  auto control_a = a.control;
  // An empty result means that the entry was inserted; otherwise it holds the result id that is
  // already running.
  EXPECT_FALSE(registry.insert_unless_running(10, std::move(a)));
  // Result 12 is free but 11 is not, so the whole entry is refused and the size stays 1.
  EXPECT_EQ(registry.insert_unless_running(12, registry_entry({{6, 12}, {6, 11}})), 11)
      << "the first run already running, in request order";
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(registry.insert_unless_running(20, registry_entry({{6, 20}})));

  EXPECT_FALSE(registry.cancel_run(5, 12)) << "no entry runs this exact pair";
  EXPECT_FALSE(registry.cancel_run(6, 10));
  // Read before the cancel, since waiters notice a wake-up by a changed version.
  const std::uint64_t seen = control_a->wake().version();
  EXPECT_TRUE(registry.cancel_run(5, 11));
  EXPECT_TRUE(control_a->run_cancelled(11));
  EXPECT_FALSE(control_a->run_cancelled(10));
  EXPECT_NE(control_a->wake().version(), seen) << "the entry's waiters are woken";

  EXPECT_EQ(registry.entries_of_benchmark(5).size(), 1u);
  EXPECT_TRUE(registry.entries_of_benchmark(7).empty());
  EXPECT_EQ(registry.take_all().size(), 2u);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(BenchRunDone, AWaiterSeesAFinishThatCameBeforeOrDuringItsWait) {
  test::TestIo io;
  auto done = std::make_shared<BenchRunDone>();
  // Two waiters start before the finish and a third one after it, so the signal must wake all
  // waiters and also stay set.
  auto [w1, out1] = async::test_util::start<void>(io.get_executor(), done->wait());
  auto [w2, out2] = async::test_util::start<void>(io.get_executor(), done->wait());
  run_briefly(io);
  EXPECT_FALSE(out1->done);
  done->finish();
  ASSERT_TRUE(run_until(io, [&] { return out1->done && out2->done; }));
  auto [w3, out3] = async::test_util::start<void>(io.get_executor(), done->wait());
  ASSERT_TRUE(run_until(io, [&] { return out3->done; }));
}

}  // namespace
}  // namespace zorv::bench
