#include "common/time/key_throttle.h"

#include <algorithm>

namespace zorv::time {

KeyThrottle::KeyThrottle(Clock::duration window, std::size_t max_keys)
    : window_(window), max_keys_(std::max<std::size_t>(max_keys, 1)) {}

bool KeyThrottle::allow(std::string_view key) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const std::string k(key);
  if (auto it = passed_.find(k); it != passed_.end()) {
    if (window_ == kForever || now - it->second < window_) return false;
    it->second = now;
    return true;
  }
  if (passed_.size() >= max_keys_) {
    // Rare (a flood of distinct keys): one pass over the map drops the oldest.
    auto oldest =
        std::min_element(passed_.begin(), passed_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    passed_.erase(oldest);
  }
  passed_.emplace(k, now);
  return true;
}

}  // namespace zorv::time
