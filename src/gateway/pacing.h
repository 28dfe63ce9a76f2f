// The timeline on which chunks sent to peers take their turns at the rate cap.
#pragma once

#include <mutex>

#include "common/time/time.h"

namespace zorv::gateway {

struct PacingTimeline {
  explicit PacingTimeline(time::Clock::time_point start) : next_free_slot(start) {}
  std::mutex mutex;
  time::Clock::time_point next_free_slot;
};

}  // namespace zorv::gateway
