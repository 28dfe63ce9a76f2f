/*
 * Checks how an exception turns into a filed error report and a log record. The fixture installs
 * the panic hook, empties the report store and observes the log. Its tests throw, hand the result
 * of describe_current_exception to report_panic, and then compare the stored reports, and in one
 * test the captured records too. Store and observer belong to the whole process, so each test has
 * to leave them as it found them. The uncaught case ends its process and therefore runs as a death
 * test, outside the fixture.
 */
#include "core/logging.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "common/log/log.h"
#include "common/panic.h"
#include "core/error_report.h"
#include "support/test_support.h"

namespace zorv {
namespace {

struct Logged {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // text values only
};

// Captures error-level records and drains the process-wide report store around each test.
class PanicHook : public ::testing::Test {
 protected:
  void SetUp() override {
    install_panic_hook();
    error_report_store().take();
    log::set_observer([this](const log::Record& r) {
      Logged entry{std::string(r.target), std::string(r.message), {}};
      for (const auto& f : r.fields) {
        if (auto s = std::get_if<std::string>(&f.value.v)) entry.fields.emplace_back(f.key, *s);
      }
      // The report must already be filed when the panic is logged.
      entry.fields.emplace_back(
          "report filed", error_report_store().dropped() == 0 && reports_visible() ? "yes" : "no");
      logged_.push_back(std::move(entry));
    });
  }
  void TearDown() override {
    // The observer holds this fixture's address, so it must be gone before the fixture is
    // destroyed; a later record would otherwise be written into a dead object.
    log::set_observer(nullptr);
    error_report_store().take();
  }
  bool reports_visible() {
    // Peek: take and give back in order.
    auto batch = error_report_store().take();
    if (!batch) return false;
    bool any = !batch->entries.empty();
    // The dropped count goes back with the entries, so a test that calls reports() after the peek
    // still finds what was filed.
    error_report_store().give_back(std::move(batch->entries), batch->dropped);
    return any;
  }
  // Empties the store as it reads, so a second call returns only what was filed since the first.
  // With no batch the result is an empty vector.
  std::vector<ErrorReport> reports() {
    auto batch = error_report_store().take();
    return batch ? std::move(batch->entries) : std::vector<ErrorReport>{};
  }

  std::vector<Logged> logged_;
};

TEST_F(PanicHook, FormattedPanicBecomesOneReportWithItsLocation) {
  int line = 0;
  std::thread task([&] {
    try {
      // Must stay directly above the panic call: __LINE__ + 1 is that call's line, which the
      // report and the log record are expected to name.
      line = __LINE__ + 1;
      panic(fmt::format("gpu {} vanished after {} ms", 3, 250));
    } catch (...) {
      // Caught inside the thread, because an exception that leaves a thread's function ends the
      // process through std::terminate.
      report_panic(describe_current_exception("task"));
    }
  });
  // The join comes before the checks: it makes the thread's writes to line and logged_ complete
  // and visible here.
  task.join();

  auto filed = reports();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].tag, ErrorReportTag::kUnhandled);
  EXPECT_EQ(filed[0].name, "panic");
  EXPECT_EQ(filed[0].message, "gpu 3 vanished after 250 ms");
  EXPECT_EQ(filed[0].frames, std::vector<std::string>{fmt::format("logging_test.cpp:{}", line)});
  // The context "task" shows up in the log record below, not in the filed report.
  EXPECT_FALSE(filed[0].context);

  // The usual panic message still reaches the log, after the report was filed.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].target, "gpu_zorvane_worker::panic");
  EXPECT_EQ(logged_[0].message, "panicked");
  EXPECT_EQ(logged_[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"error", "gpu 3 vanished after 250 ms"},
                                   {"location", fmt::format("logging_test.cpp:{}", line)},
                                   {"context", "task"},
                                   {"report filed", "yes"}}));
}

TEST_F(PanicHook, PayloadsWithoutTextOrLocation) {
  struct Case {
    std::function<void()> raise;
    std::string message;
  };
  // An int and a vector carry no text and fall back to the message "panic"; an exception object, a
  // C string and a std::string keep theirs. None is raised through panic(), so no location is
  // known and the report has no frames.
  const std::vector<Case> cases = {
      {[] { throw 42; }, "panic"},
      {[] { throw std::vector<int>{1}; }, "panic"},
      {[] { throw std::runtime_error("plain failure"); }, "plain failure"},
      {[] { throw "static text"; }, "static text"},
      {[] { throw std::string("owned text"); }, "owned text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.raise();
    } catch (...) {
      auto info = describe_current_exception("thread 'gpu-burn-in'");
      EXPECT_EQ(info.message, c.message);
      EXPECT_FALSE(info.location);
      EXPECT_EQ(info.context, "thread 'gpu-burn-in'");
      report_panic(info);
    }
    // Taken out in each round, so the next case again expects exactly one report.
    auto filed = reports();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].message, c.message);
    EXPECT_TRUE(filed[0].frames.empty());
  }
  // No exception is being handled here, and the description falls back to the same message as a
  // payload without text.
  auto outside = describe_current_exception("task");
  EXPECT_EQ(outside.message, "panic");
}

TEST_F(PanicHook, InstallingTwiceFilesOneReportPerPanic) {
  install_panic_hook();
  for (int i = 0; i < 2; ++i) {
    try {
      panic("same");
    } catch (...) {
      report_panic(describe_current_exception("task"));
    }
  }
  auto filed = reports();
  ASSERT_EQ(filed.size(), 1u);
  // Both rounds panic on the same line with the same text and fold into one entry. Were each panic
  // filed twice after the second install, the count would be 4.
  EXPECT_EQ(filed[0].occurrences, 2u);
}

// An exception nobody catches ends in std::terminate: it is reported and logged, then the
// previous terminate handler still runs.
TEST(PanicHookDeathTest, UncaughtExceptionIsLoggedBeforeDefaultTermination) {
  // This style runs the test binary afresh for the child instead of only forking, which suits a
  // statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, so the log line has to be there ahead of
  // the runtime's own terminate message.
  EXPECT_DEATH(
      {
        log::configure(log::Filter{}, log::Format::kText, false, 2);
        install_panic_hook();
        std::thread t([] {
          // The thread's name becomes the context in the log line. Linux allows 15 characters;
          // this name has 11.
          pthread_setname_np(pthread_self(), "xid-journal");
          throw std::runtime_error("journal exploded");
        });
        t.join();
      },
      "ERROR gpu_zorvane_worker::panic: panicked error=\"journal exploded\" "
      "context=\"thread 'xid-journal'\"\n"
      "terminate called after throwing an instance of 'std::runtime_error'");
}

}  // namespace
}  // namespace zorv
