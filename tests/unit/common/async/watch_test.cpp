/*
 * Checks a watched value that carries a version: set() replaces the value and raises the version
 * by one, and changed(v) waits until the version differs from the `v` its caller last saw. A
 * waiter gets the current value and not a history, so several sets may be seen as one change.
 */
#include "common/async/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "async_test_util.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

TEST(WatchTest, ChangedWaitsForTheNextSetAndReturnsTheLatestValue) {
  ::zorv::test::TestIo io;
  Watch<std::string> watch("idle");
  EXPECT_EQ(watch.get(), "idle");
  EXPECT_EQ(watch.version(), 0u);

  auto [task, outcome] = start(io.get_executor(), watch.changed(watch.version()));
  run_briefly(io);
  EXPECT_FALSE(outcome->done);

  watch.set("busy");
  watch.set("draining");  // before the waiter runs: it sees the latest
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ(*outcome->value, "draining");
  // Both sets are counted although the waiter woke once and never saw "busy".
  EXPECT_EQ(watch.version(), 2u);
}

TEST(WatchTest, StaleVersionReturnsAtOnce) {
  ::zorv::test::TestIo io;
  Watch<int> watch(1);
  watch.set(2);
  // The set above moved the version from 0 to 1, so a caller that still holds 0 has missed a
  // change and must not wait for another.
  auto [task, outcome] = start(io.get_executor(), watch.changed(0));
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_EQ(outcome->value, 2);
}

TEST(WatchTest, AbortedChangeWaitLeavesTheWatchUsable) {
  ::zorv::test::TestIo io;
  Watch<int> watch(0);
  auto [aborted_task, aborted] = start(io.get_executor(), watch.changed(0));
  auto [other_task, other] = start(io.get_executor(), watch.changed(0));
  run_briefly(io);
  aborted_task.abort();
  ASSERT_TRUE(run_until(io, [&] { return aborted->done; }));
  EXPECT_TRUE(aborted->aborted());
  EXPECT_FALSE(other->done);

  watch.set(7);
  ASSERT_TRUE(run_until(io, [&] { return other->done; }));
  EXPECT_EQ(other->value, 7);
}

}  // namespace
}  // namespace zorv::async
