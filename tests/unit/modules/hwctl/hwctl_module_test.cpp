/*
 * Tests HwctlModule by loading a fake NVML library described in JSON and sending commands through
 * handle, so that errors, driver writes and threads can all be observed. A status file in a
 * temporary directory stands for the worker's process status and decides whether the module
 * reports writes as available. One test wraps the backend to see which threads call it, and the
 * last one aborts a command while its job is still inside NVML.
 */
#include "modules/hwctl/hwctl_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "common/async/runtime.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::hwctl {
namespace {

namespace bj = boost::json;

TEST(HwctlModule, ErrorFormsAndStatusThroughTheModuleInterface) {
  test::FakeNvml fake(R"({"gpus": [{"name": "NVIDIA L40S",
    "memory": {"total": 48305799168, "used": 0, "free": 48305799168}}]})");
  test::TempDir dir;
  auto ctx = test::module_context();
  ctx->gpu = fake.load();
  // Non-zero user IDs and an empty capability set make the module report that the worker is not
  // root.
  HwctlModule module(EngineRuntimeKind::kDocker,
                     dir.write("status", "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0\n"));
  EXPECT_EQ(module.name(), "hwctl");
  ASSERT_EQ(module.commands().size(), 3u);
  EXPECT_EQ(module.commands()[2], "cmd:gpu_details");
  EXPECT_EQ(module.status(*ctx),
            (ModuleStatus{"hwctl", true,
                          "1 GPU(s), NVML writes unavailable \u2014 the worker is not running as "
                          "root"}));

  async::Runtime rt(1);
  auto bad = rt.block_on(module.handle("cmd:host_nvidia", bj::parse(R"({"target": "x"})"), ctx));
  // The index is required even when a target is given.
  EXPECT_EQ(bad.error(), ModuleError::bad_payload("gpuIndex is required"));
  // The missing root rights do not block the command up front. The write goes to NVML and succeeds
  // here, and the rights are mentioned only when a call fails, as for GPU 3 below.
  auto ok = rt.block_on(
      module.handle("cmd:host_nvidia", bj::parse(R"({"gpuIndex": 0, "target": "bench"})"), ctx));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->at("applied").at("lockMinMhz"), 1200);
  // The fake has a single GPU, so index 3 is out of range and the first write, persistence mode,
  // already fails.
  auto failed = rt.block_on(
      module.handle("cmd:host_nvidia", bj::parse(R"({"gpuIndex": 3, "mhz": 1})"), ctx));
  EXPECT_EQ(failed.error(),
            ModuleError::failed("could not enable persistence mode: a supplied argument was "
                                "invalid \u2014 the worker is not running as root"));

  HwctlModule process(EngineRuntimeKind::kProcess);
  // In the process runtime the command is refused although a GPU backend is present in the
  // context.
  auto refused = rt.block_on(process.handle("cmd:apply_throttles", bj::object{}, ctx));
  EXPECT_EQ(refused.error().to_string(),
            "capability unavailable: hwctl writes unavailable in process runtime");

  auto unknown = rt.block_on(module.handle("cmd:gpu_reset", nullptr, ctx));
  EXPECT_EQ(unknown.error().to_string(),
            "capability unavailable: hwctl owns no command cmd:gpu_reset");

  // The backend comes from the context and not from the module, so the same module turns
  // unavailable when given a context without one.
  auto without_gpu = test::module_context();
  EXPECT_FALSE(module.status(*without_gpu).available);
  EXPECT_EQ(rt.block_on(module.handle("cmd:gpu_details", nullptr, without_gpu)).error(),
            ModuleError::failed("NVML unavailable"));
}

// Forwards every operation to the real backend and counts the calls made on a thread of the
// runtime under test, where a GPU that hangs in NVML would stall every other task.
class ThreadCheckingBackend final : public gpu::GpuBackend {
 public:
  // on_runtime is evaluated on the thread that makes the call and tells whether that thread
  // belongs to the runtime.
  ThreadCheckingBackend(std::shared_ptr<gpu::GpuBackend> inner, std::function<bool()> on_runtime)
      : inner_(std::move(inner)), on_runtime_(std::move(on_runtime)) {}

  // Atomic because calls can come from pool threads and runtime threads while the test thread
  // reads the counts.
  std::atomic<int> calls{0};
  std::atomic<int> on_runtime_calls{0};

