/*
 * Fixes the wire format between controller and worker at two levels. parse_ws_message and
 * write_ws_message handle the envelope of type, optional requestId, payload and timestamp, and
 * json::read then turns a payload into a typed struct. A bad envelope gives just nullopt, while a
 * bad payload gives an error whose exact text is compared. Repeated keys collapse to their last
 * value during parsing, so the envelope separately remembers the first one repeated in the
 * payload.
 */
#include "core/ws_message.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/time/time.h"

namespace zorv {
namespace {

namespace bj = boost::json;

// Meant for literals that are valid JSON. The decoding tests also pass their bad payloads through
// it, so the errors they compare come from json::read and not from the parser.
bj::value parse(std::string_view text) { return json::parse(text).value(); }

TEST(WsMessageTest, ReadsEnvelopes) {
  auto m = parse_ws_message(R"({"type":"cmd:x","payload":{},"timestamp":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "cmd:x");
  EXPECT_EQ(m->request_id, std::nullopt);
  EXPECT_EQ(m->payload, bj::value(bj::object()));
  EXPECT_EQ(m->timestamp, 1u);

  // An unknown envelope key is ignored, the payload may be any JSON value, and 0 is a valid
  // timestamp.
  m = parse_ws_message(
      R"({"type":"cmd:x","requestId":"r1","payload":[1,"a"],"timestamp":0,"extra":{"k":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->request_id, "r1");
  EXPECT_EQ(m->payload, parse(R"([1,"a"])"));
  EXPECT_EQ(m->timestamp, 0u);

  // A null requestId equals an absent one. A null payload is accepted too, but leaving the payload
  // key out is refused further down.
  m = parse_ws_message(R"({"type":"cmd:x","requestId":null,"payload":null,"timestamp":5})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->request_id, std::nullopt);
  EXPECT_TRUE(m->payload.is_null());

  // The largest 64-bit unsigned value must arrive exactly; one more is among the rejected frames.
  m = parse_ws_message(R"({"type":"cmd:x","payload":1,"timestamp":18446744073709551615})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->timestamp, 18446744073709551615u);

  // A repeated key counts once, with its last value.
  m = parse_ws_message(R"({"type":"a","type":"b","payload":1,"payload":2,"timestamp":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "b");
  EXPECT_EQ(m->payload, bj::value(2));
}

// The first repeated key of the payload (by where its second occurrence ends) is kept for the
// modules that refuse repeated fields; repeats outside the payload do not count.
TEST(WsMessageTest, NamesThePayloadsFirstRepeatedKey) {
  struct Case {
    const char* frame;
    std::optional<std::string> key;
  };
  // Order is decided by where the second occurrence ends, not by depth: in the row with "o", the
  // inner "b" is repeated before the outer "a" is, so "b" is reported. In the last row the payload
  // itself is repeated, and the search covers the one that is kept.
  const Case cases[] = {
      {R"({"type":"cmd:x","payload":{"a":1,"b":{"c":2}},"timestamp":1})", std::nullopt},
      {R"({"type":"cmd:x","payload":{"a":1,"a":2},"timestamp":1})", "a"},
      {R"({"type":"cmd:x","type":"cmd:y","payload":{"a":1},"timestamp":1,"timestamp":2})",
       std::nullopt},
      {R"({"type":"cmd:x","payload":{"o":{"b":1,"b":2},"a":1,"a":2},"timestamp":1})", "b"},
      {R"({"type":"cmd:x","payload":[{"k":1,"k":2},{"y":1,"y":2}],"timestamp":1})", "k"},
      // The repeat of "k" was inside the value that the second "y" replaced.
      {R"({"type":"cmd:x","payload":[{"y":[{"k":1,"k":2}],"y":3}],"timestamp":1})", "y"},
      {R"({"type":"cmd:x","payload":{"a":1},"payload":{"b":1,"b":2},"timestamp":1})", "b"},
  };
  for (const auto& c : cases) {
    auto m = parse_ws_message(c.frame);
    ASSERT_TRUE(m) << c.frame;
    EXPECT_EQ(m->payload_repeated_key, c.key) << c.frame;
  }
}

TEST(WsMessageTest, RejectsWhatIsNotAnEnvelope) {
  // The timestamp must be written as a non-negative integer: 1.0 is refused although its value is
  // whole. A requestId of the wrong type rejects the frame instead of being dropped.
  const char* frames[] = {
      "",
      "not json",
      R"({"type":"cmd:x","payload":{},"timestamp":1} trailing)",
      R"([{"type":"cmd:x","payload":{},"timestamp":1}])",
      "42",
      R"("cmd:x")",
      R"({"payload":{},"timestamp":1})",
      R"({"type":7,"payload":{},"timestamp":1})",
      R"({"type":null,"payload":{},"timestamp":1})",
      R"({"type":"cmd:x","payload":{}})",
      R"({"type":"cmd:x","timestamp":1})",
      R"({"type":"cmd:x","payload":{},"timestamp":-5})",
      R"({"type":"cmd:x","payload":{},"timestamp":1.5})",
      R"({"type":"cmd:x","payload":{},"timestamp":1.0})",
      R"({"type":"cmd:x","payload":{},"timestamp":"1"})",
      R"({"type":"cmd:x","payload":{},"timestamp":null})",
      R"({"type":"cmd:x","payload":{},"timestamp":18446744073709551616})",
      R"({"type":"cmd:x","requestId":5,"payload":{},"timestamp":1})",
      R"({"type":"cmd:x","requestId":{},"payload":{},"timestamp":1})",
  };
  for (const char* frame : frames) {
    EXPECT_EQ(parse_ws_message(frame), std::nullopt) << frame;
  }
}

TEST(WsMessageTest, WritesCompactKeysInOrder) {
  // The payload keys z, a, m are deliberately unsorted, so the expected text shows that their
  // order is kept.
  WsMessage m{.type = "worker:x",
              .request_id = std::nullopt,
              .payload = parse(R"({"z":1,"a":[true,null],"m":2.5})"),
              .timestamp = 1700000000123};
  EXPECT_EQ(
      write_ws_message(m),
      R"({"type":"worker:x","payload":{"z":1,"a":[true,null],"m":2.5},"timestamp":1700000000123})");
  // The absent requestId above was left out of the text; once set it appears between type and
  // payload. A null payload is still written, because the reader requires that key.
  m.request_id = "r\"1";
  m.payload = nullptr;
  m.timestamp = 0;
  EXPECT_EQ(write_ws_message(m),
            R"({"type":"worker:x","requestId":"r\"1","payload":null,"timestamp":0})");
  EXPECT_EQ(parse_ws_message(write_ws_message(m)), m);
}

TEST(WsMessageTest, NowFollowsTheWallClock) {
  time::ManualClock clock(1'700'000'000'123);
  EXPECT_EQ(now_unix_ms(), 1'700'000'000'123u);
  // 1999 microseconds are 1.999 ms, and the result is cut down rather than rounded: 123 becomes
  // 124, not 125.
  clock.advance(std::chrono::microseconds(1999));
  EXPECT_EQ(now_unix_ms(), 1'700'000'000'124u);
}

TEST(WsPayloadTest, RegisterAnswers) {
  auto ack = json::read<ControllerRegisterAckPayload>(
      parse(R"({"dataToken":"t","releaseBase":null,"unknown":[1],"dataGatewayCert":"pem"})"));
  ASSERT_TRUE(ack) << ack.error().message;
  // The fields not named here keep their defaults, so the null releaseBase and the unknown key
  // must leave no trace in the result.
  EXPECT_EQ(*ack, (ControllerRegisterAckPayload{.data_gateway_cert = "pem", .data_token = "t"}));

  // An empty object is a valid rejection, so code that handles one cannot count on a type or a
  // reason being present.
  auto rejected = json::read<ControllerRegisterRejectedPayload>(parse("{}"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, ControllerRegisterRejectedPayload{});

  // leader_addr is spelled with an underscore while the revision keys use camel case; the keys are
  // matched as written here.
  rejected = json::read<ControllerRegisterRejectedPayload>(parse(
      R"({"type":"protocol_mismatch","reason":"old","leader_addr":"wss://l","expectedRevision":"a","receivedRevision":"b"})"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->type, "protocol_mismatch");
  EXPECT_EQ(rejected->leader_addr, "wss://l");
  EXPECT_EQ(rejected->received_revision, "b");

  // Positional: one element per key.
  rejected = json::read<ControllerRegisterRejectedPayload>(
      parse(R"(["protocol_mismatch",null,null,"a","b"])"));
  ASSERT_TRUE(rejected);
  // The array order is type, reason, leader_addr, expectedRevision, receivedRevision, so "a" in
  // fourth place is the expected revision and the null in second place leaves the reason empty.
  EXPECT_EQ(rejected->expected_revision, "a");
  EXPECT_EQ(rejected->reason, std::nullopt);
}

TEST(WsPayloadTest, EvictionAdvice) {
  // The list mixes both forms: two entries are objects, one without a revision, and the third is
  // positional.
  auto advice = json::read<CmdEvictionAdviceResponsePayload>(parse(
      R"({"requestId":"r1","allowed":[{"hfRepo":"org/a"},{"hfRepo":"org/b","revision":"main"},["org/c",null]]})"));
  ASSERT_TRUE(advice) << advice.error().message;
  EXPECT_EQ(advice->request_id, "r1");
  ASSERT_EQ(advice->allowed.size(), 3u);
  EXPECT_EQ(advice->allowed[0], (EvictionAllowedModel{"org/a", std::nullopt}));
  EXPECT_EQ(advice->allowed[1], (EvictionAllowedModel{"org/b", "main"}));
  EXPECT_EQ(advice->allowed[2], (EvictionAllowedModel{"org/c", std::nullopt}));
  // Writing settles on the object form, whichever form was read, and spells out a missing revision
  // as null, unlike the envelope, which omits an absent requestId.
  EXPECT_EQ(json::to_compact(json::to_value(*advice)),
            R"({"requestId":"r1","allowed":[{"hfRepo":"org/a","revision":null},)"
            R"({"hfRepo":"org/b","revision":"main"},{"hfRepo":"org/c","revision":null}]})");
}

TEST(WsPayloadTest, GrantRefreshPositional) {
  auto grant = json::read<CmdTransferGrantRefreshResponsePayload>(parse(R"(["r1","g",null])"));
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(*grant, (CmdTransferGrantRefreshResponsePayload{"r1", "g", std::nullopt}));
}

TEST(WsPayloadTest, DecodingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An object may leave out revision, but an array must have its full length: ["org/a"] fails with
  // length 1 although {"hfRepo":"org/a"} is accepted.
  const Case advice_cases[] = {
      {R"({"requestId":"r1","allowed":[{"revision":"main"}]})", "missing field `hfRepo`"},
      {R"({"allowed":[]})", "missing field `requestId`"},
      {R"({"requestId":"r1"})", "missing field `allowed`"},
      {R"({"requestId":"r1","allowed":{}})", "invalid type: map, expected a sequence"},
      {R"({"requestId":"r1","allowed":[["org/a"]]})",
       "invalid length 1, expected struct EvictionAllowedModel with 2 elements"},
      {R"(["r1"])",
       "invalid length 1, expected struct CmdEvictionAdviceResponsePayload with 2 elements"},
      {R"("r1")", "invalid type: string \"r1\", expected struct CmdEvictionAdviceResponsePayload"},
  };
  for (const auto& c : advice_cases) {
    auto r = json::read<CmdEvictionAdviceResponsePayload>(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // An extra element is refused just like a missing one, even when it is null. A null requestId is
  // reported as a wrong type, not as a missing field.
  const Case grant_cases[] = {
      {R"(["r1","g"])",
       "invalid length 2, expected struct CmdTransferGrantRefreshResponsePayload with 3 "
       "elements"},
      {R"(["r1","g",null,null])",
       "invalid length 4, expected struct CmdTransferGrantRefreshResponsePayload with 3 "
       "elements"},
      {R"({"requestId":"r1","grant":5})", "invalid type: integer `5`, expected a string"},
      {R"({"requestId":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : grant_cases) {
    auto r = json::read<CmdTransferGrantRefreshResponsePayload>(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  auto ack = json::read<ControllerRegisterAckPayload>(parse(R"({"dataToken":1})"));
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().message, "invalid type: integer `1`, expected a string");
}

TEST(WsPayloadTest, RepeatedKeyInAFrameTakesTheLastValue) {
  auto m = parse_ws_message(
      R"({"type":"cmd:transfer_grant_refresh_response","payload":{"requestId":"a","requestId":"b"},"timestamp":1})");
  ASSERT_TRUE(m);
  // The payload was already reduced to its last requestId when the frame was parsed, so the
  // decoder sees one key and reports no duplicate.
  auto grant = json::read<CmdTransferGrantRefreshResponsePayload>(m->payload);
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(grant->request_id, "b");
}

}  // namespace
}  // namespace zorv
