/*
 * Moves permits between a free count and a queue of parked tasks, both guarded by one mutex. A
 * released permit goes to the oldest live waiter and raises the count only when none is left, so
 * newcomers cannot overtake the queue. Closing empties the queue.
 */
#include "common/async/semaphore.h"

#include <vector>

namespace zorv::async {

void Semaphore::Permit::release() {
  // Emptying semaphore_ first makes a repeated release a no-op; the local pointer keeps the
  // semaphore alive through give_back().
  if (auto s = std::move(semaphore_)) s->give_back(std::exchange(count_, 0));
}

void Semaphore::give_back(std::size_t n) {
  std::lock_guard lock(mutex_);
  // Hand each permit straight to the oldest waiter still waiting; aborted waiters are already
  // completed and are passed over.
  while (n > 0 && !waiters_.empty()) {
    Pending next = std::move(waiters_.front());
    waiters_.pop_front();
    *next.granted = true;
    // The flag is set before complete() because the woken task reads it without the mutex.
    if (next.waiter->complete()) {
      --n;
    } else {
      *next.granted = false;
    }
  }
  // Releasing 3 with two live waiters adds 1 here.
  available_ += n;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  // An aborted waiter left in the queue would otherwise make free permits look contended.
  std::erase_if(waiters_, [](const Pending& p) { return p.waiter->done(); });
  if (closed_ || n == 0 || available_ < n || !waiters_.empty()) return std::nullopt;
  available_ -= n;
  return Permit(shared_from_this(), n);
}

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  auto self = shared_from_this();
  auto granted = std::make_shared<bool>(false);
  auto wait = detail::wait([self, granted](detail::WaiterPtr waiter) {
    std::lock_guard lock(self->mutex_);
    if (self->closed_) {
      waiter->complete();
      return;
    }
    std::erase_if(self->waiters_, [](const Pending& p) { return p.waiter->done(); });
    if (self->available_ > 0 && self->waiters_.empty()) {
      --self->available_;
      *granted = true;
      waiter->complete();
      return;
    }
    self->waiters_.push_back(Pending{std::move(waiter), granted});
  });
  co_await std::move(wait);
  // A granted permit is owned from here: it goes back even when the task ends before using it.
  if (!*granted) co_return std::nullopt;
  co_return Permit(std::move(self), 1);
}

void Semaphore::close() {
  std::deque<Pending> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  // Their flags stay false, so acquire() returns nullopt.
  for (auto& p : waiters) p.waiter->complete();
}

bool Semaphore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace zorv::async
