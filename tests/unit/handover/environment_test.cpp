/*
 * Tests what a worker process learns about a handover from its environment, together with the
 * process-wide flags that track its progress and the wait for their changes. The generation counts
 * as active only while all four variables are valid and the handover is not complete. Waiting
 * works with a notification count: the caller reads the count, then waits for it to move on, so a
 * change between the two steps is not lost. The flags outlive a test, so the tests that depend on
 * their values reset or clear them first.
 */
#include "handover/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "support/test_support.h"

namespace zorv::handover {
namespace {

struct EnvCase {
  const char* name;
  // No value stands for a variable that is not set, which differs from one set to an empty string;
  // both make the environment invalid.
  std::optional<std::string> generation, token, port, pid;
  bool present;
};

TEST(HandoverEnvironmentTest, PresentOnlyWhenAllFourAreSetAndValid) {
  // The port must be 1 to 65535 and the pid 1 to 4294967295. One leading plus is accepted, but
  // spaces are not.
  const std::vector<EnvCase> cases = {
      {"all valid", "g7", "tok", "9100", "4242", true},
      {"max values", "g", "t", "65535", "4294967295", true},
      {"generation missing", std::nullopt, "tok", "9100", "4242", false},
      {"token empty", "g7", "", "9100", "4242", false},
      {"port zero", "g7", "tok", "0", "4242", false},
      {"port too large", "g7", "tok", "65536", "4242", false},
      {"port with a plus", "g7", "tok", "+9100", "4242", true},
      {"port with two signs", "g7", "tok", "++9100", "4242", false},
      {"port negative", "g7", "tok", "-9100", "4242", false},
      {"port with space", "g7", "tok", " 8302", "4242", false},
      {"port far too large", "g7", "tok", "70000", "4242", false},
      {"generation blank", "  ", "tok", "9100", "4242", false},
      {"pid with a plus", "g7", "tok", "9100", "+4242", true},
      {"pid zero", "g7", "tok", "9100", "0", false},
      {"pid too large", "g7", "tok", "9100", "4294967296", false},
      {"pid not a number", "g7", "tok", "9100", "12a", false},
      {"pid missing", "g7", "tok", "9100", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so no case inherits a variable from the case before it.
    test::ScopedEnv g("ZORV_HANDOVER_GENERATION", c.generation);
    test::ScopedEnv t("ZORV_HANDOVER_TOKEN", c.token);
    test::ScopedEnv p("ZORV_HANDOVER_GATEWAY_PORT", c.port);
    test::ScopedEnv o("ZORV_HANDOVER_OLD_PID", c.pid);
    auto env = read_handover_environment();
    EXPECT_EQ(env.has_value(), c.present) << c.name;
  }
  test::ScopedEnv g("ZORV_HANDOVER_GENERATION", "g7");
  test::ScopedEnv t("ZORV_HANDOVER_TOKEN", "tok");
  test::ScopedEnv p("ZORV_HANDOVER_GATEWAY_PORT", "9100");
  test::ScopedEnv o("ZORV_HANDOVER_OLD_PID", "4242");
  EXPECT_EQ(read_handover_environment(), (HandoverEnvironment{"g7", "tok", 9100, 4242}));
  // Surrounding white space of the generation and the token is not part of them.
  test::ScopedEnv padded_generation("ZORV_HANDOVER_GENERATION", " abc ");
  test::ScopedEnv padded_token("ZORV_HANDOVER_TOKEN", "\ttok\n");
  EXPECT_EQ(read_handover_environment(), (HandoverEnvironment{"abc", "tok", 9100, 4242}));
}

TEST(HandoverFlagsTest, ActiveGenerationUntilTheHandoverCompletes) {
  reset_handover_flags_for_test();
  test::ScopedEnv g("ZORV_HANDOVER_GENERATION", "g7");
  test::ScopedEnv t("ZORV_HANDOVER_TOKEN", "tok");
  test::ScopedEnv p("ZORV_HANDOVER_GATEWAY_PORT", "9100");
  {
    test::ScopedEnv o("ZORV_HANDOVER_OLD_PID", std::nullopt);
    // Three valid variables are not enough; without the old pid there is no active generation.
    EXPECT_FALSE(active_handover_generation());
  }
  test::ScopedEnv o("ZORV_HANDOVER_OLD_PID", "4242");
  EXPECT_EQ(active_handover_generation(), "g7");
  set_handover_completed();
  EXPECT_TRUE(handover_completed());
  // The variables are still set, so it is the completed flag alone that ends the active
  // generation.
  EXPECT_FALSE(active_handover_generation());
  EXPECT_FALSE(replacement_abort_requested());
  set_replacement_abort_requested();
  EXPECT_TRUE(replacement_abort_requested());
  reset_handover_flags_for_test();
  EXPECT_FALSE(handover_completed());
}

TEST(HandoverEnvironmentTest, RuntimeDirectory) {
  test::TempDir root;
  test::ScopedEnv test_root("ZORV_TEST_ROOT", root.path().string());
  {
    test::ScopedEnv dir("ZORV_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(worker_runtime_dir(), root.path() / "run/gpu-zorvane");
  }
  {
    test::ScopedEnv dir("ZORV_RUNTIME_DIR", "");
    // An empty value is treated like an unset one and gives the default below the test root.
    EXPECT_EQ(worker_runtime_dir(), root.path() / "run/gpu-zorvane");
  }
  test::ScopedEnv dir("ZORV_RUNTIME_DIR", "/srv/rt");
  // An explicit directory is used as it stands, without the test root in front.
  EXPECT_EQ(worker_runtime_dir(), "/srv/rt");
}

TEST(HandoverFlagsTest, WaiterSeesTheFlagSetBeforeTheNotification) {
  clear_handover_flags();
  async::Runtime rt(2);
  // Taken before the change: the wait must not miss a notification that comes first.
  const auto seen = handover_notification_count();
  set_handover_in_progress(true);
  set_handover_link_released(true);
  // The count has already moved past the value taken above, so this returns instead of waiting for
  // another change.
  rt.block_on(await_handover_notification(seen));
  EXPECT_TRUE(handover_in_progress());
  EXPECT_TRUE(handover_link_released());

  bool woke_clear = false;
  // Taken before the task is spawned, so the outcome is the same whether the flags are cleared
  // before or after the waiter starts to run.
  const auto before_clear = handover_notification_count();
  // Named: a coroutine lambda's captures live in the lambda object, which must outlive the task.
  auto body = [&]() -> boost::asio::awaitable<void> {
    co_await await_handover_notification(before_clear);
    // Read right after waking: both flags must already be down when the notification arrives.
    woke_clear = !handover_in_progress() && !handover_link_released();
  };
  auto waiter = async::spawn(rt.executor(), body());
  clear_handover_flags();
  rt.block_on(waiter.join());
  EXPECT_TRUE(woke_clear);
}

TEST(HandoverFlagsTest, AbortedWaitEndsPromptly) {
  async::Runtime rt(1);
  auto waiter =
      async::spawn(rt.executor(), await_handover_notification(handover_notification_count()));
  // Nothing changes the flags here, so only the abort can end the wait; if it had no effect, the
  // join below would hang.
  waiter.abort();
  rt.block_on(waiter.join());
  EXPECT_TRUE(waiter.finished());
}

}  // namespace
}  // namespace zorv::handover
