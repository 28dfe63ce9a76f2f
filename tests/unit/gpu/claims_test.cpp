#include "gpu/claims.h"

#include <gtest/gtest.h>

#include "common/time/time.h"
#include "unit/gpu/gpu_test_support.h"

namespace zorv::gpu {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Set = std::set<std::int32_t>;

TEST(GpuClaimRegistry, GraceBoundary) {
  struct Case {
    time::Clock::duration after_release;
    bool held;
  };
  const Case cases[] = {{seconds(59), true},
                        {seconds(60), true},
                        {seconds(60) + std::chrono::nanoseconds(1), false},
                        {seconds(61), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.after_release).count());
    time::ManualClock clock;
    GpuClaimRegistry r;
    r.claim_gpus("engine-a", {1, 3}, false);
    r.release_gpu_claim("engine-a");
    clock.advance(c.after_release);
    EXPECT_EQ(r.gpu_held_by_other_workload(3), c.held);
    EXPECT_EQ(r.held_gpu_indices(), c.held ? (Set{1, 3}) : Set{});
    // An expired entry is gone after held_gpu_indices: a later release does not revive it.
    r.release_gpu_claim("engine-a");
    EXPECT_EQ(r.held_gpu_indices(), c.held ? (Set{1, 3}) : Set{});
  }
}

TEST(GpuClaimRegistry, FirstReleaseTimeWins) {
  time::ManualClock clock;
  GpuClaimRegistry r;
  r.claim_gpus("proc-1", {0}, true);
  r.release_gpu_claim("proc-1");
  clock.advance(seconds(40));
  r.release_gpu_claim("proc-1");  // does not extend the grace
  clock.advance(seconds(21));
  EXPECT_FALSE(r.gpu_held_by_other_workload(0));
  // Claiming again under the name makes it held with no release time.
  r.claim_gpus("proc-1", {2}, true);
  clock.advance(seconds(3600));
  EXPECT_TRUE(r.gpu_held_by_other_workload(2));
  EXPECT_FALSE(r.gpu_held_by_other_workload(0));
  EXPECT_EQ(r.held_gpu_indices(), Set{2});
}

TEST(GpuClaimRegistry, EmptyClaimLeavesNoEntry) {
  time::ManualClock clock;
  GpuClaimRegistry r;
  r.claim_gpus("engine-a", {4}, false);
  r.claim_gpus("engine-a", {}, false);  // does nothing: the earlier claim stays
  r.claim_gpus("engine-b", {}, false);
  r.release_gpu_claim("engine-b");
  EXPECT_EQ(r.held_gpu_indices(), Set{4});
}

TEST(GpuClaimRegistry, ReintegrationPrefixIsSkippedByTheOtherWorkloadCheck) {
  time::ManualClock clock;
  GpuClaimRegistry r;
  r.claim_gpus("zorv-reintegration-GPU-1", {2}, true);
  r.claim_gpus("zorv-reintegration", {5}, true);  // 18 characters: not the prefix
  EXPECT_FALSE(r.gpu_held_by_other_workload(2));
  EXPECT_TRUE(r.gpu_held_by_other_workload(5));
  EXPECT_EQ(r.held_gpu_indices(), (Set{2, 5}));
  r.release_gpu_claim("zorv-reintegration-GPU-1");
  clock.advance(seconds(60));
  EXPECT_EQ(r.held_gpu_indices(), (Set{2, 5}));
  clock.advance(seconds(1));
  EXPECT_EQ(r.held_gpu_indices(), Set{5});
}

