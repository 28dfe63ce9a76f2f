/*
 * Exercises the life of a task from spawn to its end: joining, aborting, exceptions that escape,
 * running on another executor, scopes that own several tasks, and named OS threads. Most cases
 * park a coroutine on a Notify that is never signalled, so that only an abort can end it, and then
 * drive the loop until the handle or the outcome says so. An abort takes effect on the loop, not
 * inside the call, which is why the waits follow it.
 */
#include "common/async/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/panic.h"
#include "common/time/time.h"
#include "support/test_io.h"

namespace zorv::async {
namespace {

using namespace std::chrono_literals;
using test_util::PanicRecorder;
using test_util::run_briefly;
using test_util::run_until;
using test_util::start;

asio::awaitable<void> wait_forever(Notify& never) { co_await never.notified(); }

// The throw follows a co_await, so the exception leaves a coroutine that has already awaited
// something. `text` is taken by value because the frame outlives the call that made it.
asio::awaitable<void> fail(std::string text) {
  co_await time::sleep_for(0s);
  throw std::logic_error(text);
}

TEST(TaskTest, JoinWaitsForTheEndAndReturnsAtOnceAfterwards) {
  ::zorv::test::TestIo io;
  Notify go;
  auto worker = spawn(io.get_executor(), wait_forever(go), "worker");
  EXPECT_EQ(worker.name(), "worker");
  auto [joiner, joined] = start(io.get_executor(), worker.join());
  run_briefly(io);
  EXPECT_FALSE(worker.finished());
  EXPECT_FALSE(joined->done);

  go.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return joined->done; }));
  EXPECT_TRUE(worker.finished());
  EXPECT_FALSE(joined->error);

  // The task is long over here, so no later event could wake this second join; it has to see the
  // finished state by itself.
  auto [again, joined_again] = start(io.get_executor(), worker.join());
  ASSERT_TRUE(run_until(io, [&] { return joined_again->done; }));
  // A handle that refers to no task counts as finished, so code that waits for finished() does not
  // hang on an empty one.
  EXPECT_TRUE(TaskHandle().finished());
}

TEST(TaskTest, AbortEndsATaskAndIsNotAPanic) {
  PanicRecorder recorder;
  ::zorv::test::TestIo io;
  Notify never;
  auto task = spawn(io.get_executor(), wait_forever(never));
  auto copy = task;  // copies share the task
  run_briefly(io);
  copy.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
  task.abort();  // after the end: nothing happens
  run_briefly(io);
  EXPECT_TRUE(recorder.panics().empty());
}

TEST(TaskTest, AbortBeforeTheTaskFirstRuns) {
  ::zorv::test::TestIo io;
  Notify never;
  auto [task, outcome] = start(io.get_executor(), wait_forever(never));
  // Nothing runs the loop between start and abort. The abort must therefore be remembered until
  // the task is first scheduled, or the task would park on `never` for good.
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
  EXPECT_TRUE(outcome->aborted());
}

TEST(TaskTest, EscapingExceptionIsReportedAsAPanicAndTheRuntimeGoesOn) {
  PanicRecorder recorder;
  Runtime rt(2);
  auto task = spawn(rt.executor(), fail("invariant broken: slot 3 twice"), "failing");
  // The handle is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures stay in the lambda object and would dangle if that went first.
  auto join = [](TaskHandle t) -> asio::awaitable<void> { co_await t.join(); };
  rt.block_on(join(task));
  const auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "invariant broken: slot 3 twice");
  // The context is the plain word "task"; the name given to spawn, "failing", does not appear in
  // it.
  EXPECT_EQ(panics[0].context, "task");
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
}

