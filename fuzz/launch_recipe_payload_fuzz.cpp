// The cmd:launch_recipe payload from the controller, with the JSON texts inside argsMap and
// healthCheck decoded in their second pass. A refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "staging/launch_recipe_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = zorv::json::parse_as<zorv::staging::LaunchRecipePayload>(text);
  if (!payload) {
    if (payload.error().message.empty()) std::abort();
    return 0;
  }
  if (payload->engine.args_map)
    (void)zorv::staging::decode_args_map(payload->engine.args_map->text);
  if (payload->engine.health_check) {
    (void)zorv::staging::decode_health_check(payload->engine.health_check->text);
  }
  return 0;
}
