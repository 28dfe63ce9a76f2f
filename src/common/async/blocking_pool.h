// The pool that runs blocking work (file I/O, flock, waitpid, NFS waits) off the runtime threads.
// It starts no pool thread until work comes, starts one whenever a job finds no idle thread (up
// to its bound), and lets a thread go after it has been idle a while, keeping a couple for the
// next burst. New threads are started by a thread of the pool's own, never by the poster: a
// runtime thread must not wait while a stack is mapped, which can queue behind other threads'
// page faults for a long while. A job wakes the thread that went idle last: periodic work keeps one
// thread busy and the rest of a burst's threads idle out, where waking them in turn would keep them
// all. The kept threads sleep until work comes, without a time-out. An Asio execution context:
// `post`, `make_strand` and `get_executor` work on it as on asio::thread_pool.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::async {

class BlockingPool : public boost::asio::execution_context {
 public:
  struct Limits {
    std::size_t max_threads = 64;
    // Threads kept however long they are idle.
    std::size_t kept_threads = 2;
    std::chrono::milliseconds idle_exit{10'000};
  };

  class executor_type {
   public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
      return *this;
    }

    template <class F>
    void execute(F&& f) const {
      pool_->post(std::move_only_function<void()>(std::forward<F>(f)));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ == b.pool_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ != b.pool_;
    }

   private:
    BlockingPool* pool_;
  };

  explicit BlockingPool(Limits limits);
  // Runs what is queued, then waits for every thread to end. The process-wide pool is never
  // destroyed (a job stuck in a system call must not hold up the exit).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Queues fn; it runs on a pool thread. An exception escaping it is reported as a panic.
  void post(std::move_only_function<void()> fn);

  // Threads alive now, and the most that were alive at once (tests, footprint figures).
  std::size_t threads() const;
  std::size_t peak_threads() const;
  std::size_t idle_threads() const;

 private:
  // An idle thread, on its own stack while it waits.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };

  void worker();
  void spawn_loop();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable gone_;
  std::deque<std::move_only_function<void()>> queue_;
  // Idle threads, the one that went idle last at the back.
  std::vector<Sleeper*> idle_;
  // Counts the threads asked of the spawner and not yet started too.
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
  std::size_t to_spawn_ = 0;
  std::condition_variable spawn_wanted_;
  bool stopping_ = false;
  std::thread spawner_;
};

}  // namespace zorv::async
