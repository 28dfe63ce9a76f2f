// Blocking-pool jobs that hash with OpenSSL while a test ends the process: what an exit must not
// pull the library out from under.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"

namespace zorv::test {

// Starts `count` tasks on `rt`, each awaiting one blocking job that hashes 1 MiB blocks for
// `duration` (for ever when zero), and returns once every job runs.
inline void start_hashing_jobs(async::Runtime& rt, int count,
                               std::chrono::milliseconds duration = std::chrono::milliseconds(0)) {
  auto running = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < count; ++i) {
    auto task = [](std::shared_ptr<std::atomic<int>> running,
                   std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
      auto job = async::blocking([running, duration] {
        ++*running;
        const std::string block(1 << 20, 'h');
        const auto end = std::chrono::steady_clock::now() + duration;
        std::uint8_t sink = 0;
        while (duration.count() == 0 || std::chrono::steady_clock::now() < end) {
          sink ^= crypto::sha256(block)[0];
        }
        return sink;
      });
      co_await std::move(job);
    };
    async::spawn(rt.executor(), task(running, duration), "hashing");
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running->load() < count && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(running->load(), count) << "hashing jobs did not start";
}

}  // namespace zorv::test
