/*
 * Checks how GPU claims are brought in line with a container listing, and how device IDs become
 * GPU indices. The main test fills the process-wide claim registry, builds a listing by hand and
 * starts a scripted daemon before it runs the reconciliation to its end. It then reads the
 * registry to see what was released, kept or claimed anew, and the daemon's recorded requests to
 * see which containers were inspected.
 */
#include "engine/claim_reconciliation.h"

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "gpu/claims.h"
#include "support/test_support.h"
#include "unit/docker/scripted_server.h"

namespace zorv {
namespace {

TEST(GpuIndicesOfTest, DecimalDeviceIdsOnly) {
  // Accepted are decimal numbers that fit a 32-bit signed index, so "+3" gives 3 and "07" gives 7.
  // UUIDs, negatives, fractions, empty text, a leading space and 4294967295 are skipped without an
  // error. The order runs on across the device requests.
  EXPECT_EQ(gpu_indices_of({{"",
                             {"0", "+3", "GPU-8f2a-11", "-1", "1.5", "", "4294967295", "4294967296",
                              " 2", "07"}},
                            {"nvidia", {"5"}}}),
            (std::vector<std::int32_t>{0, 3, 7, 5}));
  EXPECT_TRUE(gpu_indices_of({}).empty());
}

docker::ContainerSummary container(std::string id, std::string name, std::string state) {
  docker::ContainerSummary c;
  c.id = std::move(id);
  // Docker lists names with a leading slash, so the listing does too.
  c.names = {"/" + std::move(name)};
  c.state = std::move(state);
  return c;
}

std::string inspect_answer(std::string_view id, std::string_view device_ids) {
  // The doubled braces are how fmt writes a literal brace. The device IDs are inserted as raw
  // JSON, so callers pass a whole array.
  const std::string body = fmt::format(
      R"({{"Id":"{}","HostConfig":{{"DeviceRequests":[{{"Driver":"","DeviceIDs":{}}}]}}}})", id,
      device_ids);
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

TEST(ReconcileGpuClaimsTest, ReleasesWhatIsGoneAndReclaimsWhatRuns) {
  test::TempDir dir;
  auto& claims = gpu::GpuClaimRegistry::instance();
  // Neither rc-gone nor rc-process is in the listing; the claim made with true is the one that
  // must survive that.
  claims.claim_gpus("rc-gone", {0}, false);
  claims.claim_gpus("rc-exited", {1}, false);
  claims.claim_gpus("rc-dead", {2}, false);
  claims.claim_gpus("rc-created", {3}, false);
  claims.claim_gpus("rc-running", {4}, false);
  claims.claim_gpus("rc-plain-running", {5}, false);
  claims.claim_gpus("rc-process", {6}, true);
  // Taken after the claims are made, so each of them is older than the listing.
  const auto listed_at = time::Clock::now();
  const std::vector<docker::ContainerSummary> listing = {
      container("rc-exited", "infer-exited", "exited"),
      container("rc-dead", "infer-dead", "dead"),
      container("rc-created", "recipe-created", "created"),
      container("rc-running", "infer-running", "running"),
      container("rc-plain-running", "plain", "running"),
      container("rc-unclaimed", "bench-infer-x", "running"),
      container("rc-uuid", "engine-test-y", "running"),
      container("rc-fails", "infer-fails", "running"),
      container("rc-plain-unclaimed", "plain-2", "running"),
  };
  // The running managed containers without a claim are inspected, in listing order.
  test::ScriptedServer server(
      dir / "docker.sock",
      {{inspect_answer("rc-unclaimed", R"(["1","+2"])")},
       {inspect_answer("rc-uuid", R"(["GPU-8f2a3b4c-0000-1111-2222-333344445555"])")},
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"}});
  auto client = docker::Client::connect(dir / "docker.sock");
  ASSERT_TRUE(client.has_value());
  async::Runtime runtime(1);
  runtime.block_on(reconcile_gpu_claims(*client, listing, listed_at));

  // Releasing marks the claim with a time and leaves it in the registry, so it can still be looked
  // up here.
  for (const char* released : {"rc-gone", "rc-exited", "rc-dead"}) {
    EXPECT_TRUE(claims.claim(released)->released_at.has_value()) << released;
  }
  for (const char* kept : {"rc-created", "rc-running", "rc-plain-running", "rc-process"}) {
    EXPECT_FALSE(claims.claim(kept)->released_at.has_value()) << kept;
  }
  auto reclaimed = claims.claim("rc-unclaimed");
  ASSERT_TRUE(reclaimed.has_value());
  EXPECT_EQ(reclaimed->gpu_indices, (std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(reclaimed->explicit_release);
  // A GPU UUID yields no index, and then no claim is made, not even an empty one.
  EXPECT_FALSE(claims.claim("rc-uuid").has_value());
  // A failed inspect leaves the container unclaimed.
  EXPECT_FALSE(claims.claim("rc-fails").has_value());
  EXPECT_FALSE(claims.claim("rc-plain-unclaimed").has_value());
  auto requests = server.requests();
  // The count also proves that no container with a claim, and none with an unmanaged name, was
  // inspected.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("GET /containers/rc-unclaimed/json "));
  EXPECT_TRUE(requests[1].starts_with("GET /containers/rc-uuid/json "));
  EXPECT_TRUE(requests[2].starts_with("GET /containers/rc-fails/json "));
}

}  // namespace
}  // namespace zorv
