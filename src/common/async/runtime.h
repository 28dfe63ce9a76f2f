// "The runtime" (one io_context run by N threads) and "the blocking pool" (where work that would
// block a runtime thread goes: disk I/O, fsync, directory walks, hashing, flock waits, NVML).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/async/blocking_pool.h"
#include "common/async/pool_share.h"
#include "common/async/waiter.h"
#include "common/panic.h"

namespace zorv::async {

namespace asio = boost::asio;

class Runtime {
 public:
  // threads == 0: usable_cpu_count().
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `a` on the runtime and blocks the calling thread until it ends; rethrows its exception.
  // Never call it from a runtime thread.
  template <class T>
  T block_on(asio::awaitable<T> a);

  // Stops the runtime: pending tasks are not resumed any more. Joins the threads unless called
  // from one of them (the destructor joins then).
  void stop();

 private:
  // Owned through a pointer so that it can outlive the runtime: see the destructor.
  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
};

// "The link thread" of the io_context that `ex` runs on: a second io_context with one thread of its
// own, created on first use, for the controller connection's reader and the session's frame loop.
// On one thread, a frame already buffered is handed from the reader to the frame loop without
// waking another thread. Stops with its io_context (Runtime::stop, or when that context goes); it
// is then kept, stopped, for the life of the process, so that an I/O object of it that outlives
// the runtime can still be destroyed.
asio::any_io_executor link_executor(const asio::any_io_executor& ex);

// Stops the link thread of `io`, if it has one, and waits for it (unless called from it).
void stop_link_thread(asio::io_context& io);

// Destroys an io_context once nothing can complete into it any more. While a wait anywhere in the
// process is still parked (a blocking-pool job of an aborted task, a process-wide notification),
// its late completion could post into freed memory: the context is then kept, stopped, for the
// life of the process, and late completions land in its queue and are never run.
void retire(std::unique_ptr<asio::io_context> io);

// Process-wide, created on first use, never destroyed (a job stuck in a system call must not hold
// up process exit).
BlockingPool& blocking_pool();

// Processors this process may run on (its affinity mask), at least 1.
unsigned usable_cpu_count();

namespace detail {

inline std::atomic<int> blocking_jobs{0};
// Wakes wait_for_blocking_jobs(); called by the job that brings the count to zero.
void blocking_jobs_idle() noexcept;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};

}  // namespace detail

template <class T>
T Runtime::block_on(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(asio::make_strand(*io_), std::move(a), asio::use_future).get();
  } else {
    std::optional<T> out;
    asio::co_spawn(asio::make_strand(*io_), detail::store_result(std::move(a), out),
                   asio::use_future)
        .get();
    return std::move(*out);
  }
}

// How many jobs of blocking() are queued or running, in the whole process; a job counts until its
// function object is destroyed. Tests wait for zero to know that jobs of aborted commands ended.
inline int blocking_jobs_pending() noexcept { return detail::blocking_jobs.load(); }

// Waits until no job of blocking() is queued or running, for at most `limit`; false when some are
// left. The process calls it before it exits: a job still running then (one of a task aborted at
// shutdown) would meet the libraries' exit-time clean-up (OpenSSL frees its tables) under its feet.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

