// The one way the process ends. Every exit of the worker (the end of the command line, a restart
// after a self-update, the old generation after its hand-over, a replacement that lost the node
// lock, a failed certificate renewal) goes through exit_process: a library's exit-time clean-up
// (OpenSSL frees its tables, static destructors run) must never meet a blocking-pool job that is
// still hashing or reading, nor a runtime thread still inside a handler.
#pragma once

#include <chrono>

namespace zorv::async {

// How long the exit waits for blocking-pool jobs of aborted tasks.
inline constexpr std::chrono::milliseconds kExitJobWait{3000};
// The status of an exit whose sanitizer build found leaked memory (LeakSanitizer's own default).
inline constexpr int kLeakExitStatus = 23;

// Stops taking work (every runtime stops running handlers, so no task starts another job), waits up
// to kExitJobWait for the blocking jobs still running, flushes standard output and error, and
// leaves with `status` and without the libraries' exit-time clean-up. Callable from any thread,
// a runtime thread included; a second caller while one exit is under way waits for it. In a
// build with LeakSanitizer the leak check runs before the process leaves, and a leak makes the
// status kLeakExitStatus.
[[noreturn]] void exit_process(int status);

// Whether exit_process has begun.
bool exiting() noexcept;

namespace detail {
// Tests only: the bound of the wait for blocking jobs.
void set_exit_job_wait(std::chrono::milliseconds limit);
// Stops every live Runtime's io_context (common/async/runtime.cpp keeps the list).
void stop_all_runtimes() noexcept;
}  // namespace detail

}  // namespace zorv::async
