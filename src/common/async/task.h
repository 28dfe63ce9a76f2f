// Tasks: coroutines started on the runtime, with a handle to abort and join them, and scopes that
// own a session's tasks. Also named OS threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace zorv::async {

namespace asio = boost::asio;

namespace detail {
struct TaskState;
}

// Copyable; every copy refers to the same task. A default-constructed handle refers to no task
// (finished, abort does nothing).
class TaskHandle {
 public:
  TaskHandle() = default;
  // Terminal cancellation: the wait the task is in (or its next one) ends with operation_aborted.
  void abort();
  // Waits for the task's end; returns at once when it has finished.
  asio::awaitable<void> join();
  bool finished() const;
  const std::string& name() const;

 private:
  friend TaskHandle spawn(asio::any_io_executor, asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// `ex` without the strands wrapped around it: tasks spawned from a strand-bound listener on it
// would otherwise all be served on one thread.
asio::any_io_executor unstranded(asio::any_io_executor ex);

// Starts a task on its own strand of `ex`. An exception other than operation_aborted escaping the
// task is a bug: it is reported as a panic and the process keeps running.
TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name = "task");

// Runs `op` as a task on `ex` and returns its result; aborting the caller aborts the task. Used
// instead of co_spawn(ex, op, use_awaitable), whose cancellation handler in Boost 1.81 dispatches
// to `ex` and emits on a signal that is freed when `op` completes first (a use-after-free). An
// exception escaping `op` is reported as a panic and reaches the caller as operation_aborted.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor ex, asio::awaitable<T> op,
                          std::string name = "task") {
  auto out = std::make_shared<std::optional<T>>();
  auto body = [](asio::awaitable<T> op,
                 std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    auto running = std::move(op);
    out->emplace(co_await std::move(running));
  };
  TaskHandle task = spawn(std::move(ex), body(std::move(op), out), std::move(name));
  try {
    auto joined = task.join();
    co_await std::move(joined);
  } catch (...) {
    task.abort();
    throw;
  }
  if (!*out) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(**out);
}

// Runs `op` as a task on `ex`, another executor than the caller's, and returns its result or
// rethrows its exception. Aborting the caller aborts the task and waits for its end: nothing of
// `op` runs after the caller has returned. For a child of a parallel group that must run
// elsewhere: started with co_spawn on its own executor, such a child is cancelled directly by the
// group while its first resumption may still be queued there, and Boost 1.81 then throws
// operation_aborted out of io_context::run, which destroys the whole chain of awaiting frames.
template <class T>
asio::awaitable<T> run_joined(asio::any_io_executor ex, asio::awaitable<T> op,
                              std::string name = "task") {
  struct Box {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };
  auto box = std::make_shared<Box>();
  auto body = [](asio::awaitable<T> op, std::shared_ptr<Box> box) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        box->value.emplace(true);
      } else {
        box->value.emplace(co_await std::move(op));
      }
    } catch (...) {
      box->error = std::current_exception();
    }
  };
  TaskHandle task = spawn(std::move(ex), body(std::move(op), box), std::move(name));
  std::exception_ptr aborted;
  try {
    auto joined = task.join();
    co_await std::move(joined);
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) {
    task.abort();
    co_await asio::this_coro::reset_cancellation_state();
    auto ended = task.join();
    co_await std::move(ended);
    std::rethrow_exception(aborted);
  }
  if (box->error) std::rethrow_exception(box->error);
  if (!box->value) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) co_return std::move(*box->value);
}

// Aborts the tasks it holds when dropped.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }
  void add(async::TaskHandle h) { tasks_.push_back(std::move(h)); }
  void abort_all() {
    for (auto& t : tasks_) t.abort();
  }
  asio::awaitable<void> join_all() {
    for (auto& t : tasks_) {
      auto joining = t.join();
      co_await std::move(joining);
    }
  }
  asio::awaitable<void> abort_and_join() {
    abort_all();
    for (auto& t : tasks_) {
      auto joining = t.join();
      co_await std::move(joining);
    }
    tasks_.clear();
  }

 private:
  std::vector<async::TaskHandle> tasks_;
};

// Owns a session's tasks.
class TaskScope {
 public:
  explicit TaskScope(asio::any_io_executor ex);
  ~TaskScope();  // aborts the tasks left; never blocks
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // After close() has begun, a new task is aborted at once.
  TaskHandle spawn(asio::awaitable<void> task, std::string name = "task");
  // Aborts every task and waits until all have ended (also those spawned meanwhile).
  asio::awaitable<void> close();
  // Tasks not finished yet.
  std::size_t size() const;
  asio::any_io_executor executor() const { return ex_; }

 private:
  asio::any_io_executor ex_;
  mutable std::mutex mutex_;
  std::vector<TaskHandle> tasks_;
  bool closing_ = false;
};

// The one way to start a thread of the worker's own (the runtime's, the pool's, and the dedicated
// threads a subsystem names): named (cut to the 15 bytes Linux keeps), and joined by its owner or
// detached only where it lives as long as the process. An exception escaping fn is reported as a
// panic with the context "thread '<name>'". Throws std::system_error when the system cannot start
// a thread.
std::thread spawn_thread(std::string name, std::function<void()> fn);

}  // namespace zorv::async
