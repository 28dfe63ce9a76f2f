/*
 * Exercises the GPU stress session against a fake CUDA library: finding the device, dividing up
 * its memory, checking memory patterns and running a timed compute load. The tests write a JSON
 * scenario, open a session through a loader on the fake's path, and some change the fake's
 * behaviour mid-session through control(). A session owns its CUDA resources, so it has to be
 * destroyed before held() is compared with the empty state. Failed opens must leave nothing held
 * either.
 */
#include "gpu/cuda_stress.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_cuda.h"

namespace zorv::gpu {
namespace {

using test::FakeCuda;
using test::FakeCudaHeld;

constexpr const char* kStressUuid = "GPU-00112233-4455-6677-8899-aabbccddeeff";

// The tested device comes second, behind one with another UUID, so a lookup that simply took the
// first device would fail. The first argument adds fields to the tested device, the second to the
// whole scenario.
std::string stress_scenario(const std::string& device_extra, const std::string& extra = "") {
  return std::string(R"({"devices": [{"uuid": "GPU-ffffffff-0000-0000-0000-000000000000"},
    {"uuid": ")") +
         kStressUuid + R"(", "sm_count": 2)" + (device_extra.empty() ? "" : ", " + device_extra) +
         "}]" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Computes the expected word independently of the kernels. The upper half of the index is mixed in
// because the lower half alone would repeat after 2^32 words, which is 16 GiB.
std::uint32_t stress_expected_word(std::uint64_t i, std::uint64_t base, std::uint32_t pattern) {
  const std::uint64_t g = i + base;
  return static_cast<std::uint32_t>(g) ^ (static_cast<std::uint32_t>(g >> 32) * 0x9E3779B9u) ^
         pattern;
}

TEST(CudaStress, UuidTextAndEmbeddedPtx) {
  cuda::Uuid id{};
  // Multiplying by 17 doubles each hex digit: byte 1 is 0x11 and byte 15 is 0xff, so a swapped or
  // dropped byte shows in the text.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(format_cuda_uuid(id), "GPU-00112233-4455-6677-8899-aabbccddeeff");
  // The program carries the PTX file that ptxas checks, byte for byte.
  std::ifstream in(ZORV_SOURCE_DIR "/src/gpu/stress_kernels.ptx");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(stress_kernels_ptx(), file.str());
}

TEST(CudaStress, FindsTheDeviceByUuidIgnoringCase) {
  FakeCuda fake(stress_scenario(R"("free_mib": 600)"));
  cuda::CudaTortureLoader loader(fake.path());
  std::string upper = kStressUuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    auto s = open_cuda_session(upper, false, loader);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->sm_count(), 2u);
    // 600 MiB free: all but 512 MiB, in one chunk.
    ASSERT_EQ((*s)->memory_chunks().size(), 1u);
    EXPECT_EQ((*s)->tested_bytes(), 88ull << 20);
  }
  EXPECT_EQ(fake.held(), FakeCudaHeld{});
  // "GPU-0" is a prefix of the tested device's UUID, so this also proves that the whole text has
  // to match.
  auto none = open_cuda_session("GPU-0", false, loader);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no CUDA device matches GPU-0");
}

TEST(CudaStress, ChunksCoverAllButTheReserve) {
  struct Case {
    const char* name;
    std::string device;
    std::string extra;
    std::vector<std::uint64_t> chunks_mib;
    std::string error;
  };
  // 512 MiB stays in reserve: 4096 leaves 3584, split into three chunks of 1024 and one of 512.
  // When the fake refuses large allocations, smaller sizes are tried. A limit of 64 MiB still
  // succeeds but 32 does not, so the attempts stop before reaching 32.
  const Case cases[] = {
      {"4 GiB", R"("free_mib": 4096)", "", {1024, 1024, 1024, 512}, ""},
      {"halved limit", R"("free_mib": 2560)", R"("alloc_max_mib": 512)", {512, 512, 512, 512}, ""},
      {"two small", R"("free_mib": 640)", R"("alloc_max_mib": 64)", {64, 64}, ""},
      {"too little",
       R"("free_mib": 570)",
       "",
       {},
       "only 570 MiB of VRAM free — too little to test"},
      {"no allocation",
       R"("free_mib": 1024)",
       R"("alloc_max_mib": 32)",
       {},
       "cuMemAlloc failed (CUresult 2: out of memory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCuda fake(stress_scenario(c.device, c.extra));
    cuda::CudaTortureLoader loader(fake.path());
    auto s = open_cuda_session(kStressUuid, false, loader);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    } else {
      ASSERT_TRUE(s) << s.error();
      std::vector<std::uint64_t> got;
      for (const auto& [ptr, size] : (*s)->memory_chunks()) got.push_back(size >> 20);
      EXPECT_EQ(got, c.chunks_mib);
      // The session outlives this block, so it is destroyed by hand here. Otherwise its memory and
      // context would still count as held below.
      s->reset();
    }
    EXPECT_EQ(fake.held(), FakeCudaHeld{});
  }
}

TEST(CudaStress, FailedOpensReleaseEverything) {
  // Each pair is a scenario fragment and the exact error. The failures strike at different stages
  // of opening, and the third lets two kernel lookups succeed first, so cleanup is checked from
  // several partly built states. The first case also shows that blanks and newlines around the
  // compiler log are trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {R"("module_return": 218, "module_log": "  ptxas fatal: bad\n\n")",
       "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): ptxas fatal: bad"},
      // An empty log still leaves the separator.
      {R"("module_return": 218)",
       "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): "},
      {R"("fail": {"cuModuleGetFunction": {"code": 500, "after": 2}})",
       "cuModuleGetFunction failed (CUresult 500)"},
      {R"("fail": {"cuMemGetInfo_v2": {"code": 2}})",
       "cuMemGetInfo failed (CUresult 2: out of memory)"},
      {R"("fail": {"cuCtxSetCurrent": {"code": 201}})", "cuCtxSetCurrent failed (CUresult 201)"},
  };
  // With 600 MiB free the open would otherwise succeed, so the injected failure is the only cause
  // of the error.
  for (const auto& [extra, error] : cases) {
    SCOPED_TRACE(extra);
    FakeCuda fake(stress_scenario(R"("free_mib": 600)", extra));
    cuda::CudaTortureLoader loader(fake.path());
    auto s = open_cuda_session(kStressUuid, false, loader);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), error);
    EXPECT_EQ(fake.held(), FakeCudaHeld{});
  }
}

