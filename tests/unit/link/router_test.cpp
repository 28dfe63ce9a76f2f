/*
 * Feeds JSON text frames to route_controller_message and checks what comes back: a session end for
 * rejections, nothing for other frames. The fixture supplies the module list, the command task
 * list, an outbound queue and an executor that runs just when a test drives it. Other effects show
 * up in state outside the fixture, namely the release base, the health record, two registries of
 * pending requests and credential files under a temporary directory. Tests therefore set that
 * state before a frame and read it afterwards, and some reset it for the tests that follow.
 */
#include "link/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "core/build_info.h"
#include "core/pending_requests.h"
#include "link/health.h"
#include "link/lazy_values.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using async::test_util::run_until;

// Installs itself as the process's log observer and keeps each record as "message|key=value;". The
// observer is one global slot holding a pointer to this object, so captures must not overlap: a
// second one would replace the first, and its destructor would remove the observer altogether.
class FieldsLogCapture {
 public:
  FieldsLogCapture() {
    log::set_observer([this](const log::Record& r) {
      std::string fields;
      for (const auto& f : r.fields) {
        // Fields that hold something other than a string are skipped, so a test cannot match on a
        // number here.
        if (const auto* s = std::get_if<std::string>(&f.value.v)) fields += f.key + "=" + *s + ";";
      }
      // The lock is taken after the text is built; records may come from the threads that run
      // blocking jobs while the test reads the lines.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(r.message) + "|" + fields);
    });
  }
  ~FieldsLogCapture() { log::set_observer(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Works on the copy that lines() returns, so the mutex is not held during the search. The match
  // is a prefix, which lets callers give the message alone or go on into the fields after the "|".
  bool has(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class EchoModule : public Module {
 public:
  std::string_view name() const override { return "echo"; }
  std::span<const std::string_view> commands() const override { return commands_; }
  // Answers with the payload it was given, so a routed command succeeds without needing any other
  // part of the worker.
  asio::awaitable<HandlerResult> handle(std::string, bj::value payload, ContextPtr) override {
    co_return payload;
  }
  ModuleStatus status(const ModuleContext&) override { return {"echo", true, "ready"}; }

 private:
  // A member rather than a local, because commands() hands out a span over it that must stay valid
  // as long as the module does.
  std::array<std::string_view, 1> commands_{"cmd:echo"};
};

// Splices the arguments in without escaping, so payload must already be JSON text unless the test
// wants a broken frame. frame("cmd:echo", "{}", "r-2") gives
// {"type":"cmd:echo","requestId":"r-2","payload":{},"timestamp":1}; an empty request_id leaves the
// key out.
std::string frame(std::string_view type, std::string_view payload,
                  std::string_view request_id = "") {
  std::string s = "{\"type\":\"" + std::string(type) + "\",";
  if (!request_id.empty()) s += "\"requestId\":\"" + std::string(request_id) + "\",";
  return s + "\"payload\":" + std::string(payload) + ",\"timestamp\":1}";
}

class RouterTest : public ::testing::Test {
 protected:
  // The initialiser of env_ reads dir_, so dir_ must stay declared before env_.
  RouterTest() : env_("ZORV_IDENTITY_DIR", (dir_ / "identity").string()) {
    auto channel = make_outbound_queue();
    sender_ = channel.sender;
    receiver_.emplace(std::move(channel.receiver));
    auto ctx = std::make_shared<ModuleContext>();
    ctx->worker_id = "w1";
    ctx->events = sender_;
    ctx->reconnect = std::make_shared<async::Notify>();
    inputs_.ctx = ctx;
    inputs_.modules = std::make_shared<ModuleList>(ModuleList{std::make_shared<EchoModule>()});
    inputs_.commands = std::make_shared<CommandTasks>();
    inputs_.executor = io_.get_executor();
  }

  // Routes one frame and waits for the credential writes of an acknowledgement to end.
  std::optional<SessionEnd> route(const std::string& text) {
    // The result is taken before the wait, since the credential writes run on the blocking pool
    // and would otherwise race with tests that read the files.
    auto end = route_controller_message(text, inputs_);
    EXPECT_TRUE(async::wait_for_blocking_jobs(std::chrono::seconds(60)));
    return end;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  ::zorv::test::TestIo io_;
  EventSender sender_;
  std::optional<OutboundReceiver> receiver_;
  RouterInputs inputs_;
};

TEST_F(RouterTest, RejectionsEndTheSession) {
  const std::string mine(kProtocolRevision);
  struct Case {
    std::string payload;
    SessionEnd end;
  };
  // Missing revisions become "unknown" for the expected one and this build's own for the received
  // one. A leader address is turned into a full URL: https becomes wss, a missing port becomes
  // 8443 and /ws/worker is appended. A port that is not a number yields the unreachable URL
  // instead of a plain rejection.
  const std::vector<Case> cases = {
      {R"({"type":"protocol_mismatch"})", SessionEnd::ProtocolMismatch{"unknown", mine}},
      {R"({"type":"protocol_mismatch","expectedRevision":"abc","receivedRevision":"def"})",
       SessionEnd::ProtocolMismatch{"abc", "def"}},
      // A mismatch wins over a leader address.
      {R"({"type":"protocol_mismatch","leader_addr":"wss://l:1"})",
       SessionEnd::ProtocolMismatch{"unknown", mine}},
      {R"({"leader_addr":"wss://leader.lan:9443"})",
       SessionEnd::LeaderRedirect{"wss://leader.lan:9443/ws/worker"}},
      {R"({"leader_addr":"https://10.0.0.2"})",
       SessionEnd::LeaderRedirect{"wss://10.0.0.2:8443/ws/worker"}},
      {R"({"leader_addr":"leader:notaport"})",
       SessionEnd::LeaderRedirect{std::string(kUnreachableControllerUrl)}},
      {R"({"reason":"node disabled"})", SessionEnd::RegistrationRejected{}},
      {R"(42)", SessionEnd::RegistrationRejected{}},  // undecodable: an empty rejection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The optional is compared with a value, so a frame that ends no session fails here too.
    EXPECT_EQ(route(frame("controller:register_rejected", c.payload)), c.end);
  }
  FieldsLogCapture logs;
  route(frame("controller:register_rejected", "[]"));
  EXPECT_TRUE(logs.has("controller rejected registration|reason=unknown;"));
}

TEST_F(RouterTest, UnreadableFramesAndOtherTypesAreIgnored) {
  FieldsLogCapture logs;
  // In turn: no JSON, JSON that is not an object, a known command without a payload, a type the
  // worker itself sends, and an unknown controller type.
  for (std::string text : {std::string("not json"), std::string("[]"),
                           std::string(R"({"type":"cmd:echo","timestamp":1})"),
                           frame("worker:register", "{}"), frame("controller:hello", "{}")}) {
    EXPECT_FALSE(route(text));
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(inputs_.commands->take().empty());
}

TEST_F(RouterTest, AcknowledgementStoresReleaseBaseCredentialsAndClearsMismatch) {
  health_set_protocol_mismatch("a", "b");
  EXPECT_FALSE(route(frame("controller:register_ack",
                           R"({"releaseBase":"https://rel.example/x//","dataGatewayCert":"CERT",)"
                           R"("dataToken":"TOKEN","modelTransferToken":"MT"})")));
  // The acknowledgement must have removed the record set at the top of the test.
  EXPECT_FALSE(health_state_lock().record);
  EXPECT_EQ(release_base(), "https://rel.example/x");
  const auto id = dir_ / "identity";
  EXPECT_EQ(test::read_file(id / "data_gateway_cert.pem"), "CERT");
  EXPECT_EQ(test::read_file(id / "data_token"), "TOKEN");
  EXPECT_EQ(test::read_file(id / "model_transfer_token"), "MT");
  // The acknowledgement carried no metricsScrapeToken, so no file may appear for it.
  EXPECT_FALSE(std::filesystem::exists(id / "metrics_scrape_token"));

  // Only slashes, or no releaseBase at all, clear the stored base.
  route(frame("controller:register_ack", R"({"releaseBase":"///"})"));
  EXPECT_FALSE(release_base());
  // The base is already empty after the previous frame; without a fresh value the next check would
  // pass even if the frame did nothing.
  set_release_base("https://old");
  route(frame("controller:register_ack", R"({})"));
  EXPECT_FALSE(release_base());
}

// The session may end the moment an acknowledgement is read (its runtime never runs again, its
// tasks are aborted): the credentials it carried are written all the same, and those of a later
// acknowledgement after those of an earlier one.
TEST_F(RouterTest, CredentialsOutliveTheSessionThatReceivedThem) {
  // Calls the router directly because route() would wait for the first writes to end, and the
  // order of two overlapping acknowledgements would go untested.
  route_controller_message(
      frame("controller:register_ack", R"({"dataGatewayCert":"C1","dataToken":"T1",)"
                                       R"("modelTransferToken":"M1","metricsScrapeToken":"S1"})"),
      inputs_);
  route_controller_message(
      frame("controller:register_ack", R"({"dataGatewayCert":"C2","dataToken":"T2"})"), inputs_);
  for (auto& task : inputs_.commands->take()) task.abort();
  ASSERT_TRUE(async::wait_for_blocking_jobs(std::chrono::seconds(60)));
  const auto id = dir_ / "identity";
  EXPECT_EQ(test::read_file(id / "data_gateway_cert.pem"), "C2");
  EXPECT_EQ(test::read_file(id / "data_token"), "T2");
  // The second acknowledgement has neither of these tokens, so M1 and S1 prove that the first
  // one's writes were carried out and not replaced by the second's.
  EXPECT_EQ(test::read_file(id / "model_transfer_token"), "M1");
  EXPECT_EQ(test::read_file(id / "metrics_scrape_token"), "S1");
}

TEST_F(RouterTest, GatewayCertificateWithoutTokenWritesNothing) {
  FieldsLogCapture logs;
  route(frame("controller:register_ack", R"({"dataGatewayCert":"CERT"})"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity" / "data_gateway_cert.pem"));
  EXPECT_FALSE(logs.has("data-gateway"));
}

TEST_F(RouterTest, UndecodableAcknowledgementOnlyClearsTheMismatch) {
  health_set_protocol_mismatch("a", "b");
  set_release_base("https://kept");
  // A number where a string belongs makes the whole payload undecodable, so the stored base stays,
  // unlike with an empty object, which clears it.
  EXPECT_FALSE(route(frame("controller:register_ack", R"({"releaseBase":5})")));
  EXPECT_FALSE(health_state_lock().record);
  EXPECT_EQ(release_base(), "https://kept");
  // The release base outlives the fixture, so it is cleared for later tests.
  set_release_base(std::nullopt);
}

TEST_F(RouterTest, EvictionAdviceCompletesThePendingRequestByItsId) {
  auto [slot, waiter] = async::make_oneshot<std::vector<EvictionAllowedModel>>();
  eviction_advice_registry().insert("ev-1", std::move(slot));
  FieldsLogCapture logs;
  // The id that matters is the one inside the payload; the frame itself has no requestId. A null
  // revision is accepted.
  route(frame("cmd:eviction_advice_response",
              R"({"requestId":"ev-1","allowed":[{"hfRepo":"org/m","revision":null}]})"));
  EXPECT_TRUE(logs.lines().empty());
  std::optional<std::vector<EvictionAllowedModel>> got;
  // The waiter and the result are passed as parameters instead of captured: the lambda object is
  // gone after this statement, while parameters live in the coroutine's frame.
  auto t = async::spawn(io_.get_executor(), [](auto& w, auto& out) -> asio::awaitable<void> {
    out = co_await w.receive();
  }(waiter, got));
  ASSERT_TRUE(run_until(io_, [&] { return t.finished(); }));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].hf_repo, "org/m");

  // Unknown, repeated or late answers, and malformed ones, are one warning each.
  auto [late, gone] = async::make_oneshot<std::vector<EvictionAllowedModel>>();
  // The receiving half is destroyed on the next line, so ev-2 is still registered but has nobody
  // left to take an answer.
  eviction_advice_registry().insert("ev-2", std::move(late));
  { auto drop = std::move(gone); }
  // ev-1 was completed above, ev-2 has lost its waiter, and the last payload has no id at all.
  for (std::string payload :
       {std::string(R"({"requestId":"ev-1","allowed":[]})"),
        std::string(R"({"requestId":"ev-2","allowed":[]})"), std::string(R"({"allowed":[]})")}) {
    route(frame("cmd:eviction_advice_response", payload));
  }
  int warnings = 0;
  for (const auto& l : logs.lines()) {
    warnings += l.starts_with("ignored malformed, unknown or late eviction advice response");
  }
  EXPECT_EQ(warnings, 3);
}

TEST_F(RouterTest, GrantRefreshWithBothGrantAndErrorLeavesTheWaiterWaiting) {
  auto [slot, waiter] = async::make_oneshot<GrantRefreshReply>();
  grant_refresh_registry().insert("g-1", std::move(slot));
  FieldsLogCapture logs;
  route(frame("cmd:transfer_grant_refresh_response",
              R"({"requestId":"g-1","grant":"G","error":"E"})"));
  EXPECT_TRUE(logs.has("ignored malformed, unknown or late transfer grant refresh response"));
  // The ambiguous answer must not use up the entry, or the valid one below would find nobody
  // waiting.
  EXPECT_EQ(grant_refresh_registry().size(), 1u);

  route(frame("cmd:transfer_grant_refresh_response", R"({"requestId":"g-1","error":"denied"})"));
  EXPECT_EQ(grant_refresh_registry().size(), 0u);
  std::optional<GrantRefreshReply> got;
  auto t = async::spawn(io_.get_executor(), [](auto& w, auto& out) -> asio::awaitable<void> {
    out = co_await w.receive();
  }(waiter, got));
  ASSERT_TRUE(run_until(io_, [&] { return t.finished(); }));
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<GrantRefreshReply::Refused>(got->v));
  EXPECT_EQ(std::get<GrantRefreshReply::Refused>(got->v).error, "denied");
}

// One dispatcher task per command; a command without requestId is answered with "".
TEST_F(RouterTest, CommandsBecomeDispatcherTasks) {
  EXPECT_FALSE(route(frame("cmd:echo", R"({"n":1})")));
  EXPECT_FALSE(route(frame("cmd:echo", R"({"n":2})", "r-2")));
  std::vector<WsMessage> responses;
  // Dispatcher tasks advance while io_ runs, so the queue is drained inside the condition until
  // both answers are in.
  ASSERT_TRUE(run_until(io_, [&] {
    while (auto m = receiver_->try_receive()) responses.push_back(std::move(*m));
    return responses.size() == 2;
  }));
  // A set, because the two commands are separate tasks and their answers may come in either order.
  std::set<std::string> ids;
  for (const auto& m : responses) {
    EXPECT_EQ(m.type, "worker:command_response");
    ids.insert(std::string(m.payload.at("requestId").as_string()));
    EXPECT_TRUE(m.payload.at("success").as_bool());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"", "r-2"}));
  // Finished handles are pruned as commands are added: the list does not grow with every command
  // the session has ever run.
  auto all_finished = [&] {
    // The task list is shared with the router, which adds to it, so it is read under its mutex.
    std::lock_guard lock(inputs_.commands->mutex);
    return std::ranges::all_of(inputs_.commands->tasks, [](auto& t) { return t.finished(); });
  };
  // Waiting for every handle to finish before the next command means each addition finds nothing
  // but prunable ones. The ids run from r-3 to r-302, and the queue is emptied each round so that
  // answers do not pile up.
  for (int i = 0; i < 300; ++i) {
    route(frame("cmd:echo", "{}", "r-" + std::to_string(i + 3)));
    ASSERT_TRUE(run_until(io_, all_finished));
    while (receiver_->try_receive()) {
    }
  }
  // 302 commands have been routed by now, so a list that was never pruned would hold 302 handles.
  EXPECT_LE(inputs_.commands->take().size(), 65u);
}

}  // namespace
}  // namespace zorv
