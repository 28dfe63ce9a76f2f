// Lets a thing happen at most once per key within a window, for a bounded number of keys: the
// gate of log lines about what others can repeat at will (a refused path, asked for again and
// again), so the log names each once without growing with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/time/time.h"

namespace zorv::time {

class KeyThrottle {
 public:
  // No window: once per key for as long as the key is remembered.
  static constexpr Clock::duration kForever = Clock::duration::max();
  static constexpr std::size_t kDefaultMaxKeys = 4096;

  struct Verdict {
    bool pass = false;  // the key's own line goes out
    // When more than 0, a summary goes out too: this many keys came while every place was taken
    // and were not named.
    std::uint64_t unnamed = 0;
  };

  // At most `max_keys` keys are remembered, each as a digest of fixed size whatever its length.
  // A key that comes while all are taken by keys still within their window is not named: it is
  // counted, and the count is handed out for a summary at once and then at most once per
  // `summary_every` (the window, or a minute without one).
  explicit KeyThrottle(Clock::duration window, std::size_t max_keys = kDefaultMaxKeys);
  KeyThrottle(const KeyThrottle&) = delete;
  KeyThrottle& operator=(const KeyThrottle&) = delete;

  // Whether `key`'s line goes out now, and whether a summary does; thread-safe.
  Verdict check(std::string_view key);
  // check(key).pass, for a caller that does not summarise.
  bool allow(std::string_view key) { return check(key).pass; }

 private:
  using Digest = std::array<unsigned char, 16>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const {
      std::size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  const Clock::duration window_;
  const std::size_t max_keys_;
  const Clock::duration summary_every_;
  std::mutex mutex_;
  std::unordered_set<Digest, DigestHash> passed_;
  std::deque<std::pair<Clock::time_point, Digest>> by_age_;  // oldest first
  std::uint64_t unnamed_ = 0;
  std::optional<Clock::time_point> summarised_at_;
};

}  // namespace zorv::time
