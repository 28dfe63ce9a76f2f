/*
 * Checks the data gateway's header helpers, its routing and its credential checks in process, with
 * requests built by hand instead of read from a socket. The helper tests run plain functions over
 * tables. The routing tests build a context with known tokens, run the routing coroutine to its
 * end on a runtime and look at the finished response. Registry grants are signed here with the
 * same data token that the context holds, so a row fails only for the detail it varies. The tokens
 * sit in shared holders, which lets a test replace one between two requests.
 */
#include "gateway/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

#include "common/async/runtime.h"
#include "common/crypto/crypto.h"
#include "gateway/grant.h"
#include "gateway/relay.h"

namespace zorv::gateway {
namespace {

using Tokens = std::vector<std::string>;

// Tokens come out in lower case, stripped of spaces and tabs, with empty ones left out, and are
// gathered over several Connection headers in order: "a", then "\tB\t, c", gives a, b, c. The
// header's own name matches in either case, and other headers add nothing.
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
    // front() on an empty vector is undefined, so the row without headers needs a label of its
    // own.
    SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers.front().value);
    EXPECT_EQ(connection_header_tokens(c.headers), c.tokens);
  }
}

// Names are compared whole and in lower case: "Connection" is not recognised, so a caller must
// lower a name before asking. "trailers" is on the fixed list while "trailer" is not, and "x-foo2"
// does not match the listed "x-foo".
TEST(HopByHopHeaderTest, StandardNamesAndListedOnes) {
  // Built by the real parser, which has turned X-Foo into x-foo; a raw list in mixed case would
  // not match the lowered names.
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
  // Without the Connection header that lists it, x-foo is an ordinary header.
  EXPECT_FALSE(is_hop_by_hop_header("x-foo", {}));
}

TEST(RequestPathTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/engine/1/x?a=b", "/engine/1/x"},
      {"/v2/", "/v2/"},
      {"/", "/"},
      {"", "/"},
      {"?q", "/"},
      {"http://h:1/v2/x?y", "/v2/x"},
      {"http://h", "/"},
      {"/a%20b", "/a%20b"},
  };
  for (auto [target, path] : cases) EXPECT_EQ(request_path(target), path) << target;
}

// Compared in full, because a 401 alone does not tell the token check's refusal from one that the
// registry gives itself.
constexpr std::string_view kTokenRefusal =
    R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})";

class RouteTest : public ::testing::Test {
 protected:
  // Without a metrics token the holder contains nullopt, and then no scrape token opens the
  // metrics route. The data token is "tok" in either case.
  std::shared_ptr<GatewayContext> context(std::optional<std::string> metrics_token) {
    auto ctx = std::make_shared<GatewayContext>();
    ctx->data_token = std::make_shared<Holder<std::string>>("tok");
    ctx->metrics_scrape_token =
        std::make_shared<Holder<std::optional<std::string>>>(std::move(metrics_token));
    ctx->source_node_id = std::make_shared<Holder<std::string>>("w-self");
    ctx->upstream = make_relay_client();
    return ctx;
  }

  // A missing authorization adds no header at all, which is a different case from an empty value.
  // The call blocks until the routing coroutine has finished, and the peer is "peer" throughout.
  http::Response route(std::string method, std::string target,
                       std::optional<std::string> authorization,
                       std::shared_ptr<GatewayContext> ctx) {
    http::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    if (authorization) request.headers.push_back({"authorization", *authorization});
    return runtime_.block_on(route_data_gateway_request(std::move(request), "peer", ctx));
  }

  async::Runtime runtime_{1};
};

enum class Outcome {
  kTokenRefused,  // 401 from the token check
  kPassed,        // anything but the token check's refusal (the registry or the relay answered)
};

