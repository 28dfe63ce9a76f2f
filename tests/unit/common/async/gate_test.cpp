#include "common/async/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "common/async/task.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

TEST(GateTest, CloseWaitsForHoldersAndRefusesNewEntries) {
  ::zorv::test::TestIo io;
  Gate gate;
  auto first = gate.enter();
  auto second = gate.enter();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(gate.count(), 2u);

  auto [task, closed] = start(io.get_executor(), gate.close());
  // Closing begins at the call, before the task runs.
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(gate.try_enter());
  run_briefly(io);
  EXPECT_FALSE(closed->done);

  first->reset();
  run_briefly(io);
  EXPECT_FALSE(closed->done) << "one holder is still out";
  // A moved-from holder leaves nothing behind; the moved-to one leaves once.
  Gate::Holder moved = std::move(*second);
  second.reset();
  EXPECT_EQ(gate.count(), 1u);
  moved.reset();
  ASSERT_TRUE(run_until(io, [&] { return closed->done; }));
  EXPECT_FALSE(closed->error);
  EXPECT_EQ(gate.count(), 0u);

  // Unpaired leaves stop at zero; a reopened gate admits again.
  EXPECT_FALSE(gate.leave());
  EXPECT_EQ(gate.count(), 0u);
  gate.reopen();
  EXPECT_TRUE(gate.try_enter());
  EXPECT_FALSE(gate.leave()) << "the gate is open: no drain to report";
  EXPECT_TRUE(gate.close_entries()) << "empty when closed";
}

TEST(GateTest, LastLeaveOfAClosedGateIsReported) {
  Gate gate;
  ASSERT_TRUE(gate.try_enter());
  ASSERT_TRUE(gate.try_enter());
  EXPECT_FALSE(gate.close_entries());
  EXPECT_FALSE(gate.leave());
  EXPECT_TRUE(gate.leave());
}

TEST(GateTest, AbortedCloseEndsAtOnceAndALaterCloseStillDrains) {
  ::zorv::test::TestIo io;
  Gate gate;
  auto holder = gate.enter();
  auto [task, closed] = start(io.get_executor(), gate.close());
  run_briefly(io);
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return closed->done; }));
  EXPECT_TRUE(closed->aborted());
  EXPECT_TRUE(gate.is_closed()) << "an aborted wait does not reopen the gate";

  auto [again, drained] = start(io.get_executor(), gate.drained());
  run_briefly(io);
  EXPECT_FALSE(drained->done);
  holder.reset();
  ASSERT_TRUE(run_until(io, [&] { return drained->done; }));
  EXPECT_FALSE(drained->error);
}

// Holders taken and dropped on OS threads while a task closes the gate: the close ends only once
// every entry that got in has left, and no entry gets in after it.
TEST(GateTest, EntriesFromThreadsAreAllWaitedFor) {
  ::zorv::test::TestIo io;
  Gate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<int> entered_after_close{0};
  std::atomic<bool> closed_flag{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const bool was_closed = closed_flag.load();
        auto holder = gate.enter();
        if (!holder) continue;
        if (was_closed) entered_after_close.fetch_add(1);
        inside.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  // Let the threads run a little before closing.
  while (gate.count() == 0) std::this_thread::yield();
  // Closing begins at the call: a thread that sees the flag enters after it.
  auto [task, closed] = start(io.get_executor(), gate.close());
  closed_flag.store(true);
  const bool done = run_until(io, [&] { return closed->done; });
  EXPECT_EQ(inside.load(), 0) << "close ended with a holder still inside";
  stop.store(true);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(closed->error);
  EXPECT_EQ(entered_after_close.load(), 0);
  EXPECT_EQ(gate.count(), 0u);
}

}  // namespace
}  // namespace zorv::async
