#include "core/file_limit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace zorv {
namespace {

// Child exit codes: what went wrong, in a process whose limits the test may change freely.
enum ChildResult { kOk = 0, kSetupFailed, kRaiseFailed, kWrongReport, kLimitNotRaised };

int raise_from(rlim_t soft) {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kSetupFailed;
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = std::min(soft, hard);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return kSetupFailed;
  auto raised = raise_open_file_limit();
  if (!raised) return kRaiseFailed;
  if (raised->before != std::min(soft, hard) || raised->after != hard) return kWrongReport;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != hard) return kLimitNotRaised;
  return kOk;
}

int in_child(rlim_t soft) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(raise_from(soft));
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A soft limit below the hard one is lifted to it; one already there is reported unchanged.
TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  struct rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  for (rlim_t soft : {rlim_t{64}, rlim_t{1024}, limit.rlim_max}) {
    EXPECT_EQ(in_child(soft), kOk) << "soft limit " << soft << ", hard " << limit.rlim_max;
  }
}

}  // namespace
}  // namespace zorv