// Shows who gets past the token check, not whether the request then succeeds: a 404 or 502 from
// further on still counts as passed.
TEST_F(RouteTest, TokenCheckAndRoutes) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    bool metrics_token;
    Outcome outcome;
  };
  // The registry's exemption starts at "/v2/", so "/v2" without the slash needs the token. The
  // scheme matches in any case and spaces around the token are ignored, but the token must match
  // whole: both "to" and "tokk" are refused. A query does not hide the metrics path, and the
  // scrape token counts only if one is configured.
  const Case cases[] = {
      // The registry authenticates on its own.
      {"GET", "/v2/", std::nullopt, false, Outcome::kPassed},
      {"GET", "/v2/x/manifests/y", std::nullopt, false, Outcome::kPassed},
      {"GET", "/v2/?n=1", std::nullopt, false, Outcome::kPassed},
      {"GET", "/v2", std::nullopt, false, Outcome::kTokenRefused},
      {"GET", "/v2", "Bearer tok", false, Outcome::kPassed},
      {"GET", "/engine/1/x", std::nullopt, false, Outcome::kTokenRefused},
      {"GET", "/engine/1/x", "Bearer tok", false, Outcome::kPassed},
      {"GET", "/engine/1/x", "BEARER  tok", false, Outcome::kPassed},
      {"GET", "/engine/1/x", "bearer tok ", false, Outcome::kPassed},
      {"GET", "/engine/1/x", "Bearer", false, Outcome::kTokenRefused},
      {"GET", "/engine/1/x", "Bearer   ", false, Outcome::kTokenRefused},
      {"GET", "/engine/1/x", "Basic dG9rOg==", false, Outcome::kTokenRefused},
      {"GET", "/engine/1/x", "Bearer tokk", false, Outcome::kTokenRefused},
      {"GET", "/engine/1/x", "Bearer to", false, Outcome::kTokenRefused},
      {"GET", "/engine/1/x", "Bearer m-tok", true, Outcome::kTokenRefused},
      // The metrics-scrape token opens GET .../metrics only.
      {"GET", "/engine/8000/metrics", "Bearer m-tok", true, Outcome::kPassed},
      {"GET", "/engine/8000/metrics?x=1", "Bearer m-tok", true, Outcome::kPassed},
      {"POST", "/engine/8000/metrics", "Bearer m-tok", true, Outcome::kTokenRefused},
      {"GET", "/engine/8000/v1/models", "Bearer m-tok", true, Outcome::kTokenRefused},
      {"GET", "/engine/8000/metrics", "Bearer tok", true, Outcome::kPassed},
      {"GET", "/engine/8000/metrics", "Bearer m-tok", false, Outcome::kTokenRefused},
      {"GET", "/metrics", "Bearer m-tok", true, Outcome::kPassed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.authorization.value_or("(none)") +
                 (c.metrics_token ? " with metrics token" : ""));
    // A new context for each row, since the rows differ in whether a scrape token exists.
    auto ctx = context(c.metrics_token ? std::optional<std::string>("m-tok") : std::nullopt);
    auto response = route(c.method, c.target, c.authorization, ctx);
    // Both must match; a registry 401 with another body counts as passed.
    const bool refused = response.status == 401 && response.body == kTokenRefusal;
    EXPECT_EQ(refused, c.outcome == Outcome::kTokenRefused)
        << response.status << " " << response.body;
  }
}

// Makes a grant of the form payload, dot, signature. The HMAC is taken over the base64url text of
// the payload, not over the JSON itself, so the encoding has to come first.
std::string signed_grant(std::string_view key, std::string_view payload) {
  // The span only points into the text, which must therefore outlive the encoding call.
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const std::string body = crypto::base64url(bytes(payload));
  return body + "." + crypto::base64url(crypto::hmac_sha256(key, body));
}