TEST(RunJoinedTest, ResultsAndExceptionsComeBackAndAnAbortWaitsForTheTask) {
  ::zorv::test::TestIo io;
  // A strand over the same loop is a different executor from the caller's, so run_joined has to
  // carry results and exceptions from one to the other, with a single loop driving both.
  auto other = asio::make_strand(io.get_executor());
  auto seven = []() -> asio::awaitable<int> { co_return 7; };
  auto [t1, value] = start(io.get_executor(), run_joined<int>(other, seven()));
  auto [t2, thrown] = start(io.get_executor(), run_joined<void>(other, fail("disk gone")));
  ASSERT_TRUE(run_until(io, [&] { return value->done && thrown->done; }));
  EXPECT_EQ(value->value, 7);
  ASSERT_TRUE(thrown->error);
  EXPECT_THROW(std::rethrow_exception(thrown->error), std::logic_error);

  // The caller ends only once the task's frame is gone: nothing of it runs afterwards.
  Notify never;
  auto gone = std::make_shared<bool>(false);
  auto parked = [](Notify& never, std::shared_ptr<bool> gone) -> asio::awaitable<void> {
    // Lives in the coroutine frame, so its destructor sets the flag when the abort unwinds the
    // wait. The flag itself is shared with the test and can still be read after the frame is gone.
    struct Mark {
      std::shared_ptr<bool> gone;
      ~Mark() { *gone = true; }
    } mark{std::move(gone)};
    co_await never.notified();
  };
  auto [caller, outcome] = start(io.get_executor(), run_joined<void>(other, parked(never, gone)));
  run_briefly(io);
  EXPECT_FALSE(outcome->done);
  caller.abort();
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_TRUE(outcome->aborted());
  // Read without running the loop again after the caller ended, so the flag must have been set
  // before that end and not shortly after it.
  EXPECT_TRUE(*gone);
}

TEST(TaskScopeTest, CloseAbortsAndJoinsEveryTask) {
  ::zorv::test::TestIo io;
  Notify never;
  bool closed = false;
  auto scope = std::make_unique<TaskScope>(io.get_executor());
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(scope->spawn(wait_forever(never)));
  // A task that has already ended is not counted.
  scope->spawn([]() -> asio::awaitable<void> { co_return; }());
  // Lets the three waiters park and the empty task finish; four were spawned and three remain.
  run_briefly(io);
  EXPECT_EQ(scope->size(), 3u);

  auto closer = [](TaskScope& s, bool& done) -> asio::awaitable<void> {
    co_await s.close();
    done = true;
  };
  // The closer holds references to the scope and to `closed`; both stay alive because the test
  // waits for the flag before going on.
  spawn(io.get_executor(), closer(*scope, closed));
  ASSERT_TRUE(run_until(io, [&] { return closed; }));
  for (auto& h : handles) EXPECT_TRUE(h.finished());
  EXPECT_EQ(scope->size(), 0u);

  // A task spawned into a closed scope is aborted at once.
  auto late = scope->spawn(wait_forever(never));
  ASSERT_TRUE(run_until(io, [&] { return late.finished(); }));
}

TEST(TaskScopeTest, DestructorAbortsWithoutBlocking) {
  ::zorv::test::TestIo io;
  Notify never;
  TaskHandle handle;
  {
    TaskScope scope(io.get_executor());
    handle = scope.spawn(wait_forever(never));
    run_briefly(io);
  }
  EXPECT_FALSE(handle.finished());  // the abort is delivered by the runtime, not the destructor
  ASSERT_TRUE(run_until(io, [&] { return handle.finished(); }));
}

TEST(SpawnThreadTest, NamesTheThreadAndReportsAnEscapingException) {
  PanicRecorder recorder;
  std::string name;
  auto t = spawn_thread("xid-journal", [&] {
    // Linux keeps 16 bytes for a thread name, the terminating zero included, so this buffer holds
    // any name in full.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    throw std::runtime_error("journal closed");
  });
  // The join orders the thread's write to `name` before the read below; without it the two would
  // race.
  t.join();
  EXPECT_EQ(name, "xid-journal");
  const auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].context, "thread 'xid-journal'");
  EXPECT_EQ(panics[0].message, "journal closed");
}

TEST(SpawnThreadTest, LongNamesAreCutToWhatLinuxKeeps) {
  std::string name;
  spawn_thread("a-very-long-thread-name", [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  }).join();
  // The 23 characters given are cut to the first 15, which leaves room for the terminating zero.
  EXPECT_EQ(name, "a-very-long-thr");
}

}  // namespace
}  // namespace zorv::async
