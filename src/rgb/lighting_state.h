// The process-wide lighting state shared by the start-up replay and every session's `led` module.
// Lighting drivers and discovery add their parts here as they arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv::rgb {

// An effect as the controller asks for it: the effect id, colours as rrggbb, and the optional
// speed, brightness (0..100) and direction ("left" or "right").
struct LedEffectRequest {
  std::string effect;
  std::vector<std::string> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<std::string> direction;

  bool operator==(const LedEffectRequest&) const = default;
};

struct LedRuntimeState {
  // Per GPU index, the effect last applied successfully (a locate restores it).
  std::map<std::uint32_t, LedEffectRequest> last_effects;
};

// Shared handles: copies refer to the same state.
struct LightingState {
  std::shared_ptr<std::mutex> runtime_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<LedRuntimeState> runtime = std::make_shared<LedRuntimeState>();
  // Held by every lighting job for its whole run, so jobs never drive a card at the same time.
  std::shared_ptr<std::mutex> hardware_lock = std::make_shared<std::mutex>();
  // Set while a discovery started by the module's report runs.
  std::shared_ptr<std::atomic<bool>> discovery_pending = std::make_shared<std::atomic<bool>>(false);
};

// The process-wide state, created on first use; callers keep a copy.
LightingState lighting_state();

}  // namespace zorv::rgb
