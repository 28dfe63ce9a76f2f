// Every way the worker ends goes through async::exit_process: each is taken here while jobs of the
// blocking pool hash through OpenSSL, a few times over, and must leave with its own status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/async/exit.h"
#include "common/async/runtime.h"
#include "core/node_lock.h"
#include "handover/replacement.h"
#include "link/renewal.h"
#include "startup/cli.h"
#include "support/hashing_jobs.h"
#include "support/test_support.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// take has to end the process itself with status; if it returns, the death test fails.
struct WorkerExitPath {
  std::string name;
  int status;
  std::function<void(async::Runtime&, const std::filesystem::path&)> take;
};

std::vector<WorkerExitPath> worker_exit_paths() {
  return {
      {"the command line's end", 0,
       [](async::Runtime&, const std::filesystem::path&) {
         // worker_main takes char*, so the words sit in strings that can be written to. argv ends
         // with a null pointer that the count of 2 leaves out.
         std::string program = "gpu-zorvane-worker", flag = "--version";
         char* argv[] = {program.data(), flag.data(), nullptr};
         worker_main(2, argv);
       }},
      {"a failed certificate renewal", RenewalExit::kExitCode,
       [](async::Runtime& rt, const std::filesystem::path& dir) {
         // The directory is new and empty, so this path does not exist and there is no identity to
         // renew.
         rt.block_on(cert_renewal_watchdog(dir / "not-enrolled"));
       }},
      {"a replacement that cannot take the node lock", handover::kNodeLockLostExitCode,
       [](async::Runtime& rt, const std::filesystem::path& dir) {
         const auto lock_path = dir / "node.lock";
         std::filesystem::create_directories(lock_path);  // a directory where the lock belongs
         rt.block_on(handover::handover_replacement_startup(lock_path, NodeLock::empty(lock_path)));
       }},
  };
}

TEST(ExitPathsDeathTest, EachPathKeepsItsStatusWhileJobsHash) {
  // This style starts the test binary afresh for the child instead of going on from a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& path : worker_exit_paths()) {
    // A clash between the exit and the hashing threads depends on timing, so one clean round would
    // show little.
    for (int round = 0; round < 3; ++round) {
      // The block runs in the child, where the jobs are started before the exit path is taken. The
      // empty pattern accepts whatever stderr holds, so the status alone decides.
      EXPECT_EXIT(
          {
            test::TempDir dir;
            async::Runtime rt(2);
            test::start_hashing_jobs(rt, 4);
            async::detail::set_exit_job_wait(100ms);
            path.take(rt, dir.path());
          },
          ::testing::ExitedWithCode(path.status), "")
          << path.name << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace zorv
