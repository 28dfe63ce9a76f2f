// Fails the running test when a runtime thread stalled during it (common/async/stall.h). Linked
// into every test program; the threshold is ZORV_TEST_STALL_MS (default 200 ms, "off" turns the
// detector off), in the builds that have the detector.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/async/stall.h"
#include "common/env/env.h"

namespace zorv::test {
namespace {

namespace stall = async::stall;
constexpr std::chrono::milliseconds kDefaultStallThreshold{200};

class StallListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const auto text = env::nonempty("ZORV_TEST_STALL_MS");
    if (text == "off") return;
    auto threshold = kDefaultStallThreshold;
    if (text) {
      int ms = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
      if (ec == std::errc() && end == text->data() + text->size() && ms > 0) {
        threshold = std::chrono::milliseconds(ms);
      }
    }
    stall::enable(threshold);
  }

  void OnTestStart(const ::testing::TestInfo&) override { seen_ = stall::reports_count(); }

  // Failures added here count for the test that just ran (it is still the current test).
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (stall::reports_count() == seen_) return;
    for (const auto& r : stall::reports_since(seen_)) {
      ADD_FAILURE() << "runtime thread '" << r.thread << "' stalled: one handler held it for "
                    << r.held.count() << " ms"
                    << (r.on_cpu ? fmt::format(", on a CPU for {} ms of it", r.on_cpu->count())
                                 : std::string())
                    << "\n"
                    << r.stack;
    }
  }

 private:
  std::uint64_t seen_ = 0;
};

[[maybe_unused]] const bool kStallListenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new StallListener);
  return true;
}();

}  // namespace
}  // namespace zorv::test
