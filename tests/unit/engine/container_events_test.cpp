/*
 * Checks what a Docker container event does to the node's own records and which message it sends
 * on. An event passes through two decisions, the class of the container by its name and the
 * meaning of its action, and these settle whether the engine's records are cleared, the container
 * snapshot is refreshed and a message is queued. The fixture seeds the process-wide tables for
 * engine c1, runs one event against a scripted daemon and then looks at the tables, the snapshot
 * and the queue.
 */
#include "engine/container_events.h"

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "engine/engine_metrics.h"
#include "engine/engine_runtime.h"
#include "engine/workload_registry.h"
#include "gpu/claims.h"
#include "support/test_support.h"
#include "unit/docker/scripted_server.h"

namespace zorv {
namespace {

TEST(ContainerEventPayloadTest, FourTextsInOrder) {
  EXPECT_EQ(json::to_compact(container_event_payload({"node-1", "died", "c1", "infer-a"})),
            R"({"nodeId":"node-1","event":"died","containerId":"c1","containerName":"infer-a"})");
  // The queue holds one message, so the second send finds it full. The first message must stay,
  // and the late one is lost without an error.
  auto queue = std::make_shared<OutboundQueue>(1);
  send_container_event(queue, {"node-1", "oom", "", "zorv-app-x"});
  send_container_event(queue, {"node-1", "oom", "", "dropped: the queue is full"});
  auto m = queue->try_receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "worker:container_event");
  // The event answers no request, so it carries no request id.
  EXPECT_FALSE(m->request_id.has_value());
  EXPECT_EQ(m->payload.at("containerName").as_string(), "zorv-app-x");
  EXPECT_FALSE(queue->try_receive().has_value());
}

// Leading slashes, however many, are dropped before the prefix is compared. The hyphen belongs to
// the prefix, so "inferx" is not an engine, and a name of nothing but a slash is in no special
// class.
TEST(ContainerClassTest, ByNameWithoutLeadingSlashes) {
  EXPECT_EQ(container_class("/infer-a"), ContainerClass::kManagedEngine);
  EXPECT_EQ(container_class("//infer-a"), ContainerClass::kManagedEngine);
  EXPECT_EQ(container_class("bench-infer-1"), ContainerClass::kManagedEngine);
  EXPECT_EQ(container_class("/zorv-app-web"), ContainerClass::kApplication);
  EXPECT_EQ(container_class("/inferx"), ContainerClass::kOther);
  EXPECT_EQ(container_class("/"), ContainerClass::kOther);
  EXPECT_EQ(container_class(""), ContainerClass::kOther);
  EXPECT_EQ(container_event_for("start"), "started");
  EXPECT_EQ(container_event_for("stop"), "stopped");
  EXPECT_EQ(container_event_for("die"), "died");
  EXPECT_EQ(container_event_for("oom"), "oom");
  // Actions match exactly and by case, so "Die" is not "die". Having no message does not mean
  // being ignored: a destroyed engine still has its records cleared.
  for (std::string_view quiet :
       {"destroy", "create", "kill", "restart", "pause", "Die", "health_status: healthy"}) {
    EXPECT_EQ(container_event_for(quiet), std::nullopt) << quiet;
  }
}

docker::Event event(std::optional<std::string> action, std::optional<std::string> id,
                    std::optional<std::string> name) {
  // The actor is present even when id and name are both nullopt; an event without any actor has to
  // be built by hand.
  docker::EventActor actor;
  actor.id = std::move(id);
  if (name) actor.attributes = std::map<std::string, std::string>{{"name", *name}};
  return docker::Event{"container", std::move(action), std::move(actor)};
}

// What the node keeps of engine "c1" on port 9001 (and of engine "c2" on 9002), before an event.
class ContainerEventTest : public ::testing::Test {
 protected:
  ContainerEventTest() {
    // The second engine is there to show that clearing c1 leaves its neighbour alone.
    replace_workloads({{9001, {"c1", "172.17.0.2"}}, {9002, {"c2", "172.17.0.3"}}});
    engine_metrics_replace_targets({{"c1", {"c1", "172.17.0.2", {0}, 9001, 1}}});
    gpu::EngineMetricsSample sample;
    sample.workload_id = "c1";
    engine_metrics_replace_samples({{"c1", sample}});
    // The registry outlives the fixture and may hold c1 as released by an earlier test, so each
    // test claims it again.
    gpu::GpuClaimRegistry::instance().claim_gpus("c1", {0}, false);
    // A recognisably old entry, so that a refresh can be told from a snapshot nobody touched.
    publish_container_snapshot({{"stale", "infer-stale"}});
  }
  ~ContainerEventTest() override {
    // These tables belong to the process, not to the fixture, so they are emptied for whatever
    // test runs next.
    replace_workloads({});
    engine_metrics_replace_targets({});
    publish_container_snapshot({});
  }

