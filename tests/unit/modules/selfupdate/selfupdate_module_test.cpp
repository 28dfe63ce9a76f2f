// The selfupdate module's commands on a real record in a private runtime directory, as the
// replacement (with the hand-over environment) and as the old generation (the record names this
// process as its old pid).
#include "modules/selfupdate/selfupdate_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/async/runtime.h"
#include "handover/environment.h"
#include "handover/process_identity.h"
#include "handover/store.h"
#include "handover/update_marker.h"
#include "support/module_context.h"
#include "support/test_support.h"

namespace zorv::selfupdate {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
namespace ho = handover;
using namespace std::chrono_literals;

// Both the stored record and the ZORV_HANDOVER_ variables are filled from these two constants, so
// a test that sets the variables matches the record it wrote. Change them in one place only, or
// the replacement tests end in a generation mismatch.
const std::string kGeneration(32, 'a');
const std::string kToken(64, 'b');

// Base of all the tests here: a private run directory, a context, the module under test and a
// runtime. Members are destroyed in reverse order, so the runtime goes first, and the module, the
// context and the temporary directory outlive whatever it was still running.
class SelfupdateModuleTest : public ::testing::Test {
 protected:
  // The hand-over flags and the abort guard are reached through free functions, not through ctx_,
  // so they belong to the process. They are cleared before and after a test, because a commit or
  // an abort set in one would otherwise change the answers in the next.
  void SetUp() override {
    ho::reset_handover_flags_for_test();
    reset_abort_finalization_guard_for_test();
    ctx_->runtime_dir = root_ / "run";
    stdfs::create_directories(ctx_->runtime_dir);
  }
  void TearDown() override {
    ho::reset_handover_flags_for_test();
    reset_abort_finalization_guard_for_test();
  }

  // A record as this process's own hand-over: as its old generation (old pid = this process) or
  // as a replacement of some other old generation.
  void write_record(ho::HandoverState state, bool this_is_old) {
    // A failed ASSERT leaves this helper and not the test that called it; the test then goes on
    // without a record and fails further down.
    auto self = ho::current_process_identity();
    ASSERT_TRUE(self);
    // Pid and start ticks are set together, since the two identify a process. The ports, the 2
    // barrier failures and the creation time 5 come back in the expected texts below, so those
    // texts must change along with them.
    ho::HandoverRecord record{.generation = kGeneration,
                              .token = kToken,
                              .expected_artifact_sha256 = std::string(64, 'c'),
                              .old_pid = this_is_old ? self->pid : 1,
                              .old_start_ticks = this_is_old ? self->start_ticks : 1,
                              .gateway_port = 8302,
                              .old_gateway_port = 8300,
                              .systemd_barrier_failures = 2,
                              .created_at_ms = 5,
                              .expires_at_ms = 600005,
                              .state = state};
    ASSERT_TRUE(ho::write_handover_record(record_path(), record));
  }
  stdfs::path record_path() const { return ho::handover_record_path(ctx_->runtime_dir); }
  // Reads the file again on each call, so it sees what a command wrote. The result is dereferenced
  // unchecked: call it only while a readable record exists.
  ho::HandoverState stored_state() { return ho::parse_handover_record(record_path())->state; }

  // Runs a handler to its end from ordinary test code. The payload must be valid JSON, as
  // bj::parse throws otherwise; wrong kinds of valid JSON are what the refusal cases are for. Work
  // the handler starts in the background may still be going when this returns.
  HandlerResult call(std::string command, std::string payload) {
    return rt_.block_on(module_.handle(std::move(command), bj::parse(payload), ctx_));
  }
  // Folds both outcomes into one string: "ok: " with the serialized answer, or the error text. One
  // comparison then covers either, and an unexpected success shows its answer in the failure
  // message. The order of the JSON keys counts.
  std::string error_of(std::string command, std::string payload) {
    auto out = call(std::move(command), std::move(payload));
    return out ? "ok: " + bj::serialize(*out) : out.error().to_string();
  }

