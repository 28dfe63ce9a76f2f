// The staging payload readers: a source plan, the stage-limits and extra-source records and the
// pressure report, each from the same text. Whatever reads must validate without a crash, and an
// accepted source list must write back to sources that read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "cache/source_plan.h"
#include "cache/stage_operation.h"
#include "traffic/traffic_gate.h"

namespace {

template <class T>
zorv::json::Result<T> read_text(std::string_view text) {
  return zorv::json::parse_as<T>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plan = read_text<zorv::staging::ModelSourcePlan>(text)) {
    (void)zorv::staging::validate_source_plan(*plan, std::string(40, 'a'));
    for (const auto& file : plan->files) {
      for (const auto& source : file.sources) {
        auto again = zorv::json::read<zorv::staging::ModelSourceRef>(zorv::staging::to_json(source));
        if (!again || !(*again == source)) std::abort();
      }
    }
  } else if (plan.error().message.empty()) {
    std::abort();
  }
  (void)read_text<zorv::staging::StageOperationLimits>(text);
  (void)read_text<zorv::staging::ExtendStageSourcesPayload>(text);
  (void)read_text<zorv::traffic::InferencePressure>(text);
  return 0;
}
