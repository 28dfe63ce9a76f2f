/*
 * Checks how with_timeout and with_timeout_keeping bound an awaitable: a result in time, a limit
 * that runs out, an error from the operation, and an abort from outside. Time comes from a
 * ManualClock, so limits of seconds or hours pass only when a test advances it. The usual order is
 * to start the bounded operation, run the loop so that it parks, and then notify, advance or
 * abort. The operations report through references to locals of the test, which must outlive them.
 */
#include "common/async/timeout.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "async_test_util.h"
#include "common/async/notify.h"
#include "common/time/time.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using namespace std::chrono_literals;
using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

// Waits on `notify`, noting whether the wait was cancelled, then returns `value`.
asio::awaitable<int> wait_then(Notify& notify, int value, bool& cancelled) {
  try {
    co_await notify.notified();
  } catch (const boost::system::system_error& e) {
    // The flag is set only for a cancelled wait, and the exception goes on, so the caller still
    // sees the operation fail and `value` is never returned.
    cancelled = e.code() == asio::error::operation_aborted;
    throw;
  }
  co_return value;
}

// The unreachable co_return is what makes this a coroutine. Without it the throw would happen
// while the argument for with_timeout is being built, and not when the operation is awaited.
asio::awaitable<int> fail_at_once() {
  throw std::runtime_error("disk gone");
  co_return 0;
}

TEST(WithTimeoutTest, ResultBeforeTheLimit) {
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  Notify notify;
  bool cancelled = false;
  auto [task, outcome] =
      start(io.get_executor(), with_timeout(wait_then(notify, 5, cancelled), 10s));
  run_briefly(io);
  notify.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  // Two layers of optional: the outer one says the task returned without an exception, the inner
  // one that the operation beat the limit.
  EXPECT_EQ(outcome->value, std::optional<std::optional<int>>(5));
  EXPECT_FALSE(cancelled);
}

TEST(WithTimeoutTest, TimeRunsOutAndTheOpIsCancelled) {
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  Notify notify;
  bool cancelled = false;
  auto [task, outcome] =
      start(io.get_executor(), with_timeout(wait_then(notify, 5, cancelled), 10s));
  // The operation and its limit must be in place before the clock moves. Advancing by 9 s then
  // leaves one of the ten seconds, and the further 1 s reaches the limit exactly, which already
  // counts as run out.
  run_briefly(io);
  clock.advance(9s);
  run_briefly(io);
  EXPECT_FALSE(outcome->done);
  clock.advance(1s);
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value) << "unexpected exception";
  EXPECT_EQ(*outcome->value, std::nullopt);
  EXPECT_TRUE(cancelled);
}

// Models a receive that had already taken its item when the cancellation reached it: the value
// exists, and only with_timeout_keeping hands it on.
asio::awaitable<int> hand_over_though_cancelled(Notify& notify, int value) {
  try {
    co_await notify.notified();
  } catch (const boost::system::system_error&) {
  }
  // Reached on both paths: after a normal wake-up and after the swallowed cancellation.
  co_return value;
}

TEST(WithTimeoutTest, KeepingVariantReturnsAValueProducedAsTheTimeRanOut) {
  struct Case {
    bool keeping;
    std::optional<int> expected;
  };
  // Both rounds run the same operation, which yields 7 after being cancelled at 10 s. The plain
  // variant drops that 7 and answers nullopt; the keeping one returns it.
  for (const Case c : {Case{false, std::nullopt}, Case{true, 7}}) {
    time::ManualClock clock;
    ::zorv::test::TestIo io;
    Notify notify;
    auto op = hand_over_though_cancelled(notify, 7);
    auto bounded =
        c.keeping ? with_timeout_keeping(std::move(op), 10s) : with_timeout(std::move(op), 10s);
    auto [task, outcome] = start(io.get_executor(), std::move(bounded));
    run_briefly(io);
    clock.advance(10s);
    ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
    ASSERT_TRUE(outcome->value) << "unexpected exception";
    EXPECT_EQ(*outcome->value, c.expected) << "keeping " << c.keeping;
  }
}

TEST(WithTimeoutTest, KeepingVariantStillTimesOutAnOpThatThrows) {
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  Notify notify;
  bool cancelled = false;
  auto [task, outcome] =
      start(io.get_executor(), with_timeout_keeping(wait_then(notify, 5, cancelled), 10s));
  run_briefly(io);
  clock.advance(10s);
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value) << "unexpected exception";
  // wait_then rethrows the cancellation, so there is no value to keep. The outcome is a plain
  // timeout, and the cancellation error does not reach the caller.
  EXPECT_EQ(*outcome->value, std::nullopt);
  EXPECT_TRUE(cancelled);
}

TEST(WithTimeoutTest, FailureOfTheOpPropagatesAtOnce) {
  time::ManualClock clock;  // never advanced: an op error must not wait for the limit
  ::zorv::test::TestIo io;
  auto [task, outcome] = start(io.get_executor(), with_timeout(fail_at_once(), 1h));
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->error);
  EXPECT_THROW(std::rethrow_exception(outcome->error), std::runtime_error);
}

TEST(WithTimeoutTest, VoidOpReportsWhetherItCompleted) {
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  Notify notify;
  // Notified before anyone waits: the notification is stored and the first wait takes it at once.
  // That uses it up, so the second wait below parks until its limit.
  notify.notify_one();
  auto [t1, completed] = start(io.get_executor(), with_timeout(notify.notified(), 1s));
  ASSERT_TRUE(run_until(io, [&] { return completed->done; }));
  // With no value to return, a void operation answers true for completed and false for timed out.
  EXPECT_EQ(completed->value, true);

  auto [t2, expired] = start(io.get_executor(), with_timeout(notify.notified(), 1s));
  run_briefly(io);
  clock.advance(1s);
  ASSERT_TRUE(run_until(io, [&] { return expired->done; }));
  EXPECT_EQ(expired->value, false);
}

TEST(WithTimeoutTest, AbortOfTheCallerEndsBothSides) {
  time::ManualClock clock;
  ::zorv::test::TestIo io;
  Notify notify;
  bool cancelled = false;
  auto [task, outcome] =
      start(io.get_executor(), with_timeout(wait_then(notify, 5, cancelled), 1h));
  run_briefly(io);
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_TRUE(outcome->aborted());
  // The abort hits the outer task, yet the inner wait saw the cancellation too, so the operation
  // is not left running behind a caller that has gone.
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace zorv::async
