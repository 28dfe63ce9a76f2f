/*
 * Drives the GPU re-integration module through its commands, with fake NVML and CUDA libraries and
 * a manual clock in place of a GPU and real waiting. A command's answer comes back through the
 * test's io loop, while a torture test runs on its own thread and reports progress and one result
 * as events in the shared module context. The tests therefore first take the answer, then poll the
 * event queue in real time. The fixture ends the session before its members go away, because
 * module threads use the fakes and the clock. The last test replaces the machine host with a
 * scripted one, to hold a burn-in at a chosen point.
 */
#include "modules/gpu_reintegration/gpu_reintegration_module.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <stop_token>
#include <thread>

#include "gpu/xid_journal.h"
#include "support/fake_cuda.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"
#include "unit/gpu/gpu_test_support.h"
#include "unit/modules/gpu_reintegration/scripted_host.h"

namespace zorv::gpu_reintegration {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModUuid = "GPU-00112233-4455-6677-8899-aabbccddeeff";

// The machine host with sleeps on the manual clock: the fake driver's kernels and burns and these
// sleeps are what moves time, so a 60 s test takes a moment.
class ManualTimeHost final : public MachineReintegrationHost {
 public:
  ManualTimeHost(std::shared_ptr<gpu::GpuBackend> backend, cuda::CudaTortureLoader& loader,
                 time::ManualClock& clock)
      : MachineReintegrationHost(std::move(backend), loader), clock_(clock) {}
  // Advances simulated time by the whole requested duration, whatever its length, but blocks the
  // calling thread for only about a millisecond.
  void sleep(std::chrono::nanoseconds d) override {
    clock_.advance(d);
    std::this_thread::sleep_for(1ms);  // lets other threads run between the steps
  }

 private:
  // Held by reference, like the loader passed to the base class, so both have to outlive the host
  // and the module threads that call it.
  time::ManualClock& clock_;
};

// Builds the fake driver's scenario; `extra` is spliced in as further top-level members, so it
// must be written as `"key": value` without a leading comma or an enclosing brace.
std::string mod_cuda_scenario(const std::string& extra = "") {
  // 576 MiB free: one 64 MiB chunk. A fill or check launch takes 6 s, so the memory phase of a
  // 60 s test is two passes; a burn iteration 50 ms.
  return std::string(R"({"devices": [{"uuid": ")") + kModUuid +
         R"(", "sm_count": 1, "free_mib": 576}], "kernel_ns": 6000000000,
         "burn_ns_per_iter": 50000000)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Member order matters here: `cuda_` takes the address of `clock_`, `loader_` takes the path of
// `cuda_`, and the hosts made by `module_` refer to both. Declaring `module_` last also destroys
// it first, while what it refers to still exists.
class GpuReintegrationModuleTest : public ::testing::Test {
 protected:
  GpuReintegrationModuleTest() {
    ctx_->gpu = nvml_.load();
    // The journal is reached through free functions rather than owned by the fixture, so it is set
    // up for each test. The boot id given here is the one the passing test expects back as
    // `bootId`.
    gpu::restore_xid_journal(dir_ / "xid-journal.json", "boot-1", false);
  }
  // Ends the session while the members still exist, so a test that left a burn-in or torture test
  // running does not leave a thread using destroyed fakes. A test may already have ended it, so a
  // second end has to work.
  ~GpuReintegrationModuleTest() override { end_session(); }

  // Starts the handler and drives `io_` on the calling thread until it has answered. For a torture
  // start that is only the acceptance or refusal; the verdict comes later through `wait_result`.
  HandlerResult run(const std::string& command, const std::string& payload) {
    auto [task, out] = async::test_util::start(
        io_.get_executor(), module_.handle(command, boost::json::parse(payload), ctx_));
    EXPECT_TRUE(async::test_util::run_until(io_, [&] { return out->done; }));
    // A task can be done without having produced a value, so this is turned into an ordinary
    // module error instead of dereferencing an empty optional.
    if (!out->value) return std::unexpected(ModuleError::failed("no outcome"));
    return *out->value;
  }

  void end_session() {
    auto [task, out] = async::test_util::start(io_.get_executor(), module_.on_session_end());
    ASSERT_TRUE(async::test_util::run_until(io_, [&] { return out->done; }));
  }

