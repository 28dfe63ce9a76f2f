// A counting semaphore for tasks: acquire() parks the task (first come, first served) and ends
// promptly when it is aborted; a permit is a movable value that can travel with the work it
// admits and be released from any thread. close() wakes every waiter empty-handed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/waiter.h"

namespace zorv::async {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : semaphore_(std::move(other.semaphore_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
        count_ = std::exchange(other.count_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return semaphore_ != nullptr; }
    std::size_t count() const { return count_; }
    // Gives the permits back (to the oldest waiters first).
    void release();

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<Semaphore> s, std::size_t count)
        : semaphore_(std::move(s)), count_(count) {}
    std::shared_ptr<Semaphore> semaphore_;  // keeps the semaphore alive while held
    std::size_t count_ = 0;
  };

  // Always held by shared_ptr: a permit keeps its semaphore alive.
  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  // One permit, waiting while none is free; nullopt once the semaphore is closed.
  boost::asio::awaitable<std::optional<Permit>> acquire();
  // n permits at once, or none (also when closed or when others are already waiting).
  std::optional<Permit> try_acquire(std::size_t n = 1);
  // Refuses further acquisitions and wakes every waiter; permits held stay valid.
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  struct Pending {
    detail::WaiterPtr waiter;
    std::shared_ptr<bool> granted;  // set under mutex_ when a released permit goes to it
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  void give_back(std::size_t n);

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<Pending> waiters_;
};

}  // namespace zorv::async
