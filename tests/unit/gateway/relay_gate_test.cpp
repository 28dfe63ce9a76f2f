#include "gateway/relay_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../common/async/async_test_util.h"
#include "common/async/task.h"
#include "support/test_io.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
using async::test_util::run_briefly;
using async::test_util::run_until;

// The gate is process-wide: each test leaves it open and empty.
class RelayGateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (relay_active_stream_count() > 0) relay_gate_leave();
    relay_resume_accepting_streams();
  }

  // A task that waits for the drain; true once it was woken.
  std::shared_ptr<bool> wait_for_drain(asio::io_context& io) {
    auto woken = std::make_shared<bool>(false);
    async::spawn(io.get_executor(), [](std::shared_ptr<bool> woken) -> asio::awaitable<void> {
      co_await relay_drain_notify().notified();
      *woken = true;
    }(woken));
    return woken;
  }
};

TEST_F(RelayGateTest, ClosedGateRefusesNewStreamsAndDrainsWhenTheLastOpenOneEnds) {
  ::zorv::test::TestIo io;
  ASSERT_TRUE(relay_gate_enter());
  ASSERT_TRUE(relay_gate_enter());
  EXPECT_EQ(relay_active_stream_count(), 2u);

  auto drained = wait_for_drain(io);
  run_briefly(io);
  relay_stop_accepting_streams();
  auto refused = relay_gate_enter();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<GatewayError::Draining>());
  EXPECT_EQ(refused.error().status(), 503u);
  EXPECT_EQ(refused.error().code(), "gateway_draining");

  relay_gate_leave();
  run_briefly(io);
  EXPECT_FALSE(*drained) << "one stream is still open";
  relay_gate_leave();
  ASSERT_TRUE(run_until(io, [&] { return *drained; }));
  EXPECT_EQ(relay_active_stream_count(), 0u);

  // A leave beyond the count keeps it at 0; reopening admits again.
  relay_gate_leave();
  EXPECT_EQ(relay_active_stream_count(), 0u);
  relay_resume_accepting_streams();
  EXPECT_TRUE(relay_gate_enter());
  relay_gate_leave();
}

TEST_F(RelayGateTest, ClosingAnEmptyGateSignalsAtOnceEvenBeforeAnyoneWaits) {
  ::zorv::test::TestIo io;
  relay_stop_accepting_streams();
  auto drained = wait_for_drain(io);
  ASSERT_TRUE(run_until(io, [&] { return *drained; }));
}

// A drain that ended unobserved leaves its signal behind; reopening drops it, so the next drain
// waits for its own streams.
TEST_F(RelayGateTest, AnEarlierDrainsSignalDoesNotEndTheNextDrain) {
  ::zorv::test::TestIo io;
  relay_stop_accepting_streams();  // empty: signalled with nobody waiting
  relay_resume_accepting_streams();
  ASSERT_TRUE(relay_gate_enter());
  relay_stop_accepting_streams();
  auto drained = wait_for_drain(io);
  run_briefly(io);
  EXPECT_FALSE(*drained) << "one stream is still open";
  relay_gate_leave();
  ASSERT_TRUE(run_until(io, [&] { return *drained; }));
}

}  // namespace
}  // namespace zorv::gateway
