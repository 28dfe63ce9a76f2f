// The abort cases (abort_cases.h) of the model_transfer module: the probe is aborted while its
// name resolution runs on the blocking pool; the status is read from memory.
#include <memory>

#include "unit/modules/abort_cases.h"

namespace zorv::test {
namespace {

[[maybe_unused]] const bool kModelTransferAbortCases =
    register_abort_cases("model_transfer", [](const std::filesystem::path&) {
      return std::make_unique<FixedAbortCases>(std::map<std::string, AbortCase, std::less<>>{
          {"cmd:model_transfer_status",
           answers_at_once("{}", "it reads the listener's status record")},
          // Nothing listens on port 1: once resolved, the probe ends at the refused connect.
          {"cmd:probe_model_transfer",
           abort_in_jobs(R"({"host": "127.0.0.1", "port": 1, "timeoutMs": 1000})")}});
    });

}  // namespace
}  // namespace zorv::test
