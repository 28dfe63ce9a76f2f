#include "common/time/key_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

// A full table forgets no key that is still remembered: a key that finds no place is not named
// but counted, the count handed out for a summary at once and then at most once per window (a
// minute without one), and every remembered key stays quiet however many others come. A key
// whose window has passed frees its place.
TEST(KeyThrottleTest, AFullTableCountsNewKeysInsteadOfForgettingOldOnes) {
  struct Step {
    int advance_s;  // before the step
    const char* key;
    bool pass;
    std::uint64_t unnamed;
  };
  struct Case {
    const char* name;
    Clock::duration window;
    std::size_t max_keys;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a minute's window, three places",
       seconds(60),
       3,
       {{0, "/a", true, 0},
        {0, "/b", true, 0},
        {0, "/c", true, 0},
        {0, "/d", false, 1},  // the first summary goes out at once
        {0, "/e", false, 0},
        {0, "/a", false, 0},
        {0, "/e", false, 0},
        {59, "/f", false, 0},
        {1, "/g", true, 3},  // /a, /b, /c left the window; /e twice and /f were refused
        {0, "/a", true, 0},
        {0, "/g", false, 0}}},
      {"forever, two places",
       KeyThrottle::kForever,
       2,
       {{0, "/a", true, 0},
        {0, "/b", true, 0},
        {0, "/c", false, 1},
        {86400 * 365, "/a", false, 0},
        {0, "/c", false, 1},  // a minute and more since the last summary
        {30, "/d", false, 0},
        {30, "/b", false, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    KeyThrottle throttle(c.window, c.max_keys);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i << " " << step.key);
      clock.advance(seconds(step.advance_s));
      const auto verdict = throttle.check(step.key);
      EXPECT_EQ(verdict.pass, step.pass);
      EXPECT_EQ(verdict.unnamed, step.unnamed);
    }
  }
}

// Keys are held as digests: long keys that differ only in their last byte are two keys, and a
// long key asked again is the same one.
TEST(KeyThrottleTest, LongKeysDifferingAnywhereAreDistinct) {
  ManualClock clock;
  KeyThrottle throttle(seconds(60));
  const std::string stem(60 * 1024, 'p');
  EXPECT_TRUE(throttle.allow(stem + "1"));
  EXPECT_TRUE(throttle.allow(stem + "2"));
  EXPECT_FALSE(throttle.allow(stem + "1"));
  EXPECT_FALSE(throttle.allow(stem + "2"));
  EXPECT_TRUE(throttle.allow(stem));
}

}  // namespace
}  // namespace zorv::time
