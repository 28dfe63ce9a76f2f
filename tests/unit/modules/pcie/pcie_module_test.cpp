/*
 * Runs the pcie commands of PcieModule against a fake NVML, a fake CUDA driver and a temporary
 * sysfs tree. GPU data reaches the module through ctx_->gpu, while the sysfs root and the CUDA
 * library are paths given at construction. Trouble during a bandwidth run is expected inside a
 * successful answer, as an error member on one GPU or on the whole object; a command the module
 * does not own comes back as a real error.
 */
#include "modules/pcie/pcie_module.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/fake_cuda.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::pcie {
namespace {

// GPU 0 at 17:00.0 with 1024 MiB in use, GPU 1 at 18:00.0 with 1025 MiB; the CUDA driver sees
// only the first.
constexpr const char* kPcieNvmlScenario = R"({"gpus": [
  {"uuid": "GPU-0", "pci_bus_id": "00000000:17:00.0",
   "memory": {"total": 85899345920, "used": 1073741824, "free": 84825604096},
   "pcie": {"gen": 4, "gen_max": 4, "width": 16, "width_max": 16}},
  {"uuid": "GPU-1", "pci_bus_id": "00000000:18:00.0",
   "memory": {"total": 85899345920, "used": 1074790400, "free": 84824555520}}]})";
// The PCI domain has four digits here and eight in the NVML scenario, yet GPU 0 must still find
// its device, so the ids cannot be matched as plain strings.
constexpr const char* kPcieCudaScenario =
    R"({"devices": [{"pci_bus_id": "0000:17:00.0"}], "copy_ns": 25000000})";

class PcieModuleTest : public ::testing::Test {
 protected:
  // When the handler does not finish, the expectation records it without stopping the test, so an
  // error is returned instead of dereferencing an empty value.
  HandlerResult run(PcieModule& module, const std::string& command, const std::string& payload) {
    auto [task, out] = async::test_util::start(
        io_.get_executor(), module.handle(command, boost::json::parse(payload), ctx_));
    EXPECT_TRUE(async::test_util::run_until(io_, [&] { return out->done; }));
    if (!out->value) return std::unexpected(ModuleError::failed("no outcome"));
    return *out->value;
  }

  // Declaration order matters: cuda_ takes the address of clock_, ctx_ loads from nvml_, and
  // module_ needs the paths of sysfs_ and cuda_.
  time::ManualClock clock_;
  test::FakeNvml nvml_{kPcieNvmlScenario};
  test::FakeCuda cuda_{kPcieCudaScenario, &clock_};
  std::shared_ptr<ModuleContext> ctx_ = [this] {
    auto ctx = test::module_context();
    ctx->gpu = nvml_.load();
    return ctx;
  }();
  test::TestIo io_;
  test::TempDir sysfs_;
  PcieModule module_{sysfs_.path(), cuda_.path()};
};

TEST_F(PcieModuleTest, BandwidthOfRequestedGpusInOrder) {
  // 1 and 0, in that order; 7 has no GPU and gives no element.
  auto out = run(module_, "cmd:pcie_bandwidth", R"({"gpuIds": [1, "x", -2, 7, 0]})");
  ASSERT_TRUE(out) << out.error().to_string();
  // GPU 1 holds 1074790400 / 1048576 = 1025 MiB, so it is under load and isolated becomes false.
  // GPU 0 was measured, so there is no top-level error.
  EXPECT_JSON_EQ(*out, R"j({"image": "in-process (libcuda)", "results": [
    {"gpu": 1, "under_load": true, "error": "no CUDA device matches PCI 00000000:18:00.0"},
    {"gpu": 0, "h2d_gbps": 10.7, "d2h_gbps": 10.7, "link_gen_under_load": 4,
     "link_width_under_load": 16}],
    "isolated": false})j");
}

TEST_F(PcieModuleTest, EveryGpuWhenNoIndexIsGivenAndTheFirstErrorWhenNoneMeasures) {
  // A list without a usable index selects every GPU, unlike [9] below, which is a valid index that
  // matches none and leaves the results empty.
  auto all = run(module_, "cmd:pcie_bandwidth", R"({"gpuIds": ["x"]})");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("results").as_array().size(), 2u);

  auto idle = run(module_, "cmd:pcie_bandwidth", R"({"gpuIds": [0]})");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->at("isolated"), true);  // 1024 MiB in use is not under load
  EXPECT_EQ(idle->as_object().if_contains("error"), nullptr);

  cuda_.rewrite(R"({"devices": []})");
  // Both GPUs now lack a CUDA device, and the top-level error repeats that of GPU 0, the first one
  // tried.
  auto none = run(module_, "cmd:pcie_bandwidth", "{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("error"), "no CUDA device matches PCI 00000000:17:00.0");
  auto nothing = run(module_, "cmd:pcie_bandwidth", R"({"gpuIds": [9]})");
  ASSERT_TRUE(nothing);
  EXPECT_JSON_EQ(*nothing, R"j({"image": "in-process (libcuda)", "results": [], "isolated": true,
    "error": "no GPU produced a bandwidth measurement"})j");
}

TEST_F(PcieModuleTest, FailuresAreAnsweredAsSuccessfulObjects) {
  PcieModule no_driver(sysfs_.path(), "/nonexistent/libcuda.so.1");
  auto out = run(no_driver, "cmd:pcie_bandwidth", "{}");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("image"), "");
  EXPECT_EQ(out->at("results"), boost::json::array());
  EXPECT_TRUE(out->at("error").as_string().starts_with(
      "CUDA driver library (libcuda.so.1) not available: "));

  nvml_.rewrite(R"({"fail": {"nvmlDeviceGetCount_v2": 999}})");
  // ctx_ was filled when the fixture was built, so the failing scenario has to be loaded into it
  // again.
  ctx_->gpu = nvml_.load();
  auto details = run(module_, "cmd:pcie_bandwidth", "{}");
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->at("error").as_string().starts_with(
      "GPU telemetry unavailable, cannot measure bandwidth: "))
      << details->at("error");
}

TEST_F(PcieModuleTest, AerStatusAndForeignCommands) {
  // Only GPU 0 gets a device directory, which is why GPU 1 is reported as not existing.
  sysfs_.write("0000:17:00.0/aer_dev_fatal", "Undefined 0\n");
  auto aer = run(module_, "cmd:pcie_aer", "null");
  ASSERT_TRUE(aer);
  EXPECT_EQ(aer->at("gpus").at(0).at("fatal").at("total"), 0u);
  EXPECT_EQ(aer->at("gpus").at(1).at("exists"), false);

  EXPECT_EQ(module_.status(*ctx_),
            (ModuleStatus{"pcie", true, "aer read; bandwidth in-process (libcuda)"}));
  auto foreign = run(module_, "cmd:gpu_details", "{}");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "capability unavailable: pcie owns no command cmd:gpu_details");
}

}  // namespace
}  // namespace zorv::pcie
