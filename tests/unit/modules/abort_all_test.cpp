// Every command of every module, aborted while its blocking job runs. The aborted command's
// frames are freed at once while the job runs on: a job that reaches back into them (or into its
// module, dropped here too) is a use after free that ASan reports.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "common/async/runtime.h"
#include "modules/registry.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"
#include "unit/gpu/gpu_test_support.h"
#include "unit/modules/abort_cases.h"

namespace zorv::modules {
namespace {

using async::test_util::run_until;
using async::test_util::start;

// One payload that takes each command that has a blocking job into it, past the slow NVML call:
// a GPU that exists, a clock to lock, and throttle caps whose first entry fails (the write check
// then asks NVML for the device count) before the second is applied.
constexpr const char* kPayload = R"({"gpuIndex": 0, "mhz": 900, "watts": 300,
  "caps": [{"gpuIndex": 9}, {"gpuIndex": 0, "maxMhz": 900}]})";

TEST(AbortEveryCommand, JobsOwnWhatTheyUse) {
  test::FakeNvml fake(R"({"gpus": [{"name": "NVIDIA L40S",
    "memory": {"total": 48305799168, "used": 0, "free": 48305799168}}],
    "delay_ms": {"nvmlDeviceGetCount_v2": 300}})");
  test::TempDir dir;
  auto ctx = test::module_context();
  ctx->gpu = fake.load();
  ctx->manifest_path = dir / "manifest.json";
  ctx->runtime_dir = dir.path();
  const auto payload = boost::json::parse(kPayload);

  ::zorv::test::TestIo io;
  ModuleList modules = build_modules();
  std::vector<
      std::pair<async::TaskHandle, std::shared_ptr<async::test_util::Outcome<HandlerResult>>>>
      commands;
  for (const auto& module : modules) {
    for (std::string_view command : module->commands()) {
      commands.push_back(
          start(io.get_executor(), module->handle(std::string(command), payload, ctx)));
    }
  }
  io.run_for(std::chrono::milliseconds(100));
  std::size_t running = 0;
  for (auto& [task, out] : commands) {
    if (!out->done) ++running;
    task.abort();
  }
  // The hardware-control commands at least are inside their NVML call.
  EXPECT_GE(running, 3u);
  ASSERT_TRUE(run_until(io, [&] {
    for (const auto& [task, out] : commands) {
      if (!out->done) return false;
    }
    return true;
  }));
  modules.clear();
  commands.clear();
  ASSERT_TRUE(run_until(io, [] { return async::blocking_jobs_pending() == 0; }));
  // What the jobs shared they have let go.
  EXPECT_EQ(ctx.use_count(), 1);
}

// Each long-running command aborted mid-job: what its job and any work it left running share is
// let go once that work ends.
TEST(AbortEveryCommand, LongRunningCasesLetGoOfTheirContext) {
  for (const auto& c : abort_cases()) {
    SCOPED_TRACE(std::string(c.command));
    test::TempDir dir;
    std::filesystem::create_directories(dir / "primary" / "hub");
    test::ScopedEnv cache_env("ZORV_CACHE_HOST_PATH", (dir / "primary").string());
    auto ctx = test::module_context();
    ctx->manifest_path = dir / "manifest.json";
    ctx->runtime_dir = dir.path();
    const auto payload = c.payload(dir.path());

    ::zorv::test::TestIo io;
    ModuleList modules = build_modules();
    ModulePtr owner;
    for (const auto& module : modules) {
      for (std::string_view command : module->commands()) {
        if (command == c.command) owner = module;
      }
    }
    ASSERT_TRUE(owner);
    auto [task, out] =
        start(io.get_executor(), owner->handle(std::string(c.command), payload, ctx));
    io.run_for(std::chrono::milliseconds(20));
    task.abort();
    ASSERT_TRUE(run_until(io, [&] { return out->done; }));
    modules.clear();
    owner.reset();
    ASSERT_TRUE(
        run_until(io, [&] { return async::blocking_jobs_pending() == 0 && ctx.use_count() == 1; }));
  }
}

}  // namespace
}  // namespace zorv::modules
