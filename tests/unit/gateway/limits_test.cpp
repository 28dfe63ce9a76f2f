#include "gateway/limits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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
    const char* warning;  // null: none
  };
  const char* const kData = "ZORV_DATA_GATEWAY_MAX_CONNS";
  const char* const kTransfer = "ZORV_MODEL_TRANSFER_MAX_CONNS";
  const char* const kDataWarning =
      "ZORV_DATA_GATEWAY_MAX_CONNS is not a number from 1 to 4096, using 256";
  const Case cases[] = {
      {std::nullopt, kData, 256, nullptr},
      {"0", kData, 256, kDataWarning},
      {"1", kData, 1, nullptr},
      {"4096", kData, 4096, nullptr},
      {"4097", kData, 256, kDataWarning},
      {"+100", kData, 100, nullptr},
      {" 100", kData, 256, kDataWarning},
      {"100 ", kData, 256, kDataWarning},
      {"", kData, 256, kDataWarning},
      {"-1", kData, 256, kDataWarning},
      {"++1", kData, 256, kDataWarning},
      {"1+2", kData, 256, kDataWarning},
      {"0x10", kData, 256, kDataWarning},
      {"99999999999999999999999", kData, 256, kDataWarning},
      {"1024", kTransfer, 1024, nullptr},
      {"1025", kTransfer, 64,
       "ZORV_MODEL_TRANSFER_MAX_CONNS is not a number from 1 to 1024, using 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv env(c.variable, c.value);
    LogCapture capture("value");
    const bool data = std::string_view(c.variable) == kData;
    EXPECT_EQ(data ? data_gateway_max_conns_from_env() : model_transfer_max_conns_from_env(),
              c.want);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(lines[0].level, log::Level::kWarn);
      EXPECT_EQ(lines[0].message, c.warning);
      EXPECT_EQ(lines[0].field, *c.value);
    }
  }
}

TEST(ListenerLimitTest, SlotsAreBoundedAndRefusalsLoggedAtPowersOfTwo) {
  ListenerSettings settings(1);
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
  EXPECT_EQ(settings.counters.rejected_connections, 5u);
  EXPECT_EQ(settings.counters.active_connections, 1u);
  EXPECT_EQ(capture.lines().front().field, "model_transfer");

  first.reset();
  EXPECT_EQ(settings.counters.active_connections, 0u);
  EXPECT_TRUE(try_acquire_slot(settings, "model_transfer"));
}

TEST(ListenerLimitTest, SlotsReturnEveryPermitWhenMovedAndDropped) {
  ListenerSettings settings(8);
  for (int round = 0; round < 300; ++round) {
    std::vector<ConnectionSlot> open;
    while (auto slot = try_acquire_slot(settings, "data_gateway")) open.push_back(std::move(*slot));
    ASSERT_EQ(open.size(), 8u);
    EXPECT_EQ(settings.counters.active_connections, 8u);
    // Move-assigning over a live slot releases the overwritten one.
    open[0] = std::move(open[1]);
    EXPECT_EQ(settings.counters.active_connections, 7u);
  }
  EXPECT_EQ(settings.counters.active_connections, 0u);
  EXPECT_EQ(settings.permits.available(), 8u);
}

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
  EXPECT_EQ(get_int_option(pair[0], SOL_SOCKET, SO_PRIORITY), 1);
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto result = apply_socket_priority(pipe_fds[0], false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::error_code(ENOTSOCK, std::system_category()));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace zorv::gateway