  // The next result event (real time: the test runs on its own thread), with the progress
  // events before it.
  std::optional<boost::json::object> wait_result(std::vector<boost::json::object>* progress = {}) {
    // The limit is on the real steady clock, since the manual one can leap by many seconds in a
    // single fake launch.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      while (auto m = ctx_->events->try_receive()) {
        // Returns at the first result and leaves later events queued for the next call. Events of
        // other types are collected without looking at their type, or dropped when no list was
        // given.
        if (m->type == "worker:gpu_torture_result") return m->payload.as_object();
        if (progress != nullptr) progress->push_back(m->payload.as_object());
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no result within 60 s";
    return std::nullopt;
  }

  // Polls in real time for conditions that a module thread brings about. The condition is tested
  // before the limit, so one that already holds returns without sleeping.
  bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Uses 60 s, the shortest duration the module accepts; `PayloadRules` shows 59 being refused.
  std::string start_payload() const {
    return std::string(R"({"gpuUuid": ")") + kModUuid + R"(", "durationSec": 60})";
  }

  time::ManualClock clock_;
  ::zorv::test::TempDir dir_;
  ::zorv::test::FakeNvml nvml_{std::string(R"({"driver_version": "550.54.15", "gpus": [
    {"uuid": ")") + kModUuid + R"(", "pci_bus_id": "00000000:17:00.0",
     "memory": {"total": 1073741824, "used": 0, "free": 1073741824}, "temperature": 55,
     "power_usage_mw": 250000, "processes": [], "ecc": {"corrected": 1, "uncorrected": 0},
     "retired_pages_pending": 0}]})"};
  ::zorv::test::FakeCuda cuda_{mod_cuda_scenario(), &clock_};
  cuda::CudaTortureLoader loader_{cuda_.path()};
  std::shared_ptr<ModuleContext> ctx_ = ::zorv::test::module_context();
  ::zorv::test::TestIo io_;
  // The factory runs when the module asks for a host, not here, and receives the NVML backend at
  // that time. It captures `this`, so the fixture must outlive the module.
  GpuReintegrationModule module_{[this](std::shared_ptr<gpu::GpuBackend> backend) {
    return std::make_shared<ManualTimeHost>(std::move(backend), loader_, clock_);
  }};
};

TEST_F(GpuReintegrationModuleTest, PassingTestStreamsProgressAndOneResult) {
  auto started = run("cmd:gpu_torture_start", start_payload());
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_JSON_EQ(*started, R"({"started": true})");
  std::vector<boost::json::object> progress;
  auto result = wait_result(&progress);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("passed"), true) << boost::json::serialize(*result);
  // The one 64 MiB chunk is 0.0625 GiB, which prints as 0.1 with one decimal.
  EXPECT_EQ(result->at("detail"), "0.1 GiB tested over 2 memory pass(es), then sustained compute");
  EXPECT_EQ(result->at("driverVersion"), "550.54.15");
  EXPECT_EQ(result->at("bootId"), "boot-1");
  EXPECT_JSON_EQ(result->at("eccBefore"),
                 R"({"corrected": 1, "uncorrected": 0, "retiredPending": false})");
  // The maximum equals the fixed temperature of 55 in the NVML scenario, just as the ECC counts
  // above come from its `ecc` and `retired_pages_pending` entries.
  EXPECT_EQ(result->at("thermal").at("maxCoreC"), 55.0);
  // Two events are the least that can show both phases, since the first must be from memory and
  // the last from compute.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().at("phase"), "memory");
  EXPECT_EQ(progress.back().at("phase"), "compute");
  // Finished: the claim is released, nothing of the driver is held, a cancel answers false and a
  // new start is accepted.
  EXPECT_TRUE(eventually([&] { return cuda_.held() == ::zorv::test::FakeCudaHeld{}; }));
  const std::string cancel = std::string(R"({"gpuUuid": ")") + kModUuid + R"("})";
  EXPECT_JSON_EQ(*run("cmd:gpu_torture_cancel", cancel), R"({"cancelled": false})");
  ASSERT_TRUE(run("cmd:gpu_torture_start", start_payload()));
  ASSERT_TRUE(wait_result());
}

