// How many of this process's threads are file-change notifier threads (by their name).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cache/tree_notifier.h"

namespace zorv::cache::test_threads {

inline std::size_t live_tree_notifier_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kTreeNotifierThreadName) ++n;
  }
  return n;
}

// Waits (10 s at most) until `n` are alive: a new thread takes its name a moment after it starts.
inline bool tree_notifier_threads_become(std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (live_tree_notifier_threads() != n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A notifier is joined on the blocking pool after its owner lets it go, so one from an earlier test
// may still be ending: tests that count threads wait for none first, then count from zero.
inline bool no_tree_notifier_threads_left() { return tree_notifier_threads_become(0); }

}  // namespace zorv::cache::test_threads
