/*
 * Runs the host/device copy bandwidth probe against fake CUDA and NVML libraries, so that figures
 * and error texts can be compared exactly. The probe tests load an NVML backend, describe a CUDA
 * device in JSON and hand the fake's path to the probe. A manual clock stands in for real copy
 * time where copies are timed. Failures show at two levels: one target's failure sits in its own
 * measurement, while a failure of the whole run replaces the list of results.
 */
#include "gpu/cuda_bw.h"

#include <gtest/gtest.h>

#include "support/fake_cuda.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::gpu {
namespace {

using test::FakeCuda;
using test::FakeCudaHeld;

// One GPU at 17:00.0 that NVML sees with an eight-digit domain and CUDA with four.
constexpr const char* kBwNvmlScenario = R"({"gpus": [
  {"uuid": "GPU-00112233-4455-6677-8899-aabbccddeeff", "pci_bus_id": "00000000:17:00.0",
   "pcie": {"gen": 4, "gen_max": 4, "width": 16, "width_max": 16}}]})";

// The extra text lands after "copy_ns" in the same object. A case that passes "copy_ns" again
// therefore relies on the later key winning.
std::string bw_cuda_scenario(const std::string& extra = "") {
  return R"({"devices": [{"uuid": "GPU-00112233-4455-6677-8899-aabbccddeeff",
             "pci_bus_id": "0000:17:00.0"}], "copy_ns": 25000000)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(CudaBusId, KeyIgnoresCaseAndDomainWidth) {
  // A first field is padded or cut to its last four characters only when two colons are present:
  // "0" becomes "0000", while "3B:00.0" gains no domain. Cutting also means that domain 10000
  // yields the same key as domain 0000.
  const std::pair<const char*, const char*> cases[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"},
      {" 0:3b:00.0 ", "0000:3b:00.0"},
      {"10000:3b:00.0", "0000:3b:00.0"},
      {"0001:3B:00.0", "0001:3b:00.0"},
      {"3B:00.0", "3b:00.0"},
      {"zz:yy:xx", "00zz:yy:xx"},  // no character check
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_cuda_bus_id(in), want) << in;
}

TEST(CudaBandwidth, FormulaRoundsToOneDecimal) {
  EXPECT_EQ(bandwidth_gbps(0.5), 10.7);                 // 10.737...
  EXPECT_EQ(bandwidth_gbps(2.0), 2.7);                  // 2.684...
  // The quotient is 12.25, where rounding half to even would give 12.2 instead.
  EXPECT_EQ(bandwidth_gbps(5.36870912 / 12.25), 12.3);  // a half rounds away from zero
}

TEST(CudaBandwidth, MeasuresBothDirectionsWithTheFakesCopyTime) {
  time::ManualClock clock;
  test::FakeNvml nvml(kBwNvmlScenario);
  auto backend = nvml.load();
  FakeCuda cuda(bw_cuda_scenario(), &clock);
  auto run =
      cuda_bandwidth_probe({{0, "00000000:17:00.0"}, {3, "0000:99:00.0"}}, *backend, cuda.path());
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->size(), 2u);
  // 20 copies of 25 ms: 0.5 s.
  EXPECT_EQ((*run)[0], (BandwidthMeasurement{0, 10.7, 10.7, std::pair{4u, 16u}, std::nullopt}));
  // A target without a device keeps its place and its index 3 in the results, and does not fail
  // the run.
  EXPECT_EQ((*run)[1], (BandwidthMeasurement{3, std::nullopt, std::nullopt, std::nullopt,
                                             "no CUDA device matches PCI 0000:99:00.0"}));
  EXPECT_EQ(cuda.held(), FakeCudaHeld{});
}

TEST(CudaBandwidth, PerTargetFailuresReleaseWhatWasTaken) {
  struct Case {
    const char* name;
    std::string inject;
    std::string error;
    // Whether a link sample is expected to survive beside the error. Failures before the first
    // copy leave none.
    bool link_sampled;
  };
  // "after" is the number of calls that succeed before the failure starts, so 5 lets the
  // device-to-host warm-up pass and breaks a timed copy.
  const Case cases[] = {
      // The third warm-up copy fails: the samples after the first two stay.
      {"third warmup", R"("fail": {"cuMemcpyHtoD_v2": {"code": 700, "after": 2}})",
       "warmup memcpy failed (CUresult 700)", true},
      {"timed copy", R"("fail": {"cuMemcpyDtoH_v2": {"code": 700, "after": 5}})",
       "timed memcpy failed (CUresult 700)", true},
      {"pinned memory", R"("fail": {"cuMemAllocHost_v2": {"code": 2}})",
       "cuMemAllocHost failed (CUresult 2)", false},
      {"device memory", R"("fail": {"cuMemAlloc_v2": {"code": 2}})",
       "cuMemAlloc failed (CUresult 2)", false},
      {"context", R"("fail": {"cuCtxSetCurrent": {"code": 201}})",
       "cuCtxSetCurrent failed (CUresult 201)", false},
      {"retain", R"("fail": {"cuDevicePrimaryCtxRetain": {"code": 101}})",
       "cuDevicePrimaryCtxRetain failed (CUresult 101)", false},
      {"no time passes", R"("copy_ns": 0)", "non-positive elapsed time", true},
  };
  test::FakeNvml nvml(kBwNvmlScenario);
  auto backend = nvml.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    time::ManualClock clock;
    FakeCuda cuda(bw_cuda_scenario(c.inject), &clock);
    auto run = cuda_bandwidth_probe({{0, "0000:17:00.0"}}, *backend, cuda.path());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->size(), 1u);
    EXPECT_EQ((*run)[0].error, c.error);
    // Both figures must be empty even when only one direction failed, so a half-finished
    // measurement is not reported.
    EXPECT_FALSE((*run)[0].h2d_gbps);
    EXPECT_FALSE((*run)[0].d2h_gbps);
    EXPECT_EQ((*run)[0].link_under_load.has_value(), c.link_sampled);
    EXPECT_EQ(cuda.held(), FakeCudaHeld{});
  }
}

TEST(CudaBandwidth, RunLevelFailuresReplaceTheResult) {
  test::FakeNvml nvml(kBwNvmlScenario);
  auto backend = nvml.load();
  {
    FakeCuda cuda(R"({"init_return": 100})");
    auto run = cuda_bandwidth_probe({{0, "0000:17:00.0"}}, *backend, cuda.path());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "cuInit failed (CUresult 100)");
  }
  {
    FakeCuda cuda(R"({"fail": {"cuDeviceGetCount": {"code": 3}}})");
    auto run = cuda_bandwidth_probe({{0, "0000:17:00.0"}}, *backend, cuda.path());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "cuDeviceGetCount failed");
  }
  {
    // A negative count is no device; a bus id that is not UTF-8 is skipped.
    FakeCuda cuda(R"({"count_reported": -3, "devices": [{"pci_bus_id": "0000:17:00.0"}]})");
    auto run = cuda_bandwidth_probe({{0, "0000:17:00.0"}}, *backend, cuda.path());
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)[0].error, "no CUDA device matches PCI 0000:17:00.0");
  }
  {
    FakeCuda cuda(R"({"devices": [{"pci_bus_id_bytes": [48, 255, 58, 49, 55]}]})");
    // The five bytes listed above spell exactly this target, so a plain byte comparison would
    // match. The expected error shows that the device was passed over.
    auto run = cuda_bandwidth_probe({{0, "0\xff:17"}}, *backend, cuda.path());
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)[0].error, "no CUDA device matches PCI 0\xff:17");
  }
}

}  // namespace
}  // namespace zorv::gpu
