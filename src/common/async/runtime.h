// "The runtime" (one io_context run by N threads) and "the blocking pool" (where work that would
// block a runtime thread goes: disk I/O, fsync, directory walks, hashing, flock waits, NVML).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/async/waiter.h"

namespace zorv::async {

namespace asio = boost::asio;

class Runtime {
 public:
  // threads == 0: std::thread::hardware_concurrency() (at least 1).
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
asio::thread_pool& blocking_pool();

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

// Runs fn on the blocking pool and resumes on the caller's executor with fn's result; an
// exception from fn propagates. When the awaiting task is aborted the await ends at once with
// operation_aborted; fn still runs to its end on the pool and its result is dropped there.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto done = detail::wait([&fn, result](detail::WaiterPtr waiter) {
    ++detail::blocking_jobs;
    asio::post(blocking_pool(), [fn = std::move(fn), result, waiter = std::move(waiter)]() mutable {
      {
        F job = std::move(fn);  // its captures are released before the job counts as ended
        try {
          if constexpr (std::is_void_v<R>) {
            job();
          } else {
            result->value.emplace(job());
          }
        } catch (...) {
          result->error = std::current_exception();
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

}  // namespace zorv::async
