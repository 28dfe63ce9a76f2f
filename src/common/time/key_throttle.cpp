#include "common/time/key_throttle.h"

#include <algorithm>
#include <chrono>

#include "common/crypto/crypto.h"

namespace zorv::time {

KeyThrottle::KeyThrottle(Clock::duration window, std::size_t max_keys)
    : window_(window),
      max_keys_(std::max<std::size_t>(max_keys, 1)),
      summary_every_(window == kForever ? Clock::duration(std::chrono::minutes(1)) : window) {}

KeyThrottle::Verdict KeyThrottle::check(std::string_view key) {
  // A cryptographic digest: a peer that picks its paths cannot make two of them one key and so
  // hide the second from the log.
  const auto full = crypto::sha256(key);
  Digest digest{};
  std::copy_n(full.begin(), digest.size(), digest.begin());

  std::lock_guard lock(mutex_);
  const auto now = Clock::now();  // under the lock: keys are stamped in order
  // Keys past their window would pass again anyway: their places are free.
  while (window_ != kForever && !by_age_.empty() && now - by_age_.front().first >= window_) {
    passed_.erase(by_age_.front().second);
    by_age_.pop_front();
  }
  Verdict verdict;
  if (!passed_.contains(digest)) {
    if (passed_.size() < max_keys_) {
      passed_.insert(digest);
      by_age_.emplace_back(now, digest);
      verdict.pass = true;
    } else {
      ++unnamed_;
    }
  }
  if (unnamed_ > 0 && (!summarised_at_ || now - *summarised_at_ >= summary_every_)) {
    verdict.unnamed = std::exchange(unnamed_, 0);
    summarised_at_ = now;
  }
  return verdict;
}

}  // namespace zorv::time
