// Wake-up signal between tasks (and from OS threads to tasks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/waiter.h"

namespace zorv::async {

namespace asio = boost::asio;

class Notify {
 public:
  // Wakes one waiting task; with nobody waiting, stores a permit that the next notified() takes
  // at once (several calls store one permit).
  void notify_one();
  // Wakes every task waiting right now; stores no permit.
  void notify_waiters();
  // Drops a stored permit: a signal meant for a round that is over must not end the next one.
  void discard_permit();
  // Ends with operation_aborted when the task is aborted.
  asio::awaitable<void> notified();

 private:
  struct Entry {
    detail::WaiterPtr waiter;
    std::shared_ptr<bool> by_one;  // set (under mutex_) when notify_one woke it
  };
  std::mutex mutex_;
  bool permit_ = false;
  std::vector<Entry> waiters_;  // oldest first
};

}  // namespace zorv::async