TEST(CudaStress, MemoryPassCountsFlippedWordsAcrossContinuousChunks) {
  FakeCuda fake(stress_scenario(R"("free_mib": 640)", R"("alloc_max_mib": 64)"));
  cuda::CudaTortureLoader loader(fake.path());
  auto s = open_cuda_session(kStressUuid, false, loader);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->memory_pass(0, 0xAAAAAAAA), 0u);
  EXPECT_EQ((*s)->memory_pass(1, 0xFFFFFFFF), 0u);
  // The second chunk continues the first one's word sequence.
  const auto& chunks = (*s)->memory_chunks();
  const auto* second = reinterpret_cast<const std::uint32_t*>(chunks[1].first);
  // Reads what the last pass left in memory; the fake's device addresses can be read directly by
  // the host. The first chunk holds 64 MiB / 4 = 16777216 words, so this word is 0x01000000 ^
  // 0xFFFFFFFF = 0xFEFFFFFF. Restarting the count in each chunk would give 0xFFFFFFFF.
  EXPECT_EQ(second[0], stress_expected_word(chunks[0].second / 4, 0, 0xFFFFFFFF));
  fake.control(R"({"flip_words": 3})");
  EXPECT_EQ((*s)->memory_pass(1, 0), 3u);
  EXPECT_EQ((*s)->memory_pass(1, 0), 0u);  // the counter starts from zero in every pass
  fake.control(R"({"fail": {"cuLaunchKernel": {"code": 700}}})");
  // A failed launch has to surface as an error, since a count of 0 would read as a clean pass.
  auto broken = (*s)->memory_pass(0, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "cuLaunchKernel failed (CUresult 700: an illegal memory access was "
            "encountered)");
}

TEST(CudaStress, BurnSteersEachLaunchTowardsFiftyMilliseconds) {
  time::ManualClock clock;
  // 256 iterations of 40 us: a 10.24 ms launch, raised fourfold at most.
  FakeCuda fake(stress_scenario("", R"("burn_ns_per_iter": 40000)"), &clock);
  cuda::CudaTortureLoader loader(fake.path());
  auto s = open_cuda_session(kStressUuid, true, loader);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->tested_bytes(), 0u);  // a burn-in session tests no memory
  EXPECT_EQ((*s)->burn_iterations(), 256u);
  // A budget of 1 ns is used up by the first launch, so exactly one adjustment happens. Reaching
  // 50 ms from 10.24 ms would need a factor of about 4.9, which is capped at 4: 256 becomes 1024.
  ASSERT_TRUE((*s)->compute_burn(std::chrono::nanoseconds(1)));
  EXPECT_EQ((*s)->burn_iterations(), 1024u);
  // 1024 iterations of 1 s / 1024: lowered to a quarter.
  fake.control(R"({"burn_ns_per_iter": 976563})");
  // The launch takes about 1 s, and the ideal factor of 0.05 is held at a quarter, giving 256.
  ASSERT_TRUE((*s)->compute_burn(std::chrono::nanoseconds(1)));
  EXPECT_EQ((*s)->burn_iterations(), 256u);
  // Launches go on until the budget has passed.
  fake.control(R"({"burn_ns_per_iter": 195313})");  // 50 ms a launch at 256
  const auto before = time::Clock::now();
  ASSERT_TRUE((*s)->compute_burn(std::chrono::milliseconds(120)));
  EXPECT_GE(time::Clock::now() - before, std::chrono::milliseconds(120));
  // Launches of about 50 ms pass the 120 ms budget on the third, at roughly 150 ms. The upper
  // bound catches a fourth launch.
  EXPECT_LT(time::Clock::now() - before, std::chrono::milliseconds(200));
  fake.control(R"({"fail": {"cuCtxSynchronize": {"code": 700}}})");
  auto broken = (*s)->compute_burn(std::chrono::seconds(1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "cuCtxSynchronize failed (CUresult 700: an illegal memory access was encountered)");
}

TEST(CudaStress, BurnInRefusesHugeDevices) {
  // Written out in full because stress_scenario fixes "sm_count" at 2. The refusal depends on the
  // SM count, as no free memory figure is given.
  FakeCuda fake(R"({"devices": [{"uuid": "GPU-00112233-4455-6677-8899-aabbccddeeff",
                                 "sm_count": 32768}]})");
  cuda::CudaTortureLoader loader(fake.path());
  auto s = open_cuda_session(kStressUuid, true, loader);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB");
  EXPECT_EQ(fake.held(), FakeCudaHeld{});
}

}  // namespace
}  // namespace zorv::gpu