// Packs the grant as the password of a Basic login for the user "registry". The pair is encoded in
// standard base64, while the grant inside it uses base64url.
std::string registry_login(std::string_view grant) {
  const std::string pair = "registry:" + std::string(grant);
  return "Basic " +
         crypto::base64(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

// What counts as a credential of the data gateway: the token of the route asked for, or a registry
// grant naming the peer on the connection. Only these keep a connection from being closed to make
// room and renew its idle time-out.
TEST_F(RouteTest, CredentialsShownOnTheHead) {
  // Key and source node equal the context's data token and node id, so signature and origin hold
  // for all grants made here. They expire 600,000 ms, or ten minutes, ahead, so no row is refused
  // for its age. Doubled braces are how fmt writes a literal one.
  const auto registry_grant = [](std::string_view dest, std::string_view kind) {
    return signed_grant("tok", fmt::format(R"({{"sourceNodeId":"w-self","destNodeId":"{}",)"
                                           R"("kind":"{}","expiresAt":{}}})",
                                           dest, kind, now_unix_millis() + 600'000));
  };
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> peer;
    bool shown;
  };
  // The refused grants differ from the accepted one in a single point: the node they name, the
  // missing peer, or the kind. A token counts only on its own route, so the data token shows
  // nothing on the registry or on a peer-file path.
  const Case cases[] = {
      {"data token on the relay", "GET", "/engine/1/x", "Bearer tok", std::nullopt, true},
      {"no token", "GET", "/engine/1/x", std::nullopt, std::nullopt, false},
      {"wrong token", "GET", "/engine/1/x", "Bearer nope", std::nullopt, false},
      {"scrape token on metrics", "GET", "/engine/1/metrics", "Bearer m-tok", std::nullopt, true},
      {"scrape token elsewhere", "GET", "/engine/1/v1/models", "Bearer m-tok", std::nullopt, false},
      {"data token on a peer-file path", "GET", "/files/models/x/y", "Bearer tok", std::nullopt,
       false},
      {"registry grant for the peer", "GET", "/v2/",
       registry_login(registry_grant("peer", "registry")), "peer", true},
      {"registry grant for another peer", "GET", "/v2/",
       registry_login(registry_grant("other", "registry")), "peer", false},
      {"registry grant without a peer certificate", "GET", "/v2/",
       registry_login(registry_grant("peer", "registry")), std::nullopt, false},
      {"model grant on the registry", "GET", "/v2/",
       registry_login(registry_grant("peer", "models")), "peer", false},
      {"data token on the registry", "GET", "/v2/", "Bearer tok", "peer", false},
  };
  // The scrape token is configured for all rows, so "scrape token elsewhere" fails because of its
  // path and not because the token is unknown.
  auto ctx = context("m-tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request head;
    head.method = c.method;
    head.target = c.target;
    if (c.authorization) head.headers.push_back({"authorization", *c.authorization});
    EXPECT_EQ(data_gateway_head_shows_credential(head, c.peer, *ctx), c.shown);
  }
}

// The answer is the same 404 with and without a valid token. A request without one would get 401
// if the token check came first, so these paths are turned away before it.
TEST_F(RouteTest, PeerFilesAreNeverServedHere) {
  auto ctx = context("m-tok");
  for (auto auth : {std::optional<std::string>(), std::optional<std::string>("Bearer tok")}) {
    for (std::string target : {"/files/models/a/b", "/files/x?y=1"}) {
      auto response = route("GET", target, auth, ctx);
      EXPECT_EQ(response.status, 404u) << target;
      EXPECT_EQ(
          response.body,
          R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})");
      EXPECT_EQ(http::find_header(response.headers, "content-type"), "application/json");
    }
  }
}

// One context serves all three requests, as a running gateway would. The new token is refused
// until it is stored; after that it passes the check and the old one stops working, with no time
// in which both are valid.
TEST_F(RouteTest, RotatedTokenAppliesToTheNextRequest) {
  auto ctx = context(std::nullopt);
  EXPECT_EQ(route("GET", "/engine/1/x", "Bearer tok-2", ctx).body, kTokenRefusal);
  ctx->data_token->store("tok-2");
  // Only the token check matters here, so whatever the relay answers after it will do.
  EXPECT_NE(route("GET", "/engine/1/x", "Bearer tok-2", ctx).body, kTokenRefusal);
  EXPECT_EQ(route("GET", "/engine/1/x", "Bearer tok", ctx).body, kTokenRefusal);
}

}  // namespace
}  // namespace zorv::gateway
