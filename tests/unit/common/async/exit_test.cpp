#include "common/async/exit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/log/log.h"
#include "support/hashing_jobs.h"

namespace zorv::async {
namespace {

using namespace std::chrono_literals;

// Each exit runs in a child started afresh (the threadsafe death-test style), with jobs of the
// blocking pool hashing through OpenSSL at the moment the process leaves.
TEST(ExitProcessDeathTest, KeepsTheStatusWhileJobsHash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 2; ++round) {
    for (int status : {0, 70}) {
      // Jobs that outlive the bounded wait: the process leaves while they still run.
      EXPECT_EXIT(
          {
            log::configure(log::Filter{}, log::Format::kText, false, 2);
            Runtime rt(2);
            test::start_hashing_jobs(rt, 4);
            detail::set_exit_job_wait(50ms);
            exit_process(status);
          },
          ::testing::ExitedWithCode(status), "exiting while blocking jobs still run")
          << "round " << round;
      // Jobs that end inside the wait: the exit waits for them and says nothing.
      EXPECT_EXIT(
          {
            Runtime rt(2);
            test::start_hashing_jobs(rt, 4, 100ms);
            exit_process(status);
          },
          ::testing::ExitedWithCode(status), "^$")
          << "round " << round;
    }
  }
}

// The exit of a task on a runtime thread, as the restart after a self-update leaves: the thread
// that waits for the jobs is one of the runtime's own.
TEST(ExitProcessDeathTest, LeavesFromARuntimeThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::configure(log::Filter{}, log::Format::kText, false, 2);
        Runtime rt(3);
        test::start_hashing_jobs(rt, 2);
        detail::set_exit_job_wait(200ms);
        spawn(rt.executor(), []() -> asio::awaitable<void> {
          exit_process(5);
          co_return;
        }());
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(5), "exiting while blocking jobs still run");
}

#if defined(__SANITIZE_ADDRESS__)
[[gnu::noinline]] void lose_memory_before_exit() {
  for (int i = 0; i < 16; ++i) {
    char* volatile lost = new char[1000];
    lost[0] = 1;
  }
}

// std::_Exit skips LeakSanitizer's own check at exit: exit_process runs it, and a leak shows in
// the status.
TEST(ExitProcessDeathTest, ALeakChangesTheStatus) {
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options != nullptr && std::string(options).find("detect_leaks=0") != std::string::npos) {
    GTEST_SKIP() << "leak detection is off";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lose_memory_before_exit();
        exit_process(0);
      },
      ::testing::ExitedWithCode(kLeakExitStatus), "LeakSanitizer");
}
#endif

}  // namespace
}  // namespace zorv::async
