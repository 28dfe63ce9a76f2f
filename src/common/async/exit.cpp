#include "common/async/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/async/runtime.h"
#include "common/async/stall.h"
#include "common/log/log.h"

// LeakSanitizer's on-demand check; present only in a sanitized program.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace zorv::async {
namespace {

constexpr std::string_view kExitTarget = "gpu_zorvane_worker";

std::atomic<long long> exit_job_wait_ms{kExitJobWait.count()};
std::atomic<bool> exit_begun{false};

// std::_Exit skips the at-exit leak check of LeakSanitizer: it is run here instead, so that the
// sanitized tests still catch leaks of a process that exits this way.
int leak_checked(int status) {
#if defined(__SANITIZE_ADDRESS__)
  if (&__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    return kLeakExitStatus;
  }
#endif
  return status;
}

}  // namespace

bool exiting() noexcept { return exit_begun.load(std::memory_order_acquire); }

void detail::set_exit_job_wait(std::chrono::milliseconds limit) {
  exit_job_wait_ms.store(limit.count());
}

void exit_process(int status) {
  if (exit_begun.exchange(true, std::memory_order_acq_rel)) {
    // Another thread is leaving with its own status; this one waits for the end.
    for (;;) ::pause();
  }
  // A runtime thread that exits holds its handler for the whole wait below.
  if (stall::enabled()) stall::enable(std::chrono::hours(24));
  detail::stop_all_runtimes();
  const std::chrono::milliseconds limit(exit_job_wait_ms.load());
  if (!wait_for_blocking_jobs(limit)) {
    log::warn(kExitTarget, "exiting while blocking jobs still run",
              {{"jobs", blocking_jobs_pending()}});
  }
  // _Exit runs no at-exit handler: the queued log lines go out here.
  log::flush();
  std::fflush(nullptr);
  std::_Exit(leak_checked(status));
}

}  // namespace zorv::async
