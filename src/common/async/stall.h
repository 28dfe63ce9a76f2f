// The stall detector of the test builds. A runtime thread must never hold a handler (a callback,
// a coroutine's step between two waits) for long: every other task queued behind it waits too.
// Each watched thread's handler invocations are timed (common/async/stall_hook.h, through Asio's
// handler tracking); a thread of its own scans them, and one held past the threshold has its stack
// logged once ("runtime thread stalled", target gpu_zorvane_worker::stall) and counted, so that
// the running test fails. Time a thread spent ready but waiting for a CPU, or on a CPU the
// hypervisor took, is not counted: on a loaded machine that is the scheduler's doing, not the
// handler's.
//
// Compiled in only where ZORV_STALL_DETECTOR is defined (the sanitized test build); elsewhere
// every function here does nothing and nothing is ever reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::async::stall {

// Whether this build has the detector.
bool compiled_in();

// Turns the detector on for the process; threads watched from then on are scanned. A later call
// changes the threshold. Does nothing where the detector is not compiled in.
void enable(std::chrono::milliseconds threshold);
// enable() with the threshold in ZORV_TEST_STALL_MS (milliseconds), when that is set; the test
// environment sets it for the worker it starts.
void enable_from_environment();
bool enabled();
// The threshold in force; meaningful only while enabled().
std::chrono::milliseconds threshold();

// Watches the calling thread until the returned guard is destroyed (on that thread). Nothing is
// watched while the detector is off.
class [[nodiscard]] ThreadWatch {
 public:
  ThreadWatch() = default;
  explicit ThreadWatch(const std::string& name);
  ~ThreadWatch();
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

 private:
  bool watching_ = false;
};

struct Report {
  std::string thread;              // the watched thread's name
  std::chrono::milliseconds held;  // how long the handler had run when it was caught
  std::string stack;               // one frame a line
  // Of that, the time the thread ran on a CPU: near `held` for work, far under it for a wait.
  std::optional<std::chrono::milliseconds> on_cpu;
};

// Stalls reported since the process started.
std::uint64_t reports_count();
// Reports from the `from`-th on (0: all).
std::vector<Report> reports_since(std::uint64_t from);

}  // namespace zorv::async::stall