TEST_F(GpuReintegrationModuleTest, FailingVerdictsThroughTheFakes) {
  struct Case {
    const char* name;
    std::string cuda;
    std::string failure;
    std::string detail;
  };
  // Each row gives a driver scenario and the exact verdict expected from it. The last one offers
  // 570 MiB, just below the 576 MiB with which the default scenario gets its single chunk.
  const Case cases[] = {
      {"bit flips", mod_cuda_scenario(R"("flip_words": 2)"), "pattern_mismatch",
       "2 memory word(s) read back wrong over 0.1 GiB"},
      {"launch error",
       mod_cuda_scenario(R"("fail": {"cuLaunchKernel": {"code": 700, "after": 3}})"), "cuda_error",
       "cuLaunchKernel failed (CUresult 700: an illegal memory access was encountered)"},
      {"too little memory",
       R"({"devices": [{"uuid": ")" + std::string(kModUuid) + R"(", "free_mib": 570}]})",
       "cuda_error", "only 570 MiB of VRAM free — too little to test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cuda_.rewrite(c.cuda);
    // A fresh driver load per case: the stress table reads the scenario when it initialises.
    cuda::CudaTortureLoader loader(cuda_.path());
    // The module is local to the case because the fixture's is tied to `loader_`. It is declared
    // after `loader`, which its factory captures by reference, and is therefore destroyed before
    // it.
    GpuReintegrationModule module([&](std::shared_ptr<gpu::GpuBackend> backend) {
      return std::make_shared<ManualTimeHost>(std::move(backend), loader, clock_);
    });
    auto [task, out] = async::test_util::start(
        io_.get_executor(),
        module.handle("cmd:gpu_torture_start", boost::json::parse(start_payload()), ctx_));
    ASSERT_TRUE(async::test_util::run_until(io_, [&] { return out->done; }));
    // Two checks in one: the task produced a value, and that value is a success rather than a
    // module error.
    ASSERT_TRUE(out->value && *out->value);
    auto result = wait_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("failure"), c.failure.c_str());
    EXPECT_EQ(result->at("detail"), c.detail.c_str());
    // Ends this module's session before it and its loader leave scope; the fixture's destructor
    // does so only for `module_`.
    auto [end, ended] = async::test_util::start(io_.get_executor(), module.on_session_end());
    ASSERT_TRUE(async::test_util::run_until(io_, [&] { return ended->done; }));
  }
}

TEST_F(GpuReintegrationModuleTest, XidJournaledForTheGpuFailsTheTest) {
  // Journaled in the millisecond the test starts (the manual clock stands still in between).
  {
    auto locked = gpu::lock_xid_journal_state();
    // The timestamp equals the test's start time, so this pins the boundary: an Xid in the very
    // first millisecond counts as during the test. The enclosing block gives the journal lock back
    // before the start.
    gpu::xid_journal_gpu(locked.state, kModUuid)->events.push_back({79, time::unix_ms()});
  }
  ASSERT_TRUE(run("cmd:gpu_torture_start", start_payload()));
  auto result = wait_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("failure"), "xid");
  EXPECT_EQ(result->at("detail"), "Xid 79 reported during the test");
  EXPECT_JSON_EQ(result->at("xidCodes"), "[79]");
}

TEST_F(GpuReintegrationModuleTest, CancelRefusalsAndSessionEnd) {
  // Kernels that take no time: the memory phase lasts until the test is cancelled.
  cuda_.rewrite(mod_cuda_scenario(R"("kernel_ns": 0)"));
  const std::string cancel = std::string(R"({"gpuUuid": ")") + kModUuid + R"("})";
  ASSERT_TRUE(run("cmd:gpu_torture_start", start_payload()));
  // The first test cannot have finished by itself, so this start meets a running test and is
  // refused at once rather than queued.
  auto again = run("cmd:gpu_torture_start", start_payload());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "gpu_busy: a torture test already runs on this GPU");
  EXPECT_JSON_EQ(*run("cmd:gpu_torture_cancel", cancel), R"({"cancelled": true})");
  auto result = wait_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("failure"), "cancelled");
  EXPECT_EQ(result->at("detail"), "cancelled");

  // A workload's claim and a foreign process refuse the start.
  gpu::GpuClaimRegistry::instance().claim_gpus("engine-a", {0}, true);
  auto held = run("cmd:gpu_torture_start", start_payload());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "gpu_busy: a GPU Zorvane workload holds this GPU");
  // Claiming again under the same id moves the claim to index 99, which frees GPU 0 for the start
  // below.
  gpu::GpuClaimRegistry::instance().claim_gpus("engine-a", {99}, true);

  // The session's end cancels a running test and joins its thread.
  ASSERT_TRUE(run("cmd:gpu_torture_start", start_payload()));
  const auto began = std::chrono::steady_clock::now();
  end_session();
  // Real time again: the cancelled test has to stop promptly, not run out its 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  result = wait_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("failure"), "cancelled");
  // Compared directly, without `eventually`, because the thread has been joined and must have
  // given back its driver resources by now.
  EXPECT_EQ(cuda_.held(), ::zorv::test::FakeCudaHeld{});
}