namespace detail {

// For blocking() without a panic mapper.
struct NoPanicMapper {};

// Test seam: a hook run on the pool thread before each job's body (the shared abort test holds a
// command's job there while it aborts the command). Empty: none.
void set_blocking_job_hook(std::function<void()> hook);
inline std::atomic<bool> blocking_job_hook_set{false};
void run_blocking_job_hook();

// Reports the exception being handled, which escaped a job started at `where`, as a panic and
// returns its text. Call inside a catch block.
std::string report_job_panic(const std::source_location& where) noexcept;

template <class F, class OnPanic>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn, OnPanic on_panic,
                                                      std::source_location where) {
  using R = std::invoke_result_t<F>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto done = detail::wait([&fn, &on_panic, result, where](detail::WaiterPtr waiter) {
    ++detail::blocking_jobs;
    asio::post(blocking_pool(), [fn = std::move(fn), on_panic = std::move(on_panic), result, where,
                                 waiter = std::move(waiter)]() mutable {
      if (blocking_job_hook_set.load(std::memory_order_relaxed)) run_blocking_job_hook();
      {
        // Its captures are released before the job counts as ended.
        F job = std::move(fn);
        OnPanic mapper = std::move(on_panic);
        try {
          if constexpr (std::is_void_v<R>) {
            job();
          } else {
            result->value.emplace(job());
          }
        } catch (...) {
          std::string message = report_job_panic(where);
          if constexpr (std::is_same_v<OnPanic, NoPanicMapper> || std::is_void_v<R>) {
            result->error = std::make_exception_ptr(PanicReported(std::move(message)));
          } else {
            try {
              result->value.emplace(mapper(std::move(message)));
            } catch (...) {
              result->error = std::current_exception();
            }
          }
        }
      }
      waiter->complete();
      if (--detail::blocking_jobs == 0) detail::blocking_jobs_idle();
    });
  });
  co_await std::move(done);
  co_await detail::throw_if_aborted();
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

// A job of a share: owns its slot, which goes back with the job's captures when the job has
// ended on the pool.
template <class F>
struct SharedJob {
  F fn;
  Semaphore::Permit slot;
  const PoolShare* share;
  std::invoke_result_t<F> operator()() {
    share->hold_for_test();
    return fn();
  }
};

template <class F, class OnPanic>
asio::awaitable<std::invoke_result_t<F>> run_shared(PoolShare& share, F fn, OnPanic on_panic,
                                                    std::source_location where) {
  auto acquiring = share.acquire();
  Semaphore::Permit slot = co_await std::move(acquiring);
  auto running = run_blocking(SharedJob<F>{std::move(fn), std::move(slot), &share},
                              std::move(on_panic), where);
  co_return co_await std::move(running);
}

}  // namespace detail

// Runs fn on the blocking pool and resumes on the caller's executor with fn's result. When the
// awaiting task is aborted the await ends at once with operation_aborted; fn still runs to its
// end on the pool and its result is dropped there.
//
// An exception escaping fn is a bug: it is reported as a panic on the spot (logged with the place
// that started the job, filed as an error report) and reaches the awaiting task as PanicReported,
// which no spawn wrapper reports again.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(
    F fn, std::source_location where = std::source_location::current()) {
  return detail::run_blocking(std::move(fn), detail::NoPanicMapper{}, where);
}

// The same, for a caller that answers a panic of its job with a failure of its own ("copy task
// panicked: {}"): after the report, the await gives on_panic(the exception's text).
template <class F, class OnPanic>
requires std::is_invocable_r_v<std::invoke_result_t<F>, OnPanic, std::string>
    asio::awaitable<std::invoke_result_t<F>> blocking(
        F fn, OnPanic on_panic, std::source_location where = std::source_location::current()) {
  return detail::run_blocking(std::move(fn), std::move(on_panic), where);
}

// The same two within `share` (common/async/pool_share.h): the job first waits for one of the
// share's slots, as a parked task that its abort ends at once; the slot is held until the job has
// ended on the pool, whatever became of the task.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(
    PoolShare& share, F fn, std::source_location where = std::source_location::current()) {
  return detail::run_shared(share, std::move(fn), detail::NoPanicMapper{}, where);
}

template <class F, class OnPanic>
requires std::is_invocable_r_v<std::invoke_result_t<F>, OnPanic, std::string>
    asio::awaitable<std::invoke_result_t<F>> blocking(
        PoolShare& share, F fn, OnPanic on_panic,
        std::source_location where = std::source_location::current()) {
  return detail::run_shared(share, std::move(fn), std::move(on_panic), where);
}

}  // namespace zorv::async
