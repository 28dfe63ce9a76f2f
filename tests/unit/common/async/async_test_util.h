// Driving an io_context from a test and recording what awaited operations did.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/stall.h"
#include "common/async/task.h"
#include "common/async/waiter.h"
#include "common/panic.h"

namespace zorv::async::test_util {

// Collects the panics reported while it is alive.
class PanicRecorder {
 public:
  PanicRecorder() {
    set_panic_handler([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      panics_.push_back(info);
    });
  }
  ~PanicRecorder() { set_panic_handler(nullptr); }
  std::vector<PanicInfo> panics() {
    std::lock_guard lock(mutex_);
    return panics_;
  }

 private:
  std::mutex mutex_;
  std::vector<PanicInfo> panics_;
};

// Runs io's handlers until done() holds. Gives up after 60 s of real time so that a hang shows as
// a failure instead of a stuck test run; less is not enough for the larger copies on a loaded
// CI machine under the sanitizers.
inline ::testing::AssertionResult run_until(asio::io_context& io,
                                            const std::function<bool()>& done) {
  // The test's thread runs the handlers here, as a runtime thread would: it is watched for stalls.
  stall::ThreadWatch watch("test-io");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return ::testing::AssertionFailure() << "condition not reached within 60 s";
    }
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Runs every handler that is ready (so each task gets as far as it can: parked on what it waits
// for), then a few milliseconds more, in which the reactor compares the manual clock with pending
// expiries several times. Used to show that something does not happen.
// The last pass matters on a loaded machine: a thread preempted through the whole run_for never
// checks the timers, so a timer already due on the manual clock would fire only after the next
// advance. By then its 1 ms reactor timer has surely expired, and one more poll catches it.
inline void run_briefly(asio::io_context& io) {
  stall::ThreadWatch watch("test-io");
  const auto drain = [&io] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  drain();
  io.restart();
  io.run_for(std::chrono::milliseconds(5));
  drain();
}

// Runs until no blocking job is queued or running, then as run_briefly: a task that awaited a
// job's result is then parked on what it waits for next. Before a manual clock is advanced past a
// timer that such a task arms only after its job, or the advance comes before the timer exists.
inline void run_past_blocking_jobs(asio::io_context& io) {
  EXPECT_TRUE(run_until(io, [] { return async::blocking_jobs_pending() == 0; }));
  run_briefly(io);
}

template <class T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;

  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }
};

template <class T>
asio::awaitable<void> track(asio::awaitable<T> op, std::shared_ptr<Outcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out->value.emplace();
    } else {
      out->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Spawns op as a task on ex; the outcome is filled when it ends (read it only from the thread
// that runs ex).
template <class T>
std::pair<TaskHandle, std::shared_ptr<Outcome<T>>> start(asio::any_io_executor ex,
                                                         asio::awaitable<T> op) {
  auto out = std::make_shared<Outcome<T>>();
  auto handle = spawn(ex, track(std::move(op), out), "test");
  return {handle, out};
}

}  // namespace zorv::async::test_util