TEST_F(GpuReintegrationModuleTest, BurnInYieldsToATortureTestAndTakesTheGpuBack) {
  // The same UUID twice: the answer lists it once, and a single context is opened for it.
  const std::string burn =
      std::string(R"({"gpuUuids": [")") + kModUuid + R"(", ")" + kModUuid + R"("]})";
  auto set = run("cmd:gpu_burn_in", burn);
  ASSERT_TRUE(set);
  EXPECT_JSON_EQ(*set, std::string(R"({"gpuUuids": [")") + kModUuid + R"("]})");
  ASSERT_TRUE(eventually([&] { return cuda_.held().contexts == 1; }));
  // The burn-in's first launches are long on the fake's clock (256 iterations of 50 ms, then a
  // quarter of that, ...) until the launch size has adapted. A torture start in that window would
  // see the manual time leap past its release wait while the GPU is released promptly.
  const auto opened_at = time::Clock::now();
  // The long launches take 256, 64, 16 and 4 iterations of 50 ms, that is 12.8 + 3.2 + 0.8 + 0.2 =
  // 17 s of manual time, so waiting for more than 20 s gets past them.
  ASSERT_TRUE(eventually([&] { return time::Clock::now() - opened_at > 20s; }));

  // Unlike a second torture test, a burn-in does not refuse the start: it gives the GPU up and the
  // start then succeeds.
  auto started = run("cmd:gpu_torture_start", start_payload());
  ASSERT_TRUE(started) << started.error().to_string();
  auto result = wait_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("passed"), true) << boost::json::serialize(*result);
  // The burn-in is still listed and opens the GPU again.
  ASSERT_TRUE(eventually([&] { return cuda_.held().contexts == 1; }));

  // An empty list stops every burn-in.
  EXPECT_JSON_EQ(*run("cmd:gpu_burn_in", R"({"gpuUuids": []})"), R"({"gpuUuids": []})");
  ASSERT_TRUE(eventually([&] { return cuda_.held() == ::zorv::test::FakeCudaHeld{}; }));
}

TEST_F(GpuReintegrationModuleTest, PayloadRules) {
  // One character over the limit of 128.
  const std::string long_uuid(129, 'a');
  std::string many = R"({"gpuUuids": [)";
  // Builds 65 entries, one over the limit, and makes them numbers on purpose-neutral ground: the
  // expected error is about the count, so the size is checked before the entries.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "7";
  many += "]}";
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"cmd:gpu_torture_start", "[]", "bad payload: payload must be an object"},
      {"cmd:gpu_torture_start", R"({"gpuUuid": "GPU-1", "durationSec": 60, "x": 1})",
       "bad payload: unexpected field x"},
      {"cmd:gpu_torture_start", R"({"gpuUuid": "", "durationSec": 60})",
       "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_torture_start", R"({"gpuUuid": ")" + long_uuid + R"(", "durationSec": 60})",
       "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_torture_start", R"({"gpuUuid": "GPU-1", "durationSec": 59})",
       "bad payload: durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_start", R"({"gpuUuid": "GPU-1", "durationSec": 3601})",
       "bad payload: durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_start", R"({"gpuUuid": "GPU-1", "durationSec": 60.5})",
       "bad payload: durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_cancel", R"({"gpuUuid": 5})",
       "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_burn_in", R"({"gpuUuids": "GPU-1"})", "bad payload: gpuUuids must be an array"},
      {"cmd:gpu_burn_in", many, "bad payload: gpuUuids holds at most 64 entries"},
      {"cmd:gpu_burn_in", R"({"gpuUuids": ["GPU-1", 7]})",
       "bad payload: gpuUuids[] must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_details", "{}",
       "capability unavailable: gpu_reintegration owns no command cmd:gpu_details"},
  };
  // GPU-1 is not in the NVML scenario, yet the errors concern the payload, so the fields are
  // checked before the GPU is looked up.
  for (const auto& [command, payload, error] : cases) {
    auto out = run(command, payload);
    ASSERT_FALSE(out) << command << " " << payload;
    EXPECT_EQ(out.error().to_string(), error) << payload;
  }
  const std::string unknown = R"({"gpuUuid": "GPU-unknown"})";
  // Cancelling on a GPU with no running test, even an unknown one, is a normal answer of false and
  // not an error.
  EXPECT_JSON_EQ(*run("cmd:gpu_torture_cancel", unknown), R"({"cancelled": false})");
  EXPECT_EQ(module_.status(*ctx_),
            (ModuleStatus{"gpu_reintegration", true, "CUDA torture test and burn-in"}));
}

}  // namespace
}  // namespace zorv::gpu_reintegration

