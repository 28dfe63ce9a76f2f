// The drain of the relay gate against the real relay: a closed gate refuses new relayed requests
// while the streams it admitted before run to their end, and both the drain and the traffic gate
// learn when the last of them has gone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "../common/async/async_test_util.h"
#include "common/async/task.h"
#include "gateway/relay_gate.h"
#include "relay_test_server.h"
#include "traffic/traffic_gate.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
using async::test_util::run_briefly;
using async::test_util::run_until;
using relay_test::curl;
using relay_test::engine_get;
using relay_test::kAuth;
using relay_test::RelayedGet;
using relay_test::RelayServer;

constexpr std::string_view kDrainingBody =
    R"({"error":{"message":"gateway generation is draining","type":"gateway_error",)"
    R"("code":"gateway_draining"}})";

class RelayDrainTest : public ::testing::Test {
 protected:
  // Only open relays hold transfers back: the controller manages the gate, with no pressure.
  void SetUp() override { traffic::set_traffic_gate_controller_managed(true); }
  void TearDown() override {
    relay_resume_accepting_streams();
    traffic::reset_inference_pressure_for_tests();
  }
};

TEST_F(RelayDrainTest, AClosedGateRefusesNewRequestsWhileAdmittedStreamsRunToTheirEnd) {
  RelayServer server;
  const std::string route = "/engine/" + std::to_string(server.engine_port);

  // Two streams admitted before the drain: one the engine finishes, one its client abandons.
  RelayedGet finishing(server, "/gated?n=3");
  ASSERT_EQ(engine_get(server, "/release"), "HTTP/1.1 204 No Content");
  ASSERT_TRUE(finishing.read_until("data: token-0\n\n"));
  RelayedGet abandoned(server, "/hold");
  ASSERT_TRUE(abandoned.read_until("data: first\n\n"));
  ASSERT_EQ(relay_active_stream_count(), 2u);

  // What waits on the two gates: the drain, and a model transfer parked by the open relays.
  asio::io_context waiters;
  auto drained = std::make_shared<bool>(false);
  async::spawn(waiters.get_executor(), [](std::shared_ptr<bool> drained) -> asio::awaitable<void> {
    co_await relay_drain_notify().notified();
    *drained = true;
  }(drained));
  auto transfer_free = std::make_shared<bool>(false);
  async::spawn(waiters.get_executor(), [](std::shared_ptr<bool> free) -> asio::awaitable<void> {
    auto waiting = traffic::wait_for_traffic_allowance();
    *free = !(co_await std::move(waiting)).has_value();
  }(transfer_free));
  run_briefly(waiters);
  ASSERT_FALSE(*transfer_free);

  relay_stop_accepting_streams();
  const auto refused = curl(server, std::string(kAuth), route + "/echo");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.headers.find("content-type: application/json"), std::string::npos);
  EXPECT_EQ(refused.body, kDrainingBody);

  // The admitted stream goes on to its last token and its end.
  ASSERT_EQ(engine_get(server, "/release"), "HTTP/1.1 204 No Content");
  ASSERT_EQ(engine_get(server, "/release"), "HTTP/1.1 204 No Content");
  ASSERT_TRUE(finishing.read_until("\r\n0\r\n\r\n"));
  const std::string body = finishing.received.substr(finishing.received.find("\r\n\r\n"));
  for (const char* token : {"data: token-0", "data: token-1", "data: token-2"}) {
    EXPECT_NE(body.find(token), std::string::npos) << token;
  }
  ASSERT_TRUE(run_until(waiters, [] { return relay_active_stream_count() == 1; }));
  run_briefly(waiters);
  EXPECT_FALSE(*drained) << "a stream is still open";
  EXPECT_FALSE(*transfer_free);
  EXPECT_TRUE(abandoned.read_until(": keep-alive\n\n")) << "the open stream still flows";

  // Its client leaves: the last stream is given back, the drain fires and the transfer goes on.
  abandoned.socket.close();
  ASSERT_TRUE(run_until(waiters, [&] { return *drained && *transfer_free; }));
  EXPECT_EQ(relay_active_stream_count(), 0u);

  // Drained, the gate still refuses; opened again, it relays.
  EXPECT_EQ(curl(server, std::string(kAuth), route + "/echo").body, kDrainingBody);
  relay_resume_accepting_streams();
  EXPECT_EQ(curl(server, std::string(kAuth), route + "/echo").status, 200);
  EXPECT_EQ(relay_active_stream_count(), 0u);
}

}  // namespace
}  // namespace zorv::gateway
