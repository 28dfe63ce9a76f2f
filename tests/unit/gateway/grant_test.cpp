// Grants made by an independent issuer (tests/support/grant_issuer.py, Python's hmac and base64)
// against the worker's check.
#include "gateway/grant.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "support/peer_process.h"

namespace zorv::gateway {
namespace {

// The clock handed to every check, fixed so that the expiry rows are exact: 1800000000001 is one
// later and still valid, while 1800000000000 equals it and is refused.
constexpr std::uint64_t kGrantNow = 1'800'000'000'000;
constexpr std::string_view kGrantKey = "model-transfer-token";
constexpr std::string_view kGrantSource = "worker-a";

// What the issuer needs for one token; form selects how it is built, including the malformed ways.
// Table rows fill the members by position, so a row that names a form must spell out the key as
// well.
struct IssueRequest {
  std::string payload;
  std::string key = std::string(kGrantKey);
  std::string form = "plain";
};

// One issuer run for a whole table.
std::vector<std::string> issue_all(const std::vector<IssueRequest>& requests) {
  // The requests travel as one JSON array on a single line, and the answers come back one token
  // per line.
  boost::json::array list;
  for (const auto& r : requests) {
    list.push_back(boost::json::object{{"payload", r.payload}, {"key", r.key}, {"form", r.form}});
  }
  test::PeerProcess issuer({"/usr/bin/python3", ZORV_SOURCE_DIR "/tests/support/grant_issuer.py"});
  issuer.send_line(boost::json::serialize(list));
  issuer.close_stdin();
  std::vector<std::string> tokens;
  // Reads exactly one line per request, in request order, so tokens[i] belongs to requests[i]. The
  // table below relies on that.
  for (std::size_t i = 0; i < requests.size(); ++i) tokens.push_back(issuer.read_line());
  EXPECT_EQ(issuer.wait(), 0);
  return tokens;
}

// The expiry and the extra text go in raw, without quotes, so a row can supply -1, a quoted number
// or further members. Extra members must bring their own leading comma. Doubled braces are fmt's
// way to write a single one.
std::string payload(std::string_view source = kGrantSource, std::string_view dest = "worker-b",
                    std::string_view expires = "1800000000001", std::string_view extra = "") {
  return fmt::format(
      R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"models","hfRepo":"org/name",)"
      R"("revision":"abc","expiresAt":{}{}}})",
      source, dest, expires, extra);
}

// Arrays inside one another with nothing in the innermost: nested(2) is "[[]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(TransferGrantTest, IssuedTokensTable) {
  // HMAC-SHA256 works on 64-byte blocks and replaces a longer key by its SHA-256 digest. 65 bytes
  // is the shortest key for which that happens.
  const std::string long_key(65, 'k');
  const auto long_key_digest = crypto::sha256(long_key);
  const std::string digest_key(long_key_digest.begin(), long_key_digest.end());
  // The verify key is separate from the issuing key, so "other key" can sign with one and be
  // checked with the default. Only the 65-byte row sets it.
  struct Case {
    const char* name;
    IssueRequest request;
    bool valid;
    std::string verify_key = std::string(kGrantKey);
  };
  // Rows 0 and 2 are used again by index after the loop, so they must keep their places. In the
  // depth rows the payload object is itself one level: nested(127) makes 128 and passes,
  // nested(128) makes 129 and fails. 18446744073709551616 is 2^64, one more than a u64 holds. A
  // repeated known member is refused, a repeated unknown one is not. The array form lists the
  // values in the order source, destination, kind, repository, revision, expiry.
  const std::vector<Case> cases = {
      {"valid", {payload()}, true},
      {"other key", {payload(), "another-token"}, false},
      {"65-byte key",
       {payload(), long_key},
       true,
       long_key},  // verified below under its digest too
      {"padding", {payload(), std::string(kGrantKey), "padded"}, false},
      {"standard alphabet", {payload(), std::string(kGrantKey), "std_alphabet"}, false},
      {"non-zero trailing bits", {payload(), std::string(kGrantKey), "trailing_bits"}, false},
      {"MAC over the decoded JSON", {payload(), std::string(kGrantKey), "sign_decoded"}, false},
      {"31-byte signature", {payload(), std::string(kGrantKey), "sig31"}, false},
      {"33-byte signature", {payload(), std::string(kGrantKey), "sig33"}, false},
      {"no dot", {payload(), std::string(kGrantKey), "no_dot"}, false},
      {"three parts", {payload(), std::string(kGrantKey), "three_parts"}, false},
      {"other source", {payload("worker-z")}, false},
      {"source in other case", {payload("WORKER-A")}, false},
      {"blank destination", {payload(kGrantSource, "   ")}, false},
      {"empty destination", {payload(kGrantSource, "")}, false},
      {"expires now", {payload(kGrantSource, "worker-b", "1800000000000")}, false},
      {"expired", {payload(kGrantSource, "worker-b", "1700000000000")}, false},
      {"negative expiresAt", {payload(kGrantSource, "worker-b", "-1")}, false},
      {"fractional expiresAt", {payload(kGrantSource, "worker-b", "1800000000001.5")}, false},
      {"expiresAt as text", {payload(kGrantSource, "worker-b", "\"1800000000001\"")}, false},
      {"expiresAt past u64", {payload(kGrantSource, "worker-b", "18446744073709551616")}, false},
      {"number for a text",
       {R"({"sourceNodeId":"worker-a","destNodeId":7,"kind":"models",)"
        R"("expiresAt":1800000000001})"},
       false},
      {"duplicate kind",
       {payload(kGrantSource, "worker-b", "1800000000001", R"(,"kind":"x")")},
       false},
      {"unknown members ignored, even twice",
       {payload(kGrantSource, "worker-b", "1800000000001", R"(,"note":1,"note":2)")},
       true},
      {"missing expiresAt",
       {R"({"sourceNodeId":"worker-a","destNodeId":"worker-b","kind":"models"})"},
       false},
      {"repository and revision null",
       {R"({"sourceNodeId":"worker-a","destNodeId":"worker-b","kind":"models",)"
        R"("hfRepo":null,"revision":null,"expiresAt":1800000000001})"},
       true},
      {"trailing text after the JSON", {payload() + " x"}, false},
      {"trailing white space after the JSON", {payload() + " \n"}, true},
      {"depth 128",
       {payload(kGrantSource, "worker-b", "1800000000001", ",\"x\":" + nested(127))},
       true},
      {"depth 129",
       {payload(kGrantSource, "worker-b", "1800000000001", ",\"x\":" + nested(128))},
       false},
      {"array form", {R"(["worker-a","worker-b","models","org/name","abc",1800000000001])"}, true},
      {"array form with nulls",
       {R"(["worker-a","worker-b","models",null,null,1800000000001])"},
       true},
      {"array form, expired", {R"(["worker-a","worker-b","models",null,null,5])"}, false},
      {"not JSON", {"worker-a"}, false},
  };
  std::vector<IssueRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const auto tokens = issue_all(requests);
  // Has to stop the test on a mismatch, since the loop indexes both vectors with the same i.
  ASSERT_EQ(tokens.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // An empty token is refused anyway, so without this check a row expecting refusal would pass
    // without its form being tried.
    ASSERT_FALSE(tokens[i].empty());
    const auto grant =
        verify_transfer_grant(tokens[i], cases[i].verify_key, kGrantSource, kGrantNow);
    EXPECT_EQ(grant.has_value(), cases[i].valid) << tokens[i];
  }