namespace zorv::gpu_reintegration {
namespace {

// A start that is aborted while it waits for the burn-in gives the GPU back: a later start waits
// for the burn-in too instead of being refused as if a test ran.
TEST(GpuReintegrationStart, AbortedWhileWaitingLeavesNoTestBehind) {
  // The clock, host and atomics come before the module, so they outlive it; the burn callback
  // reads the atomics by reference from another thread.
  time::ManualClock clock;
  auto host = std::make_shared<test::ScriptedHost>(clock);
  std::atomic<bool> burning{false};
  std::atomic<bool> release_burn{false};
  // Stands in for one burn launch that does not return until `release_burn` is set, which keeps
  // the GPU occupied for as long as the test needs.
  host->burn_result = [&](test::nanoseconds) {
    burning = true;
    while (!release_burn) std::this_thread::sleep_for(1ms);
    return std::expected<void, std::string>();
  };
  GpuReintegrationModule module([host](std::shared_ptr<gpu::GpuBackend>) { return host; });
  ::zorv::test::FakeNvml nvml(R"({"gpus": []})");
  auto ctx = ::zorv::test::module_context();
  ctx->gpu = nvml.load();
  ::zorv::test::TestIo io;
  const char* start = R"({"gpuUuid": "GPU-b", "durationSec": 60})";

  auto [set, set_out] = async::test_util::start(
      io.get_executor(),
      module.handle("cmd:gpu_burn_in", boost::json::parse(R"({"gpuUuids": ["GPU-b"]})"), ctx));
  // The answer alone is not enough: `burning` shows that the burn-in is really inside the
  // callback, so the start below has something to wait for.
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return set_out->done && burning.load(); }));

  auto [first, first_out] = async::test_util::start(
      io.get_executor(), module.handle("cmd:gpu_torture_start", boost::json::parse(start), ctx));
  async::test_util::run_briefly(io);
  ASSERT_FALSE(first_out->done);  // waiting for the burn-in to give the GPU up
  // Aborts the start at the point where it has reserved the GPU but has no test thread yet; the
  // reservation must be undone on this path too.
  first.abort();
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return first_out->done; }));

  auto [second, second_out] = async::test_util::start(
      io.get_executor(), module.handle("cmd:gpu_torture_start", boost::json::parse(start), ctx));
  async::test_util::run_briefly(io);
  // A refusal would have finished the task at once, so still waiting is the proof. The message
  // reads the error only when the expectation fails, when the task is done.
  EXPECT_FALSE(second_out->done) << "refused: " << second_out->value->error().to_string();
  second.abort();
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return second_out->done; }));

  // Must come before the session end, since the burn-in's thread cannot leave the callback until
  // this is set.
  release_burn = true;
  auto [end, ended] = async::test_util::start(io.get_executor(), module.on_session_end());
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return ended->done; }));
}

}  // namespace
}  // namespace zorv::gpu_reintegration