  test::TempDir root_;
  std::shared_ptr<ModuleContext> ctx_ = test::module_context("node-1");
  SelfupdateModule module_{SelfupdateOptions{.public_key = "key"}};
  async::Runtime rt_{2};
};

// As a replacement: the generation must be its own; a drain can be authorised again; an abort is
// refused once committed and otherwise sets the abort flag.
class ReplacementCommandsTest : public SelfupdateModuleTest {
 protected:
  // These members are built after the base class's members but before SetUp, so the variables are
  // in place when a command runs, though not yet when module_ is constructed. Port 8302 and old
  // pid 1 repeat what write_record stores when this process is not the old one.
  test::ScopedEnv generation_{"ZORV_HANDOVER_GENERATION", kGeneration};
  test::ScopedEnv token_{"ZORV_HANDOVER_TOKEN", kToken};
  test::ScopedEnv port_{"ZORV_HANDOVER_GATEWAY_PORT", "8302"};
  test::ScopedEnv old_pid_{"ZORV_HANDOVER_OLD_PID", "1"};
};

// The cases go from an unusable payload (no generation, a number, an array) to a foreign
// generation, then to the right generation on the wrong side: the record names pid 1 as the old
// process, so finalising is not for this one. The last is a command the module does not own.
TEST_F(ReplacementCommandsTest, RefusalsOfTheGenerationCommands) {
  // The same state from which a drain succeeds in the next test, so the refusals come from the
  // payload or the role and not from the state.
  write_record(ho::HandoverState::kReplacementReady, false);
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cmd:handover_drain", "{}", "bad payload: handover command requires generation"},
      {"cmd:handover_abort", R"({"generation":7})",
       "bad payload: handover command requires generation"},
      {"cmd:handover_abort_finalize", "[]", "bad payload: handover command requires generation"},
      {"cmd:handover_drain", R"({"generation":"other"})", "handover generation mismatch"},
      {"cmd:handover_abort", R"({"generation":"other"})", "handover generation mismatch"},
      {"cmd:handover_abort_finalize", R"({"generation":")" + kGeneration + "\"}",
       "handover abort does not belong to this old generation"},
      {"cmd:handover_resume", "{}", "capability unavailable: selfupdate owns no command "
                                    "cmd:handover_resume"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.command, c.payload), c.error) << c.command << " " << c.payload;
  }
  // All the cases share one record, so the unchanged state and the clear abort flag show that a
  // refused command has no side effect.
  EXPECT_EQ(stored_state(), ho::HandoverState::kReplacementReady);
  EXPECT_FALSE(ho::replacement_abort_requested());
}

TEST_F(ReplacementCommandsTest, DrainTwiceThenAbort) {
  write_record(ho::HandoverState::kReplacementReady, false);
  const std::string payload = R"({"generation":")" + kGeneration + "\"}";
  const std::string ok = R"(ok: {"ok":true,"generation":")" + kGeneration + "\"}";
  EXPECT_EQ(error_of("cmd:handover_drain", payload), ok);
  // The second drain finds the record already at kDrainAuthorized and must give the same answer,
  // so a caller that lost the first reply can ask again.
  EXPECT_EQ(error_of("cmd:handover_drain", payload), ok);
  auto record = ho::parse_handover_record(record_path());
  EXPECT_EQ(record->state, ho::HandoverState::kDrainAuthorized);
  // write_record leaves the replacement pid unset, so the value found here was put in by the
  // drain.
  EXPECT_EQ(record->replacement_pid, static_cast<std::uint32_t>(::getpid()));

  // An abort is seen in two places: the record on disk, for the old process to read, and the flag
  // in this process. Both are checked after the reply.
  EXPECT_EQ(error_of("cmd:handover_abort", payload),
            R"(ok: {"ok":true,"generation":")" + kGeneration + R"(","oldResuming":true})");
  EXPECT_EQ(stored_state(), ho::HandoverState::kAbortRequested);
  EXPECT_TRUE(ho::replacement_abort_requested());
}

TEST_F(ReplacementCommandsTest, AnAbortAfterTheCommitIsRefused) {
  write_record(ho::HandoverState::kComplete, false);
  // Both the record and the process flag say the hand-over is done, so this does not tell which of
  // the two brings about the refusal.
  ho::set_handover_completed();
  EXPECT_EQ(error_of("cmd:handover_abort", R"({"generation":")" + kGeneration + "\"}"),
            "handover already committed and cannot be aborted");
  EXPECT_FALSE(ho::replacement_abort_requested());
}

