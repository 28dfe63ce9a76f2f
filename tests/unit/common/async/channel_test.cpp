/*
 * Exercises a bounded queue that carries values between coroutines and OS threads: non-blocking,
 * timed, awaited and thread-blocking sends, against immediate and awaited receives. Tasks are
 * spawned on a test io_context with start(), which returns a handle for aborting and an outcome to
 * inspect. No handler runs until the test drives the io, so run_briefly() is what parks a task on
 * the channel, and run_until() waits for its outcome. Sends after a close, or still waiting at it,
 * end with kClosed, while receives drain what is queued and then yield nullopt.
 */
#include "common/async/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "common/async/task.h"
#include "common/time/time.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using namespace std::chrono_literals;
using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

TEST(ChannelTest, TrySendReportsQueuedFullAndClosed) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_EQ(ch.try_send(1), SendResult::kQueued);
  EXPECT_EQ(ch.try_send(2), SendResult::kQueued);
  EXPECT_EQ(ch.try_send(3), SendResult::kFull);
  EXPECT_EQ(ch.size(), 2u);
  // Taking 1 frees one of the two slots, so the 3 that was just refused now fits.
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_send(3), SendResult::kQueued);
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.try_send(4), SendResult::kClosed);
  // What was queued before the close is still delivered, in order.
  EXPECT_EQ(ch.try_receive(), 2);
  EXPECT_EQ(ch.try_receive(), 3);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveWaitsForAValueThenDrainsAfterClose) {
  ::zorv::test::TestIo io;
  auto ch = std::make_shared<Channel<std::string>>(4);
  auto [t1, first] = start(io.get_executor(), ch->receive());
  // Lets the task start and park; without this the check below would hold merely because nothing
  // had run.
  run_briefly(io);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(ch->try_send("a"), SendResult::kQueued);
  ASSERT_TRUE(run_until(io, [&] { return first->done; }));
  EXPECT_EQ(first->value, std::optional<std::string>("a"));

  EXPECT_EQ(ch->try_send("b"), SendResult::kQueued);
  ch->close();
  auto [t2, second] = start(io.get_executor(), ch->receive());
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  EXPECT_EQ(second->value, std::optional<std::string>("b"));
  auto [t3, third] = start(io.get_executor(), ch->receive());
  ASSERT_TRUE(run_until(io, [&] { return third->done; }));
  // The outer optional says that the receive returned instead of throwing; the inner one is the
  // channel's own answer, empty once it is closed and drained.
  ASSERT_TRUE(third->value);
  EXPECT_EQ(*third->value, std::nullopt);
}

TEST(ChannelTest, SendForOnAFullChannel) {
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  auto ch = std::make_shared<Channel<int>>(1);
  ASSERT_EQ(ch->try_send(0), SendResult::kQueued);

  // Times out only once the manual time passes the limit.
  auto [t1, timed_out] = start(io.get_executor(), ch->send_for(1, 5s));
  // The send has to be waiting before the clock moves, so that its 5 s count from the time before
  // the advance.
  run_briefly(io);
  clock.advance(4999ms);
  run_briefly(io);
  EXPECT_FALSE(timed_out->done);
  // 4999 ms + 1 ms is exactly the 5 s limit, and reaching it is enough to time out.
  clock.advance(1ms);
  ASSERT_TRUE(run_until(io, [&] { return timed_out->done; }));
  EXPECT_EQ(timed_out->value, SendResult::kFull);
  EXPECT_EQ(ch->size(), 1u);

  // Room before the limit: queued.
  auto [t2, queued] = start(io.get_executor(), ch->send_for(2, 5s));
  run_briefly(io);
  // The clock stands still here, so only the slot freed by this receive can complete the send.
  EXPECT_EQ(ch->try_receive(), 0);
  ASSERT_TRUE(run_until(io, [&] { return queued->done; }));
  EXPECT_EQ(queued->value, SendResult::kQueued);

  // Aborted while waiting: ends at once, nothing queued, and the next receive (which wakes
  // waiting senders) must not touch the aborted one.
  auto [t3, aborted] = start(io.get_executor(), ch->send_for(3, 1h));
  run_briefly(io);
  t3.abort();
  ASSERT_TRUE(run_until(io, [&] { return aborted->done; }));
  EXPECT_TRUE(aborted->aborted());
  EXPECT_EQ(ch->try_receive(), 2);
  EXPECT_EQ(ch->try_receive(), std::nullopt);
  // Gives a wake-up posted by the receives above the chance to run while the channel and the
  // aborted task's outcome still exist.
  run_briefly(io);
}

TEST(ChannelTest, SendForWithoutATimeLimitLeftStillTriesOnce) {
  ::zorv::test::TestIo io;
  auto ch = std::make_shared<Channel<int>>(1);
  auto [t1, queued] = start(io.get_executor(), ch->send_for(1, 0s));
  ASSERT_TRUE(run_until(io, [&] { return queued->done; }));
  EXPECT_EQ(queued->value, SendResult::kQueued);
  auto [t2, full] = start(io.get_executor(), ch->send_for(2, 0s));
  ASSERT_TRUE(run_until(io, [&] { return full->done; }));
  EXPECT_EQ(full->value, SendResult::kFull);
}

