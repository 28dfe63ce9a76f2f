// The `led` command module: GPU lighting. Until the lighting drivers exist it owns its command
// names and answers each with "not implemented: <command>", holding the shared lighting state
// the real handlers will use.
#pragma once

#include <string_view>

#include "core/module.h"
#include "rgb/lighting_state.h"

namespace zorv::modules::led {

class LedModule final : public TableModule<LedModule> {
 public:
  static constexpr std::string_view kName = "led";
  static constexpr Command kCommands[] = {
      {"cmd:host_led", &LedModule::not_implemented},
      {"cmd:host_led_refresh", &LedModule::not_implemented},
  };

  // A copy of the process-wide lighting state by default; sessions share it.
  explicit LedModule(rgb::LightingState state = rgb::lighting_state()) : state_(std::move(state)) {}

  ModuleStatus status(const ModuleContext& ctx) override;

  const rgb::LightingState& lighting() const { return state_; }

 private:
  rgb::LightingState state_;
};

}  // namespace zorv::modules::led
