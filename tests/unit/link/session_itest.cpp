// Whole controller sessions in process against the test controller (real TLS, real dockerd).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/async/runtime.h"
#include "gpu/backend.h"
#include "link/session.h"
#include "support/test_controller.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zorv {
namespace {

struct ProcessFigures {
  std::size_t fds = 0;
  std::size_t threads = 0;
  // Memory in use. Under AddressSanitizer the resident size grows by the quarantine of freed
  // blocks (256 MiB by default), so the allocator's own count of live bytes stands in for it.
  std::size_t memory_kib = 0;
};

ProcessFigures figures() {
  ProcessFigures f;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++f.fds;
    ::closedir(d);
  }
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> f.threads;
    if (key == "VmRSS:") status >> f.memory_kib;
  }
#if defined(__SANITIZE_ADDRESS__)
  f.memory_kib = __sanitizer_get_current_allocated_bytes() / 1024;
#endif
  // The blocking pool keeps the threads a burst of jobs started until they have been idle a while:
  // bounded, and not what a session leaves behind.
  f.threads -= std::min(f.threads, async::blocking_pool().threads());
  return f;
}

// A session's last socket may still be closing, and its model-hub watcher's notifier thread still
// ending, on a runtime thread when block_on returns: take the figures once the descriptor and
// thread counts are back at `early`'s or two seconds have passed, so that only a descriptor or a
// thread that stays counts.
ProcessFigures settled_figures(const ProcessFigures& early) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  ProcessFigures f = figures();
  while ((f.fds > early.fds || f.threads > early.threads) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    f = figures();
  }
  return f;
}

// The controller closes every session right after the registration: 500 sessions leave no
// descriptor, thread or memory behind beyond what the first ones set up.
TEST(SessionSoak, FiveHundredSessionsLeaveNothingBehind) {
  test::TempDir dir;
  test::ScopedEnv identity_env("ZORV_IDENTITY_DIR", (dir / "identity").string());
  test::ScopedEnv root("ZORV_TEST_ROOT", dir.path().string());
  test::ScopedEnv manifest("ZORV_MANIFEST_PATH", (dir / "manifest.json").string());
  test::ScopedEnv gateway("ZORV_DATA_GATEWAY", "off");
  test::TestController controller(
      dir / "identity",
      {.script = R"({"connections":[{"steps":[{"wait_frames":{"count":2,"opcode":"text"}},)"
                 R"({"close":{"code":1000}}]}]})",
       .quiet = true});
  async::Runtime runtime(4);
  std::shared_ptr<gpu::GpuBackend> backend = gpu::NvmlGpuBackend::load();
  auto identity = identity_store(dir / "identity");
  ASSERT_TRUE(identity) << identity.error().to_string();

  auto cycle = [&] {
    SessionParams params{.url = controller.url(), .identity = *identity, .gpu = backend};
    auto result = runtime.block_on(controller_session(std::move(params)));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result->is<SessionEnd::Disconnected>()) << result->describe();
    // Taken as they come, so that the controller's output never fills its pipe.
    controller.wait_event("connected");
    controller.wait_event("disconnected");
  };
  constexpr int kWarmUp = 50;
  constexpr int kCycles = 500;
  for (int i = 0; i < kWarmUp; ++i) cycle();
  const ProcessFigures early = figures();
  for (int i = kWarmUp; i < kCycles; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  const ProcessFigures late = settled_figures(early);
  std::printf(
      "after %d sessions: fds %zu, threads %zu, memory %zu KiB; after %d: fds %zu, threads "
      "%zu, memory %zu KiB\n",
      kWarmUp, early.fds, early.threads, early.memory_kib, kCycles, late.fds, late.threads,
      late.memory_kib);
  EXPECT_LE(late.fds, early.fds);
  EXPECT_LE(late.threads, early.threads);
  EXPECT_LT(late.memory_kib, early.memory_kib + 4096);
}

}  // namespace
}  // namespace zorv