  // The grant's content, and keys over 64 bytes standing for their digest.
  const auto valid = verify_transfer_grant(tokens[0], kGrantKey, kGrantSource, kGrantNow);
  ASSERT_TRUE(valid);
  // Shows that each value lands in its own field, which the yes-or-no table cannot tell.
  EXPECT_EQ(*valid, (TransferGrant{"worker-a", "worker-b", "models", "org/name", "abc",
                                   1'800'000'000'001}));
  // Token 2 was signed with the 65-byte key and is accepted under the 32-byte digest of that key.
  EXPECT_TRUE(verify_transfer_grant(tokens[2], digest_key, kGrantSource, kGrantNow));
  // A payload swapped under a valid signature.
  const std::string other_payload = payload("worker-a", "worker-c");
  // Encodes a payload that differs from row 0 only in its destination, worker-c instead of
  // worker-b.
  const std::string other = crypto::base64url(
      std::span(reinterpret_cast<const std::uint8_t*>(other_payload.data()), other_payload.size()));
  // The tail taken from token 0 starts at its dot, so the new payload is followed by a genuine
  // signature made for the old one.
  const std::string swapped = other + tokens[0].substr(tokens[0].find('.'));
  EXPECT_FALSE(verify_transfer_grant(swapped, kGrantKey, kGrantSource, kGrantNow));
  EXPECT_FALSE(verify_transfer_grant("", kGrantKey, kGrantSource, kGrantNow));
  EXPECT_FALSE(verify_transfer_grant(".", kGrantKey, kGrantSource, kGrantNow));
}

}  // namespace
}  // namespace zorv::gateway
