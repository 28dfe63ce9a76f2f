/*
 * Pins down what a hand-over record may do and how it looks as text. The state tests compare the
 * transition rule and the state names with tables written out here, so a change in either has to
 * be made on both sides. The codec tests start from one sample record and edit its encoded text to
 * show what decoding accepts and refuses. The error tests fix the exact wording that operators and
 * logs get to see.
 */
#include "handover/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "handover/error.h"

namespace zorv::handover {
namespace {

using S = HandoverState;

// The replacement's pid and start ticks are left unset, so the sample encodes them as null. The
// encoding test spells these values out again as literal text, so both places change together.
HandoverRecord sample_record() {
  return HandoverRecord{.generation = "0123456789abcdef0123456789abcdef",
                        .token = std::string(64, 'a'),
                        .expected_artifact_sha256 = std::string(64, 'f'),
                        .old_pid = 4242,
                        .old_start_ticks = 1234567,
                        .gateway_port = 8302,
                        .old_gateway_port = 8300,
                        .active_streams = 3,
                        .systemd_barrier_failures = 1,
                        .created_at_ms = 1700000000000,
                        .expires_at_ms = 1700000600000,
                        .state = S::kPrepared};
}

TEST(HandoverRecordTest, TransitionTableAllowsExactlyTheListedMoves) {
  // Complete and aborted have no entry as a source, so they are final. Committing leads only to
  // complete: an abort is no longer possible from there. The pairs with equal ends let a state be
  // written again, as when draining is stored with a lower stream count.
  const std::set<std::pair<S, S>> legal = {
      {S::kPrepared, S::kClaimed},
      {S::kClaimed, S::kReplacementReady},
      {S::kClaimed, S::kComplete},
      {S::kReplacementReady, S::kDrainAuthorized},
      {S::kReplacementReady, S::kComplete},
      {S::kReplacementReady, S::kAbortRequested},
      {S::kDrainAuthorized, S::kDrainAuthorized},
      {S::kDrainAuthorized, S::kDraining},
      {S::kDrainAuthorized, S::kComplete},
      {S::kDrainAuthorized, S::kAbortRequested},
      {S::kDraining, S::kDraining},
      {S::kDraining, S::kCommitting},
      {S::kDraining, S::kComplete},
      {S::kDraining, S::kAbortRequested},
      {S::kCommitting, S::kComplete},
      {S::kAbortRequested, S::kAbortRequested},
      {S::kAbortRequested, S::kOldResumed},
      {S::kOldResumed, S::kAbortFinalized},
      {S::kAbortFinalized, S::kAbortFinalized},
      {S::kAbortFinalized, S::kAborted},
  };
  // Walks every ordered pair, so a move that is allowed but not listed fails just like a listed
  // one that is refused.
  for (S from : kAllHandoverStates) {
    for (S to : kAllHandoverStates) {
      EXPECT_EQ(handover_transition_allowed(from, to), legal.contains({from, to}))
          << handover_state_name(from) << " -> " << handover_state_name(to);
    }
  }
}

TEST(HandoverRecordTest, StateNamesRoundTrip) {
  const char* names[] = {"prepared",         "claimed",         "replacement_ready",
                         "drain_authorized", "draining",        "committing",
                         "complete",         "abort_requested", "old_resumed",
                         "abort_finalized",  "aborted"};
  // The names are matched by position and the bound comes from the state list, so a new state
  // needs its name at the same index.
  for (std::size_t i = 0; i < kAllHandoverStates.size(); ++i) {
    EXPECT_EQ(handover_state_name(kAllHandoverStates[i]), names[i]);
    EXPECT_EQ(handover_state_from_name(names[i]), kAllHandoverStates[i]);
  }
  EXPECT_FALSE(handover_state_from_name("Prepared"));
}

TEST(HandoverRecordTest, EncodesCompactlyInTableOrderWithNullReplacement) {
  HandoverRecord record = sample_record();
  EXPECT_EQ(encode_handover_record(record),
            R"({"generation":"0123456789abcdef0123456789abcdef","token":")" + std::string(64, 'a') +
                R"(","expectedArtifactSha256":")" + std::string(64, 'f') +
                R"(","oldPid":4242,"oldStartTicks":1234567,"replacementPid":null,)"
                R"("replacementStartTicks":null,"gatewayPort":8302,"oldGatewayPort":8300,)"
                R"("activeStreams":3,"systemdBarrierFailures":1,"createdAtMs":1700000000000,)"
                R"("expiresAtMs":1700000600000,"state":"prepared"})");
  record.replacement_pid = 99;
  // This is 2^64 - 1, the largest start time the field can hold. It must survive as an unsigned
  // integer; a trip through a signed or floating-point number would change the digits.
  record.replacement_start_ticks = 18446744073709551615u;
  record.state = S::kReplacementReady;
  const auto text = encode_handover_record(record);
  EXPECT_NE(text.find(R"("replacementPid":99,"replacementStartTicks":18446744073709551615,)"),
            std::string::npos);
  EXPECT_EQ(decode_handover_record(text), record);
}

