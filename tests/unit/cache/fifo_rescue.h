// A guard for tests that plant a FIFO where the code under test must never open one for I/O: a
// writer (or reader) stuck in open(2) on it would hang the test for ever. Once the deadline passes
// without done(), the guard opens the FIFO from both ends without blocking, which releases any
// open(2) waiting on it, and remembers that it had to.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::cache::test_fifo {

class FifoRescue {
 public:
  explicit FifoRescue(std::vector<std::filesystem::path> fifos,
                      std::chrono::seconds deadline = std::chrono::seconds(30))
      : fifos_(std::move(fifos)) {
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, deadline, [this] { return done_; })) return;
      rescued_.store(true);
      for (const auto& f : fifos_) {
        // A reader lets a blocked writer's open return; a writer (opened after the reader) lets a
        // blocked reader's.
        held_.push_back(::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        held_.push_back(::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    });
  }
  ~FifoRescue() {
    done();
    for (int fd : held_) {
      if (fd >= 0) ::close(fd);
    }
  }
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

  // The operation ended; joins the guard's thread. Returns whether the guard had to release it.
  bool done() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return rescued_.load();
  }

 private:
  std::vector<std::filesystem::path> fifos_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> rescued_{false};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace zorv::cache::test_fifo
