#include "common/async/runtime.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <condition_variable>
#include <system_error>

#include "common/async/exit.h"
#include "common/async/stall.h"
#include "common/async/task.h"
#include "common/panic.h"

namespace zorv::async {

unsigned usable_cpu_count() {
  // The affinity mask, not the machine: a worker confined by its cgroup or taskset runs on fewer.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int n = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const bool too_small = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (n > 0) return static_cast<unsigned>(n);
    if (!too_small) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

unsigned thread_count(unsigned requested) {
  return requested != 0 ? requested : usable_cpu_count();
}

void run_reporting_panics(asio::io_context& io) {
  // A handler that throws (a coroutine started with plain co_spawn/detached) is a bug; it must
  // not take the thread, and with it the process, down.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      report_panic(describe_current_exception("task"));
    }
  }
}

// Owned by the io_context it serves (a service of it), so that any executor of that context
// finds it.
class LinkThread final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LinkThread(asio::execution_context& owner)
      : service(owner),
        context_(io_.get()),
        work_(io_->get_executor()),
        thread_(spawn_thread("link", [this] {
          stall::ThreadWatch watch("link");
          run_reporting_panics(*context_);
        })) {}
  ~LinkThread() override { stop(); }

  // Still valid once stopped (the context is kept); what is posted then never runs.
  asio::any_io_executor executor() { return context_->get_executor(); }

  void stop() {
    std::lock_guard lock(mutex_);
    if (!io_) return;
    work_.reset();
    io_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
    // Never destroyed: sockets of it may still be owned by handlers of the context this serves.
    static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>();
    static std::mutex kept_mutex;
    std::lock_guard kept_lock(kept_mutex);
    kept->push_back(std::move(io_));
  }

 private:
  void shutdown() override { stop(); }

  std::mutex mutex_;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  asio::io_context* const context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

asio::execution_context::id LinkThread::id;

}  // namespace

asio::any_io_executor link_executor(const asio::any_io_executor& ex) {
  auto& owner = asio::query(ex, asio::execution::context);
  return asio::use_service<LinkThread>(owner).executor();
}

void stop_link_thread(asio::io_context& io) {
  if (asio::has_service<LinkThread>(io)) asio::use_service<LinkThread>(io).stop();
}

namespace {
std::mutex& live_runtimes_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<asio::io_context*>& live_runtimes() {
  static auto* v = new std::vector<asio::io_context*>();
  return *v;
}
}  // namespace

void detail::stop_all_runtimes() noexcept {
  std::lock_guard lock(live_runtimes_mutex());
  for (auto* io : live_runtimes()) io->stop();
}

Runtime::Runtime(unsigned threads)
    : io_(std::make_unique<asio::io_context>(static_cast<int>(thread_count(threads)))),
      work_(io_->get_executor()) {
  const unsigned n = thread_count(threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.push_back(spawn_thread("runtime", [this] {
      stall::ThreadWatch watch("runtime");
      run_reporting_panics(*io_);
    }));
  }
  std::lock_guard lock(live_runtimes_mutex());
  live_runtimes().push_back(io_.get());
}

Runtime::~Runtime() {
  stop();
  {
    std::lock_guard lock(live_runtimes_mutex());
    std::erase(live_runtimes(), io_.get());
  }
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  retire(std::move(io_));
}

void retire(std::unique_ptr<asio::io_context> io) {
  if (!io) return;
  io->stop();
  stop_link_thread(*io);  // a kept context's link thread must not run on either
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
  stop_link_thread(*io_);
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

namespace {
std::mutex& idle_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::condition_variable& idle_signal() {
  static auto* c = new std::condition_variable();
  return *c;
}
}  // namespace

std::string detail::report_job_panic(const std::source_location& where) noexcept {
  try {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
      file.remove_prefix(slash + 1);
    PanicInfo info = describe_current_exception(
        fmt::format("blocking job started at {}:{}", file, where.line()));
    report_panic(info);
    return std::move(info.message);
  } catch (...) {
    return "panic";
  }
}

namespace {
std::mutex& job_hook_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<const std::function<void()>>& job_hook() {
  static auto* hook = new std::shared_ptr<const std::function<void()>>();
  return *hook;
}
}  // namespace

void detail::set_blocking_job_hook(std::function<void()> hook) {
  std::lock_guard lock(job_hook_mutex());
  job_hook() = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  blocking_job_hook_set.store(job_hook() != nullptr);
}

void detail::run_blocking_job_hook() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(job_hook_mutex());
    hook = job_hook();
  }
  if (hook) (*hook)();
}

void detail::blocking_jobs_idle() noexcept {
  std::lock_guard lock(idle_mutex());
  idle_signal().notify_all();
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  std::unique_lock lock(idle_mutex());
  return idle_signal().wait_for(lock, limit, [] { return blocking_jobs_pending() == 0; });
}

BlockingPool& blocking_pool() {
  // Bounded generously: flock and NFS waits may hold threads for long. Threads start with the
  // work and go again once idle, so an idle worker holds only a couple. The bound leaves
  // kUnsharedThreads beside the shares' slots (pool_share.h): with every share full of jobs that
  // never end, the rest of the worker still has those.
  static auto* pool = new BlockingPool(BlockingPool::Limits{
      .max_threads = std::max<std::size_t>(shares::kSharedSlots + shares::kUnsharedThreads,
                                           4 * usable_cpu_count())});
  return *pool;
}

}  // namespace zorv::async
