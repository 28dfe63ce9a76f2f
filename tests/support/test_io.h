// The io_context a test drives by hand. A blocking-pool job started by one of its tasks may still
// be running when the test ends (the task aborted, the job not): the context is then retired, not
// destroyed, so the job's completion never lands in freed memory. Every test that runs its own
// io_context uses this one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "common/async/runtime.h"

namespace zorv::test {

class TestIo {
 public:
  TestIo() : io_(std::make_unique<boost::asio::io_context>()) {}
  ~TestIo() {
    // What is ready runs first (aborted tasks unwind), then the context goes or is kept.
    io_->restart();
    while (io_->poll() > 0) {
    }
    async::retire(std::move(io_));
  }
  TestIo(const TestIo&) = delete;
  TestIo& operator=(const TestIo&) = delete;

  boost::asio::io_context& context() { return *io_; }
  operator boost::asio::io_context&() { return *io_; }
  auto get_executor() { return io_->get_executor(); }
  std::size_t poll() { return io_->poll(); }
  std::size_t run() { return io_->run(); }
  template <class Rep, class Period>
  std::size_t run_for(std::chrono::duration<Rep, Period> d) {
    return io_->run_for(d);
  }
  template <class Rep, class Period>
  std::size_t run_one_for(std::chrono::duration<Rep, Period> d) {
    return io_->run_one_for(d);
  }
  void restart() { io_->restart(); }
  bool stopped() const { return io_->stopped(); }
  void stop() { io_->stop(); }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
};

}  // namespace zorv::test
