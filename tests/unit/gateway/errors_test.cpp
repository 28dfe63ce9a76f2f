/*
 * Pins down the exact HTTP answer that each gateway error turns into, and how a bearer token is
 * read from headers and compared. Tables of cases run through gateway_error_response and
 * bearer_token_from_headers, with the row's text as a trace so that a failure names its row.
 * Bodies and header lists are compared whole, so a changed word, member order or header order
 * fails here.
 */
#include "gateway/errors.h"

#include <gtest/gtest.h>

namespace zorv::gateway {
namespace {

using E = GatewayError;

std::vector<http::Header> auth(std::string value) { return {{"Authorization", std::move(value)}}; }

TEST(GatewayErrorTest, ResponsesOfEveryVariant) {
  struct Case {
    GatewayError error;
    unsigned status;
    std::string body;
    std::optional<http::Header> extra;
  };
  // Pastes both texts in without escaping, so it suits only messages free of quotes and control
  // characters. Escaping has its own test below.
  auto body = [](std::string message, std::string code) {
    return R"({"error":{"message":")" + message + R"(","type":"gateway_error","code":")" + code +
           R"("}})";
  };
  // The cap in the 413 row is 64 * 1024 * 1024 = 67108864. The 416 row passes 1048576 in the error
  // and expects it back after the slash in content-range.
  const Case cases[] = {
      {E::Unauthorized{}, 401, body("missing or invalid data token", "unauthorized"), {}},
      {E::NotFound{}, 404, body("no such engine route", "not_found"), {}},
      {E::BadGateway{"connection refused"},
       502,
       body("engine unreachable: connection refused", "bad_gateway"),
       {}},
      {E::PayloadTooLarge{},
       413,
       body("request body exceeds the 67108864-byte cap", "payload_too_large"),
       {}},
      {E::Forbidden{}, 403, body("peer file serving is forbidden", "forbidden"), {}},
      {E::TooManyRequests{}, 429,
       body("another peer transfer session is active", "too_many_requests"),
       http::Header{"retry-after", "1"}},
      {E::RangeNotSatisfiable{1048576}, 416, body("invalid byte range", "range_not_satisfiable"),
       http::Header{"content-range", "bytes */1048576"}},
      {E::RegistryAuthRequired{}, 401, body("registry authentication required", "unauthorized"),
       http::Header{"www-authenticate", "Basic realm=\"zorv\""}},
      {E::MethodNotAllowed{}, 405, body("method not allowed", "method_not_allowed"), {}},
      {E::Draining{}, 503, body("gateway generation is draining", "gateway_draining"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = gateway_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Vectors compare in order: content-type has to come first, then the variant's own header if
    // it has one.
    std::vector<http::Header> headers{{"content-type", "application/json"}};
    if (c.extra) headers.push_back(*c.extra);
    EXPECT_EQ(response.headers, headers);
  }
}

TEST(GatewayErrorTest, DetailInMessageIsJsonEscaped) {
  // The message holds real quotes and a real line break; the raw string below expects them as
  // backslash sequences.
  auto response = gateway_error_response(E::BadGateway{"say \"hi\"\n"});
  EXPECT_EQ(response.body,
            R"({"error":{"message":"engine unreachable: say \"hi\"\n","type":"gateway_error",)"
            R"("code":"bad_gateway"}})");
  EXPECT_EQ(E(E::BadGateway{"a"}), E(E::BadGateway{"a"}));
  EXPECT_NE(E(E::BadGateway{"a"}), E(E::BadGateway{"b"}));
  // Both of these answer 401 with the code "unauthorized", yet they stay distinct values.
  EXPECT_NE(E(E::Unauthorized{}), E(E::RegistryAuthRequired{}));
}

TEST(BearerTokenTest, ReadsTheFirstAuthorizationHeader) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  // The scheme matches in any case but needs a space after it, so a tab or no gap gives no token.
  // Trailing spaces and tabs are dropped while an inner space stays. A byte above ASCII or a
  // control character rejects the whole value.
  const Case cases[] = {
      {"Bearer tok", "tok"},
      {"BEARER  tok", "tok"},
      {"bearer tok \t", "tok"},
      {"Bearer a b", "a b"},
      {"Bearer", std::nullopt},
      {"Bearer   ", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
      {"Bearertok", std::nullopt},
      {"Bearer\ttok", std::nullopt},
      {"Bearer t\xc3\xa9", std::nullopt},
      {"Bearer t\x01k", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(bearer_token_from_headers(auth(c.value)), c.token);
  }
  EXPECT_EQ(bearer_token_from_headers({}), std::nullopt);
  // Only the first one counts.
  EXPECT_EQ(
      bearer_token_from_headers(
          {{"x-other", "Bearer no"}, {"authorization", "Basic x"}, {"authorization", "Bearer y"}}),
      std::nullopt);
  // Header names match in any case too.
  EXPECT_EQ(bearer_token_from_headers({{"AUTHORIZATION", "Bearer y"}}), "y");
}

TEST(ConstantTimeEqTest, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("token", "token"));
  EXPECT_FALSE(constant_time_eq("token", "tokem"));
  EXPECT_FALSE(constant_time_eq("token", "Token"));
  EXPECT_FALSE(constant_time_eq("token", "token!"));
  EXPECT_FALSE(constant_time_eq("token", "toke"));
  // The explicit length 3 keeps the zero byte inside. The strings differ only after it, so a
  // comparison that stopped there would call them equal.
  EXPECT_FALSE(constant_time_eq(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace zorv::gateway
