/*
 * Exercises a channel that carries one value from a sender to a receiver, where either end can
 * also learn that the other has gone. Most tests park a coroutine on one end, act on the other end
 * from the test body, and run the loop until the recorded outcome is done. The rest of the checks
 * follow the ownership of the value through shared_ptr use counts.
 */
#include "common/async/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "async_test_util.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

TEST(OneShotTest, ValueReachesAWaitingReceiver) {
  ::zorv::test::TestIo io;
  auto [tx, rx] = make_oneshot<std::string>();
  auto [task, outcome] = start(io.get_executor(), rx.receive());
  run_briefly(io);
  EXPECT_FALSE(outcome->done);
  EXPECT_FALSE(tx.receiver_gone());
  EXPECT_TRUE(tx.send("grant"));
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ(*outcome->value, "grant");
  EXPECT_FALSE(tx.send("again"));  // one value only
}

TEST(OneShotTest, DroppedSenderEndsTheReceiveWithNothing) {
  ::zorv::test::TestIo io;
  auto [tx, rx] = make_oneshot<int>();
  auto [task, outcome] = start(io.get_executor(), rx.receive());
  run_briefly(io);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value);
  // The outcome has two layers: the outer optional says that the receive returned normally, the
  // inner nullopt that no value will come.
  EXPECT_EQ(*outcome->value, std::nullopt);
}

TEST(OneShotTest, SenderLearnsTheReceiverIsGone) {
  ::zorv::test::TestIo io;
  auto pair = make_oneshot<std::shared_ptr<int>>();
  auto tx = std::move(pair.first);
  // Held through a pointer so that the test can destroy the receiver at a chosen moment, while the
  // sender's wait is parked.
  auto rx = std::make_unique<OneShotReceiver<std::shared_ptr<int>>>(std::move(pair.second));
  auto [task, outcome] = start(io.get_executor(), tx.wait_receiver_gone());
  run_briefly(io);
  EXPECT_FALSE(outcome->done);

  rx.reset();
  EXPECT_TRUE(tx.receiver_gone());
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_FALSE(outcome->error);

  auto payload = std::make_shared<int>(1);
  EXPECT_FALSE(tx.send(payload));
  EXPECT_EQ(payload.use_count(), 1);  // dropped, not kept in the slot
}

TEST(OneShotTest, UnreadValueIsDroppedWithTheReceiver) {
  auto payload = std::make_shared<int>(1);
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(payload));
  // One reference is the test's own, the other belongs to the value waiting unread in the channel.
  EXPECT_EQ(payload.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(payload.use_count(), 1);
  EXPECT_TRUE(tx.receiver_gone());
}

TEST(OneShotTest, AbortedReceiveKeepsTheValueForTheNextOne) {
  ::zorv::test::TestIo io;
  auto [tx, rx] = make_oneshot<int>();
  auto [first_task, first] = start(io.get_executor(), rx.receive());
  run_briefly(io);
  // The abort lands before the task runs again, together with the value.
  first_task.abort();
  // The send succeeds although the receive was aborted, because the receiver object itself still
  // exists; the value stays for its next receive.
  EXPECT_TRUE(tx.send(42));
  ASSERT_TRUE(run_until(io, [&] { return first->done; }));
  EXPECT_TRUE(first->aborted());
  EXPECT_FALSE(tx.receiver_gone());

  auto [second_task, second] = start(io.get_executor(), rx.receive());
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  EXPECT_EQ(second->value, std::optional<int>(42));
}

TEST(OneShotTest, MoveAssigningOverAnUnusedSenderReleasesIt) {
  ::zorv::test::TestIo io;
  auto [tx1, rx1] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  auto [task, outcome] = start(io.get_executor(), rx1.receive());
  run_briefly(io);
  // The assignment drops the sender's first channel, which ends the parked receive with nothing,
  // and takes over the second one.
  tx1 = std::move(tx2);  // rx1's sender is gone now
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ(*outcome->value, std::nullopt);
  // This send goes to rx2, which is still alive, so it is accepted.
  EXPECT_TRUE(tx1.send(5));
}

}  // namespace
}  // namespace zorv::async
