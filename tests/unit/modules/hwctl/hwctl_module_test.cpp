#include "modules/hwctl/hwctl_module.h"

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "support/test_support.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::hwctl {
namespace {

namespace json = boost::json;

TEST(HwctlModule, ErrorFormsAndStatusThroughTheModuleInterface) {
  test::FakeNvml fake(R"({"gpus": [{"name": "NVIDIA L40S",
    "memory": {"total": 48305799168, "used": 0, "free": 48305799168}}]})");
  test::TempDir dir;
  ModuleContext ctx;
  ctx.gpu = fake.load();
  HwctlModule module(EngineRuntimeKind::kDocker,
                     dir.write("status", "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0\n"));
  EXPECT_EQ(module.name(), "hwctl");
  ASSERT_EQ(module.commands().size(), 3u);
  EXPECT_EQ(module.commands()[2], "cmd:gpu_details");
  EXPECT_EQ(module.status(ctx),
            (ModuleStatus{"hwctl", true,
                          "1 GPU(s), NVML writes unavailable \u2014 the worker is not running as "
                          "root"}));

  async::Runtime rt(1);
  auto bad = rt.block_on(module.handle("cmd:host_nvidia", json::parse(R"({"target": "x"})"), ctx));
  EXPECT_EQ(bad.error(), ModuleError::bad_payload("gpuIndex is required"));
  auto ok = rt.block_on(
      module.handle("cmd:host_nvidia", json::parse(R"({"gpuIndex": 0, "target": "bench"})"), ctx));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->at("applied").at("lockMinMhz"), 1200);
  auto failed = rt.block_on(
      module.handle("cmd:host_nvidia", json::parse(R"({"gpuIndex": 3, "mhz": 1})"), ctx));
  EXPECT_EQ(failed.error(),
            ModuleError::failed("could not enable persistence mode: a supplied argument was "
                                "invalid \u2014 the worker is not running as root"));

  HwctlModule process(EngineRuntimeKind::kProcess);
  auto refused = rt.block_on(process.handle("cmd:apply_throttles", json::object{}, ctx));
  EXPECT_EQ(refused.error().to_string(),
            "capability unavailable: hwctl writes unavailable in process runtime");

  ModuleContext without_gpu;
  EXPECT_FALSE(module.status(without_gpu).available);
}

}  // namespace
}  // namespace zorv::hwctl
