/*
 * Checks how a module announces and runs its commands, how module errors read and compare, and
 * what a session context shares with its copies. One small module keeps the base-class defaults;
 * the other is built from a static table that supplies both the command list and the dispatch.
 * Coroutines are started on a test executor and then driven until their shared result reports
 * done, so a result is read only after that wait.
 */
#include "core/module.h"

#include <gtest/gtest.h>

#include "support/module_context.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
using async::test_util::run_briefly;
using async::test_util::run_until;
using async::test_util::start;

// Keeps every default.
class PlainModule : public Module {
 public:
  std::string_view name() const override { return "plain"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  asio::awaitable<HandlerResult> handle(std::string, boost::json::value payload,
                                        ContextPtr) override {
    co_return payload;
  }
  ModuleStatus status(const ModuleContext&) override { return {"plain", true, "ok"}; }

 private:
  static constexpr std::string_view kCommands[] = {"cmd:plain"};
};

// The fields set here are the ones the clone test compares, so a field the copy missed shows up as
// a mismatch instead of two equal defaults.
std::shared_ptr<ModuleContext> make_context(std::string worker_id) {
  auto ctx = ::zorv::test::module_context(std::move(worker_id));
  ctx->config.cluster = "c1";
  ctx->config.node_labels = {{"rack", "r1"}};
  ctx->manifest_path = "/etc/zorv/manifest.json";
  ctx->runtime_dir = "/run/zorv";
  return ctx;
}

// A table of two rows: one real handler, one stand-in.
class TwoCommands final : public TableModule<TwoCommands> {
  // Hands back all three parts of the call, so the test can see that command, payload and context
  // each came through the dispatch unchanged.
  asio::awaitable<HandlerResult> echo(Call call) {
    co_return boost::json::object{
        {"command", call.command}, {"payload", call.payload}, {"worker", call.ctx->worker_id}};
  }