  // Handles `e` against a daemon that answers `listings` container listings (the snapshot
  // refreshes) with one managed container "c9"; gives the messages queued.
  std::vector<WsMessage> handle(const docker::Event& e, std::size_t listings) {
    // The listed container has exited and is still expected in the snapshot, which is not limited
    // to running ones.
    const std::string listing = R"([{"Id":"c9","Names":["/recipe-fresh"],"State":"exited"}])";
    std::vector<std::vector<std::string>> answers(
        listings,
        {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", listing.size(), listing)});
    // The server takes one connection per answer, so the number of answers is also the number of
    // refreshes the event may cause.
    test::ScriptedServer server(dir_ / "docker.sock", answers);
    auto client = docker::Client::connect(dir_ / "docker.sock");
    EXPECT_TRUE(client.has_value());
    auto queue = std::make_shared<OutboundQueue>(8);
    runtime_.block_on(handle_container_event(*client, queue, "node-1", e));
    // The server records a request before it answers, so the count is settled once the handler has
    // returned.
    EXPECT_EQ(server.requests().size(), listings);
    // Binding a Unix socket fails if its path exists, and some tests call this method several
    // times in one directory.
    std::filesystem::remove(dir_ / "docker.sock");
    std::vector<WsMessage> out;
    while (auto m = queue->try_receive()) out.push_back(std::move(*m));
    return out;
  }

  bool c1_cleared() const {
    const auto workloads = workloads_snapshot();
    // True needs the workload, the metrics target and the metrics sample of c1 all gone while port
    // 9002 is still there.
    const bool gone = !workloads.contains(9001) && workloads.contains(9002) &&
                      !engine_metrics_targets_snapshot().contains("c1") &&
                      !engine_metrics_samples_snapshot().contains("c1");
    auto claim = gpu::GpuClaimRegistry::instance().claim("c1");
    EXPECT_TRUE(claim.has_value());
    // The claim must agree with the tables: if it were released while one of the c1 entries
    // remained, this would fail even in a test that expects nothing to be cleared.
    EXPECT_EQ(gone, claim->released_at.has_value());
    return gone;
  }
  bool refreshed() const {
    // Compares the whole list, so the seeded "stale" entry must be gone and the name must have
    // lost its slash.
    return snapshot_managed_containers().containers ==
           std::vector<ManagedContainer>{{"c9", "recipe-fresh"}};
  }

  test::TempDir dir_;
  async::Runtime runtime_{1};
};

std::string payload_of(const WsMessage& m) {
  // Checks the message type on the way, so callers compare only the payload.
  EXPECT_EQ(m.type, "worker:container_event");
  return json::to_compact(m.payload);
}

TEST_F(ContainerEventTest, AManagedEngineThatStopsIsClearedThenReported) {
  // The name goes in with a slash and is reported without it.
  auto sent = handle(event("stop", "c1", "/infer-a"), 1);
  EXPECT_TRUE(c1_cleared());
  EXPECT_TRUE(refreshed());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      payload_of(sent[0]),
      R"({"nodeId":"node-1","event":"stopped","containerId":"c1","containerName":"infer-a"})");
}

TEST_F(ContainerEventTest, EndsOfAManagedEngine) {
  struct Case {
    std::string action;
    std::optional<std::string> message;
  };
  // Each of the three actions clears the engine and refreshes the snapshot, but "destroy" sends
  // nothing.
  for (const Case& c : {Case{"die", "died"}, Case{"oom", "oom"}, Case{"destroy", std::nullopt}}) {
    SCOPED_TRACE(c.action);
    // The previous round cleared c1 and replaced the snapshot, so both are set up again; otherwise
    // the checks below could pass on leftovers.
    gpu::GpuClaimRegistry::instance().claim_gpus("c1", {0}, false);
    replace_workloads({{9001, {"c1", "172.17.0.2"}}, {9002, {"c2", "172.17.0.3"}}});
    engine_metrics_replace_targets({{"c1", {"c1", "172.17.0.2", {0}, 9001, 1}}});
    publish_container_snapshot({{"stale", "infer-stale"}});
    auto sent = handle(event(c.action, "c1", "//recipe-a"), 1);
    EXPECT_TRUE(c1_cleared());
    EXPECT_TRUE(refreshed());
    ASSERT_EQ(sent.size(), c.message ? 1u : 0u);
    if (c.message) {
      EXPECT_EQ(sent[0].payload.at("event").as_string(), *c.message);
      EXPECT_EQ(sent[0].payload.at("containerName").as_string(), "recipe-a");
    }
  }
}

TEST_F(ContainerEventTest, AManagedEngineThatIsCreatedOrStartsIsOnlyRefreshed) {
  auto created = handle(event("create", "c1", "/infer-a"), 1);
  EXPECT_TRUE(created.empty());
  EXPECT_FALSE(c1_cleared());
  EXPECT_TRUE(refreshed());
  // Emptied so that the next refreshed() proves a second listing and does not see the result of
  // the first.
  publish_container_snapshot({});
  auto started = handle(event("start", "c1", "/infer-a"), 1);
  EXPECT_FALSE(c1_cleared());
  EXPECT_TRUE(refreshed());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload.at("event").as_string(), "started");
}

TEST_F(ContainerEventTest, ApplicationContainersAreReportedOnly) {
  // The id is that of engine c1, yet nothing is cleared, because the class comes from the name.
  // The 0 states that no listing may be requested.
  auto sent = handle(event("oom", "c1", "/zorv-app-web"), 0);
  EXPECT_FALSE(c1_cleared());
  EXPECT_FALSE(refreshed());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      payload_of(sent[0]),
      R"({"nodeId":"node-1","event":"oom","containerId":"c1","containerName":"zorv-app-web"})");
}

TEST_F(ContainerEventTest, WhatIsSkipped) {
  const docker::Event skipped[] = {
      event("die", "c1", "/plain"),                     // not one of ours
      event("kill", "c1", "/infer-a"),                  // an action that means nothing here
      event(std::nullopt, "c1", "/infer-a"),            // no action
      event("die", "c1", std::nullopt),                 // no name
      event("die", "c1", "/"),                          // an empty name
      docker::Event{"container", "die", std::nullopt},  // no actor
  };
  // No case may list containers, change the records of c1 or queue a message.
  for (const auto& e : skipped) {
    EXPECT_TRUE(handle(e, 0).empty());
    EXPECT_FALSE(c1_cleared());
    EXPECT_FALSE(refreshed());
  }
  // A managed name without an id is still handled, with an empty id.
  auto sent = handle(event("die", std::nullopt, "/infer-a"), 1);
  // An empty id matches no record, so c1 stays, but the snapshot is still refreshed and the
  // message still goes out.
  EXPECT_FALSE(c1_cleared());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.at("containerId").as_string(), "");
}

}  // namespace
}  // namespace zorv
