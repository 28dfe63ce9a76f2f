/*
 * Checks how the worker's view of its Docker engines is derived and stored. One path reads metrics
 * targets and a port-to-workload map out of inspected containers, and a stock built from a listing
 * is then applied to process-wide snapshots. The other path registers a freshly launched engine in
 * the same workload map and target set. Because that state outlives a test, tests seed it before
 * acting and empty it afterwards.
 */
#include "engine/engine_stock.h"

#include <gtest/gtest.h>

#include "engine/engine_launch.h"
#include "engine/engine_metrics.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv {
namespace {

// Fills just the fields these tests rely on. The container is running, has a state, and its
// address sits under the "bridge" network, which is where the expected workloads and targets get
// their IP.
docker::ContainerInspect running_engine(
    std::string id, std::string ip, std::map<std::string, std::string> labels,
    std::map<std::string, std::vector<docker::PortBinding>> ports) {
  docker::ContainerInspect c;
  c.id = std::move(id);
  c.running = true;
  c.has_state = true;
  c.labels = std::move(labels);
  c.network_ip_addresses = {{"bridge", std::move(ip)}};
  c.ports = std::move(ports);
  return c;
}

// The port and the GPU list travel as label text, so "0,1" has to be parsed into {0, 1}.
std::map<std::string, std::string> vllm_labels(std::string port, std::string gpus) {
  return {{"com.gpu-zorvane.engine-metrics.engine", "vllm"},
          {"com.gpu-zorvane.engine-metrics.image", "vllm/vllm-openai:v0.8.5"},
          {"com.gpu-zorvane.engine-metrics.port", std::move(port)},
          {"com.gpu-zorvane.engine-metrics.gpu-ids", std::move(gpus)}};
}

TEST(EngineStockTest, TargetsAndWorkloadsAreKeyedByContainerId) {
  const std::vector<docker::ContainerInspect> running = {
      running_engine("c1", "172.17.0.2", vllm_labels("8001", "0,1"),
                     {{"8001/tcp", {{"127.0.0.1", "8001"}, {"::1", "8001"}}}}),
      running_engine("c2", "172.17.0.3", {},
                     {{"9000/tcp", {{"0.0.0.0", "9000"}}}, {"9001/tcp", {}}}),
  };
  // c2 carries no engine labels and yields no target, though it is running and publishes a port.
  EXPECT_EQ(engine_metrics_targets_of(running, std::nullopt),
            (EngineMetricsTargets{{"c1", {"c1", "172.17.0.2", {0, 1}, 8001, 1}}}));

  test::LogCapture logs("container_id");
  // Workloads need no labels, only a published port. The two loopback bindings of 8001 collapse
  // into one entry, and 9001 has no host binding, so it gives none.
  EXPECT_EQ(readopted_workloads(running, std::nullopt),
            (WorkloadMap{{8001, {"c1", "172.17.0.2"}}, {9000, {"c2", "172.17.0.3"}}}));
  EXPECT_EQ(logs.count("engine still bound to 0.0.0.0 — relaunch to secure (F18)",
                       "gpu_zorvane_worker::modules::staging::engine"),
            1u);
}

TEST(EngineStockTest, AppliedOnlyWhatTheListingSupports) {
  replace_workloads({{7000, {"old", "127.0.0.1"}}});
  engine_metrics_replace_targets({{"old", {"old", "127.0.0.1", {}, 7000, 0}}});
  publish_container_snapshot({{"old", "infer-old"}});

  // A failed listing: the snapshot shows nothing, the rest stays as it was.
  apply_engine_stock(EngineStock{}, false);
  EXPECT_TRUE(snapshot_managed_containers().containers.empty());
  EXPECT_TRUE(workloads_snapshot().contains(7000));
  EXPECT_TRUE(engine_metrics_targets_snapshot().contains("old"));

  EngineStock stock;
  stock.listed = true;
  stock.managed = {{"c1", "infer-a"}, {"c0", "recipe-stopped"}};
  stock.running = {running_engine("c1", "172.17.0.2", vllm_labels("8001", "0"),
                                  {{"8001/tcp", {{"127.0.0.1", "8001"}}}})};
  // On a process-runtime node the running workloads and the targets belong to the process
  // runtime: Docker's engine does not displace them (none runs here, so the map empties).
  apply_engine_stock(stock, true);
  // The stock listed c1 before c0; the snapshot comes back ordered by id.
  EXPECT_EQ(snapshot_managed_containers().containers,
            (std::vector<ManagedContainer>{{"c0", "recipe-stopped"}, {"c1", "infer-a"}}));
  EXPECT_TRUE(workloads_snapshot().empty());
  EXPECT_TRUE(engine_metrics_targets_snapshot().contains("old"));

  // With the flag off the Docker targets do take over, and "old" disappears because the set is
  // replaced, not merged.
  apply_engine_stock(stock, false);
  EXPECT_EQ(engine_metrics_targets_snapshot(),
            (EngineMetricsTargets{{"c1", {"c1", "172.17.0.2", {0}, 8001, 1}}}));
  replace_workloads({});
  engine_metrics_replace_targets({});
  publish_container_snapshot({});
}

TEST(RegisterLaunchedEngineTest, WorkloadAndTargetOrNoTarget) {
  replace_workloads({});
  // Seeded with a stale address under the same id, so the equality below proves an overwrite.
  engine_metrics_replace_targets({{"c7", {"c7", "old", {}, 1, 0}}});
  EngineLaunchSpec spec;
  spec.engine = "VLLM";
  spec.engine_image = "vllm/vllm-openai:v0.26.0";
  spec.gpu_ids = {2, 3};
  spec.host_port = 8005;
  register_launched_engine(spec, {"c7", "172.17.0.9"});
  EXPECT_EQ(workloads_snapshot(), (WorkloadMap{{8005, {"c7", "172.17.0.9"}}}));
  EXPECT_EQ(engine_metrics_targets_snapshot(),
            (EngineMetricsTargets{{"c7", {"c7", "172.17.0.9", {2, 3}, 8005, 0}}}));

  // A relaunch with an image that has no metrics profile drops the old target.
  spec.engine_image = "vllm/vllm-openai:latest";
  spec.host_port = 8006;
  register_launched_engine(spec, {"c7", "172.17.0.9"});
  EXPECT_TRUE(engine_metrics_targets_snapshot().empty());
  // Workloads are keyed by host port, so c7 now holds both 8005 and 8006.
  EXPECT_EQ(workloads_snapshot().size(), 2u);

  // Ids that do not fit 32 bits name no GPU: dropped, never wrapped onto GPU 0 or 4294967295.
  spec.engine_image = "vllm/vllm-openai:v0.26.0";
  // 4294967296 is 2^32 and would truncate to 0, as would -4294967296, while -1 would become
  // 4294967295. The genuine 4294967295 is the largest value that fits and is kept.
  spec.gpu_ids = {-1, 1, 4294967296, 4294967295, -4294967296};
  register_launched_engine(spec, {"c7", "172.17.0.9"});
  EXPECT_EQ(engine_metrics_targets_snapshot(),
            (EngineMetricsTargets{{"c7", {"c7", "172.17.0.9", {1, 4294967295}, 8006, 0}}}));
  engine_metrics_replace_targets({});

  // One call by container id clears both ports.
  remove_workloads_of("c7");
  EXPECT_TRUE(workloads_empty());
  EXPECT_EQ(EngineLaunchError{EngineLaunchError::PortConflict{}}.to_string(), "port conflict");
}

}  // namespace
}  // namespace zorv
