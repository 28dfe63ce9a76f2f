#include "common/async/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/crypto/crypto.h"
#include "common/time/time.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> child_waiting_an_hour() {
  co_await asio::post(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// A completion handler with a cancellation slot and no executor of its own: Boost's co_spawn then
// emits the cancellation into the child at once, wherever the child is.
struct SlotHandler {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr e) {
    *ended = true;
    *ended_with = e;
  }
  asio::cancellation_slot slot;
  bool* ended;
  std::exception_ptr* ended_with;
};

// A child cancelled while its first resumption is still queued. Started with plain co_spawn,
// Boost's entry point throws out of io_context::run; started with co_spawn_child, the child ends
// with operation_aborted through its completion handler.
TEST(GuardedChildTest, CancellationBeforeTheFirstResumptionIsAnOrdinaryEnd) {
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "co_spawn_child" : "co_spawn");
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::cancellation_signal signal;
    std::exception_ptr ended_with;
    bool ended = false;
    SlotHandler handler{signal.slot(), &ended, &ended_with};
    if (guarded) {
      co_spawn_child(strand, child_waiting_an_hour())(std::move(handler));
    } else {
      asio::co_spawn(strand, child_waiting_an_hour(), std::move(handler));
    }
    signal.emit(asio::cancellation_type::terminal);
    std::string escaped;
    try {
      io.run();
    } catch (const boost::system::system_error& e) {
      escaped = e.what();
    }
    if (!guarded) {
      // What the run loop reported as a panic.
      EXPECT_TRUE(escaped.starts_with("co_await: Operation canceled")) << escaped;
      continue;
    }
    EXPECT_EQ(escaped, "");
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended_with);
    try {
      std::rethrow_exception(ended_with);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

TEST(GuardedChildTest, ValueAndExceptionPassThrough) {
  asio::io_context io;
  int value = 0;
  std::string failure;
  co_spawn_child(io.get_executor(), []() -> asio::awaitable<int> { co_return 7; }())(
      [&](std::exception_ptr, int v) { value = v; });
  co_spawn_child(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }())([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      failure = x.what();
    }
  });
  io.run();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(failure, "boom");
}

// Shutdown under load: many tasks race work against time limits and notifications on a runtime
// of several threads; some are aborted as soon as they start, the rest when their scope closes at
// a random moment. Every round ends without a panic.
asio::awaitable<void> busy_until_shutdown(std::shared_ptr<Notify> poke, int seed) {
  std::minstd_rand rng(static_cast<unsigned>(seed));
  for (;;) {
    switch (rng() % 4) {
      case 0: {
        auto hashing = with_timeout(blocking([] { return crypto::sha256(std::string(4096, 'x')); }),
                                    std::chrono::microseconds(rng() % 2000));
        co_await std::move(hashing);
        break;
      }
      case 1: {
        auto waiting = with_timeout(poke->notified(), std::chrono::microseconds(rng() % 500));
        co_await std::move(waiting);
        break;
      }
      case 2: {
        auto instant = with_timeout([]() -> asio::awaitable<int> { co_return 1; }(), 1ms);
        co_await std::move(instant);
        break;
      }
      default:
        poke->notify_waiters();
        co_await asio::post(asio::use_awaitable);
    }
  }
}

TEST(GuardedChildTest, RepeatedShutdownsUnderLoadReportNoPanic) {
  test_util::PanicRecorder panics;
  std::minstd_rand rng(12345);
  for (int round = 0; round < 40; ++round) {
    Runtime rt(4);
    auto poke = std::make_shared<Notify>();
    {
      TaskScope scope(rt.executor());
      for (int i = 0; i < 64; ++i) {
        auto handle = scope.spawn(busy_until_shutdown(poke, round * 100 + i), "busy");
        if (i % 8 == 0) handle.abort();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      rt.block_on(scope.close());
    }
    ASSERT_TRUE(wait_for_blocking_jobs(10s));
  }
  EXPECT_TRUE(panics.panics().empty()) << panics.panics().front().message;
}

}  // namespace
}  // namespace zorv::async
