#include "link/session.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(ForwardAllowedHosts, EntriesInTextOrder) {
  using H = ForwardAllowedHost;
  EXPECT_EQ(parse_forward_allowed_hosts(" Node-A:8080 , [fd00::1]:443,,fd00::2, node-b:notaport"),
            (std::vector<H>{{"node-a", 8080}, {"fd00::1", 443}, {"fd00::2", std::nullopt},
                            {"node-b:notaport", std::nullopt}}));
  EXPECT_EQ(parse_forward_allowed_hosts("[FD00::3], [fd00::4]:x, [broken, :80, h:70000"),
            (std::vector<H>{{"fd00::3", std::nullopt},
                            {"fd00::4", std::nullopt},
                            {"[broken", std::nullopt},
                            {":80", std::nullopt},
                            {"h:70000", std::nullopt}}));
  EXPECT_TRUE(parse_forward_allowed_hosts("").empty());
  EXPECT_TRUE(parse_forward_allowed_hosts(" , ,").empty());
}

}  // namespace
}  // namespace zorv