 public:
  static constexpr std::string_view kName = "two";
  static constexpr Command kCommands[] = {{"cmd:echo", &TwoCommands::echo},
                                          {"cmd:later", &TwoCommands::not_implemented}};
  ModuleStatus status(const ModuleContext&) override { return {"two", true, "ok"}; }
};

TEST(TableModuleTest, TheTableIsBothTheCommandListAndTheDispatch) {
  ::zorv::test::TestIo io;
  TwoCommands module;
  EXPECT_EQ(module.name(), "two");
  // std::span has no operator==, so the names are copied into a vector; the comparison also fixes
  // their order to that of the table rows.
  EXPECT_EQ(std::vector<std::string_view>(module.commands().begin(), module.commands().end()),
            (std::vector<std::string_view>{"cmd:echo", "cmd:later"}));
  const ContextPtr ctx = make_context("w7");
  auto run = [&](std::string command) {
    auto [task, out] =
        start(io.get_executor(), module.handle(std::move(command), boost::json::value(5), ctx));
    EXPECT_TRUE(run_until(io, [&] { return out->done; }));
    // If the coroutine ended without a value, this turns it into an error that fails the
    // comparison instead of reading an empty optional.
    return out->value.value_or(std::unexpected(ModuleError::failed("did not finish")));
  };
  EXPECT_EQ(run("cmd:echo"), HandlerResult(boost::json::object{
                                 {"command", "cmd:echo"}, {"payload", 5}, {"worker", "w7"}}));
  EXPECT_EQ(run("cmd:later").error().to_string(), "not implemented: cmd:later");
  // Lookup is case-sensitive: cmd:ECHO matches neither row, and the error takes the module's name
  // from the table class.
  EXPECT_EQ(run("cmd:ECHO").error().to_string(),
            "capability unavailable: two owns no command cmd:ECHO");
}

TEST(ModuleErrorTest, DisplayTexts) {
  EXPECT_EQ(ModuleError::unavailable("no docker").to_string(), "capability unavailable: no docker");
  EXPECT_EQ(ModuleError::bad_payload("missing field `gpu`").to_string(),
            "bad payload: missing field `gpu`");
  // Unlike the other two kinds, a failed error adds no prefix to its text.
  EXPECT_EQ(ModuleError::failed("disk full on /data").to_string(), "disk full on /data");
  EXPECT_EQ(ModuleError::failed("x").kind(), ModuleError::Kind::kFailed);
  const auto tagged = ModuleError::failed("origin unreachable", ErrorReportTag::kStorageOrigin);
  EXPECT_EQ(tagged.to_string(), "origin unreachable");
  EXPECT_EQ(tagged.tag(), ErrorReportTag::kStorageOrigin);
  // Equality covers the tag as well: both errors display the same text, yet they differ.
  EXPECT_NE(tagged, ModuleError::failed("origin unreachable"));
  EXPECT_EQ(ModuleError::failed("x").tag(), std::nullopt);
}

TEST(ModuleTest, DefaultsDoNothing) {
  ::zorv::test::TestIo io;
  PlainModule module;
  auto ctx = make_context("w1");
  EXPECT_TRUE(module.background_tasks(ctx, io.get_executor()).empty());
  EXPECT_EQ(ctx.use_count(), 1);  // the shared reference was released
  EXPECT_EQ(module.status_report(*ctx), std::nullopt);
  auto [task, ended] = start(io.get_executor(), module.on_session_end());
  ASSERT_TRUE(run_until(io, [&] { return ended->done; }));
  EXPECT_FALSE(ended->error);
}

TEST(ModuleContextTest, CloneCopiesValuesAndSharesHandles) {
  auto ctx = make_context("w1");
  // Takes a plain reference, so it must build a new context with its own ownership and cannot just
  // share the old one.
  auto copy = module_context_to_arc(*ctx);
  EXPECT_NE(copy.get(), ctx.get());
  EXPECT_EQ(copy->worker_id, "w1");
  EXPECT_EQ(copy->config.node_labels, ctx->config.node_labels);
  EXPECT_EQ(copy->manifest_path, ctx->manifest_path);
  EXPECT_EQ(copy->runtime_dir, ctx->runtime_dir);
  EXPECT_EQ(copy->session_started, ctx->session_started);
  // Equal handles mean that an event or reconnect sent through the copy still belongs to the
  // original session.
  EXPECT_EQ(copy->events, ctx->events);
  EXPECT_EQ(copy->reconnect, ctx->reconnect);
  // The copy outlives the original: what a handler's detached task relies on.
  ctx.reset();
  EXPECT_EQ(copy->worker_id, "w1");
  EXPECT_EQ(try_send_worker_event(copy->events, WsMessage{.type = "worker:x"}),
            async::SendResult::kQueued);
}

TEST(ModuleContextTest, ReconnectOfAnEndedSessionDoesNotReachTheNext) {
  ::zorv::test::TestIo io;
  // Both contexts use the same worker id, so the separation tested below can come only from the
  // session handles.
  auto first = make_context("w1");
  auto second = make_context("w1");
  first->reconnect->notify_one();
  auto [t2, second_woken] = start(io.get_executor(), second->reconnect->notified());
  // A wake-up that must not happen cannot be waited for, so the executor just gets a short time in
  // which a stray one would show.
  run_briefly(io);
  EXPECT_FALSE(second_woken->done);
  // A notification given before anyone waits is kept for the next wait.
  auto [t1, first_woken] = start(io.get_executor(), first->reconnect->notified());
  ASSERT_TRUE(run_until(io, [&] { return first_woken->done; }));
  EXPECT_FALSE(second_woken->done);
  // Nothing ever notifies the second session, so its waiter is aborted and driven to its end
  // before the io object goes away.
  t2.abort();
  ASSERT_TRUE(run_until(io, [&] { return second_woken->done; }));
}

}  // namespace
}  // namespace zorv