TEST(GpuClaimRegistry, AbsentContainersAreReleasedProcessesAreNot) {
  time::ManualClock clock;
  GpuClaimRegistry r;
  r.claim_gpus("container-a", {0}, false);
  r.claim_gpus("container-b", {1}, false);
  r.claim_gpus("process-c", {2}, true);
  const auto listed_at = time::Clock::now();
  // Running "container-b" and "container-d": only "container-d" lacks a claim.
  EXPECT_EQ(r.release_absent_docker_claims({"container-b", "container-d"},
                                           {"container-b", "container-d"}, listed_at),
            std::vector<std::string>{"container-d"});
  EXPECT_TRUE(r.claim("container-a")->released_at.has_value());
  EXPECT_FALSE(r.claim("container-b")->released_at.has_value());
  EXPECT_FALSE(r.claim("process-c")->released_at.has_value());
  clock.advance(seconds(61));
  EXPECT_EQ(r.held_gpu_indices(), (Set{1, 2}));
  EXPECT_FALSE(r.claim("container-a").has_value());  // dropped after its grace
  // A container released earlier keeps its first release time.
  r.release_gpu_claim("container-b");
  clock.advance(seconds(30));
  EXPECT_TRUE(r.release_absent_docker_claims({}, {}, time::Clock::now()).empty());
  clock.advance(seconds(31));
  EXPECT_EQ(r.held_gpu_indices(), Set{2});
}

TEST(GpuClaimRegistry, AClaimNewerThanTheListingIsKept) {
  time::ManualClock clock;
  GpuClaimRegistry r;
  const auto listed_at = time::Clock::now();
  clock.advance(std::chrono::milliseconds(1));
  // Created and claimed while the listing was under way: not listed, yet not gone.
  r.claim_gpus("container-new", {3}, false);
  EXPECT_TRUE(r.release_absent_docker_claims({}, {}, listed_at).empty());
  EXPECT_FALSE(r.claim("container-new")->released_at.has_value());
  EXPECT_TRUE(r.release_absent_docker_claims({}, {}, time::Clock::now()).empty());
  EXPECT_TRUE(r.claim("container-new")->released_at.has_value());
}

// Claims hold signed 32-bit indices: an id outside 0..INT32_MAX is dropped, never wrapped onto
// another GPU (-1 onto 4294967295, 2^32 onto 0).
TEST(ClaimableGpuIndices, DropsWhatAClaimCannotHold) {
  const std::vector<std::int64_t> wide = {0,          -1,         4294967296, 2147483647,
                                          2147483648, 4294967295, 3,          -4294967296};
  EXPECT_EQ(claimable_gpu_indices(wide), (std::vector<std::int32_t>{0, 2147483647, 3}));
  const std::vector<std::uint32_t> narrow = {2147483648u, 4294967295u, 1, 2147483647u};
  EXPECT_EQ(claimable_gpu_indices(narrow), (std::vector<std::int32_t>{1, 2147483647}));
  EXPECT_TRUE(claimable_gpu_indices(std::vector<std::int64_t>{-1}).empty());
}

TEST(GpuUuidResolver, CaseInsensitiveMigSkippedAndCached) {
  test::FakeNvml fake(R"({"gpus": [
    {"uuid": "GPU-AbC", "memory": {"total": 1, "used": 0, "free": 1}},
    {"uuid": "MIG-1", "mig_parent": 0, "memory": {"total": 1, "used": 0, "free": 1}},
    {"uuid": "GPU-abc", "memory": {"total": 1, "used": 0, "free": 1}}
  ]})");
  auto b = fake.load();
  GpuUuidResolver resolver(*b);
  EXPECT_EQ(resolver.gpu_index_for_uuid("gpu-abc"), 0u);  // the first match
  EXPECT_EQ(resolver.gpu_index_for_uuid("MIG-1"), std::nullopt);
  EXPECT_EQ(resolver.gpu_index_for_uuid("GPU-ab"), std::nullopt);
  // Cached: an inventory that can no longer be read does not matter.
  fake.rewrite(R"({"fail": {"nvmlDeviceGetCount_v2": 15}, "gpus": []})");
  auto again = fake.load();
  GpuUuidResolver other(*again);
  EXPECT_EQ(resolver.gpu_index_for_uuid("gpu-abc"), 0u);
  EXPECT_EQ(other.gpu_index_for_uuid("gpu-abc"), std::nullopt);
}

}  // namespace
}  // namespace zorv::gpu
