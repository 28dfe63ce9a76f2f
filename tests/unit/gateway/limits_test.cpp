/*
 * Checks how the gateway's listeners bound their connections and rank their traffic. Limits come
 * from environment variables, with a default and a single warning when a value is unusable. Slots
 * taken from a ListenerSettings object hold a permit and raise its active count until they are
 * destroyed or overwritten, so the permits and counters have to agree at each step. The socket
 * tests set options on real descriptors and read them back from the kernel.
 */
#include "gateway/limits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "common/env/env.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv::gateway {
namespace {

using test::LogCapture;

TEST(ListenerLimitTest, ParsesTheVariable) {
  struct Case {
    std::optional<std::string> value;
    const char* variable;
    std::uint64_t want;
    bool warned;
  };
  const char* const kData = "ZORV_DATA_GATEWAY_MAX_CONNS";
  const char* const kTransfer = "ZORV_MODEL_TRANSFER_MAX_CONNS";
  // The data limit accepts 1 to 4096 and falls back to 256; the transfer limit accepts 1 to 1024
  // and falls back to 64. One leading plus is allowed, but spaces are not trimmed, and an empty
  // value is invalid rather than unset. A number too large for 64 bits also gives the default.
  const Case cases[] = {
      {std::nullopt, kData, 256, false},
      {"0", kData, 256, true},
      {"1", kData, 1, false},
      {"4096", kData, 4096, false},
      {"4097", kData, 256, true},
      {"+100", kData, 100, false},
      {" 100", kData, 256, true},
      {"100 ", kData, 256, true},
      {"", kData, 256, true},
      {"-1", kData, 256, true},
      {"++1", kData, 256, true},
      {"1+2", kData, 256, true},
      {"0x10", kData, 256, true},
      {"99999999999999999999999", kData, 256, true},
      {"bad\xff", kData, 256, false},  // not UTF-8: the default, quietly
      {"1024", kTransfer, 1024, false},
      {"1025", kTransfer, 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv env(c.variable, c.value);
    const bool data = std::string_view(c.variable) == kData;
    // Warnings are remembered across calls, so each case clears that memory before its capture
    // starts. The value is then read twice, and the second read must add no line.
    env::forget_setting_warnings();
    LogCapture capture;
    EXPECT_EQ(data ? data_gateway_max_conns_from_env() : model_transfer_max_conns_from_env(),
              c.want);
    (void)(data ? data_gateway_max_conns_from_env() : model_transfer_max_conns_from_env());
    auto lines = capture.lines();
    // This has to be an ASSERT, as the first line is indexed below.
    ASSERT_EQ(lines.size(), c.warned ? 1u : 0u) << "warned once per value";
    if (c.warned) {
      EXPECT_EQ(lines[0].level, log::Level::kWarn);
      EXPECT_EQ(lines[0].message, "invalid listener connection limit; using default");
      // Comparing the whole map also rules out extra fields. For "4097" on the data variable it
      // holds that value, default "256" and ceiling "4096".
      EXPECT_EQ(lines[0].fields,
                (std::map<std::string, std::string>{{"variable", c.variable},
                                                    {"value", *c.value},
                                                    {"default", data ? "256" : "64"},
                                                    {"ceiling", data ? "4096" : "1024"}}));
    }
  }
}

TEST(ListenerLimitTest, SlotsAreBoundedAndRefusalsLoggedAtPowersOfTwo) {
  ListenerSettings settings(1);
  // The name given here selects the log field that each captured line exposes as its field,
  // checked further down.
  LogCapture capture("listener");
  auto first = try_acquire_slot(settings, "model_transfer");
  ASSERT_TRUE(first);
  EXPECT_EQ(settings.counters.active_connections, 1u);

  std::vector<std::size_t> warnings_after;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(try_acquire_slot(settings, "model_transfer"));
    warnings_after.push_back(capture.count("listener saturated; connection rejected"));
  }
  // Logged at refusals 1, 2 and 4; not at 3 and 5.
  EXPECT_EQ(warnings_after, (std::vector<std::size_t>{1, 2, 2, 3, 3}));
  // Every refusal is counted, including the third and fifth, which were not logged.
  EXPECT_EQ(settings.counters.rejected_connections, 5u);
  EXPECT_EQ(settings.counters.active_connections, 1u);
  EXPECT_EQ(capture.lines().front().field, "model_transfer");

  // Destroying the slot returns its permit, so the next attempt succeeds.
  first.reset();
  EXPECT_EQ(settings.counters.active_connections, 0u);
  EXPECT_TRUE(try_acquire_slot(settings, "model_transfer"));
}

TEST(ListenerLimitTest, SlotsReturnEveryPermitWhenMovedAndDropped) {
  ListenerSettings settings(8);
  for (int round = 0; round < 300; ++round) {
    // Slots are also moved as this vector grows, and none may be released or counted twice on the
    // way. A permit lost in one round would leave fewer than eight for the next.
    std::vector<ConnectionSlot> open;
    while (auto slot = try_acquire_slot(settings, "data_gateway")) open.push_back(std::move(*slot));
    ASSERT_EQ(open.size(), 8u);
    EXPECT_EQ(settings.counters.active_connections, 8u);
    // Move-assigning over a live slot releases the overwritten one.
    open[0] = std::move(open[1]);
    // The vector still has eight elements, but the second was moved from and holds nothing. Its
    // destruction must therefore give back seven permits, not eight.
    EXPECT_EQ(settings.counters.active_connections, 7u);
  }
  EXPECT_EQ(settings.counters.active_connections, 0u);
  EXPECT_EQ(settings.permits.available(), 8u);
}

// The value starts at -1, so a failed read does not pass for an option that is set to 0.
int get_int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(SocketPriorityTest, SetsTheClassOfEachKindOfClient) {
  for (bool worker_peer : {true, false}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(apply_socket_priority(fd, worker_peer));
    // On Linux, setting IP_TOS also changes the socket's priority, so both checks hold only if
    // SO_PRIORITY is applied last. Priorities up to 6 need no extra privilege.
    EXPECT_EQ(get_int_option(fd, SOL_SOCKET, SO_PRIORITY), worker_peer ? 1 : 6);
    EXPECT_EQ(get_int_option(fd, IPPROTO_IP, IP_TOS), worker_peer ? 0x20 : 0x88);
    ::close(fd);
  }
}

TEST(SocketPriorityTest, FailsOnlyWhenNeitherOptionCanBeSet) {
  // A Unix socket takes SO_PRIORITY but has no IP_TOS: no failure.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(apply_socket_priority(pair[0], true));
  // Shows that the priority was really applied, not merely that the missing IP_TOS was tolerated.
  EXPECT_EQ(get_int_option(pair[0], SOL_SOCKET, SO_PRIORITY), 1);
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // A pipe end is not a socket, so both options fail and the error reaches the caller as ENOTSOCK.
  auto result = apply_socket_priority(pipe_fds[0], false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::error_code(ENOTSOCK, std::system_category()));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace zorv::gateway
