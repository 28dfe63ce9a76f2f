/*
 * Checks which hosts an HTTP forward may reach. The allow-list text is parsed into host and
 * optional port entries, and a URL is parsed into a normalised host, port and path. The policy
 * check then decides on that normalised form, so different spellings of one address get the same
 * answer. Redirect locations are resolved against the requested URL by the same parser.
 */
#include "engine/forward_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/web_url.h"

namespace zorv {
namespace {

TEST(ForwardAllowedHosts, EntriesInTextOrder) {
  using H = ForwardAllowedHost;
  // Entries are trimmed and lowercased, brackets are stripped, and the empty one between two
  // commas is skipped. Bare fd00::2 has several colons and is read whole as a host without a port.
  EXPECT_EQ(parse_forward_allowed_hosts(" Node-A:8080 , [fd00::1]:443,,fd00::2, node-b:notaport"),
            (std::vector<H>{{"node-a", 8080},
                            {"fd00::1", 443},
                            {"fd00::2", std::nullopt},
                            {"node-b:notaport", std::nullopt}}));
  // A bad port after a bracketed address is dropped, leaving the host without a port. Elsewhere
  // the whole text stays the host: "h:70000" exceeds 65535 and must not turn into an entry for
  // plain "h".
  EXPECT_EQ(parse_forward_allowed_hosts("[FD00::3], [fd00::4]:x, [broken, :80, h:70000"),
            (std::vector<H>{{"fd00::3", std::nullopt},
                            {"fd00::4", std::nullopt},
                            {"[broken", std::nullopt},
                            {":80", std::nullopt},
                            {"h:70000", std::nullopt}}));
  EXPECT_TRUE(parse_forward_allowed_hosts("").empty());
  EXPECT_TRUE(parse_forward_allowed_hosts(" , ,").empty());
}

// The reading a browser gives each text: the host a check decides on is the host the request
// goes to.
TEST(WebUrl, ReadsHostsAndPathsAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: refused
    const char* host;
  };
  // Five spellings lead to 169.254.169.254. In hex a9 is 169 and fe is 254; in octal 0251 is 169
  // and 0376 is 254. In the three-part form the last number fills two bytes: 169 * 256 + 254 =
  // 43518. The single decimal 2852039166 is the same 32 bits as 0xa9fea9fe.
  const Case cases[] = {
      {"http://169.254.169.254/latest", "http://169.254.169.254/latest", "169.254.169.254"},
      {"http://0xa9fea9fe/", "http://169.254.169.254/", "169.254.169.254"},
      {"http://0251.0376.0251.0376/", "http://169.254.169.254/", "169.254.169.254"},
      {"http://169.254.43518/", "http://169.254.169.254/", "169.254.169.254"},
      {"http://2852039166/", "http://169.254.169.254/", "169.254.169.254"},
      {"http://127.1:8080/x", "http://127.0.0.1:8080/x", "127.0.0.1"},
      {"HTTP://Node-A.Example:80/a/./b/../c?q=1 2#frag", "http://node-a.example/a/c?q=1%202",
       "node-a.example"},
      {"http:\\\\node\\a\\b", "http://node/a/b", "node"},
      {"http://user:pw@node:8080", "http://node:8080/", "node"},
      {"https://[FE80::1]:8443/", "https://[fe80::1]:8443/", "fe80::1"},
      {"http://[::ffff:169.254.169.254]/", "http://[::ffff:169.254.169.254]/",
       "::ffff:169.254.169.254"},
      {"http://%6c%6fcalhost/", "http://localhost/", "localhost"},
      {"  http://node/\tpath\n ", "http://node/path", "node"},
      {"http://node/%2e%2E/x/..", "http://node/", "node"},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://256.0.0.1/", nullptr, nullptr},
      {"http://node:65536/", nullptr, nullptr},
      {"http://node:8o/", nullptr, nullptr},
      {"http:///", nullptr, nullptr},
      {"http://[fe80::1%25eth0]/", nullptr, nullptr},
      {"http://a b/", nullptr, nullptr},
      {"http://bücher.example/", nullptr, nullptr},
      {"/relative", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto url = http::parse_web_url(c.input);
    if (!c.href) {
      // The streamed text is evaluated only when the check fails, which is when url holds a value
      // to print.
      EXPECT_FALSE(url.has_value()) << c.input << " read as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
  }
}

TEST(WebUrl, RedirectLocationsResolveAgainstTheRequestedUrl) {
  auto base = http::parse_web_url("http://node:8080/a/b?x=1");
  ASSERT_TRUE(base.has_value());
  // "c" replaces the last segment b, "../c" also climbs out of a, and "?y=2" keeps the whole path.
  // "//other/d" takes just the scheme from the base. "http:f" repeats the base's scheme and so
  // still counts as relative.
  const std::pair<const char*, const char*> cases[] = {
      {"/c", "http://node:8080/c"},       {"c", "http://node:8080/a/c"},
      {"../c", "http://node:8080/c"},     {"?y=2", "http://node:8080/a/b?y=2"},
      {"//other/d", "http://other/d"},    {"https://else:443/e", "https://else/e"},
      {"http:f", "http://node:8080/a/f"}, {"//0xa9fea9fe/", "http://169.254.169.254/"},
  };
  for (const auto& [location, href] : cases) {
    auto url = http::parse_web_url(location, &*base);
    ASSERT_TRUE(url.has_value()) << location << ": " << url.error();
    EXPECT_EQ(url->href(), href) << location;
  }
}

TEST(ForwardTarget, LoopbackAlwaysLinkLocalNeverTheRestByTheList) {
  // node-a is listed for any port, node-b only for 8080 and fd00::1 only for 443. The two
  // link-local addresses are listed on purpose, to show that the list cannot open them.
  const auto allowed = parse_forward_allowed_hosts(
      "NODE-A, node-b:8080, [fd00::1]:443, 169.254.169.254, [fe80::1], odd:port");
  const std::string refused_link_local = " is never an allowed target";
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/", nullptr},
      {"http://127.8.9.10/", nullptr},
      {"http://[::1]:8000/", nullptr},
      {"http://localhost:1/", nullptr},
      {"http://LOCALHOST./",
       "http_forward: host localhost. is not allowed — add it to "
       "ZORV_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
      {"http://node-a:1234/x", nullptr},
      {"https://node-b:8080/", nullptr},
      {"http://node-b/",
       "http_forward: host node-b is not allowed — add it to "
       "ZORV_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
      {"https://[fd00::1]/", nullptr},
      {"http://[fd00::1]/",
       "http_forward: host fd00::1 is not allowed — add it to "
       "ZORV_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
      {"http://10.0.0.1/",
       "http_forward: host 10.0.0.1 is not allowed — add it to "
       "ZORV_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
      {"http://odd:port/", "http_forward: invalid URL http://odd:port/: invalid port"},
      {"http://169.254.169.254/",
       "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://0xa9fea9fe/",
       "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://[fe80::1]/", "http_forward: link-local address fe80::1 is never an allowed target"},
      {"http://[febf::1]/", "http_forward: link-local address febf::1 is never an allowed target"},
      {"http://[::ffff:a9fe:a9fe]/",
       "http_forward: link-local address ::ffff:169.254.169.254 is never an allowed target"},
      {"ftp://node-a/", "http_forward: scheme ftp is not allowed (http/https only)"},
      {"mailto:ops@node-a", "http_forward: scheme mailto is not allowed (http/https only)"},
      {"node-a", "http_forward: invalid URL node-a: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto checked = check_forward_url(c.url, allowed);
    if (!c.refusal) {
      EXPECT_TRUE(checked.has_value()) << c.url << ": " << checked.error();
    } else {
      // Stops the test here, because error() below may only be read when there is no value.
      ASSERT_FALSE(checked.has_value()) << c.url;
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace zorv
