// The process runtime's state file (process-workloads.json), left by an earlier worker process.
// What it accepts must write to a text that reads back to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "engine/process_workloads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = zorv::json::parse_as<zorv::PersistedProcessState>(text);
  if (!state) {
    if (state.error().message.empty()) std::abort();
    return 0;
  }
  const std::string written = zorv::json::to_compact(zorv::json::to_value(*state));
  auto again = zorv::json::parse_as<zorv::PersistedProcessState>(written);
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
