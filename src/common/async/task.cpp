#include "common/async/task.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "common/async/child.h"
#include "common/async/waiter.h"
#include "common/panic.h"

namespace zorv::async {
namespace detail {

struct TaskState {
  TaskState(asio::strand<asio::any_io_executor> s, std::string n)
      : strand(std::move(s)), name(std::move(n)) {}

  // Runs on the strand, like the task itself.
  void ended(std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const PanicReported&) {
        // Reported where it was raised.
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
          report_panic(describe_current_exception("task"));
        }
      } catch (...) {
        report_panic(describe_current_exception("task"));
      }
    }
    std::vector<WaiterPtr> waiters;
    {
      std::lock_guard lock(mutex);
      finished.store(true, std::memory_order_release);
      waiters.swap(joiners);
    }
    complete_all(std::move(waiters));
  }

  // The cancellation signal and the task's own slots are not thread-safe: they are only touched
  // on the task's strand.
  asio::strand<asio::any_io_executor> strand;
  const std::string name;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::vector<WaiterPtr> joiners;
};

// The task's completion handler. A task whose frame is destroyed without ever resuming (the
// primitive it was parked on was destroyed, or the io_context was) never calls it; it still
// counts as finished then, so that joins and scope closes do not wait forever.
class TaskEnd {
 public:
  explicit TaskEnd(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  TaskEnd(TaskEnd&&) noexcept = default;
  TaskEnd& operator=(TaskEnd&&) = delete;
  ~TaskEnd() {
    if (state_) state_->ended(nullptr);
  }
  void operator()(std::exception_ptr error) { std::exchange(state_, nullptr)->ended(error); }

 private:
  std::shared_ptr<TaskState> state_;
};

}  // namespace detail

void TaskHandle::abort() {
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  // Always posted: an abort from inside the task itself takes effect at its next wait.
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load(std::memory_order_acquire)) {
      state->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

asio::awaitable<void> TaskHandle::join() {
  auto state = state_;
  if (!state || state->finished.load(std::memory_order_acquire)) co_return;
  auto wait = detail::wait([state](detail::WaiterPtr waiter) {
    std::lock_guard lock(state->mutex);
    if (state->finished.load(std::memory_order_relaxed)) {
      waiter->complete();
      return;
    }
    detail::prune(state->joiners);
    state->joiners.push_back(std::move(waiter));
  });
  co_await std::move(wait);
}

bool TaskHandle::finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

const std::string& TaskHandle::name() const {
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

asio::any_io_executor unstranded(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  // Its own strand: on a multi-threaded io_context an abort must never run beside the task.
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(ex), std::move(name));
  asio::co_spawn(state->strand, guard_entry(std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), detail::TaskEnd(state)));
  return TaskHandle(std::move(state));
}

TaskScope::TaskScope(asio::any_io_executor ex) : ex_(std::move(ex)) {}

TaskScope::~TaskScope() {
  std::lock_guard lock(mutex_);
  for (auto& t : tasks_) t.abort();
}

TaskHandle TaskScope::spawn(asio::awaitable<void> task, std::string name) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
  TaskHandle handle = async::spawn(ex_, std::move(task), std::move(name));
  if (closing_) handle.abort();
  tasks_.push_back(handle);
  return handle;
}

asio::awaitable<void> TaskScope::close() {
  for (;;) {
    std::vector<TaskHandle> tasks;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      tasks.swap(tasks_);
    }
    if (tasks.empty()) co_return;
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) {
      auto joined = t.join();
      co_await std::move(joined);
    }
  }
}

std::size_t TaskScope::size() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.finished() ? 0 : 1;
  return n;
}

std::thread spawn_thread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (...) {
      report_panic(describe_current_exception("thread '" + name + "'"));
    }
  });
}

}  // namespace zorv::async
