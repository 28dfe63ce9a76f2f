/*
 * Drives refresh_transfer_grant on a test io context, with the test itself playing the controller.
 * The coroutine puts a request event on the module context, the test reads the id out of its
 * payload and answers through grant_refresh_registry(), and running the io context again brings
 * the result out. The loop must run before the events are drained, because the coroutine sends its
 * request only once it has been run.
 */
#include "staging/peer_grant.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "core/pending_requests.h"
#include "support/log_capture.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::staging {
namespace {

using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;
using Refresh = std::expected<std::string, std::string>;

class GrantRefreshTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerGrantState> models_grant() {
    return std::make_shared<PeerGrantState>("node-b", "models", "org/model", "abc123", "grant-1");
  }
  // Takes the messages off the queue, so a second call in the same test shows only what was sent
  // since the first.
  std::vector<WsMessage> sent() {
    std::vector<WsMessage> out;
    while (auto m = ctx_->events->try_receive()) out.push_back(std::move(*m));
    return out;
  }

  ::zorv::test::TestIo io_;
  std::shared_ptr<ModuleContext> ctx_ = ::zorv::test::module_context("node-a");
};

TEST_F(GrantRefreshTest, ConcurrentRejectionsCostOneRequest) {
  auto state = models_grant();
  auto [t1, first] = start(io_.get_executor(), refresh_transfer_grant(ctx_, state, "grant-1"));
  // Both calls name "grant-1" as the rejected token while the state still holds it, so the second
  // has to join the refresh already under way.
  auto [t2, second] = start(io_.get_executor(), refresh_transfer_grant(ctx_, state, "grant-1"));
  run_briefly(io_);
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "worker:transfer_grant_refresh_request");
  // The id that pairs an answer with its request travels inside the payload, not in the message's
  // own request_id.
  EXPECT_FALSE(messages[0].request_id.has_value());
  const auto& payload = messages[0].payload.as_object();
  const std::string id(payload.at("requestId").as_string());
  EXPECT_TRUE(id.starts_with("node-a-grant-")) << id;
  EXPECT_EQ(json::to_compact(messages[0].payload),
            R"({"requestId":")" + id +
                R"(","sourceNodeId":"node-b","kind":"models","hfRepo":"org/model","revision":"abc123"})");

  // One answer must release both waiters; completing the id succeeds only while its entry is
  // pending.
  ASSERT_TRUE(grant_refresh_registry().complete(id, GrantRefreshReply{GrantRefreshReply::Grant{"grant-2"}}));
  ASSERT_TRUE(run_until(io_, [&] { return first->done && second->done; }));
  EXPECT_EQ(*first->value, Refresh("grant-2"));
  EXPECT_EQ(*second->value, Refresh("grant-2"));
  EXPECT_EQ(read_current_grant(*state), "grant-2");
  // The first drain emptied the queue, so a late second request from either caller would show up
  // here.
  EXPECT_TRUE(sent().empty());
}

TEST_F(GrantRefreshTest, RefusalTextIsReturnedAndTheGrantKept) {
  auto state = models_grant();
  auto [task, out] = start(io_.get_executor(), refresh_transfer_grant(ctx_, state, "grant-1"));
  run_briefly(io_);
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  const std::string id(messages[0].payload.as_object().at("requestId").as_string());
  // An answer for another id does not disturb the pending refresh.
  EXPECT_FALSE(grant_refresh_registry().complete(id + "x", GrantRefreshReply{GrantRefreshReply::Grant{"g"}}));
  ASSERT_TRUE(grant_refresh_registry().complete(
      id, GrantRefreshReply{GrantRefreshReply::Refused{"peer node-b is draining"}}));
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_EQ(*out->value, Refresh(std::unexpected("peer node-b is draining")));
  EXPECT_EQ(read_current_grant(*state), "grant-1");
}

TEST_F(GrantRefreshTest, UnansweredRequestTimesOutAndLeavesNoEntry) {
  auto state = std::make_shared<PeerGrantState>("node-c", "registry", std::nullopt, std::nullopt,
                                                "grant-9");
  // The registry is shared by the whole process, so the test compares with its size beforehand
  // instead of expecting zero.
  const auto before = grant_refresh_registry().size();
  auto [task, out] = start(io_.get_executor(), refresh_transfer_grant(ctx_, state, "grant-9",
                                                                      std::chrono::milliseconds(50)));
  run_briefly(io_);
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  // With no repository or revision in the state, the key is left out altogether, not sent as null.
  EXPECT_EQ(json::to_compact(messages[0].payload).find("hfRepo"), std::string::npos);
  EXPECT_NE(json::to_compact(messages[0].payload).find(R"("kind":"registry")"), std::string::npos);
  // Nobody answers, so only the 50 ms limit passed above can finish the task.
  ASSERT_TRUE(run_until(io_, [&] { return out->done; }));
  EXPECT_EQ(*out->value, Refresh(std::unexpected("controller timed out refreshing the peer grant")));
  EXPECT_EQ(grant_refresh_registry().size(), before);
}

}  // namespace
}  // namespace zorv::staging
