/*
 * Runs check_controller_address over a table of addresses and compares the outcome with the exact
 * error text expected. A missing scheme, a trailing slash, the /ws/worker path and blanks around
 * the address are accepted; another path, or a query, is refused with a message that quotes the
 * address untrimmed.
 */
#include "startup/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

TEST(ControllerAddressTest, AcceptsOnlyAnAuthority) {
  const std::string authority =
      "expected authority only (scheme://host:port; the worker adds /ws/worker itself)";
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ws://ctl.example:8443", ""},
      {"ctl.example:8443", ""},
      {"wss://ctl.example:8443/", ""},
      {"https://ctl.example:8443/ws/worker", ""},
      {"  wss://ctl:1  ", ""},
      {"wss://ctl:1/api", "config: controller URL wss://ctl:1/api carries a path (/api) — " + authority},
      {"wss://ctl:1?x=1", "config: controller URL wss://ctl:1?x=1 carries a query/fragment — " + authority},
      {"wss://ctl:1/?x=1", "config: controller URL wss://ctl:1/?x=1 carries a query/fragment — " + authority},
      {" ws://ctl:1/ws/worker/x ",
       "config: controller URL  ws://ctl:1/ws/worker/x  carries a path (/ws/worker/x) — " + authority},
  };
  for (const auto& c : cases) {
    auto r = check_controller_address(c.address);
    if (c.error.empty()) {
      // Calling r.error() is valid here: gtest evaluates the streamed message when the expectation
      // fails, that is, when r holds an error.
      EXPECT_TRUE(r.has_value()) << c.address << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.address;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace zorv
