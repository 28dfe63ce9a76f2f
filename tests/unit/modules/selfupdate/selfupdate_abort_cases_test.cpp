// The selfupdate module's abort cases (abort_cases.h): this process is made a replacement by the
// hand-over environment for the drain and the abort, and the old generation of a resumed
// hand-over for the finalisation; the record is written afresh before every run.
#include <filesystem>
#include <memory>

#include "handover/environment.h"
#include "handover/process_identity.h"
#include "handover/store.h"
#include "modules/selfupdate/selfupdate_module.h"
#include "support/test_support.h"
#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

namespace stdfs = std::filesystem;
namespace ho = handover;

const std::string kAbortCaseGeneration(32, 'a');
const std::string kAbortCaseToken(64, 'b');

class SelfupdateAbortCases final : public AbortCases {
 public:
  explicit SelfupdateAbortCases(const stdfs::path& dir) : dir_(dir) {}
  // The abort flag is process-wide: no later test may see it.
  ~SelfupdateAbortCases() override {
    ho::reset_handover_flags_for_test();
    selfupdate::reset_abort_finalization_guard_for_test();
  }

  std::optional<AbortCase> prepare(std::string_view command, ModuleContext& ctx) override {
    ho::reset_handover_flags_for_test();
    selfupdate::reset_abort_finalization_guard_for_test();
    ctx.runtime_dir = dir_ / "run";
    stdfs::create_directories(ctx.runtime_dir);
    const bool finalize = command == "cmd:handover_abort_finalize";
    const auto self = ho::current_process_identity();
    ho::HandoverRecord record{.generation = kAbortCaseGeneration,
                              .token = kAbortCaseToken,
                              .expected_artifact_sha256 = std::string(64, 'c'),
                              .old_pid = finalize ? self->pid : 1,
                              .old_start_ticks = finalize ? self->start_ticks : 1,
                              .gateway_port = 8302,
                              .old_gateway_port = 8300,
                              .state = finalize ? ho::HandoverState::kOldResumed
                                                : ho::HandoverState::kReplacementReady};
    (void)ho::write_handover_record(ho::handover_record_path(ctx.runtime_dir), record);
    const std::string payload = R"({"generation":")" + kAbortCaseGeneration + "\"}";
    if (command == "cmd:handover_status") return abort_in_jobs("{}");
    if (command == "cmd:handover_drain" || command == "cmd:handover_abort" || finalize) {
      return abort_in_jobs(payload);
    }
    return std::nullopt;
  }

 private:
  stdfs::path dir_;
  ScopedEnv generation_{"ZORV_HANDOVER_GENERATION", kAbortCaseGeneration};
  ScopedEnv token_{"ZORV_HANDOVER_TOKEN", kAbortCaseToken};
  ScopedEnv port_{"ZORV_HANDOVER_GATEWAY_PORT", "8302"};
  ScopedEnv old_pid_{"ZORV_HANDOVER_OLD_PID", "1"};
};

[[maybe_unused]] const bool kSelfupdateAbortCases = register_abort_cases(
    "selfupdate",
    [](const stdfs::path& dir) { return std::make_unique<SelfupdateAbortCases>(dir); });

}  // namespace
}  // namespace zorv::test