  std::string name() const override { return inner_->name(); }
  // The comma operator runs note() to completion before the real call, so a call is counted even
  // if it then fails or hangs. The returned value is the backend's own. The other overrides that
  // use note() work the same way.
  gpu::Result<std::uint32_t> device_count() override { return note(), inner_->device_count(); }
  std::optional<std::string> driver_version() override { return note(), inner_->driver_version(); }
  gpu::Result<std::vector<gpu::GpuStats>> stats() override { return note(), inner_->stats(); }
  gpu::Result<std::vector<gpu::GpuInventoryEntry>> inventory() override {
    return note(), inner_->inventory();
  }
  gpu::Result<std::vector<gpu::GpuClockReasons>> clock_reasons(
      std::span<const std::uint32_t> i) override {
    return note(), inner_->clock_reasons(i);
  }
  gpu::Result<std::vector<gpu::GpuHealth>> memory_health(
      std::span<const std::uint32_t> i) override {
    return note(), inner_->memory_health(i);
  }
  gpu::Result<std::vector<std::uint32_t>> compute_processes(const std::string& u) override {
    return note(), inner_->compute_processes(u);
  }
  gpu::Result<gpu::GpuLiveSample> live_sample(const std::string& u) override {
    return note(), inner_->live_sample(u);
  }
  gpu::Result<std::vector<gpu::GpuDetails>> details() override { return note(), inner_->details(); }
  std::optional<gpu::GpuClockLimits> clock_limits(std::uint32_t i) override {
    return note(), inner_->clock_limits(i);
  }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t i) override {
    return note(), inner_->pcie_link(i);
  }
  gpu::Result<void> set_persistence_mode(std::uint32_t i, std::uint32_t m) override {
    return note(), inner_->set_persistence_mode(i, m);
  }
  gpu::Result<void> set_locked_clocks(std::uint32_t i, std::uint32_t lo,
                                      std::uint32_t hi) override {
    return note(), inner_->set_locked_clocks(i, lo, hi);
  }
  gpu::Result<void> reset_locked_clocks(std::uint32_t i) override {
    return note(), inner_->reset_locked_clocks(i);
  }
  gpu::Result<void> set_power_limit(std::uint32_t i, std::uint32_t w) override {
    return note(), inner_->set_power_limit(i, w);
  }

 private:
  void note() {
    ++calls;
    if (on_runtime_()) ++on_runtime_calls;
  }
  std::shared_ptr<gpu::GpuBackend> inner_;
  std::function<bool()> on_runtime_;
};

TEST(HwctlModule, NvmlIsNeverCalledOnARuntimeThread) {
  test::FakeNvml fake(R"({"gpus": [{"name": "NVIDIA A100-SXM4-80GB",
    "memory": {"total": 85899345920, "used": 0, "free": 85899345920},
    "power_limit_constraints_mw": [100000, 400000], "power_management_limit_mw": 400000}]})");
  test::TempDir dir;
  async::Runtime rt(2);
  // The predicate keeps a reference to the runtime, so the runtime is declared before the backend
  // and outlives it.
  auto checking = std::make_shared<ThreadCheckingBackend>(
      fake.load(), [&rt] { return rt.io().get_executor().running_in_this_thread(); });
  auto ctx = test::module_context();
  ctx->gpu = checking;
  // Root user IDs and a filled capability set, so the write commands run as they would with full
  // rights.
  const auto status_file = dir.write("status", "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n");
  HwctlModule module(EngineRuntimeKind::kDocker, status_file);

  // Covers reading, locking clocks with a power limit, going back to the maximum, a failing write
  // and a list of caps in which one entry has no maxMhz.
  const std::pair<const char*, const char*> commands[] = {
      {"cmd:gpu_details", "null"},
      {"cmd:host_nvidia", R"({"gpuIndex": 0, "target": "bench", "watts": 350})"},
      {"cmd:host_nvidia", R"({"gpuIndex": 0, "target": "max"})"},
      {"cmd:host_nvidia", R"({"gpuIndex": 5, "mhz": 900})"},  // fails, with the write check
      {"cmd:apply_throttles", R"({"caps": [{"gpuIndex": 0, "maxMhz": 1500}, {"gpuIndex": 0}]})"},
  };
  for (auto [command, payload] : commands) {
    // The outcome is ignored on purpose, since only the calling thread matters and one of the
    // commands is meant to fail.
    rt.block_on(module.handle(command, bj::parse(payload), ctx));
  }

  // Without this, a module that made no NVML calls at all would pass the next check.
  EXPECT_GT(checking->calls, 10);
  EXPECT_EQ(checking->on_runtime_calls, 0);
  // The check itself works: a call made from a runtime task is seen.
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    // The captures stay valid because block_on waits for the coroutine, and the lambda object
    // lives until that whole expression ends.
    checking->device_count();
    co_return;
  }());
  EXPECT_EQ(checking->on_runtime_calls, 1);
}