TEST_F(SelfupdateModuleTest, DrainInAProcessThatIsNoReplacement) {
  // Takes the variable away in case the environment that started the tests has one. No record is
  // written either: the refusal has to come from the missing role.
  test::ScopedEnv none("ZORV_HANDOVER_GENERATION", std::nullopt);
  EXPECT_EQ(error_of("cmd:handover_drain", R"({"generation":"g"})"),
            "this worker is not a handover replacement");
}

// As the old generation: the first finalisation moves the record and remembers the replacement;
// the finaliser cleans up and reports; a repeat reuses what was remembered without the record.
TEST_F(SelfupdateModuleTest, AbortFinalizeAndItsRepeat) {
  write_record(ho::HandoverState::kOldResumed, true);
  // The claim file is made by hand, as write_record does not create one. Its name must stay the
  // one handover_claim_path gives, or the check that it is gone would pass without anything having
  // been removed.
  root_.write("run/worker-handover.claim", "1\n");
  const std::string payload = R"({"generation":")" + kGeneration + "\"}";
  EXPECT_EQ(error_of("cmd:handover_abort_finalize", payload),
            R"(ok: {"ok":true,"generation":")" + kGeneration + "\"}");
  // Checked straight after the reply and before waiting for the event, so the claim has to be gone
  // by the time the command answers.
  EXPECT_FALSE(stdfs::exists(ho::handover_claim_path(ctx_->runtime_dir)));
  const auto guard = abort_finalization_guard();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->generation, kGeneration);

  // The completion arrives from background work, hence the polling: 200 tries 10 ms apart, about 2
  // s, then nullopt, which fails the comparison instead of hanging the test.
  auto complete = [&]() -> std::optional<std::string> {
    for (int i = 0; i < 200; ++i) {
      if (auto m = ctx_->events->try_receive()) return bj::serialize(m->payload);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  const std::string want = R"({"nodeId":"node-1","generation":")" + kGeneration +
                           R"(","aborted":true,"systemdBarrierFailures":2})";
  EXPECT_EQ(complete(), want);
  // This runs as soon as the event is received, so the finaliser has to remove the record before
  // it reports, not after.
  EXPECT_FALSE(stdfs::exists(record_path()));

  // With the record gone, the remembered guard is what lets this call succeed. The failure count
  // lived in the record, so the second report says 0 where the first said 2.
  EXPECT_EQ(error_of("cmd:handover_abort_finalize", payload),
            R"(ok: {"ok":true,"generation":")" + kGeneration + "\"}");
  EXPECT_EQ(complete(), R"({"nodeId":"node-1","generation":")" + kGeneration +
                            R"(","aborted":true,"systemdBarrierFailures":0})");
}

TEST_F(SelfupdateModuleTest, StatusWithoutARecord) {
  // A null payload is accepted as well as the empty object used further down. What depends on the
  // host is checked for its kind, not for its value.
  auto out = call("cmd:handover_status", "null");
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& o = out->as_object();
  EXPECT_TRUE(o.at("handover").is_null());
  EXPECT_TRUE(o.at("systemdHandover").as_object().contains("ready"));
  EXPECT_TRUE(o.at("localActiveStreams").is_number());
  EXPECT_TRUE(o.at("ownsKernelLock").is_bool());

  write_record(ho::HandoverState::kDraining, true);
  // The entire text is compared, so a new key, another order or the token turning up in the answer
  // makes this fail. The replacement pid is null because no drain has filled it in.
  out = call("cmd:handover_status", "{}");
  ASSERT_TRUE(out);
  EXPECT_EQ(bj::serialize(out->at("handover")),
            R"({"generation":")" + kGeneration + R"(","state":"draining","oldPid":)" +
                std::to_string(::getpid()) +
                R"(,"replacementPid":null,"oldGatewayPort":8300,"gatewayPort":8302,)"
                R"("activeStreams":0,"systemdBarrierFailures":2,"createdAtMs":5})");
}

