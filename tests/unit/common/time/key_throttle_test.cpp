#include "common/time/key_throttle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zorv::time {
namespace {

using std::chrono::seconds;

TEST(KeyThrottleTest, OncePerKeyWithinTheWindow) {
  ManualClock clock;
  KeyThrottle throttle(seconds(60));
  EXPECT_TRUE(throttle.allow("/a"));
  EXPECT_FALSE(throttle.allow("/a"));
  EXPECT_TRUE(throttle.allow("/b"));
  clock.advance(seconds(59));
  EXPECT_FALSE(throttle.allow("/a"));
  clock.advance(seconds(1));
  EXPECT_TRUE(throttle.allow("/a"));
  EXPECT_FALSE(throttle.allow("/a"));
}

TEST(KeyThrottleTest, ForeverPassesEachKeyOnceWhileItIsRemembered) {
  ManualClock clock;
  KeyThrottle throttle(KeyThrottle::kForever, 2);
  EXPECT_TRUE(throttle.allow("/a"));
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(throttle.allow("/a"));
  clock.advance(seconds(1));
  EXPECT_TRUE(throttle.allow("/b"));
  // A third key pushes out the one let through longest ago; the newer one is still remembered.
  clock.advance(seconds(1));
  EXPECT_TRUE(throttle.allow("/c"));
  EXPECT_FALSE(throttle.allow("/b"));
  EXPECT_TRUE(throttle.allow("/a"));
}

}  // namespace
}  // namespace zorv::time
