// The process-wide lighting state shared by the start-up replay, every session's `led` module and
// the blocking jobs they start. Nothing of it is written to disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rgb/color.h"
#include "rgb/led/diagnosis.h"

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

// A GPU under locate: its controller kept open until the locate ends, what its chip showed before
// it was lit white, and the effect to put back instead of that snapshot.
struct LocateState {
  std::string pci_bdf;  // the card: a MIG sibling of a located GPU counts as located too
  std::unique_ptr<RgbController> controller;
  RgbSnapshot snapshot;
  std::optional<LedEffectRequest> restore_effect;
};

struct LedRuntimeState {
  std::map<std::uint32_t, LocateState> locates;
  // Per GPU index, the effect last applied successfully (a locate restores it).
  std::map<std::uint32_t, LedEffectRequest> last_effects;
};

struct DiscoveryCache {
  std::mutex mutex;
  std::optional<LedDiscovery> value;  // absent until the first discovery has finished
};

struct DiscoveryMemoCell {
  std::mutex mutex;  // held by a discovery for its whole run
  DiscoveryMemo memo;
};

// Shared handles: copies refer to the same state.
struct LightingState {
  std::shared_ptr<std::mutex> runtime_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<LedRuntimeState> runtime = std::make_shared<LedRuntimeState>();
  // Held by every lighting job for its whole run, so jobs never drive a card at the same time.
  std::shared_ptr<std::mutex> hardware_lock = std::make_shared<std::mutex>();
  // Set while a discovery started by the module's report runs.
  std::shared_ptr<std::atomic<bool>> discovery_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DiscoveryCache> discovery = std::make_shared<DiscoveryCache>();
  std::shared_ptr<DiscoveryMemoCell> memo = std::make_shared<DiscoveryMemoCell>();
};

// The process-wide state, created on first use; callers keep a copy.
LightingState lighting_state();

// One discovery run under the state's memo and hardware locks (in that order). Blocking.
LedDiscovery run_led_discovery(const LightingState& state, const I2cOpener& open = open_i2c_device);

}  // namespace zorv::rgb
