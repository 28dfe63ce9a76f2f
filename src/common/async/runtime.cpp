#include "common/async/runtime.h"

#include <algorithm>

#include "common/panic.h"

namespace zorv::async {
namespace {

unsigned thread_count(unsigned requested) {
  return requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : io_(std::make_unique<asio::io_context>(static_cast<int>(thread_count(threads)))),
      work_(io_->get_executor()) {
  const unsigned n = thread_count(threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws (a coroutine started with plain co_spawn/detached) is a bug; it
      // must not take the runtime thread, and with it the process, down.
      for (;;) {
        try {
          io_->run();
          return;
        } catch (...) {
          report_panic(describe_current_exception("task"));
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  retire(std::move(io_));
}

void retire(std::unique_ptr<asio::io_context> io) {
  if (!io) return;
  io->stop();
  if (detail::waiters_pending() == 0) {
    // Read after the count of parked waits: a completion counts itself in flight before it
    // unparks. A pool thread may still be inside post() for a task that already ran to its end.
    while (detail::completions_in_flight() > 0) std::this_thread::yield();
    return;
  }
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>();
  static std::mutex kept_mutex;
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(io));
}

void Runtime::stop() {
  work_.reset();
  io_->stop();
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

asio::thread_pool& blocking_pool() {
  // Fixed size, so generous: flock and NFS waits may hold threads for long.
  static auto* pool =
      new asio::thread_pool(std::max<std::size_t>(64, 4 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace zorv::async