TEST(HandoverRecordTest, DecodingIsStrictAboutKnownKeysAndLenientAboutOthers) {
  const std::string good = encode_handover_record(sample_record());
  // Each call edits a fresh copy of the good text and replaces the first match. The searched text
  // must occur in it, because replace throws when find returns npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The replacement values may be absent; keys of a newer writer are ignored.
  auto lenient = decode_handover_record(
      with(R"("replacementPid":null,"replacementStartTicks":null,)", R"("extra":[1,{"a":2}],)"));
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ(*lenient, sample_record());

  // Apart from the last two, each text differs from the accepted one by a single edit, so the
  // refusal can be put down to that edit. 70000 is above 65535, the largest port.
  const std::pair<std::string, std::string> refused[] = {
      {"missing key", with(R"("activeStreams":3,)", "")},
      {"repeated key", with(R"("oldPid":4242,)", R"("oldPid":4242,"oldPid":4243,)")},
      {"unknown state", with(R"("state":"prepared")", R"("state":"paused")")},
      {"wrong type", with(R"("gatewayPort":8302)", R"("gatewayPort":"8302")")},
      {"port out of range", with(R"("gatewayPort":8302)", R"("gatewayPort":70000)")},
      {"negative ticks", with(R"("oldStartTicks":1234567)", R"("oldStartTicks":-1)")},
      {"not json", "{"},
      {"not an object", "42"},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_FALSE(decode_handover_record(text)) << name;
  }
  auto unknown = decode_handover_record(with(R"("state":"prepared")", R"("state":"paused")"));
  EXPECT_NE(unknown.error().message.find("unknown variant `paused`"), std::string::npos)
      << unknown.error().message;
}

TEST(HandoverErrorTest, DisplayTexts) {
  EXPECT_EQ(HandoverError(HandoverError::State{"x"}).to_string(), "x");
  EXPECT_EQ(HandoverError(HandoverError::OperatorAborted{}).to_string(),
            "worker handover was aborted by the operator");
  EXPECT_EQ(
      HandoverError(HandoverError::Timeout{"drain authorization", "abc", std::chrono::seconds(300),
                                           S::kReplacementReady, "abort it from the controller"})
          .to_string(),
      "timed out after 300s waiting for drain authorization in handover generation abc "
      "(last state: replacement_ready); abort it from the controller");
  const HandoverError io =
      HandoverError::RecordIo{"read handover record", ErrorSource::from_errno(ENOENT)};
  EXPECT_EQ(io.to_string(), "read handover record: No such file or directory");
  // Only an error built around a system error exposes a source; the plain storage error below
  // returns null, so callers must check before reading the code.
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(HandoverError(HandoverError::Storage{"s"}).source(), nullptr);
  EXPECT_EQ(HandoverError(HandoverError::SystemdIo{"send systemd status notification",
                                                   ErrorSource::from_errno(ECONNREFUSED)})
                .to_string(),
            "send systemd status notification: Connection refused");
}

TEST(HandoverErrorTest, DurationsReadLikeTheirDebugForm) {
  using namespace std::chrono;
  // The unit is the largest one that leaves a whole part: 1500 microseconds become 1.5ms, while
  // 250 milliseconds stay 250ms. Trailing zeros of the fraction are dropped, but a single
  // nanosecond on top of 120 seconds keeps all nine digits.
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(300), "300s"},          {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},    {microseconds(1500), "1.5ms"},
      {microseconds(20), "20\u00b5s"}, {nanoseconds(7), "7ns"},
      {nanoseconds(0), "0ns"},         {seconds(120) + nanoseconds(1), "120.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_debug_text(d), text);
}

}  // namespace
}  // namespace zorv::handover
