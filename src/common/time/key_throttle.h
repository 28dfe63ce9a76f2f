// Lets a thing happen at most once per key within a window, for a bounded number of keys: the
// gate of log lines about what others can repeat at will (a refused path, asked for again and
// again), so the log names each once without growing with them.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/time/time.h"

namespace zorv::time {

class KeyThrottle {
 public:
  // No window: once per key for as long as the key is remembered.
  static constexpr Clock::duration kForever = Clock::duration::max();

  // At most `max_keys` keys are remembered; past that, the one let through longest ago is
  // forgotten first (and may pass again).
  explicit KeyThrottle(Clock::duration window, std::size_t max_keys = 1024);
  KeyThrottle(const KeyThrottle&) = delete;
  KeyThrottle& operator=(const KeyThrottle&) = delete;

  // True when `key` did not pass within the window (it passes now); thread-safe.
  bool allow(std::string_view key);

 private:
  const Clock::duration window_;
  const std::size_t max_keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> passed_;
};

}  // namespace zorv::time
