// The local state file reader (worker-state.json). What it accepts must write back to a text
// that reads to the same state and writes to the same bytes; refusals always carry a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/worker_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = zorv::parse_worker_local_state_text(text);
  if (!state) {
    if (state.error().to_string().empty()) std::abort();
    return 0;
  }
  if (state->version != 1) std::abort();
  const std::string written = zorv::worker_local_state_text(*state);
  auto again = zorv::parse_worker_local_state_text(written);
  if (!again || !(*again == *state)) std::abort();
  if (zorv::worker_local_state_text(*again) != written) std::abort();
  return 0;
}
