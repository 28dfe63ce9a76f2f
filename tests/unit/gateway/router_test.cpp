#include "gateway/router.h"

#include <gtest/gtest.h>

namespace zorv::gateway {
namespace {

using Tokens = std::vector<std::string>;

TEST(ConnectionHeaderTokensTest, Table) {
  struct Case {
    std::vector<http::Header> headers;
    Tokens tokens;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"connection", "Keep-Alive, X-Foo ,,"}}, {"keep-alive", "x-foo"}},
      {{{"Connection", "close"}}, {"close"}},
      {{{"connection", "a"}, {"x", "b"}, {"connection", "\tB\t, c"}}, {"a", "b", "c"}},
      // A value that is not visible ASCII is skipped whole; the others still count.
      {{{"connection", "caf\xC3\xA9, x"}, {"connection", "y"}}, {"y"}},
      {{{"connection", "a\x01"}}, {}},
      {{{"connection", " , ,"}}, {}},
      {{{"keep-alive", "timeout=5"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers.front().value);
    EXPECT_EQ(connection_header_tokens(c.headers), c.tokens);
  }
}

TEST(HopByHopHeaderTest, StandardNamesAndListedOnes) {
  const Tokens listed = connection_header_tokens({{"connection", "Keep-Alive, X-Foo ,,"}});
  for (std::string_view name :
       {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
        "te", "trailers", "transfer-encoding", "upgrade", "x-foo"}) {
    EXPECT_TRUE(is_hop_by_hop_header(name, listed)) << name;
  }
  for (std::string_view name :
       {"x-bar", "content-type", "authorization", "Connection", "trailer", "x-foo2", ""}) {
    EXPECT_FALSE(is_hop_by_hop_header(name, listed)) << name;
  }
  EXPECT_FALSE(is_hop_by_hop_header("x-foo", {}));
}

}  // namespace
}  // namespace zorv::gateway