TEST_F(SelfupdateModuleTest, StatusTextFollowsRuntimeKeyAndMarker) {
  const auto marker = root_ / "workerd-update.json";
  struct Case {
    SelfupdateOptions options;
    std::optional<ho::UpdateMarker> marker;
    ModuleStatus want;
  };
  const auto status = [](bool available, std::string detail) {
    return ModuleStatus{.name = "selfupdate", .available = available, .detail = std::move(detail)};
  };
  // The first case has a key and is still unavailable: the process runtime outranks it. A rollback
  // without a reason leaves the text ending after the colon and the space, and a stable marker
  // reads the same as none at all.
  const std::vector<Case> cases = {
      {{.process_runtime = true, .public_key = "k"}, std::nullopt,
       status(false, "self-update unavailable in immutable process runtime")},
      {{.public_key = ""}, std::nullopt,
       status(false, "not configured (no ZORV_UPDATE_PUBKEY embedded)")},
      {{.public_key = "k"}, std::nullopt, status(true, "signing key present")},
      {{.public_key = "k"},
       ho::UpdateMarker{.state = ho::UpdateMarkerState::kRolledBack,
                        .rolled_back = true,
                        .rollback_reason = "it kept crashing"},
       status(true, "rolled back after crash loop: it kept crashing")},
      {{.public_key = "k"}, ho::UpdateMarker{.state = ho::UpdateMarkerState::kRolledBack},
       status(true, "rolled back after crash loop: ")},
      {{.public_key = "k"}, ho::UpdateMarker{.state = ho::UpdateMarkerState::kFresh},
       status(true, "signing key present; update pending confirmation")},
      {{.public_key = "k"}, ho::UpdateMarker{.state = ho::UpdateMarkerState::kStable},
       status(true, "signing key present")},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Gives each case a clean start whatever the order of the table; removing a file that is not
    // there is no error.
    stdfs::remove(marker, ignored);
    if (c.marker) {
      ASSERT_TRUE(ho::write_update_marker(marker, *c.marker));
    }
    auto options = c.options;
    options.marker_path = marker;
    SelfupdateModule module(options);
    EXPECT_EQ(module.status(*ctx_), c.want) << c.want.detail;
  }
}

// The replacement's metric task: a metric whenever the barrier failures rise, then the completion
// once the hand-over is committed.
TEST_F(SelfupdateModuleTest, TheMetricTaskReportsRisesThenTheCommit) {
  write_record(ho::HandoverState::kClaimed, false);
  // The task runs beside the test and is steered through the record file and the completed flag,
  // so each step below waits for its message before it changes anything.
  auto task = async::spawn(rt_.executor(), send_handover_metric(ctx_, "node-1", kGeneration));
  // Waits up to 300 times 10 ms, about 3 s, for one message and puts its type before the payload,
  // so that a metric and a completion with the same fields stay distinct.
  auto next = [&]() -> std::string {
    for (int i = 0; i < 300; ++i) {
      if (auto m = ctx_->events->try_receive()) return m->type + " " + bj::serialize(m->payload);
      std::this_thread::sleep_for(10ms);
    }
    return "nothing";
  };
  const std::string ids = R"({"nodeId":"node-1","generation":")" + kGeneration + "\",";
  EXPECT_EQ(next(), "worker:handover_metric " + ids + R"("systemdBarrierFailures":2})");
  // Raised only after the metric for 2 has arrived; done earlier, the task might see 3 at once and
  // never report 2.
  auto record = *ho::parse_handover_record(record_path());
  record.systemd_barrier_failures = 3;
  ASSERT_TRUE(ho::write_handover_record(record_path(), record));
  EXPECT_EQ(next(), "worker:handover_metric " + ids + R"("systemdBarrierFailures":3})");
  // The completion carries the last count, 3, though nothing has risen since the metric before it.
  ho::set_handover_completed();
  EXPECT_EQ(next(), "worker:handover_complete " + ids + R"("systemdBarrierFailures":3})");
  // The join shows that the task ends by itself after the commit. After it nothing more can be
  // queued, so the last next() runs through its full 3 s and must come back empty.
  rt_.block_on(task.join());
  EXPECT_EQ(next(), "nothing");
}

}  // namespace
}  // namespace zorv::selfupdate
