/*
 * Checks how the CUDA driver library is loaded at run time, through two routes:
 * load_cuda_bandwidth_api, which returns a table the caller initialises, and CudaTortureLoader,
 * which initialises the driver itself and keeps the outcome. FakeCuda supplies a library whose
 * behaviour follows a JSON scenario, so its path has to be handed to a loader while the fake is
 * alive. Failures are compared by their text.
 */
#include "platform/cuda.h"

#include <gtest/gtest.h>

#include "support/fake_cuda.h"

namespace zorv::cuda {
namespace {

using test::FakeCuda;

// The last UUID byte, ff, is checked again in the test for older drivers.
constexpr const char* kOneDeviceScenario =
    R"({"devices": [{"uuid": "GPU-00112233-4455-6677-8899-aabbccddeeff",
                     "pci_bus_id": "0000:17:00.0", "sm_count": 2}]})";

TEST(CudaLoader, MissingLibraryIsTheLoadersText) {
  auto bw = load_cuda_bandwidth_api("/nonexistent/libcuda.so.1");
  ASSERT_FALSE(bw);
  EXPECT_TRUE(bw.error().starts_with("CUDA driver library (libcuda.so.1) not available: "))
      << bw.error();
  EXPECT_NE(bw.error().find("/nonexistent/libcuda.so.1"), std::string::npos) << bw.error();

  // Both routes must report a missing library with the same text.
  CudaTortureLoader loader("/nonexistent/libcuda.so.1");
  auto first = loader.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), bw.error());
}

TEST(CudaLoader, MissingSymbolNamesItAndTheLoadersText) {
  // The NVML fake is a real library without a single CUDA entry point.
  auto bw = load_cuda_bandwidth_api(ZORV_BINARY_DIR "/tests/fakes/nvml/libnvidia-ml.so.1");
  ASSERT_FALSE(bw);
  EXPECT_TRUE(bw.error().starts_with("libcuda missing cuInit: ")) << bw.error();
  EXPECT_NE(bw.error().find("undefined symbol"), std::string::npos) << bw.error();

  CudaTortureLoader loader(ZORV_BINARY_DIR "/tests/fakes/nvml/libnvidia-ml.so.1");
  auto t = loader.get();
  ASSERT_FALSE(t);
  // Without either UUID entry point the load fails naming the older one.
  EXPECT_TRUE(t.error().starts_with("libcuda missing cuDeviceGetUuid: ")) << t.error();
}

TEST(CudaLoader, BandwidthTableResolvesEveryEntryPoint) {
  FakeCuda fake(kOneDeviceScenario);
  auto api = load_cuda_bandwidth_api(fake.path());
  ASSERT_TRUE(api) << api.error();
  // CUDA requires cuInit before other driver calls, and this table leaves that to its caller.
  ASSERT_EQ(api->cuInit(0), kSuccess);
  // Starts at -1 so that the count of 1 must come from the call.
  int count = -1;
  ASSERT_EQ(api->cuDeviceGetCount(&count), kSuccess);
  EXPECT_EQ(count, 1);
}

TEST(CudaLoader, TortureTableInitialisesOnceAndFormatsDriverErrors) {
  FakeCuda fake(kOneDeviceScenario);
  CudaTortureLoader loader(fake.path());
  auto api = loader.get();
  ASSERT_TRUE(api) << api.error();
  // Compares the pointers held by the two results, so a reload into a new table would fail here.
  EXPECT_EQ(*loader.get(), *api);  // the same table, not a second load
  int count = 0;
  ASSERT_EQ((*api)->cuDeviceGetCount(&count), kSuccess);  // initialised by the load
  EXPECT_EQ(count, 1);
  EXPECT_EQ((*api)->check_text("cuMemAlloc", 2), "cuMemAlloc failed (CUresult 2: out of memory)");
  // A code the driver has no text for keeps the short form.
  EXPECT_EQ((*api)->check_text("cuLaunchKernel", 12345), "cuLaunchKernel failed (CUresult 12345)");
}

TEST(CudaLoader, OlderDriversLoadWithoutTheOptionalEntryPoints) {
  {
    // This fake lacks the v2 UUID entry point, so the loader has to fall back to the older one
    // behind the same table member.
    FakeCuda fake(kOneDeviceScenario, nullptr, "no_uuid_v2");
    CudaTortureLoader loader(fake.path());
    auto api = loader.get();
    ASSERT_TRUE(api) << api.error();
    Uuid uuid{};
    ASSERT_EQ((*api)->cuDeviceGetUuid(&uuid, 0), kSuccess);
    EXPECT_EQ(uuid.bytes[15], 0xff);
  }
  {
    FakeCuda fake(kOneDeviceScenario, nullptr, "no_error_string");
    CudaTortureLoader loader(fake.path());
    auto api = loader.get();
    ASSERT_TRUE(api) << api.error();
    // Without the driver's error-string function the message drops the description and keeps the
    // number.
    EXPECT_EQ((*api)->check_text("cuMemAlloc", 2), "cuMemAlloc failed (CUresult 2)");
  }
}

TEST(CudaLoader, FailedInitIsRememberedAndNeverRetried) {
  // Makes the fake's cuInit return 100, so loading succeeds and initialisation fails.
  FakeCuda fake(R"({"init_return": 100})");
  CudaTortureLoader loader(fake.path());
  auto first = loader.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "cuInit failed (CUresult 100)");
  // The driver would now initialise, but the outcome is kept.
  fake.rewrite(kOneDeviceScenario);
  // Same loader object on purpose, since the outcome is stored per loader.
  auto again = loader.get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
}

}  // namespace
}  // namespace zorv::cuda