TEST(ChannelTest, CloseWakesEveryWaitingSenderAndReceiver) {
  ::zorv::test::TestIo io;
  auto full = std::make_shared<Channel<int>>(1);
  ASSERT_EQ(full->try_send(0), SendResult::kQueued);
  // Only the outcomes are kept: a task runs on after its handle is dropped.
  std::vector<std::shared_ptr<test_util::Outcome<SendResult>>> senders;
  for (int i = 1; i <= 3; ++i)
    senders.push_back(start(io.get_executor(), full->send_for(i, 1h)).second);
  auto [t, plain_send] = start(io.get_executor(), full->send(9));

  auto empty = std::make_shared<Channel<int>>(1);
  auto [r1, rx1] = start(io.get_executor(), empty->receive());
  auto [r2, rx2] = start(io.get_executor(), empty->receive());
  run_briefly(io);

  // The 0 still fills the only slot, so no waiting sender can end with kQueued, and the 1 h limits
  // lie far beyond the 60 s of run_until().
  full->close();
  empty->close();
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& s : senders) {
      if (!s->done) return false;
    }
    return plain_send->done && rx1->done && rx2->done;
  }));
  for (auto& s : senders) EXPECT_EQ(s->value, SendResult::kClosed);
  EXPECT_EQ(plain_send->value, SendResult::kClosed);
  ASSERT_TRUE(rx1->value && rx2->value);
  EXPECT_EQ(*rx1->value, std::nullopt);
  EXPECT_EQ(*rx2->value, std::nullopt);
}

// Each slot that comes free wakes one waiting sender, the longest waiting first; one that gave up
// is skipped.
TEST(ChannelTest, WaitingSendersAreWokenOnePerSlotInOrder) {
  ::zorv::test::TestIo io;
  auto ch = std::make_shared<Channel<int>>(1);
  ASSERT_EQ(ch->try_send(0), SendResult::kQueued);
  auto [t1, first] = start(io.get_executor(), ch->send(1));
  // Parking each sender before the next one starts fixes the waiting order as 1, 2, 3.
  run_briefly(io);
  auto [t2, second] = start(io.get_executor(), ch->send(2));
  run_briefly(io);
  auto [t3, third] = start(io.get_executor(), ch->send_for(3, 1h));
  run_briefly(io);

  t1.abort();
  ASSERT_TRUE(run_until(io, [&] { return first->done; }));
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(ch->try_receive(), 0);  // wakes the second sender only
  ASSERT_TRUE(run_until(io, [&] { return second->done; }));
  EXPECT_EQ(second->value, SendResult::kQueued);
  // The second sender's 2 has refilled the single slot, so the third waits until that is received
  // as well.
  EXPECT_FALSE(third->done);
  EXPECT_EQ(ch->try_receive(), 2);
  ASSERT_TRUE(run_until(io, [&] { return third->done; }));
  EXPECT_EQ(third->value, SendResult::kQueued);
  EXPECT_EQ(ch->try_receive(), 3);
}

TEST(ChannelTest, AbortedReceiveTakesNoValue) {
  ::zorv::test::TestIo io;
  auto ch = std::make_shared<Channel<int>>(2);
  auto [t1, first] = start(io.get_executor(), ch->receive());
  run_briefly(io);
  // No handler runs between the abort and the send, so the task finds both when it resumes. The
  // abort has to win and leave the 7 in the queue, or the value would be lost.
  t1.abort();
  EXPECT_EQ(ch->try_send(7), SendResult::kQueued);  // lands with the abort
  ASSERT_TRUE(run_until(io, [&] { return first->done; }));
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(ch->try_receive(), 7);
}

TEST(ChannelTest, EightOsThreadsAndAReceivingTask) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  ::zorv::test::TestIo io;
  auto ch = std::make_shared<Channel<std::pair<int, int>>>(16);

  // One list per producer. Only the consumer task writes to them and to drained, and it runs on
  // this thread inside run_until(), so neither needs a lock.
  std::vector<std::vector<int>> seen(kThreads);
  bool drained = false;
  // State comes in as parameters, not captures: a coroutine keeps its parameters in its frame,
  // while captures would live in the lambda object. The two references stay valid because the test
  // waits for drained before it reads the lists.
  auto consumer = [](std::shared_ptr<Channel<std::pair<int, int>>> ch,
                     std::vector<std::vector<int>>& seen, bool& drained) -> asio::awaitable<void> {
    while (auto item = co_await ch->receive()) seen[item->first].push_back(item->second);
    drained = true;
  };
  spawn(io.get_executor(), consumer(ch, seen, drained));

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([ch, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half the threads block, half retry try_send: both paths must be safe together. The
        // retries pause a little: spinning, four threads would keep the channel's lock taken on
        // every core, and the receiving runtime thread would wait for holders the loaded machine
        // has preempted (a stall of the test's making, not the channel's).
        if (t % 2 == 0) {
          ASSERT_EQ(ch->send_blocking({t, i}), SendResult::kQueued);
        } else {
          // Any result but kFull ends the retries, so a value refused with kClosed would show up
          // as a short list in the size check.
          while (ch->try_send({t, i}) == SendResult::kFull) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }
      }
    });
  }
  // Closing must wait for all producers, or late sends would be refused. The joins need a thread
  // of their own because this one has to run the consumer: 8 x 2000 values pass through 16 slots,
  // and with nobody receiving the producers would not finish.
  std::thread closer([&] {
    for (auto& p : producers) p.join();
    ch->close();
  });
  ASSERT_TRUE(run_until(io, [&] { return drained; }));
  closer.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread)) << "thread " << t;
    // Order is promised per producer only; how the eight streams interleave is left open.
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(ChannelTest, BlockedOsThreadSenderIsReleasedByClose) {
  auto ch = std::make_shared<Channel<int>>(1);
  ASSERT_EQ(ch->try_send(0), SendResult::kQueued);
  SendResult result = SendResult::kQueued;
  std::thread sender([&] { result = ch->send_blocking(1); });
  // The sender may be blocked already or not yet in its call; with the slot taken, both must end
  // in kClosed.
  ch->close();
  // Would hang if close() left the sender blocked; it also makes result readable from this thread
  // without a lock.
  sender.join();
  EXPECT_EQ(result, SendResult::kClosed);
}

}  // namespace
}  // namespace zorv::async