// The handlers through the fake library: writes reach the driver, details come back.
TEST(HwctlModule, HandlersThroughTheFakeLibrary) {
  test::FakeNvml fake(R"({"gpus": [
    {"name": "NVIDIA H100 80GB HBM3", "memory": {"total": 85520809984, "used": 0,
     "free": 85520809984}, "power_limit_constraints_mw": [200000, 700000],
     "power_management_limit_mw": 700000}]})");
  test::TempDir dir;
  auto backend = fake.load();
  auto ctx = test::module_context();
  ctx->gpu = backend;
  HwctlModule module(EngineRuntimeKind::kDocker,
                     dir.write("status", "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n"));
  async::Runtime rt(2);
  auto r = rt.block_on(
      module.handle("cmd:host_nvidia", bj::parse(R"({"gpuIndex": 0, "target": "bench"})"), ctx));
  ASSERT_TRUE(r) << r.error().to_string();
  // Persistence mode has to come before the clock lock. The bench target uses 1200 as both lower
  // and upper bound, which pins the clock.
  EXPECT_JSON_EQ(fake.writes(), R"([
    {"call": "nvmlDeviceSetPersistenceMode", "gpu": 0, "args": [1], "return": 0},
    {"call": "nvmlDeviceSetGpuLockedClocks", "gpu": 0, "args": [1200, 1200], "return": 0}])");
  EXPECT_TRUE(backend->clock_limits(0)->graphics_clock_pinned);

  auto max = rt.block_on(
      module.handle("cmd:host_nvidia", bj::parse(R"({"gpuIndex": 0, "target": "max"})"), ctx));
  ASSERT_TRUE(max) << max.error().to_string();
  // Two more writes on top of the two from the bench command, after which the clock is no longer
  // pinned.
  EXPECT_EQ(fake.writes().size(), 4u);
  EXPECT_FALSE(backend->clock_limits(0)->graphics_clock_pinned);

  auto details = rt.block_on(module.handle("cmd:gpu_details", nullptr, ctx));
  ASSERT_TRUE(details);
  // The reported size is 80.0 although the total of 85520809984 bytes is only about 79.65 GiB.
  EXPECT_EQ(details->as_array()[0].at("vram_physical_gb"), 80.0);
  // The constraint is given in milliwatts and reported in watts: 700000 becomes 700.0.
  EXPECT_EQ(details->as_array()[0].at("power_max_limit"), 700.0);
  EXPECT_EQ(module.status(*ctx).detail, "1 GPU(s), NVML writes enabled");
}

// A command aborted while NVML is slow: its pool job runs on after the handler's frame is freed
// and must touch only what it owns (ASan sees the frame once Asio stops recycling it).
TEST(HwctlModule, AbortedCommandsJobOwnsWhatItUses) {
  // The device count takes 400 ms, which leaves a wide window for aborting while the job is inside
  // the library.
  test::FakeNvml fake(R"({"gpus": [{"name": "NVIDIA L40S",
    "memory": {"total": 48305799168, "used": 0, "free": 48305799168}}],
    "delay_ms": {"nvmlDeviceGetCount_v2": 400}})");
  test::TempDir dir;
  auto ctx = test::module_context();
  ctx->gpu = fake.load();
  HwctlModule module(EngineRuntimeKind::kDocker,
                     dir.write("status", "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n"));
  ::zorv::test::TestIo io;
  auto [task, out] = async::test_util::start(
      io.get_executor(),
      module.handle("cmd:host_nvidia", bj::parse(R"({"gpuIndex": 0, "mhz": 900})"), ctx));
  // 100 ms is enough for the job to start and well short of the 400 ms delay.
  io.run_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(out->done);  // still in the delayed device count
  task.abort();
  // The handler ends as aborted without undoing the job, whose writes still arrive below.
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
  // The job goes on to its writes after the delay, and ends.
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return fake.writes().size() == 2; }));
  // Waits for the pool to drain so that the fake library and the temporary directory are not torn
  // down under a running job.
  ASSERT_TRUE(async::test_util::run_until(io, [] { return async::blocking_jobs_pending() == 0; }));
}

}  // namespace
}  // namespace zorv::hwctl
