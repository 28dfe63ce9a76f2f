/*
 * Checks how the gateway chooses its ports from environment variables, whether the data gateway is
 * enabled, and how the bound data port is stored. Unset or unusable port values fall back to 8300
 * for data and 8301 for model transfer. During a handover the data gateway port comes from the
 * handover variables instead. ScopedEnv sets the variables for each case, and the functions are
 * expected to follow them on every call.
 */
#include "gateway/ports.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace zorv::gateway {
namespace {

using test::ScopedEnv;

TEST(ListenerPortsTest, VariablesAndDefaults) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t data;
    std::uint16_t transfer;
  };
  // One leading plus is accepted, a space or a second plus is not. 65536 is one more than 16 bits
  // hold and must fall back to the default, not wrap to 0.
  const Case cases[] = {
      {std::nullopt, 8300, 8301}, {"9000", 9000, 9000},  {"+9001", 9001, 9001},
      {"0", 8300, 8301},          {"", 8300, 8301},      {"65536", 8300, 8301},
      {"++1", 8300, 8301},        {" 9000", 8300, 8301}, {"-1", 8300, 8301},
  };
  // Unset so that a handover in the surrounding environment cannot replace the expected data port.
  ScopedEnv g("ZORV_HANDOVER_GENERATION", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv data("ZORV_DATA_PORT", c.value);
    ScopedEnv transfer("ZORV_MODEL_TRANSFER_PORT", c.value);
    EXPECT_EQ(data_port_from_env(), c.data);
    EXPECT_EQ(data_gateway_port(), c.data);
    EXPECT_EQ(model_transfer_port(), c.transfer);
  }
}

TEST(ListenerPortsTest, RefusedValueIsLogged) {
  ScopedEnv g("ZORV_HANDOVER_GENERATION", std::nullopt);
  ScopedEnv transfer("ZORV_MODEL_TRANSFER_PORT", "0");
  test::LogCapture logs("value");
  EXPECT_EQ(model_transfer_port(), kDefaultModelTransferPort);
  auto lines = logs.lines();
  // Stops the test before lines[0] is read from an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "ZORV_MODEL_TRANSFER_PORT is not a port number, using 8301");
  EXPECT_EQ(lines[0].field, "0");
}

TEST(ListenerPortsTest, ReplacementUsesTheHandoverPort) {
  ScopedEnv data("ZORV_DATA_PORT", "9000");
  ScopedEnv g("ZORV_HANDOVER_GENERATION", "gen");
  ScopedEnv t("ZORV_HANDOVER_TOKEN", "tok");
  ScopedEnv p("ZORV_HANDOVER_GATEWAY_PORT", "8302");
  ScopedEnv o("ZORV_HANDOVER_OLD_PID", "12");
  // The handover port wins for the gateway, while data_port_from_env still reports the configured
  // 9000.
  EXPECT_EQ(data_gateway_port(), 8302);
  EXPECT_EQ(data_port_from_env(), 9000);
}

TEST(ListenerPortsTest, DataGatewayEnabledUnlessOff) {
  // "off" counts in any letter case but must match exactly: a trailing space or "false" leaves the
  // gateway on.
  for (auto [value, enabled] :
       std::initializer_list<std::pair<std::optional<std::string>, bool>>{{std::nullopt, true},
                                                                          {"off", false},
                                                                          {"OFF", false},
                                                                          {"Off", false},
                                                                          {"false", true},
                                                                          {"off ", true},
                                                                          {"", true}}) {
    ScopedEnv e("ZORV_DATA_GATEWAY", value);
    EXPECT_EQ(data_gateway_enabled(), enabled) << value.value_or("(unset)");
  }
}

TEST(ListenerPortsTest, BoundPortCell) {
  set_bound_data_port(0);
  EXPECT_EQ(bound_data_port(), 0);
  set_bound_data_port(8300);
  EXPECT_EQ(bound_data_port(), 8300);
  // Puts the cell back to 0, so 8300 does not linger for later tests in the same process.
  set_bound_data_port(0);
  EXPECT_EQ(bound_data_port(), 0);
}

}  // namespace
}  // namespace zorv::gateway
